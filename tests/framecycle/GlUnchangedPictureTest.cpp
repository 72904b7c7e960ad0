// An unchanged picture is presented from the last interleaved output instead of running its net
// again; every input of the picture that changes causes exactly one new run.
#include <gtest/gtest.h>

#include <GL/glcorearb.h>

#include <functional>
#include <vector>

#include "FrameCycleRendererFakes.h"
#include "GlFrameCycleFixture.h"
#include "gpu/Image.h"
#include "gpu/Initialization.h"

using namespace framecycletest;

namespace {

// Counts net executions over successive passes to show that a still is interleaved once and then
// shown again from the stored output, while a changed input costs one further run. Each test gives
// the renderer r of the base fixture a ScriptedSource, drives passes and reads net_executions()
// before and after. Except in the first test, only differences are compared, since the count is
// already above zero once a source has been shown.
class GlUnchangedPicture : public GlFrameCycleTest {
protected:
    // One pass, with what the window shows read before it is presented.
    std::vector<unsigned char> pass_and_read_window()
    {
        // Stays all zero when PreRender() does not complete, so a pass that drew nothing can be
        // told from one that did.
        std::vector<unsigned char> pixels(size_t(kOutWidth) * kOutHeight * 4, 0);
        if (r->PreRender() == Completion) {
            r->Render();
            // The read has to come before PostRender(): once the buffers are swapped, the content
            // of the back buffer is no longer defined.
            r->ReadPixels(0, 0, kOutWidth, kOutHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            r->PostRender(true);
        }
        return pixels;
    }

    std::shared_ptr<ScriptedSource> still()
    {
        auto source = std::make_shared<ScriptedSource>(L"still_qs2x1a1.png");
        // The same frame object stays in next, so the picture counts as unchanged until a test
        // replaces it or raises its index.
        source->next = rgba_frame(20, 10, {200, 40, 40, 255});
        return source;
    }
};

TEST_F(GlUnchangedPicture, AShownStillRunsNoNetAfterItsFirstDrawnPassAndStillShowsItsPicture)
{
    auto source = still();
    r->SetFrameSource(source, nullptr);
    const auto first = pass_and_read_window();
    const uint64_t runs = r->net_executions();
    EXPECT_EQ(runs, 1u);
    // Without this check, the comparisons below would also hold for passes that all drew nothing.
    EXPECT_NE(first, std::vector<unsigned char>(first.size(), 0)) << "the first pass drew the still";
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(pass_and_read_window(), first) << "pass " << i;
    EXPECT_EQ(r->net_executions(), runs);
    // A readback is another consumer of the picture, so the count is checked again after it: it
    // too must be served without a run.
    const auto shown = read(L"RENDERER_VIEW");
    EXPECT_GT(pixels_near(shown, {200, 40, 40}), 0) << "a readback still gets the picture";
    EXPECT_EQ(r->net_executions(), runs);
}

TEST_F(GlUnchangedPicture, EachChangedInputCausesExactlyOneNewInterleave)
{
    struct Case {
        const char* what;
        std::function<void(ScriptedSource&)> change;
    };
    // Each entry changes one input only. The new frame has the same size and colour as the old
    // one, so a new object counts as a change even when its pixels are equal.
    const Case cases[] = {
        {"parameter update",
         [](ScriptedSource& s) {
             auto map = std::make_shared<VariantMap>();
             (*map)[L"filter_mode"] = Variant(int32_t(0), L"filter_mode");
             s.SetParameters(map);
         }},
        {"calibration",
         [this](ScriptedSource&) {
             float center = 0, pitch = 0, slope = 0, dpi = 0, flip = 0;
             int w = 0, h = 0, pattern = 0, count = 0;
             r->GetCalibration(&center, &pitch, &slope, &w, &h, &dpi, &flip, &pattern, &count, nullptr, 0);
             // Adding 0.25 makes the centre differ from the current one whatever it is; the
             // fallback sizes replace a width or height of zero.
             ASSERT_EQ(r->SetCalibration(center + 0.25f, pitch, slope, w > 0 ? w : 1536, h > 0 ? h : 2048, dpi,
                                         flip, pattern, 0, nullptr),
                       Completion);
         }},
        {"resize",
         [this](ScriptedSource&) {
             std::shared_ptr<Initialization> init;
             ASSERT_EQ(r->GetInitialization(init), Completion);
             // The record is changed in place with no setter call, so the next pass has to notice
             // the difference by itself.
             init->width = kOutWidth - 8;
         }},
        {"overlay",
         [this](ScriptedSource&) {
             std::shared_ptr<Initialization> init;
             ASSERT_EQ(r->GetInitialization(init), Completion);
             init->statistics_overlay = true;
         }},
        {"a new frame", [](ScriptedSource& s) { s.next = rgba_frame(20, 10, {200, 40, 40, 255}); }},
        {"the same frame refilled", [](ScriptedSource& s) { ++s.next->index; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = still();
        // Lets the run for this source happen first, so that before holds a settled count.
        show(source, 3);
        const uint64_t before = r->net_executions();
        c.change(*source);
        r->pass();
        EXPECT_EQ(r->net_executions(), before + 1);
        // The pass above takes up the change; these two show that it is not counted again.
        r->pass();
        r->pass();
        EXPECT_EQ(r->net_executions(), before + 1);
        // Back to the fixture's output for the next case.
        std::shared_ptr<Initialization> init;
        // These resets are changes too, but the next case's show() absorbs them before its count
        // is read.
        ASSERT_EQ(r->GetInitialization(init), Completion);
        init->width = kOutWidth;
        init->statistics_overlay = false;
    }
}

TEST_F(GlUnchangedPicture, AFrameThatChangesEveryPassIsInterleavedEveryPass)
{
    auto source = still();
    show(source, 2);
    const uint64_t before = r->net_executions();
    for (int i = 0; i < 3; ++i) {
        // Red goes 0, 40, 80, each in a new frame object, so three passes give three runs.
        source->next = rgba_frame(20, 10, {static_cast<unsigned char>(40 * i), 90, 90, 255});
        r->pass();
    }
    EXPECT_EQ(r->net_executions(), before + 3);
}

} // namespace
