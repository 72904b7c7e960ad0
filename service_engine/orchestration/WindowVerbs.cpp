// Cancelling tracked work by its id.
#include "orchestration/Orchestration.h"
#include "orchestration/VerbAtlas.h"
#include "orchestration/Verbs.h"
#include "shell/ClassFactory.h"

namespace {

using namespace verb_args;

// The on-cancel callbacks run here, on the caller's thread, outside the work engine's lock.
Results cancel_pending(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"id"}))
        return ErrorInParams;
    const std::wstring id = wide(in, L"orchestration");
    auto orchestration = ClassFactory::instance_orchestration(id, OrchestrationByGUID);
    if (!orchestration) {
        Orchestration::standard_results(id, UnknownOrchestration, out);
        return Completion;
    }
    const std::wstring work = wide(in, L"id");
    VariantMap payload;
    put_entry(payload, L"id", Variant(work, L"id"));
    put_entry(out, L"payload", Variant(payload, L"payload"));
    const Results result = orchestration->cancel_work(work);
    Orchestration::standard_results(id, result, out);
    return Completion;
}

} // namespace

void add_window_verbs(VerbAtlas& atlas)
{
    atlas.add(L"cancel_pending", cancel_pending);
}
