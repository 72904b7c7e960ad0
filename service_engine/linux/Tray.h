#pragma once
// The main-thread loop on this platform: GLib's main context and SDL's event queue pumped once a
// pass when an X display is there (headless otherwise), the signal descriptor waited on for
// 33 ms, and READY=1 sent to $NOTIFY_SOCKET after the first pass. With GTK the menu model is
// shown as an AppIndicator menu. A lost X server ends the process with status 0.
// Thread: made and run on the main thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/BaseTray.h"

typedef struct _GtkWidget GtkWidget;

// A test seam: with KAVRIN_TEST_MAIN_THREAD_STALL_MS set to a number of milliseconds, SIGUSR2
// holds the main thread busy that long (its signal is then taken by the descriptor); 0 unset.
std::chrono::milliseconds main_thread_stall_for_tests();

class Tray final : public BaseTray {
public:
    // Receives each SDL event but SDL_QUIT, as an `const SDL_Event*`, on the main thread.
    using EventHandler = std::function<void(const void* event)>;
    static void set_event_handler(EventHandler handler);

    Tray(std::shared_ptr<IService> service, int signal_descriptor);
    ~Tray() override;

    // A file chooser (*.m3u, *.json) in the settings folder; the chosen file becomes the autostart
    // playlist of the first maker display.
    void OnSetAutostart(tray_menu* entry) override;
    void OnClearAutostart(tray_menu* entry) override;
    // STOPPING=1 to a service manager, then as the base.
    void OnExit(tray_menu* entry) override;
    Results teardown_process() override;

    // A GtkMenu mirroring `entries` (floating reference); each item's "activate" runs its entry's
    // callback, and no exception leaves through GTK. The entries must outlive the menu.
    static GtkWidget* build_menu(tray_menu* entries);

protected:
    void install_menu(tray& record) override;

private:
    int signal_descriptor_;
    void* indicator_ = nullptr; // the AppIndicator, with GTK only
};
