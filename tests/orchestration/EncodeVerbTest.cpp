// The encode verb: what it reads, what it makes and what it answers. Its window is made on the
// test's thread (the main thread) while the verb runs on another.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>

#include "../shell/ShellFakes.h"
#include "TempDir.h"
#include "Eventually.h"
#include "VerbPump.h"
#include "XvfbServer.h"
#include "gpu/Image.h"
#include "linux/Window.h"
#include "media/IFrameSourceEventSink.h"
#include "orchestration/EncodeArguments.h"
#include "orchestration/WorkEngine.h"
#include "renderer/InterRendererDependencies.h"

using namespace orchtest;

namespace {

namespace fs = std::filesystem;

// Checks how the encode verb turns text arguments into numbers and flags, then runs the verb
// itself, first against a recording fake window and then against a real SDL window on a private X
// server. The fixtures install a window maker in ClassFactory, and each test calls the verb
// through run(), which passes pump() along so that main-thread work and, if allowed, the queued
// request can go on. Tests hold windows by weak pointer, so they can see when the verb and its
// request have let go. The verb answers NotImplemented before the queued request has run, so a
// test must pump or wait before it looks at teardown and release.
TEST(EncodeArguments, ScalesAndFlagsReadAsText)
{
    // Text that gives no usable scale falls back to the unscaled side: zero, negative,
    // non-numeric, empty, nan, inf or too large. The fraction is cut off, not rounded: 1536 * 10.6
    // = 16281.6 gives 16281. The upper limit lies between that and 1536 * 10.7 = 16435.2, which is
    // refused and gives 1536.
    const struct {
        const char* text;
        unsigned side;
    } scales[] = {
        {"1", 1536}, {"0.5", 768}, {"2", 3072}, {"-2", 1536}, {"0", 1536}, {"abc", 1536},
        {"", 1536},  {"nan", 1536}, {"inf", 1536}, {"1e30", 1536}, {"10.7", 1536},
        {"10.6", 16281},
    };
    for (const auto& s : scales)
        EXPECT_EQ(encode_args::scaled_side(1536, s.text), s.side) << s.text;
    // Only the word true counts, in any of the letter cases tried here; yes and 1 read as false,
    // which the scaled run below relies on to hide its window.
    for (const auto& [text, value] : {std::pair{"true", true}, {"TRUE", true}, {"True", true}, {"yes", false},
                                      {"1", false}, {"", false}})
        EXPECT_EQ(encode_args::flag_text(text), value) << text;
}

// Records what the verb asks of its window.
class EncodeWindow : public testsupport::FakeWindow {
public:
    using FakeWindow::FakeWindow;
    Results transcode(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameSink> sink,
                      const std::wstring& name, const std::wstring& guid) override
    {
        // The request may run on a different thread from the one that reads the record, so both
        // fields are written under the lock.
        std::lock_guard lock(mutex);
        calls.push_back(name + L" " + guid);
        got_source = source && sink;
        // This result does not reach the verb's caller in the first run below, because the verb
        // has already answered while the request was still queued.
        return UnknownOrchestration;
    }
    std::mutex mutex;
    std::vector<std::wstring> calls; // guarded by mutex
    bool got_source = false;         // guarded by mutex
};

class EncodeVerb : public shelltest::ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        // The first display is not a maker and the second is, so a shown window is expected at the
        // second one's corner, (100, 0), and not at the origin.
        information->set_makers({false, true});
        ClassFactory::set_window_maker([this](int head, int x, int y, unsigned width, unsigned height,
                                              std::shared_ptr<WindowShareParams>, std::shared_ptr<ICalibration>) {
            made_size = {width, height};
            made_at = {x, y};
            // The fixture keeps only a weak pointer. A strong one would keep the window alive and
            // hide whether the request releases it.
            auto window = std::make_shared<EncodeWindow>(head);
            last = window;
            return window;
        });
        // screenW and screenH are the unscaled window sides, 1536 by 2048, from which the expected
        // sizes are worked out.
        calibration = folder.write("visual.json",
                                   "{\"pitch\":{\"value\":50},\"slope\":{\"value\":-7},\"center\":{\"value\":0.1},"
                                   "\"screenW\":{\"value\":1536},\"screenH\":{\"value\":2048},\"invView\":{\"value\":1},"
                                   "\"DPI\":{\"value\":324},\"viewCone\":{\"value\":40},\"flipSubp\":{\"value\":0},"
                                   "\"flipImageX\":{\"value\":0},\"flipImageY\":{\"value\":0}}");
        source = folder.path() / "still.png";
        ASSERT_EQ(Image::CreatePattern(IMAGE_PATTERN_WHITE, 8, 8)->SaveImage(source.string(), true), Completion);
    }
    // Stands in for one turn of the main loop. Main-thread work goes first, so anything the
    // request posts there while it executes waits for the next call; a test that expects a
    // teardown has to pump more than once.
    void pump()
    {
        service->do_main_thread_work();
        if (run_queue && service->get_request_update())
            service->execute_current_queue(nullptr);
    }
    Bag paths()
    {
        return Bag()
            .n(L"calibration_path", calibration.string())
            .n(L"source_path", source.string())
            .n(L"destination_path", (folder.path() / "out.mp4").string());
    }
    VerbCall run(const Bag& in) { return call_verb(L"encode_frame_source", in, [this] { pump(); }); }

    testsupport::TempDir folder;
    fs::path calibration, source;
    std::pair<unsigned, unsigned> made_size{0, 0};
    std::pair<int, int> made_at{-1, -1};
    std::weak_ptr<EncodeWindow> last;
    // While false, pump() leaves the request in the queue, either to look at the state before it
    // runs or because a real render thread will run it.
    bool run_queue = true;
};

TEST_F(EncodeVerb, PreparesEverythingAndSaysNotImplementedWithoutWritingAFile)
{
    // With the queue held back, the window is still owned by the waiting request when the verb
    // returns, so it can be inspected.
    run_queue = false; // the render thread is busy
    const VerbCall call = run(paths());
    run_queue = true;
    EXPECT_EQ(call.result, NotImplemented);
    EXPECT_TRUE(call.out.empty());
    EXPECT_EQ(made_size, (std::pair<unsigned, unsigned>{1536, 2048}));
    EXPECT_EQ(made_at, (std::pair<int, int>{100, 0})) << "the first maker display's corner";
    auto window = last.lock();
    ASSERT_TRUE(window) << "the request keeps the window";
    EXPECT_EQ(window->shows(), std::vector<bool>{true});
    // One turn runs the request and a later one does the teardown it leaves for the main thread;
    // the third is slack.
    for (int i = 0; i < 3; ++i)
        pump();
    {
        std::lock_guard lock(window->mutex);
        EXPECT_EQ(window->calls, std::vector<std::wstring>{L"default " + WorkEngine::EMPTY_ID});
        EXPECT_TRUE(window->got_source);
    }
    EXPECT_EQ(window->teardowns(), 1) << "torn down on the main thread once the request ran";
    // The test's own strong pointer must go first, or the weak one could not expire.
    window.reset();
    EXPECT_TRUE(last.expired()) << "nothing keeps the window once the request ran";
    EXPECT_FALSE(fs::exists(folder.path() / "out.mp4"));

    // Scaled, not shown: the window sits at the origin.
    run_queue = false;
    // Each side is scaled by itself: 1536 * 0.5 = 768, while 1e30 is refused and leaves the height
    // at 2048. The flag text yes reads as false, so the window is never shown.
    const VerbCall scaled = run(Bag(paths()).n(L"scale_x", "0.5").n(L"scale_y", "1e30").n(L"show_window", "yes"));
    run_queue = true;
    EXPECT_EQ(scaled.result, NotImplemented);
    EXPECT_EQ(made_size, (std::pair<unsigned, unsigned>{768, 2048}));
    EXPECT_EQ(made_at, (std::pair<int, int>{0, 0}));
    ASSERT_TRUE(last.lock());
    EXPECT_TRUE(last.lock()->shows().empty());
    pump();
}

TEST_F(EncodeVerb, MissingPathsAndFilesAreAnswered)
{
    for (const wchar_t* key : {L"calibration_path", L"source_path", L"destination_path"}) {
        const VerbCall call = run(paths().without(key));
        EXPECT_EQ(call.result, ErrorInParams) << wide_to_utf8_lossy(key);
        EXPECT_TRUE(call.out.empty());
    }
    const VerbCall no_calibration = run(Bag(paths()).n(L"calibration_path", (folder.path() / "gone.json").string()));
    EXPECT_EQ(no_calibration.result, FileNotFound);
    EXPECT_TRUE(last.expired()) << "no window was made";
    // A strong pointer is kept here because the verb drops this window when it fails, and the
    // teardown count must still be readable afterwards.
    std::shared_ptr<EncodeWindow> made_for_nothing;
    ClassFactory::set_window_maker([&](int head, int, int, unsigned, unsigned, std::shared_ptr<WindowShareParams>,
                                       std::shared_ptr<ICalibration>) {
        made_for_nothing = std::make_shared<EncodeWindow>(head);
        last = made_for_nothing;
        return made_for_nothing;
    });
    // The calibration is valid, so the window is made before the missing source is found. This
    // failure therefore has something to clean up, unlike the one above.
    const VerbCall no_source = run(Bag(paths()).n(L"source_path", (folder.path() / "gone.png").string()));
    EXPECT_EQ(no_source.result, FileNotFound);
    EXPECT_TRUE(no_source.out.empty());
    pump();
    ASSERT_TRUE(made_for_nothing);
    EXPECT_EQ(made_for_nothing->teardowns(), 1) << "the window made before the source failed is torn down";
    made_for_nothing.reset();
    EXPECT_TRUE(last.expired()) << "the window was released";
}

// The verb with the program's own offscreen window: an SDL window on a private X server whose
// OpenGL renderer draws on the shared render thread, which also runs the encode request.
class X11EncodeVerb : public EncodeVerb {
protected:
    void SetUp() override
    {
        EncodeVerb::SetUp();
        ASSERT_FALSE(server.display().empty()) << server.error();
        // DISPLAY must be set before SDL video starts, since SDL picks its X server at that
        // moment.
        env.set("DISPLAY", server.display());
        SDL_VideoQuit(); // another test of this program may have opened SDL elsewhere
        ASSERT_EQ(SDL_VideoInit(nullptr), 0) << SDL_GetError();
        // Replaces the recording maker that the base SetUp installed, so it has to come after that
        // call.
        ClassFactory::set_window_maker([this](int head, int x, int y, unsigned width, unsigned height,
                                              std::shared_ptr<WindowShareParams> share,
                                              std::shared_ptr<ICalibration> calibration) {
            auto window = std::make_shared<VeyraKavrin::Window>(head, x, y, width, height, std::move(share),
                                                                std::move(calibration));
            real = window;
            return window;
        });
        run_queue = false; // the render thread runs it
    }
    void TearDown() override
    {
        // The base fixture cleans up first, while SDL video still works; SDL then closes while the
        // X server, a member of this fixture, is still running.
        EncodeVerb::TearDown();
        SDL_VideoQuit();
    }

    x11test::XvfbServer server{"800x600x24"};
    testsupport::ScopedEnv env;
    std::weak_ptr<VeyraKavrin::Window> real;
};

TEST_F(X11EncodeVerb, NothingHoldsTheWindowOrItsRendererOnceTheRequestRan)
{
    // A quarter of 1536 by 2048 is 384 by 512, which fits on the 800 by 600 screen.
    const VerbCall call = run(Bag(paths()).n(L"scale_x", "0.25").n(L"scale_y", "0.25"));
    EXPECT_EQ(call.result, NotImplemented);
    std::weak_ptr<IFrameSourceEventSink> renderer;
    {
        auto window = real.lock();
        ASSERT_TRUE(window) << "the request keeps the window until it ran";
        std::shared_ptr<IFrameSourceEventSink> sink;
        window->event_sink(sink);
        ASSERT_TRUE(sink) << "the window made its renderer";
        // The strong pointers to window and renderer end with this block; held any longer, they
        // would keep the wait below from succeeding.
        renderer = sink;
    }
    const auto dependencies = ClassFactory::instance_inter_renderer_dependencies();
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            // The render thread runs the request, but main-thread work still needs this thread, so
            // each try pumps before it looks.
            pump();
            return real.expired() && renderer.expired();
        },
        std::chrono::seconds(20)))
        << "window " << !real.expired() << ", renderer " << !renderer.expired();
    EXPECT_TRUE(dependencies->listed().empty());
    EXPECT_TRUE(dependencies->wait_for_loop_end(std::chrono::seconds(5))) << "the render loop draws nothing more";
    EXPECT_FALSE(fs::exists(folder.path() / "out.mp4"));
}

} // namespace
