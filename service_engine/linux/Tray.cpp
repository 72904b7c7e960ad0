#include "linux/Tray.h"

#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "shell/ClassFactory.h"

namespace {

std::mutex handler_mutex;
Tray::EventHandler event_handler; // guarded by handler_mutex

void log(ILogger::Level level, const std::string& text)
{
    if (auto logger = ClassFactory::instance_logger())
        logger->log_message(level, text);
}

struct Desktop {
    bool sdl_video = false;
    bool gtk = false;
};

Desktop open_desktop()
{
    Desktop desktop;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        log(ILogger::Info, "No X display: the main loop runs headless");
        return desktop;
    }
    XCloseDisplay(display);
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    desktop.sdl_video = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    if (!desktop.sdl_video)
        log(ILogger::Error, std::string("SDL video did not start: ") + SDL_GetError());
    gtk_disable_setlocale();
    desktop.gtk = gtk_init_check(nullptr, nullptr);
    if (!desktop.gtk)
        log(ILogger::Error, "GTK did not start on the X display");
    return desktop;
}

void drain_sdl_events()
{
    SDL_Event event;
    for (int i = 0; i < 64 && SDL_PollEvent(&event); ++i) {
        if (event.type == SDL_QUIT)
            continue; // the service ends only through its own exit path
        std::lock_guard lock(handler_mutex);
        if (event_handler)
            event_handler(&event);
    }
}

bool wait_for_end_signal(int descriptor, std::chrono::milliseconds timeout)
{
    if (descriptor < 0) {
        std::this_thread::sleep_for(timeout);
        return false;
    }
    pollfd watched {descriptor, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(timeout.count())) <= 0 || !(watched.revents & POLLIN))
        return false;
    signalfd_siginfo info {};
    if (::read(descriptor, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return false;
    log(ILogger::Info, "Signal " + std::to_string(info.ssi_signo) + " received: the service ends");
    return true;
}

TrayLoopParts platform_parts(int signal_descriptor)
{
    const Desktop desktop = open_desktop();
    TrayLoopParts parts;
    parts.pump = [desktop] {
        g_main_context_iteration(nullptr, FALSE);
        if (desktop.sdl_video)
            drain_sdl_events();
    };
    parts.wait_for_signal = [signal_descriptor](std::chrono::milliseconds timeout) {
        return wait_for_end_signal(signal_descriptor, timeout);
    };
    parts.ready = [] { notify_service_manager("READY=1"); };
    return parts;
}

} // namespace

void Tray::set_event_handler(EventHandler handler)
{
    std::lock_guard lock(handler_mutex);
    event_handler = std::move(handler);
}

Tray::Tray(std::shared_ptr<IService> service, int signal_descriptor)
    : BaseTray(platform_parts(signal_descriptor), std::move(service))
{
}

bool notify_service_manager(const std::string& state)
{
    const char* target = std::getenv("NOTIFY_SOCKET");
    if (!target || !*target)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(target);
    if (length >= sizeof address.sun_path || (target[0] != '/' && target[0] != '@'))
        return false;
    std::memcpy(address.sun_path, target, length);
    if (target[0] == '@')
        address.sun_path[0] = '\0'; // an abstract socket
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), size) == static_cast<ssize_t>(state.size());
    ::close(fd);
    return sent;
}
