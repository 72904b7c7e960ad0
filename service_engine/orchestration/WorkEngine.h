#pragma once
// Tracks work that outlives the request that started it: a host (the object doing the work)
// with the callbacks to run when it completes or is cancelled. Each orchestration owns one.
// Always owned by a shared_ptr: while a host has an entry the engine owns the host and the
// host's link owns the engine.
// Thread: any. `mutex_` guards the table; it is held only to find, insert or take entries,
// never while a callback runs, so a callback may track more work.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Results.h"
#include "media/IWorkEngine.h"

class WorkEngineHost;

// The callbacks of one piece of tracked work; either may be empty. Owned through a shared_ptr
// by whoever tracks the work and by the engine.
struct WorkEngineVerbs {
    std::function<void()> on_complete;
    std::function<void()> on_cancel;
};

class WorkEngine : public IWorkEngine, public std::enable_shared_from_this<WorkEngine> {
public:
    // Stands where an operation takes a work or orchestration id but there is none; no host
    // has it (theirs are lower case without braces).
    static const std::wstring EMPTY_ID;

    // 7 when either pointer is empty (nothing tracked); otherwise tracks the pair, links the
    // host to this engine and returns 0. A host tracked twice has two entries.
    Results track_work(std::shared_ptr<WorkEngineHost> host, std::shared_ptr<WorkEngineVerbs> verbs);
    // Runs the on-complete callbacks of the host's entries in tracking order and drops the
    // entries; 0, also when there are none.
    Results complete_work(std::shared_ptr<WorkEngineHost> host) override;
    // The same with the on-cancel callbacks; 0.
    Results cancel_work(std::shared_ptr<WorkEngineHost> host) override;
    // The same for every entry whose host has that GUID; 12 (nothing runs) when none has.
    Results cancel_work(const std::wstring& id);
    // Drops the host's entry with these callbacks without running them, for work that ended on
    // its own account: 0; 12 when there is no such entry.
    Results forget_work(const std::shared_ptr<WorkEngineHost>& host, const std::shared_ptr<WorkEngineVerbs>& verbs);

private:
    using Table = std::multimap<std::shared_ptr<WorkEngineHost>, std::shared_ptr<WorkEngineVerbs>>;
    enum class Outcome { Completed, CancelledByHost, CancelledById };

    // Takes the matching entries out of the table, so that a completion and a cancellation
    // that overlap never run or drop the same entry twice.
    std::vector<Table::node_type> take(const std::function<bool(const WorkEngineHost&)>& matches);
    void run(std::vector<Table::node_type>& taken, Outcome outcome);

    std::recursive_mutex mutex_;
    Table work_; // guarded by mutex_; ordered by host address, tracking order within a host
};
