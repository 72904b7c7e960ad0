// Putting an orchestration's playlist on a display as tracked work, and steering what plays.
// The verbs check and hand on: window work to the main thread, renderer work to the render
// thread; what happens after the reply reaches clients as events.
#include <memory>
#include <vector>

#include "displays/ICalibration.h"
#include "displays/ISystemInformation.h"
#include "displays/ProcessSystemInformation.h"
#include "media/IPlaylist.h"
#include "orchestration/Orchestration.h"
#include "orchestration/ProcessWindows.h"
#include "orchestration/VerbAtlas.h"
#include "orchestration/VerbSteps.h"
#include "orchestration/Verbs.h"
#include "renderer/IService.h"
#include "renderer/IWindow.h"
#include "renderer/InterRendererDependencies.h"
#include "renderer/ProcessInterRendererDependencies.h"
#include "renderer/ProcessService.h"
#include "renderer/Renderer.h"

namespace {

using namespace verb_args;

// The callbacks of one play: the engine that keeps them belongs to the orchestration, so they
// hold it weakly (a looping playlist would otherwise keep its orchestration for ever).
std::shared_ptr<WorkEngineVerbs> play_record(const std::shared_ptr<Orchestration>& orchestration, std::wstring id,
                                             unsigned head, std::wstring name)
{
    const std::weak_ptr<Orchestration> weak = orchestration;
    const auto announce = [weak, id = std::move(id), head, name = std::move(name)](bool completed) {
        made_process_service()->post_work_to_main_thread([weak, id, head, name, completed] {
            auto owner = weak.lock();
            if (!owner)
                return;
            if (completed)
                owner->broadcast_sync_playlist_complete(id, head, name, L"play playlist complete");
            else
                owner->broadcast_sync_playlist_cancelled(id, head, name, L"playing playlist cancelled");
        });
    };
    auto verbs = std::make_shared<WorkEngineVerbs>();
    verbs->on_complete = [announce] { announce(true); };
    verbs->on_cancel = [announce] { announce(false); };
    return verbs;
}

Results play_playlist(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"name", L"head_index"}))
        return ErrorInParams;
    const std::wstring id = wide(in, L"orchestration");
    auto orchestration = orchestration_or_reply(in, out, true);
    if (!orchestration)
        return Completion;
    const std::wstring name = wide(in, L"name");
    auto playlist = orchestration->get_playlist(name);
    if (!playlist)
        return verb_reply_message(out, id, UnknownPlaylist, L"playlist not found");
    const int requested = int32(in, L"head_index");
    std::wstring problem;
    const int head = existing_head(requested, problem);
    if (head == -1)
        return verb_reply_message(out, id, Failure, problem);
    auto information = process_system_information();
    std::shared_ptr<ICalibration> calibration;
    if (information)
        information->monitor_read_calibration(static_cast<unsigned>(head), calibration, false);
    if (!calibration)
        return verb_reply_message(out, id, Failure, L"unable to load calibration");
    auto service = made_process_service();
    auto window = window_or_reply(head, id, out);
    if (!window)
        return Completion;

    // Tracked and announced before anything is handed on, so that no later event and no
    // completion can come first.
    const std::wstring work = playlist->GUID();
    const unsigned reported = static_cast<unsigned>(requested);
    orchestration->track_work(playlist, play_record(orchestration, work, reported, name));
    orchestration->broadcast_sync_playlist(work, reported, name, L"playing playlist");
    // The playlist goes to the resolved display's own renderer, which may not be the one
    // running the render loop.
    service->post_work_to_main_thread([window, playlist, orchestration, name, service] {
        window->show(true);
        service->post_to_current_queue([window, playlist, orchestration, name](std::shared_ptr<Renderer>) {
            // Deleted (or replaced under its name, or its end asked for) before it got here: it
            // must not start.
            if (orchestration->get_playlist(name) != playlist || delete_pending(playlist)) {
                playlist->cancel();
                return;
            }
            window->queue_source(name, playlist);
            window->show_source(name, orchestration);
            // The window keeps every name it was given for its life: holding each playlist
            // there would keep it (its textures, its decoders) after its client deleted it.
            window->queue_source(name, nullptr);
            orchestration->broadcast_transport_control_play();
        });
        service->set_request_update();
    });

    VariantMap payload;
    put_entry(payload, L"message", Variant(std::wstring(L"playing playlist"), L"message"));
    put_entry(payload, L"id", Variant(work, L"id"));
    const Variant reply(payload, L"payload");
    return verb_reply(out, id, Completion, &reply);
}

enum class Transport { Pause, Play, Next, Previous, SeekToIndex, LoopSingle };

// True when the renderer plays a playlist that the orchestration holds.
bool plays_for(Orchestration& orchestration, const std::shared_ptr<Renderer>& renderer)
{
    const auto source = renderer->PlayingSource();
    std::wstring name;
    return source && orchestration.get_playlist_name(source, name) == Completion;
}

Results transport(const VariantMap& in, VariantMap& out, Transport kind)
{
    const bool seek = kind == Transport::SeekToIndex, loop = kind == Transport::LoopSingle;
    const wchar_t* argument = seek ? L"index" : loop ? L"value" : nullptr;
    if (!has(in, L"orchestration") || (argument && !has(in, argument)))
        return argument ? ErrorInParams : Completion;
    const std::wstring id = wide(in, L"orchestration");
    auto orchestration = orchestration_or_reply(in, out, false);
    if (!orchestration)
        return Completion;
    const unsigned index = seek ? static_cast<unsigned>(int32(in, L"index")) : 0;
    const bool value = loop && flag(in, L"value");

    std::vector<std::shared_ptr<Renderer>> listed;
    if (auto dependencies = process_inter_renderer_dependencies())
        listed = dependencies->listed();
    post_render_step([orchestration, listed, kind, index, value](std::shared_ptr<Renderer> loop_renderer) {
        // The renderers playing this orchestration's playlists; else whatever the loop plays.
        std::vector<std::shared_ptr<Renderer>> targets;
        for (const auto& renderer : listed)
            if (renderer && plays_for(*orchestration, renderer))
                targets.push_back(renderer);
        if (targets.empty() && loop_renderer)
            targets.push_back(loop_renderer);
        for (const auto& renderer : targets) {
            switch (kind) {
            case Transport::Pause: renderer->WorkItem_TransportControlPause(); break;
            case Transport::Play: renderer->WorkItem_TransportControlPlay(); break;
            case Transport::Next: renderer->WorkItem_TransportControlNext(); break;
            case Transport::Previous: renderer->WorkItem_TransportControlPrevious(); break;
            case Transport::SeekToIndex: renderer->WorkItem_TransportControlSeekToIndex(index); break;
            case Transport::LoopSingle: renderer->WorkItem_TransportControlLoopSingle(value); break;
            }
        }
        switch (kind) {
        case Transport::Pause: orchestration->broadcast_transport_control_pause(); break;
        case Transport::Play: orchestration->broadcast_transport_control_play(); break;
        case Transport::Next: orchestration->broadcast_transport_control_next(); break;
        case Transport::Previous: orchestration->broadcast_transport_control_previous(); break;
        case Transport::SeekToIndex: orchestration->broadcast_transport_control_seek_to_index(index); break;
        case Transport::LoopSingle: orchestration->broadcast_transport_control_loop_single(value); break;
        }
    });

    static const wchar_t* const texts[] = {L"Transport Control Pause", L"Transport Control Play",
                                           L"Transport Control Nexy", // spelled as clients expect
                                           L"Transport Control Previous", L"Transport Control Seek To Index",
                                           L"Transport Control Loop Single"};
    VariantMap payload;
    put_entry(payload, L"event", Variant(std::wstring(texts[static_cast<int>(kind)]), L"event"));
    const Variant reply(payload, L"payload");
    return verb_reply(out, id, Pending, &reply);
}

} // namespace

void add_play_verbs(VerbAtlas& atlas)
{
    atlas.add(L"play_playlist", play_playlist);
    const struct {
        const wchar_t* name;
        Transport kind;
    } transports[] = {{L"transport_control_pause", Transport::Pause},
                      {L"transport_control_play", Transport::Play},
                      {L"transport_control_next", Transport::Next},
                      {L"transport_control_previous", Transport::Previous},
                      {L"transport_control_seek_to_index", Transport::SeekToIndex},
                      {L"transport_control_loop_single", Transport::LoopSingle}};
    for (const auto& t : transports)
        atlas.add(t.name, [kind = t.kind](const VariantMap& in, VariantMap& out) { return transport(in, out, kind); });
}
