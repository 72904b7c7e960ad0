// Joining and leaving orchestrations, and the version texts.
#include "core/Helpers.h"
#include "core/Variant.h"
#include "orchestration/Orchestration.h"
#include "orchestration/ProcessOrchestrations.h"
#include "orchestration/VerbAtlas.h"
#include "orchestration/VerbSteps.h"
#include "orchestration/Verbs.h"

namespace {

const wchar_t* const API_VERSION = L"0.1.0";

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
                // Its playlists go with it, on screen or not.
                if (auto playlists = orchestration->playlists(); !playlists.empty())
                    post_render_step([playlists = std::move(playlists)](std::shared_ptr<Renderer> renderer) {
                        for (const auto& playlist : playlists)
                            end_playlist(renderer, playlist);
                    });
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
