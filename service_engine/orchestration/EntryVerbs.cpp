// Joining and leaving orchestrations, and the version texts.
#include <algorithm>

#include "core/Helpers.h"
#include "core/Variant.h"
#include "media/IPlaylist.h"
#include "orchestration/Orchestration.h"
#include "orchestration/ProcessOrchestrations.h"
#include "orchestration/VerbAtlas.h"
#include "orchestration/VerbSteps.h"
#include "orchestration/Verbs.h"
#include "renderer/IService.h"
#include "renderer/ProcessService.h"
#include "renderer/Renderer.h"

namespace {

const wchar_t* const API_VERSION = L"0.1.0";

// The playlists of a left orchestration that no renderer shows or is about to show end now; a
// shown one lives on (a client may play and quit) until its renderer lets it go. Handed on
// through the main thread, so that a play asked for before the exit is on its renderer first.
void end_unshown_playlists(Orchestration& orchestration)
{
    auto playlists = orchestration.playlists();
    if (playlists.empty())
        return;
    made_process_service()->post_work_to_main_thread([playlists = std::move(playlists)] {
        post_render_step([playlists](std::shared_ptr<Renderer> loop_renderer) {
            const auto renderers = served_renderers(loop_renderer);
            for (const auto& playlist : playlists)
                if (std::none_of(renderers.begin(), renderers.end(),
                                 [&](const auto& renderer) { return renderer->holds_source(playlist); }))
                    end_playlist(loop_renderer, playlist);
        });
    });
}

Results enter_orchestration(const VariantMap& in, VariantMap& out)
{
    if (!verb_args::has(in, L"name"))
        return ErrorInParams;
    const std::wstring name = verb_args::wide(in, L"name");
    auto orchestration = process_orchestration(name, OrchestrationByName);
    orchestration->initialize(name); // Aborted once named: the same orchestration
    orchestration->addref_client();
    Orchestration::standard_results(name, Completion, out);
    put_entry(out, L"payload", Variant(orchestration->GUID(), L"payload"));
    return Completion;
}

Results exit_orchestration(const VariantMap& in, VariantMap& out)
{
    if (!verb_args::has(in, L"orchestration"))
        return ErrorInParams;
    const std::wstring id = verb_args::wide(in, L"orchestration");
    bool matched = false;
    for (const auto& candidate : process_orchestrations())
        if (candidate->GUID() == id) {
            matched = true;
            break;
        }
    unsigned left = 0;
    if (matched) {
        if (auto orchestration = process_orchestration(id, OrchestrationByGUID)) {
            // An orchestration that no client entered (the service's own autostart) stays at
            // 0 and stays registered rather than wrapping round.
            int count = orchestration->release_client();
            if (count < 0) {
                orchestration->addref_client();
                count = 0;
            } else if (count == 0) {
                remove_process_orchestration(id, OrchestrationByGUID);
                orchestration->abandon();
                end_unshown_playlists(*orchestration);
            }
            left = static_cast<unsigned>(count);
        } else {
            matched = false;
        }
    }
    put_entry(out, L"payload", Variant(left, L"payload"));
    Orchestration::standard_results(id, matched ? Completion : UnknownOrchestration, out);
    return Completion;
}

Results kavrin_version(const VariantMap&, VariantMap& out)
{
    const Variant payload = Variant(VeyraKavrinVersion(), L"payload");
    return verb_reply(out, L"", Completion, &payload);
}

Results api_version(const VariantMap&, VariantMap& out)
{
    const Variant payload = Variant(std::wstring(API_VERSION), L"payload");
    return verb_reply(out, L"", Completion, &payload);
}

} // namespace

void add_entry_verbs(VerbAtlas& atlas)
{
    atlas.add(L"kavrin_version", kavrin_version);
    atlas.add(L"api_version", api_version);
    atlas.add(L"enter_orchestration", enter_orchestration);
    atlas.add(L"exit_orchestration", exit_orchestration);
}
