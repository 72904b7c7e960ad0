// Showing or hiding a display's window, and cancelling tracked work by its id.
#include "displays/ISystemInformation.h"
#include "displays/ProcessSystemInformation.h"
#include "orchestration/Orchestration.h"
#include "orchestration/ProcessOrchestrations.h"
#include "orchestration/ProcessWindows.h"
#include "orchestration/VerbAtlas.h"
#include "orchestration/VerbSteps.h"
#include "orchestration/Verbs.h"
#include "renderer/IService.h"
#include "renderer/IWindow.h"
#include "renderer/ProcessService.h"

namespace {

using namespace verb_args;

// Waits for the main thread to make the window (when missing) and to show or hide it.
Results show_window(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"head_index", L"show_window"}))
        return ErrorInParams;
    const std::wstring id = wide(in, L"orchestration");
    if (!orchestration_or_reply(in, out, true))
        return Completion;
    const int head = int32(in, L"head_index");
    const bool show = flag(in, L"show_window");
    // A display window is borderless and stays on top of the whole display: never on a
    // monitor of the user's.
    if (head != -1) {
        std::wstring problem;
        if (existing_head(head, problem) == -1)
            return verb_reply_message(out, id, Failure, problem);
        bool made = false;
        auto information = process_system_information();
        if (!information || information->monitor_is_made_by_veyra(static_cast<unsigned>(head), made, false) !=
                                Completion || !made)
            return verb_reply_message(out, id, Failure, L"invalid head_index");
    }
    // Windows are made on the service's main thread: the service comes first.
    made_process_service();
    auto window = window_or_reply(head, id, out);
    if (!window)
        return Completion;
    // Past its bound the show may still happen: the client hears that it was not done in time.
    if (window->show(show) != Completion)
        return verb_reply_message(out, id, Failure, kMainThreadBusy);
    return verb_reply(out, id, Completion);
}

// The on-cancel callbacks run here, on the caller's thread, outside the work engine's lock.
Results cancel_pending(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"id"}))
        return ErrorInParams;
    const std::wstring id = wide(in, L"orchestration");
    auto orchestration = process_orchestration(id, OrchestrationByGUID);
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
    atlas.add(L"show_window", show_window);
    atlas.add(L"cancel_pending", cancel_pending);
}
