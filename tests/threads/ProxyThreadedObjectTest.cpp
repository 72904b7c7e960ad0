#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"
#include "core/ProxyThreadedObject.h"

using namespace threadtest;

namespace {

class ProxyThreadedObjectTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::unique_ptr<ProxyThreadedObject> proxy = std::make_unique<ProxyThreadedObject>(logger);

    // Occupies the worker until the returned latch is counted down; tasks posted meanwhile
    // queue behind it.
    std::shared_ptr<std::latch> block_worker()
    {
        auto release = std::make_shared<std::latch>(1);
        auto started = std::make_shared<std::atomic<bool>>(false);
        EXPECT_EQ(proxy->execute_on_proxy_thread([release, started] {
            *started = true;
            release->wait();
        }), Pending);
        EXPECT_TRUE(wait_until([&] { return started->load(); }));
        return release;
    }
};

TEST_F(ProxyThreadedObjectTest, RunsTenThousandTasksInOrderOnOneThreadNeverConcurrently)
{
    constexpr int count = 10000;
    std::vector<int> order; // written only by the worker
    order.reserve(count);
    std::vector<std::thread::id> threads(count);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> done{0};
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(proxy->execute_on_proxy_thread([&, i] {
            if (running.fetch_add(1) != 0)
                overlapped = true;
            order.push_back(i);
            threads[i] = std::this_thread::get_id();
            running.fetch_sub(1);
            done.fetch_add(1);
        }), Pending);
    }
    ASSERT_TRUE(wait_until([&] { return done.load() == count; }, 10000ms));
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), size_t(count));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(order[i], i);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    for (const auto& id : threads)
        ASSERT_EQ(id, threads[0]);
}

// A task posted while the worker runs a batch must wake it when the batch ends: five such
// rounds finish well inside the single 500 ms wait that a missed wake-up costs each of them.
TEST_F(ProxyThreadedObjectTest, TaskPostedWhileWorkerIsBusyIsTakenWhenTheBatchEnds)
{
    constexpr int kRounds = 5;
    const auto began = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
        auto release = block_worker();
        std::atomic<bool> ran{false};
        ASSERT_EQ(proxy->execute_on_proxy_thread([&] { ran = true; }), Pending);
        release->count_down();
        ASSERT_TRUE(wait_until([&] { return ran.load(); }, 2000ms)) << round;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
}

TEST_F(ProxyThreadedObjectTest, ExecuteOnceDestructionHasBegunAnswersAborted)
{
    std::atomic<int> answer{-1};
    std::atomic<bool> started{false};
    ASSERT_EQ(proxy->execute_on_proxy_thread([&, raw = proxy.get()] {
        started = true;
        Results result = Pending;
        wait_until([&] { return (result = raw->execute_on_proxy_thread([] {})) == Aborted; });
        answer = result;
    }), Pending);
    // A task still queued when stop is seen is dropped, so let this one start first.
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    proxy.reset();
    EXPECT_EQ(answer.load(), Aborted);
}

TEST_F(ProxyThreadedObjectTest, NoTaskRunsAfterTheDestructorReturns)
{
    std::atomic<bool> destroyed{false};
    std::atomic<bool> ran_late{false};
    std::atomic<int> ran{0};
    // Each task posts another, so work is always queued while the destructor runs. Posting from
    // the worker keeps the object alive for the poster: the destructor waits for the worker.
    std::function<void()> task = [&, raw = proxy.get()] {
        if (destroyed)
            ran_late = true;
        ran.fetch_add(1);
        raw->execute_on_proxy_thread(task);
    };
    for (int i = 0; i < 100; ++i)
        proxy->execute_on_proxy_thread(task);
    ASSERT_TRUE(wait_until([&] { return ran.load() > 100; }));
    proxy.reset();
    destroyed = true;
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ran_late);
}

TEST_F(ProxyThreadedObjectTest, ThrowingTaskIsLoggedAndLaterTasksStillRun)
{
    auto release = block_worker();
    std::vector<int> ran;
    proxy->execute_on_proxy_thread([&] { ran.push_back(1); });
    proxy->execute_on_proxy_thread([] { throw std::runtime_error("boom"); });
    proxy->execute_on_proxy_thread([] { throw 42; });
    std::atomic<bool> last{false};
    proxy->execute_on_proxy_thread([&] {
        ran.push_back(2);
        last = true;
    });
    release->count_down();
    ASSERT_TRUE(wait_until([&] { return last.load(); }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_TRUE(logger->has(ILogger::Error, L"proxy thread task threw: boom"));
    EXPECT_TRUE(logger->has(ILogger::Error, L"proxy thread task threw an unknown exception"));
}

// An object kept alive only by its own task: dropping that reference runs the destructor on
// the worker, which must neither wait for itself nor run the rest of the batch afterwards.
TEST_F(ProxyThreadedObjectTest, TaskDroppingTheLastReferenceEndsTheWorkerWithoutHanging)
{
    std::atomic<bool> deleted{false}; // set once the whole destructor chain has returned
    std::atomic<bool> later_ran{false};
    std::shared_ptr<ProxyThreadedObject> owned(new ProxyThreadedObject(logger), [&](ProxyThreadedObject* p) {
        delete p;
        deleted = true;
    });

    auto release = std::make_shared<std::latch>(1);
    std::atomic<bool> started{false};
    owned->execute_on_proxy_thread([release, &started] {
        started = true;
        release->wait();
    });
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    // Both land in one batch after the blocker.
    owned->execute_on_proxy_thread([self = owned]() mutable { self.reset(); });
    owned->execute_on_proxy_thread([&later_ran] { later_ran = true; });
    owned.reset();
    release->count_down();

    ASSERT_TRUE(wait_until([&] { return deleted.load(); }, 3000ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(later_ran);
}

} // namespace
