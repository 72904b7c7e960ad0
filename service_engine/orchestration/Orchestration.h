#pragma once
// The context that the clients entering one name share: its named playlists, the work tracked
// for it, and the subscribers to its events. Registered by name in ClassFactory and always
// owned by a shared_ptr.
//
// Threads: verbs (HTTP worker), autostart (main thread), the renderer (render thread), display
// polling and subscriptions use it at once. `name_mutex_` guards the name and the initialized
// flag; the client count is atomic; the playlist table has its own mutex. Events are queued
// under `broadcast_mutex_` and built and delivered on the orchestration's proxy thread. The
// event tasks hold the sinks and the cache through a shared block of their own and never touch
// the orchestration itself, so one that is still running while the orchestration is destroyed
// uses nothing that is gone; tasks queued behind it are dropped.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/ProxyThreadedObject.h"
#include "core/Variant.h"
#include "displays/IMonitorEventTarget.h"
#include "orchestration/NamedPlaylistHoldingObject.h"
#include "orchestration/WorkEngine.h"
#include "media/WorkEngineHost.h"
#include "renderer/IFrameCycleEvents.h"

class IOrchestrationEventSink;

class Orchestration : public WorkEngineHost,
                      public NamedPlaylistHoldingObject,
                      public ProxyThreadedObject,
                      public IFrameCycleEvents,
                      public IMonitorEventTarget {
public:
    // A new GUID, no name, no clients, empty tables, its own work engine and a running proxy
    // thread. Made only by the registry.
    Orchestration();
    ~Orchestration() override;

    // Names the orchestration the first time: 0. Aborted (4), name unchanged, once named.
    Results initialize(std::wstring name);
    // The new client count.
    int addref_client();
    int release_client();
    int refcount_client() const;
    // Its last client left and it left the registry: the playlists its renderers still show
    // end when they let them go.
    void abandon();
    bool abandoned() const override;

    // Tells the playlist it belongs to this orchestration, then stores it under the name
    // (replacing an entry of that name): 0; 2 for an empty pointer, nothing called or stored.
    Results add_playlist(const std::wstring& name, std::shared_ptr<IPlaylist> playlist) override;
    using NamedPlaylistHoldingObject::get_playlist_name;
    // The frame cycle asks by source: the first name, in name order, holding this object.
    Results get_playlist_name(const std::shared_ptr<IFrameSource>& playlist, std::wstring& name) override;

    // Forward to the orchestration's work engine.
    Results track_work(std::shared_ptr<WorkEngineHost> host, std::shared_ptr<WorkEngineVerbs> verbs);
    Results complete_work(std::shared_ptr<WorkEngineHost> host);
    Results cancel_work(std::shared_ptr<WorkEngineHost> host);
    Results cancel_work(const std::wstring& id);
    Results forget_work(const std::shared_ptr<WorkEngineHost>& host, const std::shared_ptr<WorkEngineVerbs>& verbs);

    // Stores the sink under the key (replacing and releasing the one stored there) and queues
    // its welcome on the proxy thread: the remembered events, oldest first (those of displays
    // aside), then a connect event of each maker display as last broadcast, to this sink alone;
    // it takes every event queued after that. 0; 7 for an empty sink, nothing stored.
    Results add_event_sink(const std::wstring& key, std::shared_ptr<IOrchestrationEventSink> sink);
    // Drops the sink stored under the key; it receives nothing once this returns. Events go on
    // being remembered. 0; 4 when no sink has that key.
    Results remove_event_sink(const std::wstring& key);

    // Event delivery, on the proxy thread. The wide form converts to UTF-8 first: 2 when the
    // text is not valid Unicode or a sink threw (the event is then not cached).
    Results broadcast_across_event_sinks(const std::string& kind, const std::wstring& text);
    // Offers the text to every sink in key order and remembers it as the latest of its kind:
    // 0; 4 when no sink was ever added (nothing remembered). A sink's exception passes through.
    Results broadcast_across_event_sinks(const std::string& kind, const std::string& text);
    void cache_state(const std::string& kind, const std::string& text);

    // The reply envelope: "status" is the name of `result`; "orchestration" is `id`, written
    // only when `id` is not empty. Other entries of `out` are left alone.
    static void standard_results(std::wstring id, Results result, VariantMap& out);
    // The "Display Problems" block of the checks the display fails now: false (block untouched)
    // when it passes them all or cannot be validated.
    static bool display_problems(unsigned head_index, Variant& block);

    // The broadcasts. Each copies its arguments into a task for the proxy thread and returns
    // at once; an event raised while the orchestration has no sink is lost.
    Results broadcast_monitor_connect(QVTHWVersion hw, unsigned head_index, const std::wstring& name, int x, int y,
                                      unsigned width, unsigned height, bool made_by_veyra,
                                      const std::wstring& message) override;
    Results broadcast_monitor_disconnect(QVTHWVersion hw, unsigned head_index, const std::wstring& name, int x,
                                         int y, unsigned width, unsigned height, bool made_by_veyra,
                                         const std::wstring& message) override;
    Results broadcast_playlist_instance(const std::wstring& name, const std::wstring& message);
    Results broadcast_playlist_delete(const std::wstring& name, const std::wstring& message);
    Results broadcast_playlist_insert(unsigned index, const std::wstring& tag, const std::wstring& uri,
                                      const std::wstring& message);
    Results broadcast_playlist_parameters_update();
    Results broadcast_sync_playlist(const std::wstring& id, unsigned head_index, const std::wstring& name,
                                    const std::wstring& message);
    Results broadcast_transport_control_loop_single(bool value);
    // Cached under "broadcast_transport_control_seek_to_next".
    Results broadcast_transport_control_seek_to_index(unsigned index);
    Results broadcast_sync_playlist_complete(const std::wstring& id, unsigned head_index, const std::wstring& name,
                                             const std::wstring& message);
    Results broadcast_sync_playlist_cancelled(const std::wstring& id, unsigned head_index, const std::wstring& name,
                                              const std::wstring& message);
    Results broadcast_transport_control_pause();
    Results broadcast_transport_control_play();
    Results broadcast_transport_control_next();
    Results broadcast_transport_control_previous();
    void broadcast_progress_start(const std::wstring& progress_type, const std::wstring& message) override;
    // The last argument is not part of the event.
    void broadcast_progress_update(const std::wstring& progress_type, float progress, const std::wstring& message,
                                   float) override;
    void broadcast_progress_end(const std::wstring& progress_type, const std::wstring& message) override;
    void broadcast_test_result(const std::wstring& name, bool status, float percent_different,
                               const std::wstring& message) override;
    void broadcast_test_create_asset(const std::wstring& name, const std::wstring& message) override;
    void broadcast_new_item_playing(const std::wstring& playlist_name, unsigned index,
                                    const std::wstring& tag) override;

    struct EventChannel;
    struct EventKind;

private:
    // Queues a task that builds the event of `kind` (its payload filled by `fill`) and hands
    // it to the sinks.
    template <typename Fill>
    void queue_event(const EventKind& kind, Fill fill);

    std::mutex name_mutex_;
    std::wstring name_;        // guarded by name_mutex_; written once
    bool initialized_ = false; // guarded by name_mutex_
    std::atomic<int> clients_{0};
    std::atomic<bool> abandoned_{false};
    std::mutex broadcast_mutex_; // held while an event is queued
    const std::shared_ptr<EventChannel> events_; // the sinks and the cache, shared with the tasks
    const std::shared_ptr<WorkEngine> work_engine_;
};
