#pragma once
// An object whose long-running work can be tracked: every frame source, playlist and
// orchestration. Its GUID is the work id. Always owned by a shared_ptr (the engine keeps shared
// references to its hosts).
// Thread: the engine links a host on the tracking thread; complete and cancel come from the
// render thread. `link_mutex_` guards the link and its generation, and is never held while the
// engine runs, so no callback can wait on it.
#include <memory>
#include <mutex>

#include "core/Helpers.h"
#include "core/Results.h"

class IWorkEngine;

class WorkEngineHost : public ObjectWithGUID, public std::enable_shared_from_this<WorkEngineHost> {
public:
    WorkEngineHost() = default;
    // Drops the link without calling the engine: a host with tracked work is owned by the
    // engine, so it cannot get here while work is pending.
    ~WorkEngineHost() override = default;
    WorkEngineHost(const WorkEngineHost&) = delete;
    WorkEngineHost& operator=(const WorkEngineHost&) = delete;

    // Stores the engine that tracks work of this host (replacing an earlier one), 0. Called by
    // WorkEngine::track_work.
    virtual Results set_workengine(std::shared_ptr<IWorkEngine> engine);
    // Runs the on-complete callbacks of this host's tracked work and forgets the engine; 0,
    // and nothing happens without an engine.
    Results complete();
    // The same with the on-cancel callbacks.
    Results cancel();

private:
    enum class Outcome { Completed, Cancelled };
    Results finish(Outcome outcome);

    std::mutex link_mutex_;
    std::shared_ptr<IWorkEngine> engine_; // guarded by link_mutex_
    // Counts set_workengine calls, so that work tracked again by a callback keeps its link.
    unsigned link_generation_ = 0; // guarded by link_mutex_
};
