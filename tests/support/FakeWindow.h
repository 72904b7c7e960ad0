#pragma once
// A display window without a platform window: records what it is asked and answers as scripted.
// Thread: any; `mutex_` guards the record.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/IWindow.h"

namespace testsupport {

class FakeWindow : public IWindow {
public:
    explicit FakeWindow(int head = 0, Results construct_result = Completion)
        : head_(head), construct_result_(construct_result) {}

    Results final_construct() override
    {
        std::lock_guard lock(mutex_);
        ++constructed_;
        return construct_result_;
    }
    Results update_window_position(unsigned, unsigned, unsigned, unsigned) override { return Completion; }
    Results show(bool show) override
    {
        std::lock_guard lock(mutex_);
        showing_ = show;
        shows_.push_back(show);
        return Completion;
    }
    Results get_showing(bool& showing) override
    {
        std::lock_guard lock(mutex_);
        showing = showing_;
        return Completion;
    }
    Results get_head_index(int& head) override
    {
        head = head_;
        return Completion;
    }
    Results queue_source(std::wstring name, std::shared_ptr<IFrameSource> source) override
    {
        std::lock_guard lock(mutex_);
        queued_[name] = std::move(source);
        return Completion;
    }
    Results show_source(std::wstring name, std::shared_ptr<Orchestration>) override
    {
        std::lock_guard lock(mutex_);
        const auto found = queued_.find(name);
        if (found == queued_.end())
            return ErrorInParams;
        active_ = found->second;
        return Completion;
    }
    Results teardown_process() override
    {
        std::lock_guard lock(mutex_);
        ++teardowns_;
        return Completion;
    }
    Results subscribe_to_events(std::shared_ptr<EventDispatcher>) override
    {
        std::lock_guard lock(mutex_);
        ++subscriptions_;
        return Completion;
    }

    int head() const { return head_; }
    bool showing()
    {
        std::lock_guard lock(mutex_);
        return showing_;
    }
    std::vector<bool> shows()
    {
        std::lock_guard lock(mutex_);
        return shows_;
    }
    std::shared_ptr<IFrameSource> active()
    {
        std::lock_guard lock(mutex_);
        return active_;
    }
    int teardowns()
    {
        std::lock_guard lock(mutex_);
        return teardowns_;
    }
    int subscriptions()
    {
        std::lock_guard lock(mutex_);
        return subscriptions_;
    }
    int constructed()
    {
        std::lock_guard lock(mutex_);
        return constructed_;
    }

private:
    const int head_;
    const Results construct_result_;
    std::mutex mutex_;
    bool showing_ = false;
    std::vector<bool> shows_;
    std::map<std::wstring, std::shared_ptr<IFrameSource>> queued_;
    std::shared_ptr<IFrameSource> active_;
    int teardowns_ = 0;
    int subscriptions_ = 0;
    int constructed_ = 0;
};

} // namespace testsupport
