/*
 * Turns what happens in an orchestration into JSON event texts for the subscribed sinks. A
 * broadcast method packs its values into a filler for queue_event, which queues a task on the
 * proxy thread; there the filler writes the payload, event_text wraps it, and the EventChannel
 * delivers and remembers it. A new sink is stored at once but hears nothing until its own queued
 * task has replayed the remembered events and the displays' state. The rest names the
 * orchestration, counts its clients, holds its playlists and passes work on to a WorkEngine.
 */
#include "orchestration/Orchestration.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "core/Helpers.h"
#include "displays/DeviceTables.h"
#include "displays/ISystemInformation.h"
#include "displays/MonitorValidation.h"
#include "displays/ProcessSystemInformation.h"
#include "media/IPlaylist.h"
#include "orchestration/IOrchestrationEventSink.h"

namespace {

// False when the text is not valid Unicode.
bool to_utf8(const std::wstring& text, std::string& utf8)
{
    try {
        transform_to(utf8, text);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// The sinks and the remembered events. Shared by the orchestration and its queued tasks, so a
// task never needs the orchestration itself.
// Thread: the proxy thread delivers and welcomes new sinks; the subscribing thread adds and
// removes them. Every sink is called with `sinks_mutex` held; `cache_mutex` nests inside it.
struct Orchestration::EventChannel {
    using Cached = std::pair<std::chrono::steady_clock::time_point, std::string>;

    // A sink takes events from its welcome on, which runs on the proxy thread in queue order:
    // what was queued before it reaches the sink only as the remembered state.
    struct Subscriber {
        std::shared_ptr<IOrchestrationEventSink> sink;
        bool welcomed = false;
    };

    // Stays locked while sinks run, so a slow sink holds up heard(), add_event_sink and
    // remove_event_sink, and a sink calling back into one of them would lock a mutex its own
    // thread already holds.
    std::mutex sinks_mutex;
    std::map<std::wstring, Subscriber> sinks; // guarded by sinks_mutex
    // Once a sink was added, events are remembered even while no sink is left, so a client that
    // comes back still gets the latest of each kind. Guarded by sinks_mutex.
    bool had_sink = false;
    // Separate from sinks_mutex, so that cache_state can store an event while a sink is being
    // called. Locking this one first and sinks_mutex second could deadlock with deliver.
    std::mutex cache_mutex;
    std::map<std::string, Cached> cache; // guarded by cache_mutex; the latest event of each kind

    // A newer event replaces both the text and the time of its kind. Pause at 1, play at 2 and
    // pause at 3 therefore replay as play, then pause.
    void remember(const std::string& kind, const std::string& text)
    {
        std::lock_guard lock(cache_mutex);
        cache.insert_or_assign(kind, Cached(std::chrono::steady_clock::now(), text));
    }

    // Whether an event built now would go anywhere: until a sink has come, none is delivered
    // or remembered, so none need be built.
    bool heard()
    {
        // The answer may be used after the lock is gone: add_event_sink sets had_sink and nothing
        // clears it, so a true stays true.
        std::lock_guard lock(sinks_mutex);
        return had_sink;
    }

    Results deliver(const std::string& kind, const std::string& text)
    {
        // Held over the sink calls and the storing, so a welcome runs wholly before or after an
        // event. If the welcome came first, the sink gets the event here; if it comes later, it
        // finds the event in the cache. Once remove_event_sink has returned, no call to the sink
        // under that key is still running.
        std::lock_guard lock(sinks_mutex);
        if (!had_sink)
            return Aborted;
        for (const auto& [key, subscriber] : sinks)
            if (subscriber.welcomed)
                subscriber.sink->broadcast_across_sink(text); // a failing sink does not stop the others
        remember(kind, text);
        return Completion;
    }

    Results deliver(const std::string& kind, const std::wstring& text)
    {
        std::string utf8;
        if (!to_utf8(text, utf8))
            return Failure;
        try {
            // utf8 is a std::string, so this picks the other overload. What that one throws ends
            // here as Failure and does not reach the caller.
            return deliver(kind, utf8);
        } catch (...) {
            return Failure;
        }
    }

    // The remembered events, oldest first, without those of the kinds `skip` names.
    std::vector<Cached> remembered(const std::function<bool(const std::string&)>& skip)
    {
        std::vector<Cached> copy;
        {
            std::lock_guard lock(cache_mutex);
            for (const auto& [kind, entry] : cache)
                if (!skip(kind))
                    copy.push_back(entry);
        }
        // The map yields entries in order of kind name, not of time. Entries with equal times keep
        // that name order.
        std::stable_sort(copy.begin(), copy.end(),
                         [](const Cached& a, const Cached& b) { return a.first < b.first; });
        return copy;
    }

    // On the proxy thread: hands the sink stored under `key`, unless it was removed or replaced
    // since, the remembered events and then the displays' state, and from then on every event.
    void welcome(const std::wstring& key, const std::shared_ptr<IOrchestrationEventSink>& sink,
                 const std::vector<std::string>& displays, const std::function<bool(const std::string&)>& skip)
    {
        // Held for the whole replay: a live event waits in deliver until the last display text is
        // out, so the sink cannot get it ahead of the older state.
        std::lock_guard lock(sinks_mutex);
        const auto found = sinks.find(key);
        // Add sink A and then sink B under one key, and two welcomes are queued: A's finds B
        // stored and does nothing, B's goes on. After a removal the key is missing and the replay
        // is dropped.
        if (found == sinks.end() || found->second.sink != sink)
            return;
        found->second.welcomed = true;
        const auto hand = [&sink](const std::string& text) {
            try {
                sink->broadcast_across_sink(text);
            } catch (...) {
                // One undeliverable text does not end the replay.
            }
        };
        for (const auto& [when, text] : remembered(skip))
            hand(text);
        for (const auto& text : displays)
            hand(text);
    }
};

// Two kinds with the same key would overwrite each other's remembered event. The status is fixed
// for the kind, so a progress start goes out as Pending and its end as Completion.
struct Orchestration::EventKind {
    const char* key;       // names the cache entry; never sent
    const wchar_t* event;  // the "event" text of the payload
    Results status;
};

namespace {

using Kind = Orchestration::EventKind;

const std::wstring kConnectInitial = L"monitor connect detected during initial client state transfer";

// queue_event captures a reference to one of these constants and reads it later on the proxy
// thread, so a kind needs static lifetime; a local EventKind would dangle.
const Kind kMonitorConnect{"broadcast_monitor_connect", L"Monitor Connect", Completion};
const Kind kMonitorDisconnect{"broadcast_monitor_disconnect", L"Monitor Disconnect", Completion};
const Kind kPlaylistInstance{"broadcast_playlist_instance", L"Playlist Instance", Completion};
const Kind kPlaylistDelete{"broadcast_playlist_delete", L"Playlist Delete", Completion};
const Kind kPlaylistInsert{"broadcast_playlist_insert", L"Playlist Insert", Completion};
const Kind kPlaylistParametersUpdate{"broadcast_playlist_parameters_update", L"Playlist Parameters Updated", Completion};
const Kind kSyncPlaylist{"broadcast_sync_playlist", L"Sync/Play Playlist", Pending};
const Kind kTransportLoopSingle{"broadcast_transport_control_loop_single", L"Transport Control Loop Single", Completion};
// Clients read the seek's latest state under this key.
const Kind kTransportSeekToIndex{"broadcast_transport_control_seek_to_next", L"Transport Control Seek To Index",
                                 Completion};
const Kind kSyncPlaylistComplete{"broadcast_sync_playlist_complete", L"Sync/Play Playlist Complete", Completion};
const Kind kSyncPlaylistCancelled{"broadcast_sync_playlist_cancelled", L"Sync/Play Playlist Cancelled", Completion};
const Kind kTransportPause{"broadcast_transport_control_pause", L"Transport Control Pause", Completion};
const Kind kTransportPlay{"broadcast_transport_control_play", L"Transport Control Play", Completion};
const Kind kTransportNext{"broadcast_transport_control_next", L"Transport Control Next", Completion};
const Kind kTransportPrevious{"broadcast_transport_control_previous", L"Transport Control Previous", Completion};
const Kind kProgressStart{"broadcast_progress_start", L"Progress Start", Pending};
const Kind kProgressUpdate{"broadcast_progress_update", L"Progress Update", Completion};
const Kind kProgressEnd{"broadcast_progress_end", L"Progress Completion", Completion};
const Kind kTestResult{"broadcast_test_result", L"Test Result", Completion};
const Kind kTestCreateAsset{"broadcast_test_create_asset", L"Test Create Asset", Completion};
const Kind kNewItemPlaying{"broadcast_new_item_playing", L"New Item Playing", Pending};

// What an event task builds besides "event", "status" and "orchestration".
struct EventBody {
    VariantMap payload;
    VariantMap top_level; // members beside "payload" (the display problems)
};

// Every entry is a Variant named like its key: the JSON form writes it under that name.
template <typename T>
void put(VariantMap& map, const std::wstring& key, const T& value)
{
    map.insert_or_assign(key, Variant(value, key));
}

// The event's JSON text; empty when a text in it is not valid Unicode.
std::wstring event_text(const std::wstring& guid, const Kind& kind, EventBody& body)
{
    // Written after the filler ran, so it replaces an "event" entry the filler may have set. For a
    // pause the payload holds just event = Transport Control Pause, with status and orchestration
    // beside the payload in the outer map.
    put(body.payload, L"event", std::wstring(kind.event));
    VariantMap outer = std::move(body.top_level);
    put(outer, L"payload", body.payload);
    Orchestration::standard_results(guid, kind.status, outer);
    std::wstring text;
    if (Variant::json_stringify(Variant(outer, L"value"), text) != 0)
        text.clear();
    return text;
}

struct DisplayValues {
    MonitorAnnouncement display;
    std::wstring message;
};

void put_display(VariantMap& payload, const DisplayValues& values)
{
    const MonitorAnnouncement& d = values.display;
    put(payload, L"message", values.message);
    put(payload, L"head_index", d.head_index);
    put(payload, L"name", d.name);
    put(payload, L"x", d.x);
    put(payload, L"y", d.y);
    put(payload, L"width", d.width);
    put(payload, L"height", d.height);
    put(payload, L"made_by_veyra", d.made_by_veyra);
    // The number goes out even when the name tables have no entry for it: a value equal to
    // QVTHWVersionCount is sent with two empty names.
    put(payload, L"hw", static_cast<unsigned>(d.hw));
    // The version comes from a display snapshot; an unknown one has no names.
    const bool known = d.hw >= 0 && d.hw < QVTHWVersionCount;
    put(payload, L"hw_short_name", std::string(known ? QVTHWVersionNames[d.hw] : ""));
    put(payload, L"hw_long_name", std::string(known ? QVTHWVersionNamesLong[d.hw] : ""));
}

// One entry of the problems block: a map named and keyed by its error text.
void put_problem(VariantMap& problems, const std::wstring& error, VariantMap entries)
{
    put(entries, L"errorType", error);
    put(problems, error, entries);
}

} // namespace

// Validates the display and gives one entry for each of the four checks that fails, so a wrong
// resolution and a wrong scale make two. Returns false and leaves block alone when there is no
// system information, the validation call fails or yields nothing, or the display passes; test the
// result before using block.
bool Orchestration::display_problems(unsigned head_index, Variant& block)
{
    const auto information = process_system_information();
    std::shared_ptr<MonitorValidation> validation;
    if (!information || information->validate_monitor(head_index, validation, false) != Completion || !validation ||
        validation->valid_overall())
        return false;
    const MonitorValidation& v = *validation;
    VariantMap problems;
    if (!v.valid_resolution()) {
        VariantMap e;
        put(e, L"expectedWidth", v.expected_width);
        put(e, L"expectedHeight", v.expected_height);
        put(e, L"observedWidth", v.observed_width);
        put(e, L"observedHeight", v.observed_height);
        put_problem(problems, L"Invalid Resolution", std::move(e));
    }
    if (!v.valid_scale()) {
        VariantMap e;
        put(e, L"expectedScaleX", v.expected_scale.x);
        put(e, L"expectedScaleY", v.expected_scale.y);
        put(e, L"observedScaleX", v.observed_scale.x);
        put(e, L"observedScaleY", v.observed_scale.y);
        put_problem(problems, L"Invalid Scale", std::move(e));
    }
    if (!v.valid_orientation()) {
        VariantMap e;
        put(e, L"expectedOrientation", static_cast<int>(v.expected_orientation));
        put(e, L"observedOrientation", static_cast<int>(v.observed_orientation));
        put_problem(problems, L"Invalid Orientation", std::move(e));
    }
    if (!v.valid_bit_depth()) {
        VariantMap e;
        put(e, L"expectedBitDepth", v.expected_bit_depth);
        put(e, L"observedBitDepth", v.observed_bit_depth);
        put_problem(problems, L"Invalid Bit Depth", std::move(e));
    }
    block = Variant(problems, L"Display Problems");
    return true;
}

namespace {

// The checks the display fails now, read when the task runs rather than when it was raised.
void put_display_problems(EventBody& body, unsigned head_index)
{
    Variant block;
    // Inserted without put, since block is already a Variant named like its key. A display that
    // passes leaves the member out altogether.
    if (Orchestration::display_problems(head_index, block))
        body.top_level.insert_or_assign(L"Display Problems", block);
}

} // namespace

Orchestration::Orchestration()
    : events_(std::make_shared<EventChannel>()), work_engine_(std::make_shared<WorkEngine>())
{
}

// Tasks still queued share events_, so the channel and its sinks may outlive the orchestration
// until the last of those tasks is done.
Orchestration::~Orchestration() = default;

// The first call sets the name; later ones get Aborted and change nothing, which lets
// enter_orchestration call it on every entry. Check and write share one lock, so of two calls at
// once just one names the orchestration.
Results Orchestration::initialize(std::wstring name)
{
    std::lock_guard lock(name_mutex_);
    if (initialized_)
        return Aborted;
    name_ = std::move(name);
    initialized_ = true;
    return Completion;
}

int Orchestration::addref_client() { return ++clients_; }

// Returns the count after the step, which may fall below 0. From 1 it gives 0, on which
// exit_orchestration unregisters and abandons the orchestration; from 0 it gives -1, which
// exit_orchestration undoes with addref_client. Act on the returned value, as a later
// refcount_client may already include another thread's change.
int Orchestration::release_client() { return --clients_; }

int Orchestration::refcount_client() const { return clients_.load(); }
void Orchestration::abandon() { abandoned_ = true; }
bool Orchestration::abandoned() const { return abandoned_.load(); }

Results Orchestration::add_playlist(const std::wstring& name, std::shared_ptr<IPlaylist> playlist)
{
    if (!playlist)
        return Failure;
    playlist->set_orchestration(GUID()); // the renderer finds the playlist's orchestration by it
    // The qualified name calls the base version; a plain add_playlist would call this method again
    // without end.
    return NamedPlaylistHoldingObject::add_playlist(name, std::move(playlist));
}

Results Orchestration::get_playlist_name(const std::shared_ptr<IFrameSource>& playlist, std::wstring& name)
{
    name.clear();
    if (!playlist)
        return Failure;
    // An IFrameSource pointer and an IPlaylist pointer to one object may hold different addresses,
    // so the held pointer is converted before the comparison.
    const auto is_it = [&playlist](const std::shared_ptr<IPlaylist>& held) {
        return static_cast<IFrameSource*>(held.get()) == playlist.get();
    };
    return find_name(is_it, name) ? Completion : Failure;
}

Results Orchestration::track_work(std::shared_ptr<WorkEngineHost> host, std::shared_ptr<WorkEngineVerbs> verbs)
{
    return work_engine_->track_work(std::move(host), std::move(verbs));
}

Results Orchestration::complete_work(std::shared_ptr<WorkEngineHost> host)
{
    return work_engine_->complete_work(std::move(host));
}

Results Orchestration::cancel_work(std::shared_ptr<WorkEngineHost> host)
{
    return work_engine_->cancel_work(std::move(host));
}

Results Orchestration::cancel_work(const std::wstring& id) { return work_engine_->cancel_work(id); }

Results Orchestration::forget_work(const std::shared_ptr<WorkEngineHost>& host,
                                   const std::shared_ptr<WorkEngineVerbs>& verbs)
{
    return work_engine_->forget_work(host, verbs);
}

// Stores the sink first and queues its welcome second. Until welcomed it gets no live events; what
// is delivered to others in between is remembered and reaches it in the replay as the latest of
// its kind. Another sink under the key is replaced, and adding the same sink again queues a second
// replay.
Results Orchestration::add_event_sink(const std::wstring& key, std::shared_ptr<IOrchestrationEventSink> sink)
{
    if (!sink)
        return ErrorInParams;
    std::shared_ptr<IOrchestrationEventSink> replaced; // released outside the lock
    {
        std::lock_guard lock(events_->sinks_mutex);
        replaced = std::exchange(events_->sinks[key], EventChannel::Subscriber{sink, false}).sink;
        events_->had_sink = true;
    }
    replaced.reset();
    // Queued while no display broadcast runs, so the sink's view of the displays starts from
    // what the other sinks were last told and every later change reaches it after that.
    const auto queue_welcome = [&](std::vector<MonitorAnnouncement> displays) {
        // queue_event queues under the same mutex, which gives the welcome one definite place
        // among the events.
        std::lock_guard lock(broadcast_mutex_);
        // The task owns copies of what it needs. The lambda around it captures by reference, key
        // and sink among them, so it must be called before add_event_sink returns.
        execute_on_proxy_thread([channel = events_, guid = GUID(), key, sink, displays = std::move(displays)] {
            std::vector<std::string> texts;
            for (const auto& display : displays) {
                EventBody body;
                put_display(body.payload, DisplayValues{display, kConnectInitial});
                put_display_problems(body, display.head_index);
                const std::wstring text = event_text(guid, kMonitorConnect, body);
                std::string utf8;
                // A display whose text cannot be built is left out, and the others still go to the
                // sink.
                if (!text.empty() && to_utf8(text, utf8))
                    texts.push_back(std::move(utf8));
            }
            // The displays' state stands in for the remembered display events, which may name a
            // display that has gone since.
            channel->welcome(key, sink, texts, [](const std::string& kind) {
                return kind == kMonitorConnect.key || kind == kMonitorDisconnect.key;
            });
        });
    };
    // Without system information the welcome is still queued, with no displays; leaving it out
    // would keep the sink unwelcomed and so without live events.
    if (const auto information = process_system_information())
        information->monitor_state_for_new_sink(queue_welcome);
    else
        queue_welcome({});
    return Completion;
}

// had_sink stays set, so later events are still built and remembered. A welcome still queued for
// the key finds no entry and ends. Called during a delivery on another thread, this waits until
// that delivery is over.
Results Orchestration::remove_event_sink(const std::wstring& key)
{
    std::shared_ptr<IOrchestrationEventSink> removed; // released outside the lock
    {
        std::lock_guard lock(events_->sinks_mutex);
        const auto found = events_->sinks.find(key);
        if (found == events_->sinks.end())
            return Aborted;
        removed = std::move(found->second.sink);
        events_->sinks.erase(found);
    }
    return Completion;
}

// Delivers on the calling thread before it returns, where queue_event leaves that to the proxy
// thread, so a text given here can overtake events still queued. Aborted means that no sink was
// ever added.
Results Orchestration::broadcast_across_event_sinks(const std::string& kind, const std::wstring& text)
{
    return events_->deliver(kind, text);
}

Results Orchestration::broadcast_across_event_sinks(const std::string& kind, const std::string& text)
{
    return events_->deliver(kind, text);
}

// Stores without calling a sink, even before the first sink was added. Sinks already welcomed do
// not hear of it; one welcomed later gets it in the replay.
void Orchestration::cache_state(const std::string& kind, const std::string& text) { events_->remember(kind, text); }

void Orchestration::standard_results(std::wstring id, Results result, VariantMap& out)
{
    put(out, L"status", ResultsToWString(result));
    if (!id.empty())
        put(out, L"orchestration", id);
}

// The path of the broadcast methods below. fill runs later on the proxy thread, so it must own its
// values and hold no references to the raiser's arguments. It must also be callable as const,
// since the task lambda is not mutable. GUID() is read when the event is raised.
template <typename Fill>
void Orchestration::queue_event(const EventKind& kind, Fill fill)
{
    std::lock_guard lock(broadcast_mutex_);
    // A stopping proxy thread refuses the task: the event is lost, as the raiser never waits.
    execute_on_proxy_thread([channel = events_, guid = GUID(), &kind, fill = std::move(fill)] {
        if (!channel->heard())
            return;
        EventBody body;
        fill(body);
        const std::wstring text = event_text(guid, kind, body);
        if (!text.empty())
            channel->deliver(kind.key, text);
    });
}

// The display's values are those given by the raiser, while its problems are looked up when the
// task runs. Completion says that the event was passed to the queue, not that a sink got it; the
// same holds for the methods below that return it.
Results Orchestration::broadcast_monitor_connect(QVTHWVersion hw, unsigned head_index, const std::wstring& name, int x,
                                                 int y, unsigned width, unsigned height, bool made_by_veyra,
                                                 const std::wstring& message)
{
    // The inner braces fill MonitorAnnouncement by position, so two swapped numbers of the same
    // type would compile and send wrong values.
    queue_event(kMonitorConnect,
                [d = DisplayValues{{hw, head_index, name, x, y, width, height, made_by_veyra}, message}](
                    EventBody& body) {
                    put_display(body.payload, d);
                    put_display_problems(body, d.display.head_index);
                });
    return Completion;
}

Results Orchestration::broadcast_monitor_disconnect(QVTHWVersion hw, unsigned head_index, const std::wstring& name,
                                                    int x, int y, unsigned width, unsigned height, bool made_by_veyra,
                                                    const std::wstring& message)
{
    queue_event(kMonitorDisconnect,
                [d = DisplayValues{{hw, head_index, name, x, y, width, height, made_by_veyra}, message}](
                    EventBody& body) { put_display(body.payload, d); });
    return Completion;
}

namespace {

// The payload of the three "Sync/Play Playlist" kinds.
auto sync_playlist_entries(const std::wstring& id, unsigned head_index, const std::wstring& name,
                           const std::wstring& message)
{
    // Captured by value, because the arguments behind the references may be gone when the lambda
    // runs on the proxy thread.
    return [id, head_index, name, message](EventBody& body) {
        put(body.payload, L"message", message);
        put(body.payload, L"head_index", head_index);
        put(body.payload, L"name", name);
        put(body.payload, L"id", id);
    };
}

auto progress_entries(const std::wstring& progress_type, const std::wstring& message)
{
    return [progress_type, message](EventBody& body) {
        put(body.payload, L"message", message);
        put(body.payload, L"progress_type", progress_type);
    };
}

void no_entries(EventBody&) {}

} // namespace

Results Orchestration::broadcast_playlist_instance(const std::wstring& name, const std::wstring& message)
{
    queue_event(kPlaylistInstance, [name, message](EventBody& body) {
        put(body.payload, L"message", message);
        put(body.payload, L"name", name);
    });
    return Completion;
}

Results Orchestration::broadcast_playlist_delete(const std::wstring& name, const std::wstring& message)
{
    queue_event(kPlaylistDelete, [name, message](EventBody& body) {
        put(body.payload, L"message", message);
        put(body.payload, L"name", name);
    });
    return Completion;
}

Results Orchestration::broadcast_playlist_insert(unsigned index, const std::wstring& tag, const std::wstring& uri,
                                                 const std::wstring& message)
{
    // The cache keeps one insert, not a list: after inserts at 0, 1 and 2 a new sink is told of
    // index 2 alone.
    queue_event(kPlaylistInsert, [index, tag, uri, message](EventBody& body) {
        put(body.payload, L"message", message);
        put(body.payload, L"index", index);
        put(body.payload, L"uri", uri);
        put(body.payload, L"tag", tag);
    });
    return Completion;
}

Results Orchestration::broadcast_playlist_parameters_update()
{
    queue_event(kPlaylistParametersUpdate, no_entries);
    return Completion;
}

Results Orchestration::broadcast_sync_playlist(const std::wstring& id, unsigned head_index, const std::wstring& name,
                                               const std::wstring& message)
{
    queue_event(kSyncPlaylist, sync_playlist_entries(id, head_index, name, message));
    return Completion;
}

Results Orchestration::broadcast_transport_control_loop_single(bool value)
{
    queue_event(kTransportLoopSingle, [value](EventBody& body) { put(body.payload, L"value", value); });
    return Completion;
}

Results Orchestration::broadcast_transport_control_seek_to_index(unsigned index)
{
    queue_event(kTransportSeekToIndex, [index](EventBody& body) { put(body.payload, L"index", index); });
    return Completion;
}

Results Orchestration::broadcast_sync_playlist_complete(const std::wstring& id, unsigned head_index,
                                                        const std::wstring& name, const std::wstring& message)
{
    queue_event(kSyncPlaylistComplete, sync_playlist_entries(id, head_index, name, message));
    return Completion;
}

Results Orchestration::broadcast_sync_playlist_cancelled(const std::wstring& id, unsigned head_index,
                                                         const std::wstring& name, const std::wstring& message)
{
    queue_event(kSyncPlaylistCancelled, sync_playlist_entries(id, head_index, name, message));
    return Completion;
}

// Pause and play are separate kinds: after a pause and then a play, a late sink gets both, with
// play last.
Results Orchestration::broadcast_transport_control_pause()
{
    queue_event(kTransportPause, no_entries);
    return Completion;
}

Results Orchestration::broadcast_transport_control_play()
{
    queue_event(kTransportPlay, no_entries);
    return Completion;
}

Results Orchestration::broadcast_transport_control_next()
{
    queue_event(kTransportNext, no_entries);
    return Completion;
}

Results Orchestration::broadcast_transport_control_previous()
{
    queue_event(kTransportPrevious, no_entries);
    return Completion;
}

void Orchestration::broadcast_progress_start(const std::wstring& progress_type, const std::wstring& message)
{
    queue_event(kProgressStart, progress_entries(progress_type, message));
}

// The cache key holds no progress type, so updates of two types share one remembered entry and the
// later replaces the other.
void Orchestration::broadcast_progress_update(const std::wstring& progress_type, float progress,
                                              const std::wstring& message, float)
{
    queue_event(kProgressUpdate, [entries = progress_entries(progress_type, message), progress](EventBody& body) {
        entries(body);
        put(body.payload, L"progress", progress);
    });
}

void Orchestration::broadcast_progress_end(const std::wstring& progress_type, const std::wstring& message)
{
    queue_event(kProgressEnd, progress_entries(progress_type, message));
}

void Orchestration::broadcast_test_result(const std::wstring& name, bool status, float percent_different,
                                          const std::wstring& message)
{
    // The bool goes under status inside the payload, apart from the outer status, which is
    // Completion for a failed test too.
    queue_event(kTestResult, [name, status, percent_different, message](EventBody& body) {
        put(body.payload, L"name", name);
        put(body.payload, L"status", status);
        put(body.payload, L"percent_different", percent_different);
        put(body.payload, L"message", message);
    });
}

void Orchestration::broadcast_test_create_asset(const std::wstring& name, const std::wstring& message)
{
    queue_event(kTestCreateAsset, [name, message](EventBody& body) {
        put(body.payload, L"name", name);
        put(body.payload, L"message", message);
    });
}

// The remembered event is replaced whatever its playlist: if first one playlist and then another
// starts an item, a late sink is told of the second alone.
void Orchestration::broadcast_new_item_playing(const std::wstring& playlist_name, unsigned index,
                                               const std::wstring& tag)
{
    queue_event(kNewItemPlaying, [playlist_name, index, tag](EventBody& body) {
        put(body.payload, L"index", index);
        put(body.payload, L"tag", tag);
        put(body.payload, L"playlist_name", playlist_name);
    });
}
