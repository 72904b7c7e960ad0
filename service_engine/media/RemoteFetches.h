#pragma once
// Fetches of remote media for the threads that must not wait on the network: a source whose
// local copy has gone asks for it here and fails its showing; the copy is fetched again on a
// worker thread, so that a later showing finds it.
// Thread: any. One worker thread, started by the first request (again after an end); one mutex
// guards the queue, the URIs under way and the worker's state.
#include <memory>
#include <string>

class IFileCache;

// Queues a fetch of `uri` through `cache`. Ignored while that URI is queued or being fetched
// (one fetch at a time per URI), and while the queue holds kMaxQueuedFetches (a later showing
// asks again).
void fetch_remote_in_background(std::shared_ptr<IFileCache> cache, const std::string& uri);
constexpr size_t kMaxQueuedFetches = 16;

// Ends the worker at process teardown: the queue is dropped, a fetch under way is waited for
// up to 2 s and then left to end on its own (logged at Error). A later request starts anew.
void end_remote_fetches();
