#pragma once
// What the verb groups share beyond their arguments and replies: finding the display a head
// index means, handing steps to the render thread, and the renderers a step acts on.
// Thread: the verb's (any but the render thread), except `served_renderers`, which is cheap
// and safe anywhere, and `end_playlist`, a render-thread step.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Variant.h"

class IPlaylist;
class IWindow;
class Renderer;

// The index of the display `head` names, -1 the first display made by the maker; -1 when it
// names none, with the reply's text in `problem` (past the last display: the index asked for
// and the displays' count).
int existing_head(int head, std::wstring& problem);

// The window of `head`, made when missing; empty with a Failure reply in `out` (for the
// orchestration `id`) that says why: no window for that display, or a main thread too busy to
// make it within its bound.
std::shared_ptr<IWindow> window_or_reply(int head, const std::wstring& id, VariantMap& out);
// The reply's text for work the main thread did not do within its bound.
extern const wchar_t* const kMainThreadBusy;

// Queues `step` for the render thread and asks it to run its queue; returns at once.
void post_render_step(std::function<void(std::shared_ptr<Renderer>)> step);
// Whether a render loop runs to take such steps (a verb must not wait for one that does not).
bool render_loop_running();

// Every renderer the render loop serves, `loop_renderer` first; empty without one.
std::vector<std::shared_ptr<Renderer>> served_renderers(const std::shared_ptr<Renderer>& loop_renderer);

// Ends a playlist its orchestration let go of (deleted, or left unshown by a removed
// orchestration), wherever it is: taken off any renderer that shows it or is about to, its items stopped and let go of
// what they prepared (decoder threads joined), its tracked work cancelled. Render thread.
void end_playlist(const std::shared_ptr<Renderer>& loop_renderer, const std::shared_ptr<IPlaylist>& playlist);

// Marks a playlist whose delete has been asked for and not yet run, for as long as the step
// that holds the mark exists, so the address cannot name a later object. A play still on its
// way then does not start it, and an "instance_playlist" of its name makes a new playlist.
// Thread: any; the marks are guarded by a mutex of their own.
struct PendingDelete {
    explicit PendingDelete(std::shared_ptr<IPlaylist> p);
    ~PendingDelete();
    PendingDelete(const PendingDelete&) = delete;
    PendingDelete& operator=(const PendingDelete&) = delete;
    const std::shared_ptr<IPlaylist> playlist;
};
bool delete_pending(const std::shared_ptr<IPlaylist>& playlist);
