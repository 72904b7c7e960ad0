#pragma once
// The main-thread loop over injected platform pieces (the event pump, the signal wait, the
// start-up notice), and the tray's menu model with its handlers; the platform class puts the
// model on screen. Tests drive the loop with fakes.
// Thread: everything on the main thread (menu handlers run inside the pump), except
// teardown_process, which may come from any thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/ITray.h"
#include "shell/TrayMenu.h"

class IFrameSourceEventSink;
class IPlaylist;
class IService;

struct TrayLoopParts {
    // One non-blocking pass of the platform's event queues.
    std::function<void()> pump;
    // Waits up to `timeout` for an end signal: true when one came.
    std::function<bool(std::chrono::milliseconds timeout)> wait_for_signal;
    // Called once, after the first pass.
    std::function<void()> ready;
    // Called when the menu's Exit asks the end, before the loop ends.
    std::function<void()> end_asked;
};

class BaseTray : public ITray {
public:
    static constexpr int kMenuPasses = 33;
    static constexpr std::chrono::milliseconds kPassWait{33};
    static constexpr const char* kIconFile = "tray-icon.png";
    static constexpr const char* kTestQuiltFile = "default-quilt_qs5x9a1.78.jpg";

    // Builds the first menu model.
    BaseTray(TrayLoopParts parts, std::shared_ptr<IService> service);

    int go_modal() override;
    Results teardown_process() override;

    // Menu handlers, each given the chosen entry.
    virtual void OnSetAutostart(tray_menu*) {}
    virtual void OnClearAutostart(tray_menu*) {}
    // Ends the process in order through the main-thread work list.
    virtual void OnExit(tray_menu* entry);
    virtual void OnRestart(tray_menu* entry);
    // Shows or hides the window of the entry's display.
    virtual void OnToggle(tray_menu* entry);
    // Shows the test quilt on the entry's display, or hides the window when it already shows it.
    virtual void OnToggleDebugView(tray_menu* entry);

    // A complete new model from the displays' current state.
    std::shared_ptr<tray> UpdateTray();
    // The model on screen (the constructor's until a rebuild changed it).
    std::shared_ptr<tray> current_menu() const { return current_; }

    // The entries' callbacks: nothing for a null entry or context, else the context's handler.
    static void DisplayOSSpecificSettingsHelp(tray_menu* entry);
    static void ToggleDebugView(tray_menu* entry);
    static void Toggle(tray_menu* entry);
    static void SetAutostart(tray_menu* entry);
    static void ClearAutostart(tray_menu* entry);
    static void Restart(tray_menu* entry);
    static void Exit(tray_menu* entry);

protected:
    // Puts `record`'s menu on screen in place of the one shown; the caller keeps the old record
    // alive until this returns. Nothing here: headless, the model is kept but not shown.
    virtual void install_menu(tray&) {}
    const std::shared_ptr<IService>& service() const { return service_; }

private:
    // The one-still, looping playlist of the test quilt at `path`; empty when it does not load.
    static std::shared_ptr<IPlaylist> test_quilt_playlist(const std::string& path,
                                                          std::shared_ptr<IFrameSourceEventSink> sink);

    const TrayLoopParts parts_;
    const std::shared_ptr<IService> service_;
    std::atomic<bool> teardown_{false};
    std::shared_ptr<tray> current_; // main thread only
};
