#include "orchestration/WorkEngine.h"

#include "media/WorkEngineHost.h"

const std::wstring WorkEngine::EMPTY_ID = L"{CAFED00D-CAFE-D00D-CAFE-CAFED00DCAFE}";

Results WorkEngine::track_work(std::shared_ptr<WorkEngineHost> host, std::shared_ptr<WorkEngineVerbs> verbs)
{
    if (!host || !verbs)
        return ErrorInParams;
    std::lock_guard lock(mutex_);
    work_.emplace(host, std::move(verbs)); // after the entries the host already has
    host->set_workengine(shared_from_this());
    return Completion;
}

Results WorkEngine::complete_work(std::shared_ptr<WorkEngineHost> host)
{
    auto taken = take([&host](const WorkEngineHost& candidate) { return &candidate == host.get(); });
    run(taken, Outcome::Completed);
    return Completion;
}

Results WorkEngine::cancel_work(std::shared_ptr<WorkEngineHost> host)
{
    auto taken = take([&host](const WorkEngineHost& candidate) { return &candidate == host.get(); });
    run(taken, Outcome::CancelledByHost);
    return Completion;
}

Results WorkEngine::cancel_work(const std::wstring& id)
{
    auto taken = take([&id](const WorkEngineHost& candidate) { return candidate.GUID() == id; });
    if (taken.empty())
        return UnknownWork;
    run(taken, Outcome::CancelledById);
    return Completion;
}

Results WorkEngine::forget_work(const std::shared_ptr<WorkEngineHost>& host,
                                const std::shared_ptr<WorkEngineVerbs>& verbs)
{
    const auto keep_alive = weak_from_this().lock(); // the dropped host may hold the last reference
    std::vector<Table::node_type> dropped;           // released after the mutex
    {
        std::lock_guard lock(mutex_);
        auto [entry, end] = work_.equal_range(host);
        while (entry != end) {
            const auto next = std::next(entry);
            if (entry->second == verbs)
                dropped.push_back(work_.extract(entry));
            entry = next;
        }
    }
    return dropped.empty() ? UnknownWork : Completion;
}

std::vector<WorkEngine::Table::node_type> WorkEngine::take(const std::function<bool(const WorkEngineHost&)>& matches)
{
    std::vector<Table::node_type> taken;
    std::lock_guard lock(mutex_);
    for (auto entry = work_.begin(); entry != work_.end();) {
        const auto next = std::next(entry);
        if (matches(*entry->first))
            taken.push_back(work_.extract(entry));
        entry = next;
    }
    return taken;
}

// Runs outside the mutex. When a callback throws, every taken entry goes back into the table
// (those already run included) and the exception reaches the caller.
void WorkEngine::run(std::vector<Table::node_type>& taken, Outcome outcome)
{
    // The last host released below may hold the last reference to this engine.
    const auto keep_alive = weak_from_this().lock();
    try {
        for (auto& node : taken) {
            WorkEngineVerbs& verbs = *node.mapped();
            auto& callback = outcome == Outcome::Completed ? verbs.on_complete : verbs.on_cancel;
            if (!callback)
                continue;
            callback();
            // Completed and cancelled-by-id work lets go of what its callbacks captured.
            if (outcome != Outcome::CancelledByHost) {
                verbs.on_complete = nullptr;
                verbs.on_cancel = nullptr;
            }
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        for (auto& node : taken)
            work_.insert(std::move(node));
        throw;
    }
    taken.clear();
}
