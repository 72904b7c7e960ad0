// The overlay drawn by a real OpenGL renderer on llvmpipe: the framebuffer is read back and
// compared, pixel for pixel, with the font's own line image blended over the background.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <GL/glcorearb.h>

#include <cmath>
#include <vector>

#include "../renderer/RendererFakes.h"
#include "ClientGlRendererTest.h"
#include "graph/EmbeddedFont.h"
#include "gpu/Image.h"
#include "graph/OnScreenDisplay.h"
#include "graph/RealtimeFont.h"
#include "linux/OpenGLView.h"
#include "gpu/GpuRelease.h"
#include "renderer/OpenGLRenderer.h"
#include "gpu/Texture.h"

using renderertest::FakeService;
using renderertest::NullSink;
using testsupport::RecordingLogger;

namespace {

// Odd on purpose: the line must still land on whole pixels.
constexpr int kOutWidth = 2401, kOutHeight = 401;
constexpr unsigned kPixelSize = 170;
// Distance from the left and top edges at which the line is expected: output pixel (100, 100) is
// compared with the line's pixel (0, 0).
constexpr int kInset = 100;
// White text changes all three channels by different amounts over this green. At half coverage the
// expected colour is 127.5, 159.5, 127.5.
constexpr unsigned char kBackground[3] = {0, 64, 0};

class DrawingRenderer : public OpenGLRenderer {
public:
    using OpenGLRenderer::OpenGLRenderer;
    // The frame cycle's start of a pass and its clear of the output, without a source to draw.
    bool begin_pass()
    {
        // The clear comes only after PreRender succeeded. On failure the output is left as it was
        // and the caller must not draw.
        if (PreRender() != Completion)
            return false;
        clear_window();
        return true;
    }
};

class GlOnScreenDisplayTest : public testsupport::ClientGlRendererTest<DrawingRenderer, kOutWidth, kOutHeight> {
protected:
    static void SetUpTestSuite()
    {
        // This static function hides the base's one of the same name, so the base's setup has to
        // be called by hand.
        ClientGlRendererTest::SetUpTestSuite();
        // One reference font serves the whole suite, because building it rasterises its preloaded
        // glyphs at 170 pixels.
        reference_ = new RealtimeFont(EmbeddedFontData, EmbeddedFontSize, kPixelSize);
    }
    static void TearDownTestSuite()
    {
        delete reference_;
        // The pointer is static and outlives the suite, so it is cleared in case the suite is run
        // again in the same process.
        reference_ = nullptr;
    }
    void configure(DrawingRenderer& renderer) override
    {
        renderer.SetBackgroundColor(kBackground[0] / 255.0f, kBackground[1] / 255.0f, kBackground[2] / 255.0f, 1.0f);
    }

    // The output, top row first.
    std::vector<unsigned char> read_output()
    {
        // A row is 2401 * 4 = 9604 bytes, a multiple of 4, so OpenGL's default pack alignment adds
        // no padding and the buffer can be tightly packed.
        std::vector<unsigned char> bottom_up(size_t(kOutWidth) * kOutHeight * 4);
        r->ReadPixels(0, 0, kOutWidth, kOutHeight, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
        std::vector<unsigned char> top_down(bottom_up.size());
        const size_t row = size_t(kOutWidth) * 4;
        // OpenGL returns the bottom row first: output row 0 is copied from row 400 of the buffer.
        for (int y = 0; y < kOutHeight; ++y)
            std::copy_n(&bottom_up[(kOutHeight - 1 - y) * row], row, &top_down[y * row]);
        return top_down;
    }

    // Counts output pixels that differ by more than 2 from `line` blended white-over-background
    // at (100, 100), everything else being the background.
    static int mismatches(const std::vector<unsigned char>& output, Image& line)
    {
        int bad = 0;
        for (int y = 0; y < kOutHeight; ++y)
            for (int x = 0; x < kOutWidth; ++x) {
                // Signed on purpose: pixels left of or above the line become negative and are
                // ruled out before the casts to unsigned below.
                const int lx = x - kInset, ly = y - kInset;
                float alpha = 0.0f;
                if (lx >= 0 && ly >= 0 && unsigned(lx) < line.Width() && unsigned(ly) < line.Height())
                    alpha = line.ImageData()[size_t(ly) * line.Pitch() + size_t(lx) * 4 + 3] / 255.0f;
                const unsigned char* got = &output[(size_t(y) * kOutWidth + x) * 4];
                for (int k = 0; k < 3; ++k) {
                    const float want = 255.0f * alpha + kBackground[k] * (1.0f - alpha);
                    // Channels are counted one by one, so a single bad pixel can add up to 3. The
                    // output's alpha is not compared.
                    bad += std::abs(got[k] - want) > 2.0f;
                }
            }
        return bad;
    }

    static inline RealtimeFont* reference_ = nullptr;
};

TEST_F(GlOnScreenDisplayTest, TheLineShowsTheRateAndOnlyWhenFramesWereDroppedTheirCount)
{
    OnScreenDisplay overlay(r, std::wstring(), kPixelSize); // empty path: the built-in font
    // The rate is rounded to a whole number, 59.6 to 60 and 0.4 to 0. A drop count of 0 leaves out
    // the second part together with its two separating spaces.
    const struct {
        float fps;
        unsigned dropped;
        const wchar_t* text;
    } cases[] = {
        {30.0f, 0, L"30 FPS"},
        {30.0f, 2, L"30 FPS  2 DROPPED FRAMES"},
        {59.6f, 3, L"60 FPS  3 DROPPED FRAMES"},
        {0.4f, 0, L"0 FPS"},
        {120.0f, 1000, L"120 FPS  1000 DROPPED FRAMES"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::wcslen(c.text)));
        auto expected = reference_->RenderText(c.text);
        ASSERT_TRUE(expected->ImageData());
        ASSERT_LE(kInset + int(expected->Width()), kOutWidth) << "the output must hold the whole line";
        // Starting a new pass clears the previous case's text. Otherwise the short "0 FPS" would
        // be compared against remains of the longer line before it.
        ASSERT_TRUE(r->begin_pass());
        EXPECT_EQ(overlay.Render(c.fps, c.dropped), Completion);
        EXPECT_EQ(mismatches(read_output(), *expected), 0);
        std::shared_ptr<Texture> left;
        r->GetRGBATexture(left);
        EXPECT_FALSE(left) << "the line's texture is released after the draw";
        std::shared_ptr<Program> program;
        r->GetProgram(program);
        EXPECT_EQ(program, r->GetRGBAProgram(false)) << "the overlay links the \"Default\" stages";
        service->execute_destructors_in_render_thread(r);
    }
}

TEST_F(GlOnScreenDisplayTest, TextPixelsAreWhiteAndConfinedToTheTopLeftCorner)
{
    OnScreenDisplay overlay(r, std::wstring(), kPixelSize);
    ASSERT_TRUE(r->begin_pass());
    ASSERT_EQ(overlay.Render(30.0f, 0), Completion);
    const auto output = read_output();
    // The minima start beyond the output and the maximum at 0, so the first white pixel found
    // replaces them.
    int white = 0, min_x = kOutWidth, min_y = kOutHeight, max_y = 0;
    for (int y = 0; y < kOutHeight; ++y)
        for (int x = 0; x < kOutWidth; ++x) {
            const unsigned char* p = &output[(size_t(y) * kOutWidth + x) * 4];
            // Close to full coverage is required, which leaves out the blended pixels at the
            // glyphs' edges.
            if (p[0] > 250 && p[1] > 250 && p[2] > 250) {
                ++white;
                min_x = std::min(min_x, x);
                min_y = std::min(min_y, y);
                max_y = std::max(max_y, y);
            }
        }
    // Without this check the bounds below would hold for an output with no text at all.
    EXPECT_GT(white, 1000);
    EXPECT_GE(min_x, kInset);
    EXPECT_GE(min_y, kInset);
    EXPECT_LT(max_y, kInset + int(reference_->RenderText(L"30 FPS")->Height()));
}

TEST_F(GlOnScreenDisplayTest, AFontFileThatCannotBeOpenedFallsBackToTheBuiltInFont)
{
    OnScreenDisplay overlay(r, L"/no/such/font.ttf", kPixelSize);
    ASSERT_TRUE(r->begin_pass());
    EXPECT_EQ(overlay.Render(30.0f, 2), Completion);
    EXPECT_EQ(mismatches(read_output(), *reference_->RenderText(L"30 FPS  2 DROPPED FRAMES")), 0);
}

TEST_F(GlOnScreenDisplayTest, FontBytesWithoutGlyphsDrawNothingAndSaySo)
{
    // The bytes after the third are zero. They are handed over as font data, so no file is
    // involved, and unlike the unopenable path above there is no fallback to the built-in font.
    const unsigned char junk[64] = {1, 2, 3};
    OnScreenDisplay overlay(r, junk, sizeof junk, kPixelSize);
    ASSERT_TRUE(r->begin_pass());
    EXPECT_EQ(overlay.Render(30.0f, 2), Failure);
    // With a single-pixel image as the expected line, mismatches() wants the bare background at
    // all output pixels except (100, 100), where this image's own alpha counts.
    auto nothing = std::make_shared<Image>(1, 1, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    EXPECT_EQ(mismatches(read_output(), *nothing), 0);
}

} // namespace
