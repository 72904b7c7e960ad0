// The service core's main-thread work list and render-thread forwarding.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "core/VeyraException.h"
#include "shell/BaseService.h"
#include "renderer/IService.h"

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

// Runs the work list on the constructing thread until `stop`, as the main loop does.
// Counts the items posted for the main thread, so a test knows a sender waits.
struct PostCountingService : BaseService {
    std::atomic<int> posts{0};
    void post_work_to_main_thread(std::function<void()> work) override
    {
        BaseService::post_work_to_main_thread(std::move(work));
        ++posts;
    }
};

void run_main_loop(BaseService& service, const std::atomic<bool>& stop)
{
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!stop && std::chrono::steady_clock::now() < give_up) {
        service.do_main_thread_work();
        std::this_thread::sleep_for(1ms);
    }
}

// Forces a whole batch between the sender's start and its post: a sender paired with "the
// next batch" rather than with its own item would return before its item ran.
class BatchBeforePostService : public BaseService {
public:
    std::atomic<int> batches{0};
    std::atomic<bool> delay_posts{false};
    void do_main_thread_work() override
    {
        BaseService::do_main_thread_work();
        ++batches;
    }
    void post_work_to_main_thread(std::function<void()> work) override
    {
        if (delay_posts) {
            const int seen = batches;
            eventually([&] { return batches > seen; });
        }
        BaseService::post_work_to_main_thread(std::move(work));
    }
};

TEST(ServiceCoreTest, EverySenderSeesItsOwnWriteAlsoWhenABatchRanBeforeItsPost)
{
    BatchBeforePostService service;
    service.delay_posts = true;
    std::atomic<bool> stop{false};
    constexpr int kSenders = 8, kSends = 25;
    std::vector<int> values(kSenders, -1);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int n = 0; n < kSends; ++n) {
                service.send_work_to_main_thread([&, s, n] { values[s] = n; });
                if (values[s] != n) // read on the sender's thread after the send returned
                    ++mismatches;
            }
        });
    }
    std::thread joiner([&] {
        for (auto& sender : senders)
            sender.join();
        stop = true;
    });
    run_main_loop(service, stop);
    joiner.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_TRUE(stop);
}

TEST(ServiceCoreTest, SendOnTheMainThreadRunsAtOnce)
{
    BaseService service;
    bool ran = false;
    service.send_work_to_main_thread([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(service.is_current_thread_main());
}

TEST(ServiceCoreTest, WorkPostedByRunningWorkRunsInTheNextBatch)
{
    BaseService service;
    std::vector<int> order;
    service.post_work_to_main_thread([&] {
        order.push_back(1);
        service.post_work_to_main_thread([&] { order.push_back(3); });
    });
    service.post_work_to_main_thread([&] { order.push_back(2); });
    service.do_main_thread_work();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    service.do_main_thread_work();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ServiceCoreTest, ASentItemsExceptionIsRaisedInItsSenderAndTheBatchGoesOn)
{
    BaseService service;
    std::atomic<bool> stop{false};
    std::atomic<bool> later_ran{false};
    std::string caught;
    std::thread sender([&] {
        try {
            service.send_work_to_main_thread([] { throw std::runtime_error("bad item"); });
        } catch (const std::runtime_error& error) {
            caught = error.what();
        }
        service.send_work_to_main_thread([&] { later_ran = true; });
        stop = true;
    });
    run_main_loop(service, stop);
    sender.join();
    EXPECT_EQ(caught, "bad item");
    EXPECT_TRUE(later_ran);
}

TEST(ServiceCoreTest, APostedItemsExceptionDoesNotStopTheBatch)
{
    BaseService service;
    bool second = false;
    service.post_work_to_main_thread([] { throw std::runtime_error("posted"); });
    service.post_work_to_main_thread([&] { second = true; });
    EXPECT_NO_THROW(service.do_main_thread_work());
    EXPECT_TRUE(second);
}

TEST(ServiceCoreDeathTest, VeyraFailureEndsTheProcessWithStatusZeroBeforeLaterItems)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            BaseService service;
            service.post_work_to_main_thread([] { throw VeyraFailure(); });
            service.post_work_to_main_thread([] { _exit(3); });
            service.do_main_thread_work();
            _exit(4);
        },
        testing::ExitedWithCode(0), "");
}

// The main thread does not pump here, as during a teardown: refusal alone releases the sender.
TEST(ServiceCoreTest, RefusedWorkReleasesItsWaitingSenderAtOnceAndNeverRuns)
{
    PostCountingService service;
    std::atomic<int> ran{0};
    std::vector<std::string> outcomes;
    std::thread sender([&] {
        for (int i = 0; i < 2; ++i) { // one waiting when the refusal comes, one sent after it
            try {
                service.send_work_to_main_thread([&] { ++ran; });
                outcomes.push_back("ran");
            } catch (const MainThreadClosed& closed) {
                outcomes.push_back(closed.what());
            }
        }
    });
    ASSERT_TRUE(eventually([&] { return service.posts == 1; })) << "the first item is queued, its sender waits";
    service.refuse_sent_work(true);
    sender.join();
    const std::string closed = MainThreadClosed().what();
    EXPECT_EQ(outcomes, (std::vector<std::string>{closed, closed}));
    service.do_main_thread_work();
    EXPECT_EQ(ran, 0) << "a refused item ran after its sender had gone";

    // Refusal ends (the in-process library starts again): sends run as before.
    service.refuse_sent_work(false);
    std::atomic<bool> stop{false};
    std::thread again([&] {
        service.send_work_to_main_thread([&] { ++ran; });
        stop = true;
    });
    run_main_loop(service, stop);
    again.join();
    EXPECT_EQ(ran, 1);
}

// A bounded send gives up at its bound: work not begun then never runs (what it refers to may
// be gone), work already running ends on its own; a send within the bound reports it ran.
TEST(ServiceCoreTest, ABoundedSendGivesUpAtItsBoundWithdrawingWorkNotBegun)
{
    PostCountingService service;
    std::atomic<int> ran{0};
    bool answered = true;
    std::thread queued([&] { answered = service.send_work_to_main_thread_within([&] { ++ran; }, 100ms); });
    queued.join();
    EXPECT_FALSE(answered);
    service.do_main_thread_work();
    EXPECT_EQ(ran, 0) << "withdrawn";

    std::atomic<bool> release{false}, started{false};
    std::thread running([&] {
        answered = service.send_work_to_main_thread_within(
            [&] {
                started = true;
                for (int i = 0; !release && i < 5000; ++i)
                    std::this_thread::sleep_for(1ms);
                ++ran;
            },
            100ms);
        release = true;
    });
    ASSERT_TRUE(eventually([&] { return service.posts == 2; }));
    service.do_main_thread_work(); // runs the item until the sender has given up
    running.join();
    EXPECT_TRUE(started);
    EXPECT_FALSE(answered);
    EXPECT_EQ(ran, 1) << "running work ends on its own";

    std::atomic<bool> stop{false};
    std::thread within([&] {
        answered = service.send_work_to_main_thread_within([&] { ++ran; }, 5s);
        stop = true;
    });
    run_main_loop(service, stop);
    within.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(ran, 2);
}

TEST(ServiceCoreTest, ACommandPostedFromARunningCommandStillRuns)
{
    BaseService service;
    int second = 0;
    service.post_to_current_queue([&](std::shared_ptr<Renderer>) {
        service.post_to_current_queue([&](std::shared_ptr<Renderer>) { ++second; });
        service.set_request_update();
    });
    service.set_request_update();
    ASSERT_TRUE(service.get_request_update());
    service.execute_current_queue(nullptr);
    EXPECT_EQ(second, 0);
    ASSERT_TRUE(service.get_request_update()) << "the request made while the queue ran was lost";
    service.execute_current_queue(nullptr);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(service.get_request_update());
}

} // namespace
