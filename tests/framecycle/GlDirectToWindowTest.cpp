// A picture that changes every pass is drawn straight into the window while nothing reads
// "RENDERER_VIEW"; readbacks still get the picture of "RENDERER_VIEW".
#include <gtest/gtest.h>

#include <GL/glcorearb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "FrameCycleRendererFakes.h"
#include "GlFrameCycleFixture.h"
#include "graph/FilterNet.h"
#include "gpu/Image.h"
#include "gpu/RenderTarget.h"

using namespace framecycletest;

namespace {

using Pixels = std::vector<unsigned char>;

// Passes are taken apart here instead of going through pass(), since the tests need the window's
// pixels between Render and PostRender and compare them with what the net's own target holds at
// that time.
class GlDirectToWindow : public GlFrameCycleTest {
protected:
    // One pass, with what the window shows read before it is presented; `between` runs after
    // Render, before PostRender.
    Pixels pass_and_read_window(const std::function<void()>& between = {})
    {
        // Zero-filled, so a pass that PreRender turns down yields black pixels and the colour
        // checks on them find nothing.
        Pixels pixels(size_t(kOutWidth) * kOutHeight * 4, 0);
        if (r->PreRender() == Completion) {
            r->Render();
            r->ReadPixels(0, 0, kOutWidth, kOutHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            if (between)
                between();
            r->PostRender(true);
        }
        return pixels;
    }
    // What the net's "RENDERER_VIEW" target holds now.
    std::shared_ptr<Image> view_target()
    {
        std::shared_ptr<RenderTarget> target;
        // Null stands for no net, a net without that place, or a failed readback; callers assert
        // on it before counting pixels.
        if (!r->playback_net() ||
            r->playback_net()->get_named_place_render_target(L"RENDERER_VIEW", target) != Completion)
            return nullptr;
        auto image = std::make_shared<Image>(target->Width(), target->Height(), PF_RGBA, ORGANIZATION_FRAME, 1, 1,
                                             1.0f);
        return target->readback(image) == Completion ? image : nullptr;
    }
    static int near(const Pixels& p, std::array<int, 3> c)
    {
        // Each comparison chain adds 0 or 1, so the sum is a pixel count. For 200 a channel may be
        // 197 to 203; the fourth byte, alpha, is not compared.
        int n = 0;
        for (size_t i = 0; i + 3 < p.size(); i += 4)
            n += std::abs(p[i] - c[0]) <= 3 && std::abs(p[i + 1] - c[1]) <= 3 && std::abs(p[i + 2] - c[2]) <= 3;
        return n;
    }
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>(L"clip.mp4");
};

TEST_F(GlDirectToWindow, AChangingPictureGoesStraightIntoTheWindowAsTheCopyWouldShowIt)
{
    // Red, green and blue identify the frames: after the third pass the window has to show blue
    // while the view target still holds red.
    source->next = rgba_frame(20, 10, {200, 40, 40, 255});
    r->SetFrameSource(source, nullptr);
    pass_and_read_window();
    source->next = rgba_frame(20, 10, {40, 200, 40, 255});
    pass_and_read_window();
    // Blue over yellow: a picture turned upside down shows.
    const auto blue_over_yellow = [] {
        auto frame = rgba_frame(20, 10, {40, 40, 200, 255});
        // Skips five of the ten rows, 20 * 5 * 4 = 400 bytes, and the loop then overwrites the
        // remaining 100 pixels with yellow.
        unsigned char* bottom = frame->planes[FRAME_PLANE_RGBA]->ImageData() + 20 * 5 * 4;
        for (unsigned i = 0; i < 20 * 5; ++i)
            std::copy_n(std::array<unsigned char, 4>{200, 200, 40, 255}.data(), 4, bottom + 4 * i);
        return frame;
    };
    source->next = blue_over_yellow();
    const Pixels direct = pass_and_read_window();
    EXPECT_GT(near(direct, {40, 40, 200}), 0) << "the window shows the latest frame";
    const auto kept = view_target();
    ASSERT_TRUE(kept);
    EXPECT_EQ(pixels_near(kept, {40, 40, 200}), 0) << "the view target was not drawn";
    EXPECT_GT(pixels_near(kept, {200, 40, 40}), 0) << "it still holds the first picture";

    // The same picture drawn into the view and copied: the window shows the same pixels.
    source->next = blue_over_yellow();
    std::shared_ptr<Image> read_back;
    // Asked before the pass, so this pass has to draw the view. The callback fills read_back only
    // later, hence the extra pass further down.
    ASSERT_EQ(r->Readback([&](std::shared_ptr<Image> image) { read_back = std::move(image); }), Pending);
    const Pixels copied = pass_and_read_window();
    // Compared byte for byte without a tolerance: both ways of drawing must agree in scaling,
    // orientation and alpha.
    EXPECT_EQ(copied, direct);
    pass_and_read_window();
    ASSERT_TRUE(read_back);
    EXPECT_GT(pixels_near(read_back, {40, 40, 200}), 0);
}

TEST_F(GlDirectToWindow, AReadbackAskedDuringADirectPassGetsThePictureOfTheNextPass)
{
    r->SetFrameSource(source, nullptr);
    // Two different frames in a row, so that the picture counts as changing by the pass under
    // test.
    for (const std::array<unsigned char, 4> colour : {std::array<unsigned char, 4>{200, 40, 40, 255},
                                                      std::array<unsigned char, 4>{40, 200, 40, 255}}) {
        source->next = rgba_frame(20, 10, colour);
        pass_and_read_window();
    }
    source->next = rgba_frame(20, 10, {90, 90, 200, 255});
    std::shared_ptr<Image> read_back;
    // Kept apart from read_back because a readback can also deliver a null image; the test must
    // tell "not called yet" from "called with nothing".
    bool called = false;
    // The request arrives after Render has already drawn this pass, so PostRender has no fresh
    // view to capture and the request has to wait.
    pass_and_read_window([&] {
        EXPECT_EQ(r->Readback([&](std::shared_ptr<Image> image) {
            read_back = std::move(image);
            called = true;
        }),
                  Pending);
    });
    source->next = rgba_frame(20, 10, {200, 200, 40, 255});
    pass_and_read_window(); // drawn into the view and captured
    EXPECT_FALSE(called);
    pass_and_read_window(); // delivered
    ASSERT_TRUE(called);
    ASSERT_TRUE(read_back) << "the capture waited for a pass that drew the view";
    // Yellow belongs to the pass after the request; {90, 90, 200} would mean the direct pass had
    // been captured.
    EXPECT_GT(pixels_near(read_back, {200, 200, 40}), 0);
}

TEST_F(GlDirectToWindow, APictureThatStopsChangingIsKeptAndPresented)
{
    r->SetFrameSource(source, nullptr);
    for (int i = 0; i < 3; ++i) {
        // Red takes the values 0, 60 and 120, so the last frame is {120, 90, 90}, the colour
        // looked for in the view below.
        source->next = rgba_frame(20, 10, {static_cast<unsigned char>(60 * i), 90, 90, 255});
        pass_and_read_window();
    }
    const uint64_t runs = r->net_executions();
    // source->next is left alone, so the source hands out the same frame. Direct drawing left the
    // view behind, which costs one more run of the net before the picture can be kept.
    const Pixels paused = pass_and_read_window(); // the same frame again: drawn into the view
    EXPECT_EQ(r->net_executions(), runs + 1);
    EXPECT_GT(pixels_near(view_target(), {120, 90, 90}), 0);
    EXPECT_EQ(pass_and_read_window(), paused);
    EXPECT_EQ(r->net_executions(), runs + 1) << "then presented without a run";
}

} // namespace
