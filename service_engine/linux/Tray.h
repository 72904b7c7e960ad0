#pragma once
// The main-thread loop on this platform: GLib's main context and SDL's event queue pumped once a
// pass when an X display is there (headless otherwise), the signal descriptor waited on for
// 33 ms, and READY=1 sent to $NOTIFY_SOCKET after the first pass.
// Thread: made and run on the main thread.
#include <functional>
#include <memory>
#include <string>

#include "shell/BaseTray.h"

class Tray final : public BaseTray {
public:
    // Receives each SDL event but SDL_QUIT, as an `const SDL_Event*`, on the main thread.
    using EventHandler = std::function<void(const void* event)>;
    static void set_event_handler(EventHandler handler);

    Tray(std::shared_ptr<IService> service, int signal_descriptor);
};

// Sends `state` to the service manager's $NOTIFY_SOCKET when it is set; false when unset or the
// datagram could not be sent.
bool notify_service_manager(const std::string& state);
