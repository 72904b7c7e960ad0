#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "RendererFakes.h"

using namespace renderertest;

namespace {

class RenderLoopTest : public LoopFixture {};

} // namespace

TEST_F(RenderLoopTest, ConcurrentInitializeStartsOneThreadThatServesEveryRenderer)
{
    std::vector<std::shared_ptr<FakeRenderer>> eight;
    for (int i = 0; i < 8; ++i)
        eight.push_back(renderer());
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (auto& r : eight)
        callers.emplace_back([&, r] { ok += r->Initialize(record()) == Completion; });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(ok, 8);
    ASSERT_TRUE(eventually([&] {
        for (auto& r : eight)
            if (r->renders < 3)
                return false;
        return true;
    }));
    std::set<std::thread::id> threads;
    for (auto& r : eight)
        for (auto id : r->threads())
            threads.insert(id);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(*threads.begin(), dependencies->loop_thread());
    EXPECT_EQ(dependencies->threaded_count, 8u);
}

TEST_F(RenderLoopTest, SecondInitializeIsRefused)
{
    auto r = started();
    EXPECT_EQ(r->Initialize(record()), Failure);
    std::shared_ptr<Initialization> out;
    EXPECT_EQ(r->GetInitialization(out), Completion);
    EXPECT_EQ(renderer()->GetInitialization(out), Failure);
    EXPECT_FALSE(out);
}

TEST_F(RenderLoopTest, APendingRendererIsListedOnTheNextPass)
{
    auto first = started();
    ASSERT_TRUE(eventually([&] { return first->renders >= 2; }));
    auto second = renderer();
    const int passes_before = first->pre_renders;
    second->Initialize(record());
    ASSERT_TRUE(eventually([&] { return second->pre_renders >= 1; }));
    // Added during pass N at the latest: moved at its end, served in N + 1.
    EXPECT_LE(first->pre_renders - passes_before, 2);
    // The last renderer of a pass is told so; with two, only one per pass.
    EXPECT_TRUE(eventually([&] { return second->last_flags >= 2; }));
}

TEST_F(RenderLoopTest, CommandsRunOnlyWhenRequestedDestructorsEveryPass)
{
    auto r = started();
    ASSERT_TRUE(eventually([&] { return r->renders >= 1; }));
    std::atomic<int> command_runs{0}, destructor_runs{0};
    std::atomic<std::thread::id> command_thread{};
    service->post_to_current_queue([&](std::shared_ptr<Renderer>) {
        ++command_runs;
        command_thread = std::this_thread::get_id();
    });
    service->post_destructor_to_renderer([&](std::shared_ptr<Renderer>) { ++destructor_runs; });
    const int at = r->pre_renders;
    ASSERT_TRUE(eventually([&] { return r->pre_renders >= at + 5; }));
    EXPECT_EQ(destructor_runs, 1);
    EXPECT_EQ(command_runs, 0);
    service->set_request_update();
    ASSERT_TRUE(eventually([&] { return command_runs == 1; }));
    EXPECT_EQ(command_thread.load(), dependencies->loop_thread());
    EXPECT_TRUE(eventually([&] { return !service->get_request_update(); }));
}

TEST_F(RenderLoopTest, PassesArePacedByTheShownRenderersClocks)
{
    auto r = started(true, 60.0f);
    auto hidden = started(false, 60.0f); // never starts a tick: a stale deadline
    ASSERT_TRUE(eventually([&] { return r->renders >= 1; }));
    const int at = r->renders;
    const auto start = std::chrono::steady_clock::now();
    // 20 passes at 60 Hz take about 333 ms, unpaced a few; a busy machine only makes them slower.
    ASSERT_TRUE(eventually([&] { return r->renders - at >= 20; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(hidden->renders, 0);
}

TEST_F(RenderLoopTest, WhileAllAreHiddenTheLoopIdlesAndShowingWakesIt)
{
    auto r = started(false);
    ASSERT_TRUE(eventually([&] { return logger->count(ILogger::Info, L"cleared promise") >= 1; }));
    const int at = r->pre_renders;
    std::this_thread::sleep_for(700ms);
    // At most one 300 ms wait per two passes: about 5 passes in 700 ms, never a spin.
    EXPECT_LE(r->pre_renders - at, 8);
    EXPECT_GE(r->pre_renders - at, 2);
    EXPECT_EQ(r->renders, 0);

    // Wait until the loop sits in a wait, then show.
    ASSERT_TRUE(eventually([&] {
        const int n = r->pre_renders;
        std::this_thread::sleep_for(20ms);
        return r->pre_renders == n;
    }));
    const auto shown_at = std::chrono::steady_clock::now();
    r->SetShowState(true);
    ASSERT_TRUE(eventually([&] { return r->renders >= 1; }));
    // Far below the 300 ms wait: the wake-up ended it (the machine may be busy).
    EXPECT_LT(r->first_render_at.load() - shown_at, 250ms);
    EXPECT_EQ(logger->count(ILogger::Info, L"setting promise state"), 1u);
}

TEST_F(RenderLoopTest, TheLastShowRequestWinsBeforeAnyPassRuns)
{
    auto r = started(false);
    ASSERT_TRUE(eventually([&] { return r->pre_renders >= 1; }));
    // Three requests posted faster than a pass: shown, hidden, shown.
    r->SetShowState(true);
    r->SetShowState(false);
    r->SetShowState(true);
    EXPECT_TRUE(eventually([&] { return r->renders >= 1; }));
    bool shown = false;
    ASSERT_TRUE(eventually([&] {
        r->GetShowState(shown);
        return shown;
    }));
    // And the reverse ends hidden.
    r->SetShowState(false);
    r->SetShowState(true);
    r->SetShowState(false);
    ASSERT_TRUE(eventually([&] {
        r->GetShowState(shown);
        return !shown;
    }));
    std::this_thread::sleep_for(100ms);
    r->GetShowState(shown);
    EXPECT_FALSE(shown);
}

TEST_F(RenderLoopTest, UninitializeFromAnotherThreadRunsOnTheLoopAndBlocksUntilDone)
{
    auto r = started();
    ASSERT_TRUE(eventually([&] { return r->renders >= 1; }));
    const auto loop = dependencies->loop_thread();
    EXPECT_EQ(r->Uninitialize(), Completion);
    // Returned only after the loop ran it.
    EXPECT_EQ(r->uninitialized_on.load(), loop);
    std::shared_ptr<Initialization> out;
    EXPECT_EQ(r->GetInitialization(out), Failure);
    EXPECT_EQ(r->Uninitialize(), Completion); // a second time: nothing to do
}

TEST_F(RenderLoopTest, UninitializingTheFirstOfTwoLeavesTheSecondRendering)
{
    auto first = started();
    auto second = started();
    ASSERT_TRUE(eventually([&] { return second->renders >= 1; }));
    first->Uninitialize();
    const int first_renders = first->renders;
    const int at = second->renders;
    EXPECT_TRUE(eventually([&] { return second->renders >= at + 5; }));
    EXPECT_EQ(first->renders, first_renders);
    EXPECT_TRUE(dependencies->loop_running());
}

TEST_F(RenderLoopTest, TheLastUninitializeEndsTheLoopAndANewRendererRestartsIt)
{
    auto first = started();
    ASSERT_TRUE(eventually([&] { return first->renders >= 1; }));
    first->Uninitialize();
    ASSERT_TRUE(dependencies->wait_for_loop_end(3000ms));
    EXPECT_FALSE(dependencies->loop_running());

    auto later = started();
    ASSERT_TRUE(eventually([&] { return later->renders >= 3; }));
    EXPECT_TRUE(dependencies->loop_running());
    EXPECT_EQ(later->threads().size(), 1u);
    // Its Uninitialize is served too, rather than waiting forever.
    auto done = std::async(std::launch::async, [&] { return later->Uninitialize(); });
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(done.get(), Completion);
}

TEST_F(RenderLoopTest, ATeardownRightAfterInitializeDoesNotDeadlock)
{
    for (int i = 0; i < 20; ++i) {
        auto r = renderer();
        r->Initialize(record());
        auto done = std::async(std::launch::async, [&] { return r->Uninitialize(); });
        ASSERT_EQ(done.wait_for(3s), std::future_status::ready) << i;
        ASSERT_TRUE(dependencies->wait_for_loop_end(3000ms)) << i;
    }
}

TEST_F(RenderLoopTest, DroppingTheLastReferenceOnTheLoopThreadUninitializesThere)
{
    std::weak_ptr<FakeRenderer> weak;
    {
        auto r = std::make_shared<FakeRenderer>(dependencies, sink, true);
        r->Initialize(record());
        weak = r;
        ASSERT_TRUE(eventually([&] { return r->renders >= 1; }));
    }
    // The lists still hold it; a command on the loop unlists it, so the loop drops the last
    // reference and its destructor's Uninitialize runs there without posting to itself.
    service->post_to_current_queue([weak](std::shared_ptr<Renderer>) {
        if (auto r = weak.lock())
            r->Renderer::Uninitialize();
    });
    service->set_request_update();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    EXPECT_TRUE(dependencies->wait_for_loop_end(3000ms));
}

TEST_F(RenderLoopTest, ASinglePassServesOnlyThatRendererAndWaitsForItsClock)
{
    auto client = renderer();
    ASSERT_EQ(client->Initialize(record(false, 60.0f)), Completion);
    EXPECT_TRUE(client->Initialized()); // client-driven: set up on the calling thread
    std::shared_ptr<Initialization> init;
    client->GetInitialization(init);
    client->render_loop(client); // first pass also lists it
    const auto t0 = std::chrono::steady_clock::now();
    client->render_loop(client);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 10ms);
    EXPECT_EQ(client->renders, 2);
    EXPECT_EQ(init->clock->frame_count(), 2);
    EXPECT_FALSE(dependencies->loop_running());
    EXPECT_EQ(client->Uninitialize(), Completion); // on its own thread, at once
}

TEST_F(RenderLoopTest, ViewDimmingIsOffOnlyForThePortraitPanelOfItsSerial)
{
    const struct {
        int w, h;
        const wchar_t* serial;
        bool dimming;
    } cases[] = {{1536, 2048, L"QVT-P-123", false}, {1536, 2048, L"QVT-X-123", true}, {1536, 2048, L"QVT", true},
                 {2048, 1536, L"QVT-P-123", true}, {3840, 2160, L"", true}};
    for (const auto& c : cases) {
        auto r = renderer(false);
        auto init = record(false);
        init->lenticular = true;
        init->screen_width = c.w;
        init->screen_height = c.h;
        init->serial = c.serial;
        init->pitch = 42.0f;
        init->subpixel_cells = {SubpixelCell{0.5f, 0.25f, 0, 0, 0, 0}};
        ASSERT_EQ(r->Initialize(init), Completion);
        EXPECT_EQ(r->GetViewDimming(), c.dimming) << c.w << "x" << c.h;
        EXPECT_TRUE(r->UseLenticular());
        EXPECT_EQ(r->Pitch(), 42.0f);
        EXPECT_EQ(r->ScreenW(), c.w);
        r->Uninitialize();
    }
}

TEST_F(RenderLoopTest, ARendererThatThrowsIsLoggedAndTheLoopKeepsServingTheOthers)
{
    auto failing = started();
    auto healthy = started();
    failing->throw_in_render = true;
    ASSERT_TRUE(eventually([&] { return failing->renders.load() >= 3; }));
    const int before = healthy->renders.load();
    ASSERT_TRUE(eventually([&] { return healthy->renders.load() >= before + 3; }));
    EXPECT_TRUE(logger->has(ILogger::Error, L"render pass threw: boom"));
    EXPECT_TRUE(dependencies->loop_running());
}

namespace {

// Draws nothing until the idle loop has armed its wake-up (the pass after the first wait ended
// left it armed); in the next pass a show arrives from outside the loop, and the renderer draws
// in every pass from then on: the fulfilled wake-up is never waited on again.
class ShownMidPass : public FakeRenderer {
public:
    using FakeRenderer::FakeRenderer;
    Results PreRender() override
    {
        FakeRenderer::PreRender();
        if (armed_pass < 0 && waited())
            armed_pass = pre_renders;
        else if (!drawing && armed_pass >= 0 && pre_renders == armed_pass + 1) {
            SetShowState(true);
            drawing = true;
        }
        return drawing ? Completion : Failure;
    }
    std::function<bool()> waited;
    int armed_pass = -1; // loop thread only
    std::atomic<bool> drawing{false};
};

} // namespace

TEST_F(RenderLoopTest, ARendererWokenWhileItsPassDrawsIsFreedAfterItsUninitialize)
{
    std::weak_ptr<ShownMidPass> weak;
    {
        auto r = std::make_shared<ShownMidPass>(dependencies, sink, false);
        r->waited = [this] { return logger->count(ILogger::Info, L"cleared promise") >= 1; };
        weak = r;
        ASSERT_EQ(r->Initialize(record()), Completion);
        ASSERT_TRUE(eventually([&] { return r->renders >= 3; }));
        ASSERT_EQ(logger->count(ILogger::Info, L"setting promise state"), 1u) << "the armed wake-up was fulfilled";
        r->Uninitialize();
    }
    EXPECT_TRUE(dependencies->wait_for_loop_end(3000ms));
    EXPECT_TRUE(weak.expired()) << "the fulfilled wake-up still holds the renderer";
}

namespace {

// A readback waits for a pass that draws the renderer: it must know when none will come.
TEST_F(RenderLoopTest, OnlyARendererThatPassesDrawWillDrawPasses)
{
    auto unstarted = renderer(true);
    EXPECT_FALSE(unstarted->WillDrawPasses()) << "not initialised";

    auto hidden = started(false);
    EXPECT_FALSE(hidden->WillDrawPasses()) << "a hidden window is skipped by every pass";
    hidden->SetShowState(true);
    EXPECT_TRUE(hidden->WillDrawPasses()) << "asked to show: the next passes draw it";
    hidden->Uninitialize();
    EXPECT_FALSE(hidden->WillDrawPasses()) << "no loop serves it any more";

    auto client = renderer(false);
    ASSERT_EQ(client->Initialize(record(false)), Completion);
    EXPECT_TRUE(client->WillDrawPasses()) << "its client draws it, shown or not";
}

} // namespace

namespace {

// The loop's pass count stands still for `span`: the loop rests.
bool rests(const FakeRenderer& r, std::chrono::milliseconds span = 150ms)
{
    return eventually(
        [&] {
            const int n = r.pre_renders;
            std::this_thread::sleep_for(span);
            return r.pre_renders == n;
        },
        5s);
}

bool shown(const FakeRenderer& r)
{
    bool state = false;
    r.GetShowState(state);
    return state;
}

} // namespace

TEST_F(RenderLoopTest, AShownRendererWithNothingToDrawRestsUntilWorkComesForIt)
{
    dependencies->rest_bound = 60s; // only a wake-up can end a rest here
    auto r = renderer();
    r->frame_cycle = true;
    ASSERT_EQ(r->Initialize(record()), Completion);
    ASSERT_TRUE(eventually([&] { return r->renders >= 2; })) << "the first pass presents, the next finds it shown";
    ASSERT_TRUE(rests(*r));
    const int resting_at = r->pre_renders;
    std::this_thread::sleep_for(300ms); // about 18 passes at 60 Hz
    EXPECT_EQ(r->pre_renders, resting_at);

    std::atomic<int> ran{0};
    std::shared_ptr<FakeRenderer> second;
    struct Case {
        const char* what;
        std::function<void()> cause;
        std::function<bool()> seen; // what the pass that the cause woke did
    };
    const Case cases[] = {
        {"a requested command",
         [&] {
             service->post_to_current_queue([&](std::shared_ptr<Renderer>) { ++ran; });
             service->set_request_update();
         },
         [&] { return ran == 1; }},
        {"a destructor function", [&] { service->post_destructor_to_renderer([&](std::shared_ptr<Renderer>) { ++ran; }); },
         [&] { return ran == 2; }},
        {"work for the renderer", [&] { r->SetFrameSource(nullptr, nullptr); }, [] { return true; }},
        {"an exposure", [&] { r->Repaint(); }, [] { return true; }},
        {"a readback",
         [&] {
             EXPECT_EQ(r->Readback([&](std::shared_ptr<Image>) { ++ran; }), Pending);
         },
         [&] { return ran == 3; }},
        {"a hide", [&] { r->SetShowState(false); }, [&] { return !shown(*r); }},
        {"a show", [&] { r->SetShowState(true); }, [&] { return shown(*r); }},
        {"a new renderer",
         [&] {
             second = renderer();
             second->frame_cycle = true;
             second->Initialize(record());
         },
         [&] { return second->renders >= 2; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = r->pre_renders;
        c.cause();
        EXPECT_TRUE(eventually([&] { return r->pre_renders > before && c.seen(); }, 5s));
        EXPECT_TRUE(rests(*r)) << "resting again once the work is done";
    }
}
