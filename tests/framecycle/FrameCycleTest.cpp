// The frame cycle of a renderer without a GPU: where SetFrameSource and the clearing run, when a
// source becomes current, readback states and delivery, announcements, progress, the keep-awake
// holder and the frame-rate window. Client-driven renderers let the test thread be the render
// thread and drive the passes itself.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "../renderer/RendererFakes.h"
#include "FrameCycleFakes.h"
#include "FrameCycleRendererFakes.h"
#include "TempDir.h"
#include "core/Settings.h"
#include "gpu/Image.h"
#include "gpu/IDisableSystemSleep.h"

#include <cstdlib>
#include <filesystem>

using namespace framecycletest;
using renderertest::eventually;
using renderertest::FakeService;
using renderertest::NullSink;
using renderertest::RecordingLogger;

namespace {

// Runs whole renderer passes on the CPU, either on the test's own thread or on the render loop,
// and checks what scripted sources, orchestrations and readback callbacks see of them.
// CycleRenderer keeps the base class's cycle but replaces pixel reads, the keep-awake holder and
// the orchestration lookup with counted or switchable versions. A test gets its renderer from the
// fixture, hands it a source, then calls pass() or waits for the loop, and reads the counters. The
// fixture holds each renderer until teardown, which uninitialises them before it waits for the
// loop to end.
class Awake : public IDisableSystemSleep {};

// A renderer without a GPU that keeps the base's frame cycle. Its framebuffer reads give row y
// the value y in every channel, so a flip shows.
class CycleRenderer : public renderertest::GpulessRenderer {
public:
    using GpulessRenderer::GpulessRenderer;
    // The call is made here because the overrides of this class are gone once its destructor has
    // finished, and the loop may still be calling them.
    ~CycleRenderer() override { Uninitialize(); }
    Results InitializeInRenderLoop() override { return Renderer::InitializeInRenderLoop(); }
    // Can be called repeatedly: without an initialization it returns Completion at once. TearDown
    // relies on this, since the destructor calls it again afterwards.
    Results Uninitialize() override
    {
        if (!initialization())
            return Completion;
        // Teardown runs on the render thread. The initialization goes last, because it is what the
        // early return above tests.
        run_on_gl_thread([this] {
            Renderer::Uninitialize();
            release_render_state();
            drop_initialization();
        });
        return Completion;
    }
    void ReadPixels(unsigned, unsigned, unsigned width, unsigned height, unsigned, unsigned, void* data) override
    {
        auto* bytes = static_cast<unsigned char*>(data);
        // Four bytes a pixel: at width 4, row 1 fills bytes 16 to 31 with the value 1. Values wrap
        // above 255, far beyond the three rows used here.
        for (unsigned y = 0; y < height; ++y)
            std::fill(bytes + 4 * width * y, bytes + 4 * width * (y + 1), static_cast<unsigned char>(y));
        ++reads;
    }

    // Held while `hold_passes` is set: the loop then draws nothing, as behind a long conversion.
    Results PreRender() override
    {
        // Counted before the hold, so a test can tell that the loop has entered a pass even while
        // that pass is stuck.
        ++pre_renders;
        // The hold gives up after 5000 sleeps of 1 ms, so a test that fails before clearing the
        // flag cannot block the loop for good.
        for (int i = 0; hold_passes && i < 5000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Renderer::PreRender();
    }
    std::shared_ptr<IDisableSystemSleep> make_keep_awake(std::shared_ptr<Initialization>) override
    {
        // Counted before the throw, so failed attempts show up in the tests too.
        ++holders_asked;
        if (awake_throws)
            throw std::runtime_error("Failed to prevent system sleep");
        return std::make_shared<Awake>();
    }
    bool holds_awake() const { return keep_awake_ != nullptr; }
    // Orchestrations by GUID, in place of the process registry.
    std::shared_ptr<IFrameCycleEvents> find_orchestration(const std::wstring& guid) override
    {
        // An unknown GUID gives null instead of adding an entry, as operator[] would.
        const auto found = registry.find(guid);
        return found == registry.end() ? nullptr : found->second;
    }
    // Not locked. Fill it before a threaded Initialize, or from the thread that drives the passes.
    std::map<std::wstring, std::shared_ptr<IFrameCycleEvents>> registry;
    using Renderer::current_source;
    using Renderer::frames_in_last_window;

    // One whole pass as the loop runs it; the PreRender result.
    Results pass()
    {
        // Render and PostRender follow only a Completion. Any other result ends the pass here and
        // goes to the caller.
        const Results result = PreRender();
        if (result == Completion) {
            Render();
            PostRender(true);
        }
        return result;
    }

    // This flag and the counters below are atomic because in threaded tests the loop and the test
    // thread both use them.
    std::atomic<bool> hold_passes{false};
    std::atomic<int> pre_renders{0};
    std::atomic<bool> awake_throws{false};
    std::atomic<int> holders_asked{0};
    std::atomic<int> reads{0};
};

// Owns the shared dependencies and a reference to each renderer made through renderer(), so a test
// that returns early from a failed ASSERT still gets an orderly shutdown.
class FrameCycleTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Uninitialise first, then drop the references, then wait: the loop has up to three
        // seconds to end, and it is expected to end only once its renderers are gone.
        for (auto& r : renderers_)
            r->Uninitialize();
        renderers_.clear();
        EXPECT_TRUE(dependencies->wait_for_loop_end(std::chrono::milliseconds(3000)));
    }
    // The 4 by 3 size is deliberately small and not square. The readback test depends on both
    // numbers for its offsets.
    std::shared_ptr<Initialization> record(bool threaded)
    {
        auto init = std::make_shared<Initialization>();
        init->threaded = threaded;
        init->width = 4;
        init->height = 3;
        return init;
    }
    // Returns a renderer that is not initialised yet, so a test can queue work or change the
    // record first.
    std::shared_ptr<CycleRenderer> renderer(bool shown = true)
    {
        auto r = std::make_shared<CycleRenderer>(dependencies, std::make_shared<NullSink>(), shown);
        renderers_.push_back(r);
        return r;
    }
    // Client-driven: this thread is its render thread.
    std::shared_ptr<CycleRenderer> client_driven(bool shown = true)
    {
        auto r = renderer(shown);
        // EXPECT rather than ASSERT, because the gtest ASSERT macros return without a value and do
        // not compile in a function that returns one.
        EXPECT_EQ(r->Initialize(record(false)), Completion);
        return r;
    }

    // The service and the logger must stay above the dependencies, whose initialiser uses both.
    // The renderers come last and so are destroyed first.
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, nullptr, logger);
    std::vector<std::shared_ptr<CycleRenderer>> renderers_;
};

// Splits the two effects of SetFrameSource: playing the source, setting its sink and sending the
// start event happen inside the call, while current_source() changes only in the next pass.
TEST_F(FrameCycleTest, SetFrameSourceOnTheRenderThreadRunsAtOnceButTheSourceBecomesCurrentNextPass)
{
    auto r = client_driven();
    auto source = std::make_shared<ScriptedSource>();
    auto orchestration = std::make_shared<RecordingOrchestration>();
    EXPECT_EQ(r->SetFrameSource(source, orchestration), Completion);
    EXPECT_EQ(source->plays, 1);
    // The cast gives the address of the interface part within the renderer, which is the pointer
    // that the source holds.
    EXPECT_EQ(source->event_sink().get(), static_cast<IFrameSourceEventSink*>(r.get()));
    EXPECT_EQ(orchestration->texts(L"start"), std::vector<std::wstring>{L"Playlist on SetFrameSource"});
    EXPECT_EQ(r->current_source(), nullptr);
    r->pass();
    EXPECT_EQ(r->current_source(), source);
}

// Covers both cases in which the caller is not on the render thread: there is none yet, or the
// call comes from elsewhere. The work is then queued.
TEST_F(FrameCycleTest, SetFrameSourceBeforeInitialisationOrFromAnotherThreadWaitsForThePass)
{
    auto r = renderer();
    auto early = std::make_shared<ScriptedSource>();
    r->SetFrameSource(early, nullptr);
    EXPECT_EQ(early->plays, 0);
    ASSERT_EQ(r->Initialize(record(false)), Completion);
    // Initialize alone does not run the queue, even though this thread is now the render thread.
    EXPECT_EQ(early->plays, 0);
    r->pass(); // runs the queued item: early is pending
    EXPECT_EQ(early->plays, 1);
    // One pass is enough for both steps: the queue runs before the pending source is taken up.
    EXPECT_EQ(r->current_source(), early);

    auto later = std::make_shared<ScriptedSource>();
    // The join returns only if SetFrameSource does not wait for its queued work, as the pass that
    // would run it comes later on this thread.
    std::thread([&] { r->SetFrameSource(later, nullptr); }).join();
    EXPECT_EQ(later->plays, 0);
    r->pass();
    EXPECT_EQ(later->plays, 1);
    EXPECT_EQ(r->current_source(), later);
}

// Both calls run at once on this thread, so the first source is played and given its sink, then
// replaced while it is still pending.
TEST_F(FrameCycleTest, TheSecondOfTwoSetFrameSourcesWinsAndTheFirstIsNeverPulled)
{
    auto r = client_driven();
    auto first = std::make_shared<ScriptedSource>();
    auto second = std::make_shared<ScriptedSource>();
    r->SetFrameSource(first, nullptr);
    r->SetFrameSource(second, nullptr);
    r->pass();
    r->pass();
    EXPECT_EQ(r->current_source(), second);
    EXPECT_EQ(first->plays, 1);
    EXPECT_EQ(first->sinks_set, 1);
    EXPECT_EQ(first->pulls, 0);
    EXPECT_GE(second->pulls, 1);
}

// Four cases in turn: no source, a source that is no playlist, a playlist with only the
// placeholder picture, and a playlist with a second item. Only the last one is cleared and
// stopped.
TEST_F(FrameCycleTest, ClearPlaylistFrameSource)
{
    auto r = client_driven();
    // With nothing current the result is Aborted. The kept sources below still give Completion, so
    // the result alone does not tell whether anything was cleared.
    EXPECT_EQ(r->ClearPlaylistFrameSource(), Aborted);

    auto orchestration = std::make_shared<RecordingOrchestration>();
    orchestration->playlist_name = L"lobby";
    auto video = std::make_shared<ScriptedSource>();
    r->SetFrameSource(video, orchestration);
    r->pass();
    EXPECT_EQ(r->ClearPlaylistFrameSource(), Completion);
    EXPECT_EQ(r->current_source(), video) << "not a playlist: kept";

    auto placeholder = std::make_shared<ScriptedPlaylist>(std::vector<std::wstring>{L"/x/default-quilt_qs5x9a1.78.jpg"});
    r->SetFrameSource(placeholder, orchestration);
    r->pass();
    EXPECT_EQ(r->ClearPlaylistFrameSource(), Completion);
    EXPECT_EQ(r->current_source(), placeholder);
    EXPECT_EQ(placeholder->stops, 0);

    // The placeholder is in this list as well, but the item beside it makes the list one to clear.
    auto two = std::make_shared<ScriptedPlaylist>(
        std::vector<std::wstring>{L"/x/default-quilt_qs5x9a1.78.jpg", L"/x/other.png"});
    // The clearing event goes to the orchestration the playlist belongs to, found by its GUID.
    two->set_orchestration(L"lobby-guid");
    r->registry[L"lobby-guid"] = orchestration;
    r->SetFrameSource(two, nullptr);
    r->pass();
    EXPECT_EQ(r->ClearPlaylistFrameSource(), Completion);
    // No pass is needed in between: on the render thread the clearing takes effect within the
    // call.
    EXPECT_EQ(r->current_source(), nullptr);
    EXPECT_EQ(two->stops, 1);
    // Comparing the whole list also shows that the two kept sources sent no end event.
    EXPECT_EQ(orchestration->texts(L"end"), std::vector<std::wstring>{L"User cleared playlist: lobby"});
}

TEST_F(FrameCycleTest, ClearingFromAnotherThreadWaitsForThePassAndIsGuarded)
{
    auto r = client_driven();
    auto list = std::make_shared<ScriptedPlaylist>(std::vector<std::wstring>{L"a.png", L"b.png"});
    r->SetFrameSource(list, nullptr);
    r->pass();
    std::atomic<bool> stop{false};
    // Asks for clearing over and over while this thread runs passes, so many requests can meet one
    // playlist.
    std::thread clearer([&] {
        while (!stop)
            r->ClearPlaylistFrameSource();
    });
    // EXPECT and not ASSERT: an early return would destroy the running thread object, which ends
    // the whole process.
    EXPECT_TRUE(eventually([&] {
        r->pass();
        return r->current_source() == nullptr;
    }));
    stop = true;
    clearer.join();
    // However many requests were queued, the playlist is stopped once, as later ones find no
    // source.
    EXPECT_EQ(list->stops, 1);
}

// Follows one request through two passes: accepted, captured at the end of the first, handed over
// at the start of the second. A second request in between is refused.
TEST_F(FrameCycleTest, ReadbackOfTheFramebufferIsCapturedAtPassEndAndDeliveredFlippedOnePassLater)
{
    auto r = client_driven();
    std::shared_ptr<Image> got;
    int calls = 0;
    EXPECT_EQ(r->Readback([&](std::shared_ptr<Image> image) {
        got = std::move(image);
        ++calls;
    }),
              Pending);
    EXPECT_EQ(r->Readback([&](std::shared_ptr<Image>) { ADD_FAILURE() << "a refused request is never called"; }),
              Failure);
    r->pass(); // nothing to draw (no source), still captured
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r->reads, 1);
    // PreRender alone delivers the picture, so the callback does not wait for the second pass to
    // draw.
    r->PreRender();
    ASSERT_EQ(calls, 1);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->Width(), 4u);
    ASSERT_EQ(got->Height(), 3u);
    // ReadPixels filled rows 0, 1 and 2 with their own numbers. After the flip the top row holds
    // 2, and the third row, from byte 4 * 4 * 2 = 32, holds 0.
    EXPECT_EQ(got->ImageData()[0], 2) << "framebuffer rows come bottom first";
    EXPECT_EQ(got->ImageData()[4 * 4 * 2], 0);
    EXPECT_EQ(r->Readback([](std::shared_ptr<Image>) {}), Pending) << "idle again";
}

TEST_F(FrameCycleTest, ABadPlaceNameFailsTheReadbackWithAnEmptyImage)
{
    auto r = client_driven();
    bool called = false;
    // Starts as a real image, so the null at the end can only have come from the callback.
    std::shared_ptr<Image> got = std::make_shared<Image>(1, 1, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    r->Readback(
        [&](std::shared_ptr<Image> image) {
            called = true;
            got = std::move(image);
        },
        L"../../etc/NOT_A_PLACE");
    // The first pass finds no such place and the second delivers the empty result. The callback is
    // still called, so a client is not left waiting.
    r->pass();
    r->pass();
    EXPECT_TRUE(called);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(r->reads, 0);
}

// The request survives while the window is hidden: it keeps the slot, and is served once the
// window is shown.
TEST_F(FrameCycleTest, AHiddenThreadedWindowNeitherCapturesNorDeliversUntilShown)
{
    auto r = renderer(false);
    ASSERT_EQ(r->Initialize(record(true)), Completion);
    std::atomic<int> calls{0};
    ASSERT_EQ(r->Readback([&](std::shared_ptr<Image>) { ++calls; }), Pending);
    // Long enough for a running loop to make many passes, so a count of zero means they were
    // withheld.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r->reads, 0);
    EXPECT_EQ(r->Readback([](std::shared_ptr<Image>) {}), Failure) << "still requested";
    r->SetShowState(true);
    EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
}

// Nothing would draw the picture until shown again: its verb (and every client behind it)
// must not wait its whole wait.
TEST_F(FrameCycleTest, AReadbackPendingWhenItsWindowIsHiddenFailsAtOnce)
{
    auto r = renderer(true);
    ASSERT_EQ(r->Initialize(record(true)), Completion);
    // The hold works only on a loop that is already running, so wait for its first pass.
    ASSERT_TRUE(eventually([&] { return r->pre_renders.load() > 0; })) << "served by the loop";
    r->hold_passes = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the loop now waits in its pass
    std::atomic<int> calls{0};
    // A real image to begin with, so that null below shows that the callback ran with an empty
    // one.
    std::shared_ptr<Image> got = std::make_shared<Image>(1, 1, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    ASSERT_EQ(r->Readback([&](std::shared_ptr<Image> image) {
        got = std::move(image);
        ++calls;
    }),
              Pending);
    // The callback runs inside this call, which is why the plain pointer can be read right after
    // it without waiting.
    r->SetShowState(false);
    EXPECT_EQ(calls, 1) << "failed on the hiding thread, before any pass";
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(r->Readback([](std::shared_ptr<Image>) {}), Pending) << "the slot is free again";
    // Lets the loop go on, to show that the pass it was stuck in does not call the failed callback
    // again.
    r->hold_passes = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls, 1) << "called once only";
}

TEST_F(FrameCycleTest, AHiddenThreadedWindowKeepsTranscoding)
{
    auto r = renderer(false);
    // The key matches the owner given to Transcode below, and is set before the loop starts
    // because the map has no lock.
    r->registry[L"owner"] = std::make_shared<RecordingOrchestration>();
    ASSERT_EQ(r->Initialize(record(true)), Completion);
    auto source = std::make_shared<ScriptedSource>();
    r->SetFrameSource(source, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The source is set but not pulled, so the pulls seen after Transcode come from the encoder
    // side.
    EXPECT_EQ(source->pulls, 0) << "a hidden window draws nothing";
    ASSERT_EQ(r->Transcode(source, std::make_shared<FakeSink>(), L"Clip", L"owner"), Completion);
    EXPECT_TRUE(eventually([&] { return source->pulls.load() > 0; })) << "the encoder net runs while hidden";
}

TEST_F(FrameCycleTest, ClientDrivenAndSharedContextRenderersDrawWhileHidden)
{
    struct Case {
        const char* what;
        bool shared_context, metal;
    };
    for (const Case& c : {Case{"client-driven", false, false}, Case{"shared context", true, false},
                          Case{"metal device", false, true}}) {
        SCOPED_TRACE(c.what);
        auto r = renderer(false);
        auto init = record(false);
        // Only the address is used, as a non-null context or device pointer.
        int token = 0;
        init->shared_gl_context = c.shared_context ? &token : nullptr;
        init->metal_device = c.metal ? &token : nullptr;
        ASSERT_EQ(r->Initialize(init), Completion);
        // Completion is the result on which a pass goes on to draw, so it shows that being hidden
        // did not stop it.
        EXPECT_EQ(r->PreRender(), Completion);
    }
}

// The holder is asked for once per source. A failure is logged as a warning and remembered until
// the source changes, otherwise each pass would throw and log again.
TEST_F(FrameCycleTest, AThrowingKeepAwakeHolderNeverStopsThePassAndIsNotRetriedForTheSameSource)
{
    auto r = client_driven();
    r->awake_throws = true;
    r->SetFrameSource(std::make_shared<ScriptedSource>(), nullptr);
    EXPECT_NO_THROW({
        EXPECT_EQ(r->pass(), Completion);
        EXPECT_EQ(r->pass(), Completion);
    });
    EXPECT_EQ(r->holders_asked, 1);
    EXPECT_TRUE(logger->has_prefix(ILogger::Warning, L"Keep-awake unavailable: Failed to prevent system sleep"));
    r->awake_throws = false;
    // A new source object is what allows another attempt. Clearing the flag alone would not.
    r->SetFrameSource(std::make_shared<ScriptedSource>(), nullptr);
    r->pass();
    EXPECT_TRUE(r->holds_awake());
    r->on_frames_exhausted();
    // The holder is given up in a pass, so one must run after the source is gone.
    r->pass();
    EXPECT_FALSE(r->holds_awake()) << "released without a source";
}

// Counts announcements over seven passes: the first item, a new index and a new name make three,
// while unchanged passes and an empty name add none.
TEST_F(FrameCycleTest, ANewItemIsAnnouncedOncePerChangeOfIndexOrName)
{
    auto r = client_driven();
    auto orchestration = std::make_shared<RecordingOrchestration>();
    orchestration->playlist_name = L"lobby";
    auto list = std::make_shared<ScriptedPlaylist>(std::vector<std::wstring>{L"a.png", L"b.png"});
    auto parameters = std::make_shared<VariantMap>();
    (*parameters)[L"tag"] = Variant(std::wstring(L"red"), L"tag");
    list->SetParameters(parameters);
    r->SetFrameSource(list, orchestration);
    for (int i = 0; i < 3; ++i)
        r->pass();
    ASSERT_EQ(orchestration->count(L"new item"), 1u);
    // The last event of a pass is the progress update, so an announcement comes before it.
    EXPECT_EQ(orchestration->events.back().what, L"update") << "progress follows every drawn pass";
    for (const auto& e : orchestration->events)
        if (e.what == L"new item") {
            // The playlist name travels as the kind and the tag parameter as the text.
            EXPECT_EQ(e.kind, L"lobby");
            EXPECT_EQ(e.text, L"red");
            EXPECT_EQ(e.percent, 0.0f);
        }
    list->index = 1;
    r->pass();
    r->pass();
    EXPECT_EQ(orchestration->count(L"new item"), 2u);
    // The index stays at 1 here, so the name alone sets off the third announcement.
    orchestration->playlist_name = L"hall";
    r->pass();
    EXPECT_EQ(orchestration->count(L"new item"), 3u);
    orchestration->playlist_name = L""; // no longer held: no announcement
    list->index = 0;
    r->pass();
    EXPECT_EQ(orchestration->count(L"new item"), 3u);
    // 3 + 2 + 1 + 1 passes give seven updates: progress goes on even when the empty name stops
    // announcements.
    EXPECT_EQ(orchestration->count(L"update"), 7u);
    EXPECT_EQ(orchestration->texts(L"update").front(), L"frame update");
}

TEST_F(FrameCycleTest, AfterExhaustionTheSameItemPlayedAgainIsAnnouncedAgain)
{
    auto r = client_driven();
    auto orchestration = std::make_shared<RecordingOrchestration>();
    orchestration->playlist_name = L"lobby";
    auto list = std::make_shared<ScriptedPlaylist>(std::vector<std::wstring>{L"a.png"});
    r->SetFrameSource(list, orchestration);
    r->pass();
    r->pass();
    // Reports the end from inside the pull, so the source is removed in the middle of the pass
    // that uses it.
    list->during_pull = [&] { r->on_frames_exhausted(); };
    r->pass();
    EXPECT_EQ(r->current_source(), nullptr);
    // The source also loses its sink, so it no longer refers to the renderer.
    EXPECT_EQ(list->event_sink(), nullptr);
    r->SetFrameSource(list, orchestration);
    r->pass();
    r->pass();
    // Same list, index and name as before. The second announcement shows that exhaustion forgets
    // the last announced item.
    EXPECT_EQ(orchestration->count(L"new item"), 2u);
}

// Steps a fixed clock by hand, so one second of frames takes no real second and the count is
// exact.
TEST_F(FrameCycleTest, FramesInTheLastWindowCountAWindowOfAtLeastOneSecond)
{
    auto r = renderer();
    auto init = record(false);
    init->clock = std::make_shared<Clock>(10.0f, ClockType_Fixed); // 100 ms a frame
    ASSERT_EQ(r->Initialize(init), Completion);
    // Always past every deadline: ticks complete without waiting.
    struct NoSleep : Clock::TimeSource {
        Clock::time_point now() override { return std::chrono::steady_clock::now() + std::chrono::hours(24 * 365); }
        void sleep_for(std::chrono::milliseconds) override {}
    } no_sleep;
    for (int frame = 0; frame <= 9; ++frame) { // frame ends at 0 .. 900 ms
        r->pass();
        // The tick comes after the pass, so the first frame ends at 0 ms and the tenth at 900 ms.
        Clock::complete_tick({init->clock}, no_sleep);
    }
    EXPECT_EQ(r->frames_in_last_window(), 0.0f);
    // The eleventh frame ends at 1000 ms and closes the window, which reports 10 and not 11.
    r->pass(); // 1000 ms: the first full window closes
    EXPECT_EQ(r->frames_in_last_window(), 10.0f);
}

// Plays clip, other, clip: the first two make their known-good pictures, and the third run finds
// the one from the first and passes, since the fake framebuffer does not change.
TEST_F(FrameCycleTest, ASourceAskingForATestRunIsComparedWithItsKnownGoodPicture)
{
    testsupport::TempDir home;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the text that getenv returned. Afterwards the old
    // pointer serves only as a test for null.
    const std::string kept = old ? old : "";
    setenv("XDG_CONFIG_HOME", home.str().c_str(), 1);
    auto r = renderer();
    auto init = record(false);
    init->serial = L"../S N";
    ASSERT_EQ(r->Initialize(init), Completion);
    auto orchestration = std::make_shared<RecordingOrchestration>();
    // Each call makes a new source object, which counts as a change of source even for a path used
    // before. Three passes leave room for the capture and its delivery in the next pass.
    const auto tested = [&](const std::wstring& path) {
        auto source = std::make_shared<ScriptedSource>(path);
        bool yes = true;
        source->set_perform_test(yes);
        r->SetFrameSource(source, orchestration);
        for (int i = 0; i < 3; ++i)
            r->pass();
    };
    tested(L"/media/clip.mp4");
    // The serial ../S N becomes .._S_N: the slash and the space turn into underscores, so it
    // cannot lead out of the folder.
    const std::wstring known_good = Settings::default_test_assets_folder() + L"/clip-.._S_N.png";
    ASSERT_EQ(orchestration->count(L"create asset"), 1u);
    for (const auto& e : orchestration->events) {
        if (e.what == L"create asset") {
            EXPECT_EQ(e.kind, known_good);
        }
    }
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(known_good)));
    EXPECT_EQ(r->reads, 1) << "one run per change of source";
    tested(L"/media/other.mp4");
    tested(L"/media/clip.mp4");
    EXPECT_EQ(orchestration->texts(L"test passed"), std::vector<std::wstring>{L"Test passed!"});
    // A variable that was not set must be removed again. Setting it to empty text would be a
    // different state for later tests.
    if (old)
        setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST_F(FrameCycleTest, SaveImageToFileWritesTightlyPackedRgbaOnly)
{
    testsupport::TempDir folder;
    auto r = renderer();
    // Six pixels of four bytes, 24 in all. The largest value is 23 * 10 = 230, so no byte wraps.
    std::vector<unsigned char> pixels(3 * 2 * 4, 0);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 10);
    for (size_t i = 3; i < pixels.size(); i += 4)
        pixels[i] = 255;
    const std::string png = folder.str() + "/out.png", bgra = folder.str() + "/bgra.png";
    EXPECT_EQ(r->SaveImageToFile(bgra, pixels.data(), PF_BGRA, 3, 2), Failure);
    EXPECT_FALSE(std::filesystem::exists(bgra));
    EXPECT_EQ(r->SaveImageToFile(png, nullptr, PF_RGBA, 3, 2), Failure);
    // The width is far beyond the 24 bytes supplied, so this must be refused before a pixel is
    // read.
    EXPECT_EQ(r->SaveImageToFile(png, pixels.data(), PF_RGBA, 1ul << 40, 1), Failure);
    ASSERT_EQ(r->SaveImageToFile(png, pixels.data(), PF_RGBA, 3, 2), Completion);
    auto back = Image::LoadImage(png, true);
    ASSERT_TRUE(back);
    // The sizes must match first, because std::equal reads as many bytes from the loaded image as
    // the original has. PNG is lossless, so an exact comparison holds.
    ASSERT_EQ(back->ByteSize(), pixels.size());
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), back->ImageData()));
}

} // namespace
