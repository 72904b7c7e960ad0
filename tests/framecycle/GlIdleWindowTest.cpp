// A shown window whose picture does not change is drawn and presented once, then left as it is
// until something changes or the window asks for its picture again; readbacks and test runs
// still get the picture.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "FrameCycleRendererFakes.h"
#include "GlFrameCycleFixture.h"
#include "core/Helpers.h"
#include "core/Settings.h"
#include "graph/FilterNet.h"
#include "gpu/Image.h"
#include "gpu/Initialization.h"
#include "gpu/Texture.h"

using namespace framecycletest;

namespace {

// A still's frame: its texture is filled once, so the same frame is the same picture whatever
// its time says.
class StillTextureFrame : public Frame {
public:
    using Frame::Frame;
    bool fixed_picture() const override { return true; }
};

class GlIdleWindow : public GlFrameCycleTest {
protected:
    // The three counters are compared as one value, so a pass counts as idle only if it neither
    // presented, nor drew the window, nor ran a net.
    struct Counts {
        uint64_t presents, draws, runs;
        bool operator==(const Counts&) const = default;
    };
    Counts counts() const { return {r->presents(), r->window_draws(), r->net_executions()}; }

    // `passes` passes; the counts are checked to stay as the first of them left them.
    void expect_idle(int passes, const char* what)
    {
        // Taken before the first of the passes, so that one too must leave all the counters alone.
        // Callers run the passes that settle the picture beforehand.
        const Counts before = counts();
        for (int i = 0; i < passes; ++i)
            r->pass();
        EXPECT_EQ(counts(), before) << what;
    }

    std::shared_ptr<Texture> solid_texture(unsigned w, unsigned h, std::array<unsigned char, 4> colour)
    {
        std::vector<unsigned char> texels(size_t(w) * h * 4);
        for (size_t i = 0; i < texels.size(); i += 4)
            std::copy(colour.begin(), colour.end(), texels.begin() + std::ptrdiff_t(i));
        auto t = r->CreateTexture(w, h, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME);
        EXPECT_TRUE(t);
        // A failed creation is reported but does not end the test here; the null texture goes back
        // to the caller.
        if (t)
            t->Update(0, 0, w, h, w * 4, PF_RGBA, texels.data(), 1, 1, 1.0f, ORGANIZATION_FRAME);
        return t;
    }

    // A still whose frame is a texture the lenticular net draws, its time moving every pass.
    std::shared_ptr<ScriptedSource> texture_still(std::array<unsigned char, 4> colour)
    {
        auto source = std::make_shared<ScriptedSource>(L"still_qs2x1a1.png");
        auto frame = std::make_shared<StillTextureFrame>(solid_texture(20, 10, colour));
        // 20 seconds, against which the progress test measures the time of the frame.
        frame->duration_ms = 20000;
        source->next = frame;
        return source;
    }
    // A quilt still as the still sources hand it: converted once into a finished texture.
    std::shared_ptr<ScriptedSource> finished_still(std::array<unsigned char, 4> colour)
    {
        auto source = std::make_shared<ScriptedSource>(L"quilt_qs5x9a0.75.png");
        // The quilt's own texture is nearly black and unlike `colour`, so finding `colour` in a
        // readback proves that the finished texture was shown and not the quilt drawn again.
        auto frame = std::make_shared<StillTextureFrame>(solid_texture(20, 10, {1, 2, 3, 255}));
        frame->prelenticular_texture = solid_texture(kOutWidth, kOutHeight, colour);
        frame->duration_ms = 20000;
        source->next = frame;
        return source;
    }
};

TEST_F(GlIdleWindow, AWindowWithNothingPlayingPresentsOnceAndThenNothing)
{
    // The first pass has to present even without a source, because the window has shown nothing so
    // far. After that pass_presents reports that another pass would not present.
    r->pass();
    EXPECT_EQ(r->presents(), 1u);
    EXPECT_EQ(r->window_draws(), 1u);
    expect_idle(5, "nothing playing");
    EXPECT_FALSE(r->pass_presents());
}

TEST_F(GlIdleWindow, AShownStillIsDrawnOnceAndThenLeftWhileItsTimeMovesOn)
{
    struct Case {
        const char* what;
        // A function rather than a ready source, so the textures of a case are made when its turn
        // comes.
        std::function<std::shared_ptr<ScriptedSource>()> still;
    };
    const Case cases[] = {
        {"a still drawn through the lenticular net", [&] { return texture_still({30, 200, 60, 255}); }},
        {"a quilt still already interleaved", [&] { return finished_still({30, 200, 60, 255}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = c.still();
        r->SetFrameSource(source, nullptr);
        r->pass();
        r->pass();
        // Two passes go first because a new source does not take effect at once; from here on the
        // counters must stand still.
        const Counts shown = counts();
        for (int i = 0; i < 5; ++i) {
            // Changes the time on the very frame the source keeps handing out. Time alone must not
            // count as a new picture, which is what fixed_picture promises.
            source->next->pts_ms = 1000 * (i + 1); // the still's clock goes on
            r->pass();
        }
        EXPECT_EQ(counts(), shown);
        EXPECT_GE(source->pulls.load(), 5) << "the source is still pulled every pass";
        const auto picture = read(L"RENDERER_VIEW");
        // More than half of the output, over 384 of 768 pixels, has to show the colour after
        // passes that drew nothing.
        EXPECT_GT(pixels_near(picture, {30, 200, 60}), kOutWidth * kOutHeight / 2);
    }
}

TEST_F(GlIdleWindow, TheProgressOfAStillFollowsItsTimeWhileItsNetIsNotRun)
{
    auto source = texture_still({200, 40, 40, 255});
    show(source, 3);
    ASSERT_TRUE(r->playback_net());
    const uint64_t runs = r->net_executions();
    // 5000 ms of the 20000 ms duration make the 25 percent expected below, and they must arrive in
    // the net although it is not run again.
    source->next->pts_ms = 5000;
    r->pass();
    EXPECT_EQ(r->net_executions(), runs);
    float progress = 0;
    r->playback_net()->get_progress(progress);
    EXPECT_FLOAT_EQ(progress, 25.0f);
}

TEST_F(GlIdleWindow, EachReasonToShowThePictureAgainDrawsAndPresentsExactlyOnce)
{
    struct Case {
        const char* what;
        std::function<void()> cause;
        bool runs_the_net; // the picture itself changed
    };
    std::shared_ptr<Initialization> init;
    // The object that comes back is the one the renderer works with, so writing to init->width
    // below acts as a resize of the window.
    ASSERT_EQ(r->GetInitialization(init), Completion);
    const Case cases[] = {
        {"an exposure", [&] { r->Repaint(); }, false},
        {"shown again",
         [&] {
             // Both changes of state are queued for the renderer. The queue is run after each of
             // them, so that the window is really hidden before it is shown again.
             r->SetShowState(false);
             service->execute_current_queue(r);
             r->SetShowState(true);
             service->execute_current_queue(r);
         },
         false},
        {"a resize", [&] { init->width = kOutWidth - 4; }, true},
        {"a new source", [&] { r->SetFrameSource(texture_still({20, 20, 220, 255}), nullptr); }, true},
        {"a readback",
         [&] {
             EXPECT_EQ(r->Readback([](std::shared_ptr<Image>) {}), Pending);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        show(texture_still({200, 40, 40, 255}), 3);
        // The resize case leaves a width of 28 behind. The full width is put back and given a pass
        // to settle before the counters are read.
        init->width = kOutWidth;
        r->pass();
        const Counts before = counts();
        c.cause();
        r->pass();
        r->pass(); // a new source becomes current in the pass after it was set
        const Counts after = counts();
        EXPECT_GE(after.presents, before.presents + 1);
        // Two passes follow the cause, so at most two presents are possible; a new source may need
        // both, since it becomes current one pass late.
        EXPECT_LE(after.presents, before.presents + 2);
        // An exposure, a window shown again and a readback reuse the picture the net already drew;
        // a new size or source makes the net run.
        EXPECT_EQ(after.runs > before.runs, c.runs_the_net);
        expect_idle(3, "settled again");
    }
}

TEST_F(GlIdleWindow, TheStatisticsOverlayIsDrawnEveryPass)
{
    std::shared_ptr<Initialization> init;
    ASSERT_EQ(r->GetInitialization(init), Completion);
    init->statistics_overlay = true;
    show(texture_still({200, 40, 40, 255}), 2);
    // Counted after two passes, when the still would be idle without the overlay; each of the next
    // three passes must present.
    const uint64_t presents = r->presents();
    for (int i = 0; i < 3; ++i)
        r->pass();
    EXPECT_EQ(r->presents(), presents + 3);
    init->statistics_overlay = false;
}

TEST_F(GlIdleWindow, AWindowSharingAClientsContextIsPresentedWheneverItsClientAsks)
{
    std::shared_ptr<Initialization> init;
    ASSERT_EQ(r->GetInitialization(init), Completion);
    // With a client's context set, a pass means that the client wants the window presented, so an
    // unchanged picture is no reason to skip it.
    init->shared_gl_context = view->openGLContext(); // as the in-process library's windows have
    show(texture_still({200, 40, 40, 255}), 2);
    const uint64_t presents = r->presents();
    for (int i = 0; i < 3; ++i)
        r->pass();
    EXPECT_EQ(r->presents(), presents + 3);
    init->shared_gl_context = nullptr;
}

TEST_F(GlIdleWindow, AReadbackOfAnIdleWindowGetsWhatItShows)
{
    struct Case {
        const char* what;
        std::function<void()> show_it;
        std::array<int, 3> colour;
    };
    const Case cases[] = {
        {"nothing playing", [] {}, {0, 0, 0}},
        {"a still through its net", [&] { r->SetFrameSource(texture_still({200, 40, 40, 255}), nullptr); },
         {200, 40, 40}},
        {"a finished quilt still", [&] { r->SetFrameSource(finished_still({40, 40, 200, 255}), nullptr); },
         {40, 40, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.show_it();
        // Four passes are enough for the new source to take over and for the window to become idle
        // again.
        for (int i = 0; i < 4; ++i)
            r->pass();
        // Without this check the readback might ride on a pass that was going to draw anyway, and
        // the idle case would go untested.
        ASSERT_FALSE(r->pass_presents()) << "idle before the readback";
        const auto picture = read(L"RENDERER_VIEW");
        ASSERT_TRUE(picture);
        // The still drawn through its net is one solid colour, so interleaving leaves it unchanged
        // and all 768 pixels can be expected to match here too.
        EXPECT_EQ(pixels_near(picture, c.colour), kOutWidth * kOutHeight);
    }
}

TEST_F(GlIdleWindow, ATestRunOfAStillAfterAnIdleSpellComparesItsPicture)
{
    // Lets the window go idle first, so the test run starts from a renderer that has stopped
    // drawing.
    for (int i = 0; i < 3; ++i)
        r->pass();
    auto source = finished_still({40, 200, 40, 255});
    bool test = true;
    source->set_perform_test(test);
    r->SetFrameSource(source, nullptr);
    for (int i = 0; i < 4; ++i)
        r->pass();
    // The paths are derived from the name of the source, so the name here must be the one
    // finished_still gives it.
    const auto files = test_run_files(Settings::default_test_assets_folder(), L"quilt_qs5x9a0.75.png", L"");
    std::string known_good;
    transform_to(known_good, files.known_good);
    ASSERT_TRUE(std::filesystem::exists(known_good)) << "the missing known-good picture is made from the pass";
    const auto saved = Image::LoadImage(known_good, true);
    ASSERT_TRUE(saved);
    // Loads the picture back from disk: the file must hold the still's colour throughout, not the
    // black of the idle window before it.
    EXPECT_EQ(pixels_near(saved, {40, 200, 40}), kOutWidth * kOutHeight);
}

} // namespace
