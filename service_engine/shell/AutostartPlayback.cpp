/*
 * Starts, replaces and stops the playlist a display plays by itself, all of it held by one
 * orchestration named autostart. Starting loads the playlist, queues and shows it on the display's
 * window through the main thread, and tracks its work so that its end is broadcast. Stopping is
 * handed to the render loop, which takes the playlist off the listed renderers before the
 * orchestration lets go of it. The settings change at the end ties these together: it saves first,
 * then stops what was replaced and starts the new entry.
 */
#include "shell/AutostartPlayback.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/Results.h"
#include "core/Settings.h"
#include "media/IPlaylist.h"
#include "orchestration/Orchestration.h"
#include "orchestration/WorkEngine.h"
#include "renderer/InterRendererDependencies.h"
#include "renderer/Renderer.h"
#include "shell/ClassFactory.h"
#include "renderer/IService.h"
#include "renderer/IWindow.h"

namespace {

const std::wstring kAutostart = L"autostart";

void log(ILogger::Level level, const std::wstring& text)
{
    if (auto logger = ClassFactory::instance_logger())
        logger->log_message(level, text);
}

// The callbacks hold the orchestration and the playlist until the work ends. They only post to the
// main thread, so the broadcast does not run inside whatever reported the end.
std::shared_ptr<WorkEngineVerbs> broadcast_verbs(std::shared_ptr<Orchestration> orchestration,
                                                 std::shared_ptr<IPlaylist> playlist, unsigned key,
                                                 std::wstring name)
{
    auto verbs = std::make_shared<WorkEngineVerbs>();
    verbs->on_complete = [orchestration, playlist, key, name] {
        ClassFactory::instance_service()->post_work_to_main_thread([orchestration, playlist, key, name] {
            orchestration->broadcast_sync_playlist_complete(playlist->GUID(), key, name, L"play playlist complete");
        });
    };
    verbs->on_cancel = [orchestration, playlist, key, name] {
        ClassFactory::instance_service()->post_work_to_main_thread([orchestration, playlist, key, name] {
            orchestration->broadcast_sync_playlist_cancelled(playlist->GUID(), key, name,
                                                             L"playing playlist cancelled");
        });
    };
    return verbs;
}

// Leaves the orchestration (when still held under that name) and ends its tracked work: a
// renderer that was playing it has ended the work already; for one that was not, the tracked
// work and the playlist would keep each other for good.
void let_go(Orchestration& orchestration, const std::wstring& name, const std::shared_ptr<IPlaylist>& playlist)
{
    // The name may already belong to a newer playlist, which must stay. This also allows a second
    // call for the same playlist, as happens when a stop times out and its command still runs
    // later.
    if (orchestration.get_playlist(name) == playlist)
        orchestration.remove_playlist(name);
    playlist->cancel();
}

} // namespace

std::shared_ptr<Orchestration> autostart_orchestration()
{
    return ClassFactory::instance_orchestration(kAutostart, OrchestrationByName);
}

// A playlist already held under the name is played again as it is, and path is then not read; to
// change the file, the old one has to be stopped first.
int start_autostart_playback(int display, unsigned key, const std::wstring& name, const std::wstring& path)
{
    const auto window = ClassFactory::instance_window(display, nullptr);
    if (!window)
        return Failure;
    const auto service = ClassFactory::instance_service();
    service->send_work_to_main_thread([window] { window->show(true); });

    const auto orchestration = autostart_orchestration();
    auto playlist = orchestration->get_playlist(name);
    if (!playlist) {
        const Results loaded = ClassFactory::load_playlist(path, playlist);
        // Loading can fail and still hand back a playlist. Only a null one ends the start; the
        // other goes on to play empty and without looping.
        if (!playlist) {
            log(ILogger::Error, L"Autostart playlist " + path + L" could not be made (" +
                                    ResultsToWString(loaded) + L")");
            return Failure;
        }
        if (loaded == Completion) {
            playlist->set_loop(true);
            orchestration->add_playlist(name, playlist);
        } else {
            log(ILogger::Warning, L"Autostart playlist " + path + L" did not load (" + ResultsToWString(loaded) +
                                      L"); it plays empty");
        }
    }
    // On this display's own window: the render loop's renderer may belong to another display.
    service->send_work_to_main_thread([window, playlist, name] {
        window->queue_source(name, playlist);
        window->show_source(name, nullptr);
    });
    orchestration->track_work(playlist, broadcast_verbs(orchestration, playlist, key, name));
    // A playlist that did not load is reached here as well, so it too is held under its name and a
    // later stop can find it.
    orchestration->add_playlist(name, playlist);
    return Completion;
}

// With wait set, this returns once the command has run or after 5 s. It must not be called that
// way on the render loop's own thread, which would then be blocked from running the command.
void stop_autostart_playlist(const std::shared_ptr<Orchestration>& orchestration, const std::wstring& name,
                             const std::shared_ptr<IPlaylist>& playlist, bool wait)
{
    struct Done {
        std::mutex mutex;
        std::condition_variable ran;
        bool done = false;
    };
    // No renderer plays it without a render loop, and none would run the command.
    if (!ClassFactory::instance_inter_renderer_dependencies()->loop_running()) {
        let_go(*orchestration, name, playlist);
        return;
    }
    // Shared with the command, which can still run after a wait that timed out has returned.
    auto done = std::make_shared<Done>();
    const auto service = ClassFactory::instance_service();
    service->post_to_current_queue([orchestration, name, playlist, done](std::shared_ptr<Renderer>) {
        // The renderer passed in is ignored: the playlist may be playing on another display, so
        // each listed one is told.
        for (const auto& renderer : ClassFactory::instance_inter_renderer_dependencies()->listed())
            renderer->on_orchestration_playlist_delete(playlist);
        let_go(*orchestration, name, playlist);
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->ran.notify_all();
    });
    service->set_request_update();
    if (!wait)
        return;
    std::unique_lock lock(done->mutex);
    // The predicate covers a command that finished before the wait began, whose notification would
    // otherwise be missed.
    if (!done->ran.wait_for(lock, std::chrono::seconds(5), [&] { return done->done; })) {
        // Unlocked first, so that a command finishing just now is not held up by the log or by
        // let_go().
        lock.unlock();
        log(ILogger::Warning, L"No render loop took autostart playlist " + name + L" off within 5 s");
        let_go(*orchestration, name, playlist);
    }
}

// Settings' autostart change also starts or stops the playback on the display, so it is
// defined with the playback: the settings themselves stay free of windows and orchestrations.
Results Settings::set_autostart_playlist(unsigned head_index, const std::wstring& name,
                                         const std::wstring& playlist_path, std::wstring* failure)
{
    const bool clearing = name.empty() || playlist_path.empty();
    std::wstring stop_name;
    std::vector<std::wstring> replaced; // entries the new one drops: they stop playing
    {
        // Held only for the document and its save; the playback below can wait for seconds and
        // runs without it.
        std::lock_guard lock(mutex_);
        const auto before = document_.autostart_playlists();
        if (clearing) {
            std::wstring ignored;
            get_autostart_playlist(head_index, stop_name, ignored);
            document_.clear_autostart_playlists();
        } else {
            // With entries A and B before and B set again, replaced holds only A. B is stopped
            // separately below, because its name is used again.
            for (const auto& entry : before)
                if (entry.name() != name)
                    replaced.push_back(entry.name());
            document_.replace_autostart_playlists({SettingsPlaylist(playlist_path, name, head_index)});
        }
        // What plays must match what the next start plays: an unsaved change is undone.
        if (save_to_default_file(failure) != Completion) {
            document_.replace_autostart_playlists(before);
            return Failure;
        }
    }

    const auto window = ClassFactory::instance_window(static_cast<int>(head_index), nullptr);
    const auto service = ClassFactory::instance_service(0, nullptr, false);
    const auto orchestration = autostart_orchestration();
    // A count of 1 is taken to mean that it has not been set up yet. The added reference raises
    // it, so later calls skip this while that reference is held.
    if (orchestration->refcount_client() == 1) {
        orchestration->initialize(L"autostart");
        orchestration->addref_client();
    }
    if (clearing) {
        if (!stop_name.empty()) {
            if (auto playlist = orchestration->get_playlist(stop_name)) {
                stop_autostart_playlist(orchestration, stop_name, playlist, false);
                if (window)
                    service->send_work_to_main_thread([window] { window->show(false); });
            }
        }
        return Completion;
    }
    // The change is saved but there is no window to play on, so nothing is started now.
    if (!window)
        return Completion;
    // Otherwise the replaced playlist and its tracked work would outlive its entry for good.
    for (const auto& old : replaced)
        if (auto playlist = orchestration->get_playlist(old))
            stop_autostart_playlist(orchestration, old, playlist, false);
    // This stop waits, unlike the others: start_autostart_playback() reuses a playlist still held
    // under the name, and the new path would then not be loaded.
    if (auto playing = orchestration->get_playlist(name))
        stop_autostart_playlist(orchestration, name, playing, true);
    // Its result is not passed on: Completion here means that the setting was saved, even if
    // playback could not start.
    start_autostart_playback(static_cast<int>(head_index), head_index, name, playlist_path);
    return Completion;
}
