#pragma once
// Hands the key and mouse input of the library's windows to the callbacks that the client
// registered for them. Implemented by the platform folder.
// Thread: the library's main thread (the windowing system delivers input there).
#include <memory>
#include <vector>

class IWindow;

namespace kavrin_interop {

// Takes the pending key and mouse events and passes each one that belongs to one of `windows`
// to the process dispatcher's external dispatch for that window; other events stay queued.
void pump_window_input(const std::vector<std::shared_ptr<IWindow>>& windows);

} // namespace kavrin_interop
