#include "media/WorkEngineHost.h"

#include "media/IWorkEngine.h"

Results WorkEngineHost::set_workengine(std::shared_ptr<IWorkEngine> engine)
{
    std::lock_guard lock(link_mutex_);
    engine_ = std::move(engine);
    ++link_generation_;
    return Completion;
}

Results WorkEngineHost::complete() { return finish(Outcome::Completed); }

Results WorkEngineHost::cancel() { return finish(Outcome::Cancelled); }

Results WorkEngineHost::finish(Outcome outcome)
{
    std::shared_ptr<IWorkEngine> engine; // keeps the engine alive should its orchestration go meanwhile
    unsigned generation = 0;
    {
        std::lock_guard lock(link_mutex_);
        engine = engine_;
        generation = link_generation_;
    }
    if (!engine)
        return Completion;
    if (outcome == Outcome::Completed)
        engine->complete_work(shared_from_this());
    else
        engine->cancel_work(shared_from_this());
    std::lock_guard lock(link_mutex_);
    // A callback that tracked this host again has linked it anew: that work is still pending.
    if (link_generation_ == generation)
        engine_.reset();
    return Completion;
}
