/*
 * Tests the engine that ties pairs of completion and cancellation callbacks to a host and runs one
 * of them when the work ends. A test links a host through track_work, then ends the work either
 * from the host or from the engine by the host's GUID, and reads from a string log which callbacks
 * ran and in what order. The fixture supplies a fresh engine, host and log. The race at the end
 * does without it and counts endings in atomics, because two threads run callbacks at once and the
 * log has no lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrchestrationFakes.h"
#include "orchestration/WorkEngine.h"
#include "media/WorkEngineHost.h"

using namespace orchtest;

namespace {

class Host : public WorkEngineHost {};

class WorkEngineTest : public ::testing::Test {
protected:
    // Work still tracked keeps its engine and host alive by design: it is finished here.
    void TearDown() override
    {
        // The host is null after a test that reset it to watch it expire. Callbacks run by this
        // cancel still append to log, which is alive because TearDown comes before the fixture's
        // members are destroyed.
        if (host)
            host->cancel();
    }

    // A pair whose callbacks append `tag` + "+" (complete) or `tag` + "-" (cancel) to `log`.
    std::shared_ptr<WorkEngineVerbs> verbs(const std::string& tag)
    {
        auto pair = std::make_shared<WorkEngineVerbs>();
        // The callbacks hold the raw fixture pointer, so they must not run once the test object is
        // gone. The tag is copied because the argument may be a temporary.
        pair->on_complete = [this, tag] { log.push_back(tag + "+"); };
        pair->on_cancel = [this, tag] { log.push_back(tag + "-"); };
        return pair;
    }

    std::shared_ptr<WorkEngine> engine = std::make_shared<WorkEngine>();
    std::shared_ptr<Host> host = std::make_shared<Host>();
    std::vector<std::string> log;
};

TEST_F(WorkEngineTest, TrackingNeedsAHostAndAPair)
{
    EXPECT_EQ(engine->track_work(nullptr, verbs("a")), ErrorInParams);
    EXPECT_EQ(engine->track_work(host, nullptr), ErrorInParams);
    EXPECT_EQ(host->complete(), Completion); // never linked: nothing to run
    // An id lookup tells whether an entry exists: both refused calls must have left none behind.
    EXPECT_EQ(engine->cancel_work(host->GUID()), UnknownWork);
    EXPECT_TRUE(log.empty());
}

// Two pairs share one host here, so forgetting has to match the pair as well as the host.
TEST_F(WorkEngineTest, ForgettingDropsOnlyThatPairAndRunsNothing)
{
    const auto first = verbs("first");
    ASSERT_EQ(engine->track_work(host, first), Completion);
    ASSERT_EQ(engine->track_work(host, verbs("second")), Completion);
    EXPECT_EQ(engine->forget_work(host, first), Completion);
    EXPECT_EQ(engine->forget_work(host, first), UnknownWork);
    EXPECT_EQ(engine->forget_work(std::make_shared<Host>(), verbs("none")), UnknownWork);
    EXPECT_TRUE(log.empty());
    // The local variable must be the last owner. A copy left in the engine would keep the
    // callbacks' captures alive.
    EXPECT_EQ(first.use_count(), 1) << "the engine let go of it";
    EXPECT_EQ(host->complete(), Completion);
    EXPECT_EQ(log, std::vector<std::string>{"second+"});
}

TEST_F(WorkEngineTest, AHostTrackedTwiceCompletesBothInTrackingOrderOnce)
{
    // This host is tracked between the two entries of the other one, so completion has to pick
    // entries by host and leave the one in the middle alone.
    const auto later = std::make_shared<Host>();
    ASSERT_EQ(engine->track_work(host, verbs("first")), Completion);
    ASSERT_EQ(engine->track_work(later, verbs("other")), Completion);
    ASSERT_EQ(engine->track_work(host, verbs("second")), Completion);

    EXPECT_EQ(host->complete(), Completion);
    EXPECT_EQ(log, (std::vector<std::string>{"first+", "second+"}));
    // With nothing left to run the host still reports Completion. That the callbacks did not run
    // again shows only in the log's size.
    EXPECT_EQ(host->complete(), Completion);
    EXPECT_EQ(host->cancel(), Completion);
    EXPECT_EQ(log.size(), 2u);

    EXPECT_EQ(later->cancel(), Completion);
    EXPECT_EQ(log.back(), "other-");
}

TEST_F(WorkEngineTest, CancellingAnUnknownIdRunsNothing)
{
    engine->track_work(host, verbs("a"));
    EXPECT_EQ(engine->cancel_work(std::wstring(L"not-a-host")), UnknownWork);
    EXPECT_EQ(engine->cancel_work(WorkEngine::EMPTY_ID), UnknownWork);
    EXPECT_TRUE(log.empty());
}

TEST_F(WorkEngineTest, CancelByIdLeavesTheHostLinkedToNothingAndFreeToGo)
{
    // The test keeps its own reference to the pair so that it can look at the two functions after
    // the engine has dropped the entry.
    auto pair = verbs("a");
    engine->track_work(host, pair);
    EXPECT_EQ(engine->cancel_work(host->GUID()), Completion);
    EXPECT_EQ(log, std::vector<std::string>{"a-"});
    EXPECT_FALSE(pair->on_complete); // the captures are let go
    EXPECT_FALSE(pair->on_cancel);
    EXPECT_EQ(engine->cancel_work(host->GUID()), UnknownWork);

    EXPECT_EQ(host->complete(), Completion); // still linked, finds nothing
    // Once the entry is gone, the fixture's pointer has to be the last owner, so resetting it must
    // destroy the host.
    const std::weak_ptr<Host> watched = host;
    host.reset();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(WorkEngineTest, WhatIsEmptiedAfterRunning)
{
    auto completed = verbs("c");
    auto cancelled = verbs("x");
    const auto other = std::make_shared<Host>();
    engine->track_work(host, completed);
    engine->track_work(other, cancelled);
    host->complete();
    other->cancel();
    EXPECT_FALSE(completed->on_complete);
    EXPECT_FALSE(completed->on_cancel);
    EXPECT_TRUE(cancelled->on_complete); // a host's own cancellation keeps the pair as it was
    EXPECT_TRUE(cancelled->on_cancel);
}

// A missing on_complete is neither an error nor a reason to run on_cancel. The entry goes, and the
// pair keeps its on_cancel, unlike a pair whose on_complete did run.
TEST_F(WorkEngineTest, CompletingWorkWithoutAnOnCompleteOnlyDropsIt)
{
    auto pair = std::make_shared<WorkEngineVerbs>();
    pair->on_cancel = [this] { log.push_back("cancelled"); };
    engine->track_work(host, pair);
    EXPECT_EQ(engine->complete_work(host), Completion);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(engine->cancel_work(host->GUID()), UnknownWork);
    EXPECT_TRUE(pair->on_cancel);
}

TEST_F(WorkEngineTest, ACallbackMayTrackMoreWorkWhichOutlivesTheCompletion)
{
    const auto next = std::make_shared<Host>();
    auto pair = std::make_shared<WorkEngineVerbs>();
    // The callback enters the engine again while host->complete() is still on the stack. A
    // completion that held a plain mutex here, or afterwards erased whatever belongs to the host,
    // would hang or lose the new entries.
    pair->on_complete = [&] {
        log.push_back("done");
        engine->track_work(next, verbs("next"));
        engine->track_work(host, verbs("again")); // the same host, tracked anew
    };
    engine->track_work(host, pair);
    host->complete();
    EXPECT_EQ(log, std::vector<std::string>{"done"});

    // Both new entries survived, and the host kept its link to reach its own.
    next->complete();
    host->complete();
    EXPECT_EQ(log, (std::vector<std::string>{"done", "next+", "again+"}));
}

TEST_F(WorkEngineTest, AThrowingCallbackLeavesItsWorkTracked)
{
    auto pair = std::make_shared<WorkEngineVerbs>();
    pair->on_complete = [] { throw std::runtime_error("callback failed"); };
    pair->on_cancel = [this] { log.push_back("cancelled"); };
    engine->track_work(host, pair);
    // The exception passes through to the caller of complete(). The entry has to survive it, so
    // that the work can still be cancelled and its on_cancel run.
    EXPECT_THROW(host->complete(), std::runtime_error);
    EXPECT_EQ(engine->cancel_work(host->GUID()), Completion);
    EXPECT_EQ(log, std::vector<std::string>{"cancelled"});
}

TEST_F(WorkEngineTest, TheEngineOutlivesItsOrchestrationWhileWorkIsTracked)
{
    auto orchestration = std::make_shared<Orchestration>();
    ASSERT_EQ(orchestration->track_work(host, verbs("play")), Completion);
    // The tracked work is what keeps the orchestration's engine alive after this reset. The
    // fixture's own engine takes no part in this test.
    orchestration.reset();
    EXPECT_EQ(host->complete(), Completion);
    EXPECT_EQ(log, std::vector<std::string>{"play+"});
}

TEST_F(WorkEngineTest, OrchestrationCancelsTrackedWorkById)
{
    auto orchestration = std::make_shared<Orchestration>();
    orchestration->track_work(host, verbs("sync"));
    EXPECT_EQ(orchestration->cancel_work(WorkEngine::EMPTY_ID), UnknownWork);
    EXPECT_EQ(orchestration->cancel_work(host->GUID()), Completion);
    // Ending by host reports Completion even when nothing is tracked any more, whereas ending by
    // an unknown id reports UnknownWork.
    EXPECT_EQ(orchestration->complete_work(host), Completion);
    EXPECT_EQ(orchestration->cancel_work(host), Completion);
    EXPECT_EQ(log, std::vector<std::string>{"sync-"});
}

TEST_F(WorkEngineTest, AFrameSourceIsAHostReachedThroughEitherSharedFromThis)
{
    const auto playlist = std::make_shared<FakePlaylist>();
    EXPECT_EQ(playlist->shared_from_this(), std::static_pointer_cast<IFrameSource>(playlist));
    // The cast starts the lookup at WorkEngineHost, so this checks that class's shared_from_this
    // whatever the plain call above finds.
    EXPECT_EQ(static_cast<WorkEngineHost&>(*playlist).shared_from_this(),
              std::static_pointer_cast<WorkEngineHost>(playlist));
    engine->track_work(playlist, verbs("list"));
    playlist->complete();
    EXPECT_EQ(log, std::vector<std::string>{"list+"});
}

// The renderer completing on the render thread while a client cancels by id: each piece of
// work ends exactly once.
TEST(WorkEngineRace, CompletionAndCancellationByIdNeverBothRun)
{
    constexpr int kHosts = 300;
    const auto engine = std::make_shared<WorkEngine>();
    std::vector<std::shared_ptr<Host>> hosts;
    // Atomics cannot be moved, so the vector gets its full size at once and does not grow.
    std::vector<std::atomic<int>> ended(kHosts);
    for (int i = 0; i < kHosts; ++i) {
        hosts.push_back(std::make_shared<Host>());
        auto pair = std::make_shared<WorkEngineVerbs>();
        pair->on_complete = [&ended, i] { ++ended[i]; };
        pair->on_cancel = [&ended, i] { ++ended[i]; };
        engine->track_work(hosts.back(), pair);
    }
    std::thread render([&] {
        for (auto& host : hosts)
            host->complete();
    });
    std::thread client([&] {
        // The client walks backwards while the render thread walks forwards, so the two meet
        // somewhere in the middle and contend for the same hosts there.
        for (int i = kHosts - 1; i >= 0; --i)
            engine->cancel_work(hosts[i]->GUID());
    });
    render.join();
    client.join();
    // A count of 0 would mean lost work, and 2 that both callbacks ran.
    for (int i = 0; i < kHosts; ++i)
        EXPECT_EQ(ended[i].load(), 1) << "host " << i;
}

} // namespace
