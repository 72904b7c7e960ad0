// The main-thread loop over a fake pump, signal wait and service.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <vector>

#include "core/VeyraException.h"
#include "shell/BaseTray.h"
#include "renderer/IService.h"

namespace {

// Records the loop's calls; posted work runs in do_main_thread_work and may raise.
class LoopService : public IService {
public:
    // Raised by the test's pump at the start of a pass, so the first pass is 1 and the numbers
    // recorded below count from there.
    int pass = 0;
    std::vector<int> autostart_passes;
    int autostart_failures = 2; // answers 2 this many times, then 0
    std::list<std::function<void()>> work;
    std::vector<int> work_runs;

    bool final_construct(bool) override { return true; }
    void do_main_thread_work() override
    {
        work_runs.push_back(pass);
        // The list is moved out before its items run, so an item that posts more work adds to the
        // next batch and not to the list being walked. If an item raises, the rest of its batch is
        // dropped.
        auto batch = std::move(work);
        work.clear();
        for (auto& item : batch)
            item();
    }
    void post_work_to_main_thread(std::function<void()> item) override { work.push_back(std::move(item)); }
    void send_work_to_main_thread(std::function<void()> item) override { item(); }
    bool is_current_thread_main() override { return true; }
    void restart_service_process() override {}
    void set_current_queue_id(unsigned) override {}
    void execute_current_queue(std::shared_ptr<Renderer>) override {}
    void post_to_current_queue(const RendererFunction&) override {}
    bool get_request_update() override { return false; }
    void set_request_update() override {}
    void post_destructor_to_renderer(const RendererFunction&) override {}
    void execute_destructors_in_render_thread(std::shared_ptr<Renderer>) override {}
    Results autostart_playlists() override
    {
        autostart_passes.push_back(pass);
        // The decrement comes after the comparison: starting from 2, the calls compare 2, 1 and 0,
        // which gives Failure, Failure, Completion. Later calls go below zero and still answer
        // Completion.
        return autostart_failures-- > 0 ? Failure : Completion;
    }
};

struct LoopRun {
    std::shared_ptr<LoopService> service = std::make_shared<LoopService>();
    std::vector<std::string> trace;
    int ready_calls = 0;
};

// Runs the loop until the signal wait reports a signal at pass `signal_pass`.
void run_loop(LoopRun& run, int signal_pass)
{
    TrayLoopParts parts;
    parts.pump = [&] {
        ++run.service->pass;
        run.trace.push_back("pump");
    };
    parts.wait_for_signal = [&](std::chrono::milliseconds timeout) {
        EXPECT_EQ(timeout, std::chrono::milliseconds(33));
        run.trace.push_back("wait");
        return run.service->pass == signal_pass;
    };
    parts.ready = [&] { ++run.ready_calls; };
    BaseTray tray(parts, run.service);
    // A fatal assertion here leaves only run_loop; the calling test still goes on to its own
    // checks.
    ASSERT_EQ(tray.go_modal(), 0);
}

TEST(MainLoopTest, AutostartRunsEvery33rdPassUntilItSucceedsThenNever)
{
    LoopRun run;
    run_loop(run, 200);
    // Passes 33 and 66 fail and 99 succeeds. The loop runs to pass 200 so that a further try at
    // 132, 165 or 198 would show up in the list.
    EXPECT_EQ(run.service->autostart_passes, (std::vector<int>{33, 66, 99}));
    EXPECT_EQ(run.ready_calls, 1);
}

TEST(MainLoopTest, ASignalPostsTheExitItemWhichEndsTheLoopAfterEarlierWork)
{
    LoopRun run;
    bool earlier_ran = false;
    run.service->post_work_to_main_thread([&] { earlier_ran = true; });
    run_loop(run, 5);
    EXPECT_TRUE(earlier_ran);
    EXPECT_EQ(run.service->pass, 5) << "the loop went on after the signal";
    // The work list still ran on the pass that saw the signal, which is how the exit item could
    // end the loop without a sixth pass.
    EXPECT_EQ(run.service->work_runs.back(), 5);
    // Each pass: pump, then the 33 ms wait, then the work list.
    ASSERT_GE(run.trace.size(), 2u);
    EXPECT_EQ(run.trace[0], "pump");
    EXPECT_EQ(run.trace[1], "wait");
}

TEST(MainLoopTest, TeardownEndsTheLoop)
{
    auto service = std::make_shared<LoopService>();
    std::shared_ptr<BaseTray> tray;
    TrayLoopParts parts;
    // The pump needs the tray, yet the tray is built from the parts that hold the pump. Capturing
    // the empty pointer by reference solves this, provided tray is assigned before go_modal first
    // calls the pump.
    parts.pump = [&] {
        if (++service->pass == 3)
            tray->teardown_process();
    };
    tray = std::make_shared<BaseTray>(parts, service);
    EXPECT_EQ(tray->go_modal(), 0);
    EXPECT_EQ(service->pass, 3);
}

} // namespace
