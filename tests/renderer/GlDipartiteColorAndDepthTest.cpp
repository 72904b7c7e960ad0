// The colour-and-depth layered renderer: the arithmetic of its layers, views and quilt side as
// tables, and real renders on llvmpipe through a client-driven OpenGL renderer (the quilt and
// the averaged UYVY frame read back and compared with CPU references).
#include <gtest/gtest.h>

#include <GL/glcorearb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ClientGlRendererTest.h"
#include "YuvReference.h"
#include "gpu/Image.h"
#include "graph/OpenGLDipartiteColorAndDepth.h"
#include "gpu/OpenGLEncapsulation.h"
#include "renderer/OpenGLRenderer.h"
#include "gpu/RenderTarget.h"
#include "gpu/Shader.h"
#include "gpu/Texture.h"

namespace {

using Ranges = std::vector<std::pair<float, float>>;

// --- The layout arithmetic --------------------------------------------------------------------

TEST(DipartiteLayout, LayerRangesCutTheDepthScaleFromTheTopByRepeatedSubtraction)
{
    // Built by the same float subtractions as the expected bounds below, so rounding affects both
    // sides alike.
    const float third = 1.0f / 3.0f;
    const struct {
        unsigned layers;
        Ranges ranges;
    } cases[] = {
        {0, {}},
        {1, {{0.0f, 1.0f}}},
        {2, {{0.5f, 1.0f}, {0.0f, 0.5f}}},
        {3, {{1.0f - third, 1.0f}, {1.0f - third - third, 1.0f - third}, {0.0f, 1.0f - third - third}}},
        {4, {{0.75f, 1.0f}, {0.5f, 0.75f}, {0.25f, 0.5f}, {0.0f, 0.25f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layers);
        const auto ranges = DipartiteColorAndDepth::LayerRanges(c.layers);
        ASSERT_EQ(ranges.size(), c.ranges.size());
        for (size_t k = 0; k < ranges.size(); ++k) {
            EXPECT_FLOAT_EQ(ranges[k].x, c.ranges[k].first) << k;
            EXPECT_FLOAT_EQ(ranges[k].y, c.ranges[k].second) << k;
        }
    }
}

TEST(DipartiteLayout, LayerRangesJoinWithoutGapsDownToZero)
{
    // None of these counts is a power of two, so 1 / layers is inexact in binary and the repeated
    // subtraction gathers rounding error.
    for (unsigned layers : {3u, 7u, 10u, 33u}) {
        SCOPED_TRACE(layers);
        const auto ranges = DipartiteColorAndDepth::LayerRanges(layers);
        ASSERT_EQ(ranges.size(), layers);
        EXPECT_EQ(ranges.front().y, 1.0f);
        EXPECT_NEAR(ranges.back().x, 0.0f, 1e-6f) << "what the subtractions leave";
        EXPECT_GE(ranges.back().x, 0.0f);
        // Neighbouring layers must share the very same float, hence the exact comparison. A gap of
        // even one rounding step could leave a depth that belongs to no layer.
        for (size_t k = 1; k < ranges.size(); ++k)
            EXPECT_EQ(ranges[k].y, ranges[k - 1].x) << k;
    }
}

TEST(DipartiteLayout, DepthOffsetsCarryOnDownTheRowsOfAColumn)
{
    const struct {
        float initial, increment;
        unsigned layers, rows;
        std::vector<float> offsets; // [row * layers + layer]
    } cases[] = {
        // The defaults: 0, -0.2, -0.3 in the first tile; the next tile starts at -0.3.
        {0.0f, -0.1f, 3, 2, {0.0f, -0.2f, -0.3f, -0.3f, -0.5f, -0.6f}},
        {1.0f, 0.5f, 2, 3, {1.0f, 1.5f, 1.5f, 2.0f, 2.0f, 2.5f}},
        {0.25f, -0.1f, 1, 3, {0.25f, 0.25f, 0.25f}}, // one layer never steps
        {0.0f, -0.1f, 3, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.layers << " layers, " << c.rows << " rows");
        // The step into layer k is (layers - k) increments, so steps shrink towards the last
        // layer. With three layers and -0.1 they are -0.2 and then -0.1, giving 0, -0.2, -0.3. The
        // last offset of a tile is also the first of the tile below it.
        const auto offsets = DipartiteColorAndDepth::DepthOffsets(c.initial, c.increment, c.layers, c.rows);
        ASSERT_EQ(offsets.size(), c.offsets.size());
        for (size_t n = 0; n < offsets.size(); ++n)
            EXPECT_NEAR(offsets[n], c.offsets[n], 1e-6f) << n;
    }
}

TEST(DipartiteLayout, ViewShiftsStepByHalfAPixelOfTheTargetAroundTheMiddleView)
{
    const struct {
        unsigned views, target_width;
        // This is -((views - 1) / 2) in whole numbers. Four views give -1, so the shifts run -1,
        // 0, 1, 2 steps and are not symmetric.
        int first; // in steps
    } cases[] = {
        {45, 4096, -22}, // 5 x 9: -22 s ... +22 s
        {45, 2048, -22},
        {4, 4096, -1}, // (4 - 1) / 2 truncates
        {1, 4096, 0},
        {0, 4096, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.views << " views on " << c.target_width);
        // Half a target pixel in texture coordinates: on 4096 pixels a step is 1/8192, and 45
        // views reach from -22/8192 to +22/8192.
        const float step = 1.0f / (2.0f * float(c.target_width));
        const auto shifts = DipartiteColorAndDepth::ViewShifts(c.views, c.target_width);
        // Zero views must give an empty list, in which case the loop below compares nothing.
        ASSERT_EQ(shifts.size(), c.views);
        for (unsigned n = 0; n < c.views; ++n)
            EXPECT_NEAR(shifts[n], float(c.first + int(n)) * step, step * 1e-4f) << n;
    }
}

TEST(DipartiteLayout, TheQuiltSideIsTheMaximumTextureSizeUpTo4096)
{
    // The result is the smaller of the two sizes. Zero is passed on as zero, not raised to a
    // usable side.
    const std::pair<int, unsigned> cases[] = {{16384, 4096}, {8192, 4096}, {4096, 4096},
                                              {4095, 4095},  {2048, 2048}, {0, 0}};
    for (const auto& [max_size, side] : cases)
        EXPECT_EQ(DipartiteColorAndDepth::QuiltSide(max_size), side) << max_size;
}

TEST(DipartiteCreation, ARendererBeforeItsOpenGLSetUpMakesNone)
{
    auto logger = std::make_shared<testsupport::RecordingLogger>();
    // Only constructed, with no OpenGL set-up run on it, so the creation below has to fail by
    // returning null and logging one error.
    auto renderer = std::make_shared<OpenGLRenderer>(
        std::make_shared<InterRendererDependencies>(std::make_shared<renderertest::FakeService>(), nullptr, logger),
        std::make_shared<renderertest::NullSink>(), true);
    EXPECT_FALSE(renderer->CreateDipartiteColorAndDepth(0, 640, 480, 5, 9));
    EXPECT_EQ(logger->texts(ILogger::Error).size(), 1u);
    unsigned layers = 0;
    // A failed creation must not leave the renderer linked to a half-made instance; the accessor
    // therefore fails as well.
    EXPECT_EQ(renderer->GetDepthLayers(layers), Failure);
}

// --- On llvmpipe ------------------------------------------------------------------------------

// Limited-range BT.601, what the engine makes of an untagged frame, as bytes.
std::array<int, 3> limited_range_rgb(int y, int u, int v)
{
    return testsupport::yuv8_to_rgb({y, u, v}, YUV_MATRIX_BT601, YUV_RANGE_LIMITED);
}

// A renderer whose shader set lacks one entry, as if it could not be compiled.
class ShaderGapRenderer : public OpenGLRenderer {
public:
    using OpenGLRenderer::OpenGLRenderer;
    std::shared_ptr<Shader> LoadEmbeddedShader(const std::string& name, Shaders stage) override
    {
        // Both name and stage have to match, because one name can have a vertex and a fragment
        // shader and the test removes them one at a time.
        if (name == missing && stage == missing_stage)
            return nullptr;
        return OpenGLRenderer::LoadEmbeddedShader(name, stage);
    }
    std::string missing;
    Shaders missing_stage = Shaders::Fragment;
};

// Runs each test on a real OpenGL renderer `r` from the base fixture, whose logger and service the
// tests also use. The helpers build small input textures and read results back, either whole or as
// single pixels.
class GlDipartiteColorAndDepth : public testsupport::ClientGlRendererTest<ShaderGapRenderer> {
protected:
    // A texture of `format` (RGBA or one red channel) holding `texels`, rows first to last.
    std::shared_ptr<Texture> texture(unsigned width, unsigned height, PixelFormats format,
                                     std::vector<std::uint8_t> texels)
    {
        const unsigned channels = format == PF_RED ? 1 : 4;
        // The upload below passes width * channels as the bytes per row, so the texels have to be
        // packed without padding. EXPECT is used because ASSERT cannot appear in a function that
        // returns a value.
        EXPECT_EQ(texels.size(), size_t(width) * height * channels);
        auto t = r->CreateTexture(width, height, format, 1, 1, 1.0f, ORGANIZATION_FRAME);
        EXPECT_TRUE(t);
        if (t) {
            EXPECT_EQ(t->Update(0, 0, width, height, width * channels, format, texels.data(), 1, 1, 1.0f,
                                ORGANIZATION_FRAME),
                      Completion);
        }
        return t;
    }

    // `left` for the colour half and `right` for the depth half, each `half` texels wide.
    static std::vector<std::uint8_t> halves(unsigned half, unsigned height, std::vector<std::uint8_t> left,
                                            std::vector<std::uint8_t> right)
    {
        std::vector<std::uint8_t> texels;
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < 2 * half; ++x) {
                // A texel here is whatever the caller passes: one byte for a red plane, four for
                // RGBA, and four for UYVY, where a texel stands for two pixels.
                const auto& texel = x < half ? left : right;
                texels.insert(texels.end(), texel.begin(), texel.end());
            }
        return texels;
    }

    static std::shared_ptr<Image> read(const std::shared_ptr<Texture>& t)
    {
        // The image takes the texture's own size, so the readback covers all of it. For the 4096
        // by 4096 quilt that would be 64 MiB, which is why pixels_at exists.
        auto image = std::make_shared<Image>(t->Width(), t->Height(), PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
        EXPECT_EQ(t->readback(image), Completion);
        return image;
    }

    // Single pixels of a texture (x, y as OpenGL counts them), read through a framebuffer of
    // its own: the quilt is too big to read whole for a few of its pixels.
    std::vector<std::array<std::uint8_t, 4>> pixels_at(const std::shared_ptr<Texture>& t,
                                                       const std::vector<std::pair<unsigned, unsigned>>& points)
    {
        auto& gl = *r->gl_table();
        GLuint framebuffer = 0;
        gl.GenFramebuffers(1, &framebuffer);
        gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        // The native handle points to the texture's OpenGL name, so it is cast and dereferenced to
        // get the number to attach.
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                *static_cast<unsigned*>(t->NativeHandle()), 0);
        EXPECT_EQ(gl.CheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
        std::vector<std::array<std::uint8_t, 4>> out(points.size());
        // Each read fetches one RGBA pixel, exactly the four bytes its array holds.
        for (size_t n = 0; n < points.size(); ++n)
            gl.ReadPixels(GLint(points[n].first), GLint(points[n].second), 1, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                          out[n].data());
        // Binding framebuffer 0 again keeps later rendering in the same context from going on with
        // this temporary one.
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.DeleteFramebuffers(1, &framebuffer);
        return out;
    }

    static const std::uint8_t* pixel(Image& image, unsigned x, unsigned y)
    {
        // Rows are found through the pitch, which may be larger than width * 4. The pointer is
        // into the image's own storage and must not outlive it.
        return image.ImageData() + size_t(y) * image.Pitch() + size_t(x) * 4;
    }

    bool logged_error_about_layered_renderer()
    {
        for (const auto& text : logger->texts(ILogger::Error))
            if (text.find(L"OpenGLDipartiteColorAndDepth") != std::wstring::npos)
                return true;
        return false;
    }
};

// One input form and colour conversion for the solid-frame test. When `shown` is empty the
// expected colour comes from the CPU reference.
struct SolidFrameCase {
    const char* name;
    int depth_position;
    enum Input { Rgba, Yuv, Uyvy } input;
    YUVConversion conversion; // of the YUV inputs
    std::optional<testsupport::Rgb8> shown = {}; // where the CPU reference's matrices cannot say it
};

TEST_F(GlDipartiteColorAndDepth, ASolidFrameAtOneDepthAppearsInEveryTile)
{
    constexpr unsigned kColumns = 5, kRows = 9, kHalf = 8, kHeight = 8;
    // Colour Y 120, U 100, V 160 (as RGBA: its conversion); depth 126, in the middle layer in
    // either range.
    const std::uint8_t depth = 126;
    const YUVConversion untagged{};
    const SolidFrameCase cases[] = {
        {"RGBA", 0, SolidFrameCase::Rgba, untagged},
        {"three YUV planes", 0, SolidFrameCase::Yuv, untagged},
        {"UYVY", 0, SolidFrameCase::Uyvy, untagged},
        {"RGBA, alternative layout", 5, SolidFrameCase::Rgba, untagged},
        {"three YUV planes, BT.709 full range", 0, SolidFrameCase::Yuv, {YUV_MATRIX_BT709, YUV_RANGE_FULL}},
        {"UYVY, BT.2020 limited range", 0, SolidFrameCase::Uyvy, {YUV_MATRIX_BT2020, YUV_RANGE_LIMITED}},
        // Worked by hand: R = Y - Cg + Co, G = Y + Cg, B = Y - Cg - Co.
        {"three YUV planes, YCgCo", 0, SolidFrameCase::Yuv, {YUV_MATRIX_YCGCO, YUV_RANGE_LIMITED},
         testsupport::Rgb8{189, 89, 117}},
        // BT.2020's RGB taken to BT.709's primaries in linear light between BT.709's curves.
        {"UYVY, BT.2020 in its primaries", 0, SolidFrameCase::Uyvy,
         {YUV_MATRIX_BT2020, YUV_RANGE_LIMITED, YUV_PRIMARIES_BT2020, YUV_TRANSFER_BT709},
         testsupport::Rgb8{209, 94, 51}},
    };
    // Kept outside the loop so that cases with the same depth position share one instance. The
    // positions run 0, 5, 0, so it is built three times in all.
    std::shared_ptr<OpenGLDipartiteColorAndDepth> layered;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An unspecified matrix or range is expected to act as BT.601 and limited range, so the
        // reference is given those values explicitly.
        const YUVMatrix matrix = c.conversion.matrix == YUV_MATRIX_UNSPECIFIED ? YUV_MATRIX_BT601 : c.conversion.matrix;
        const YUVRange range = c.conversion.range == YUV_RANGE_UNSPECIFIED ? YUV_RANGE_LIMITED : c.conversion.range;
        // The YCgCo triple can be traced by hand: in limited range Y 120 expands to 121.1, Cg -28
        // to -31.9 and Co 32 to 36.4. That gives R 189.4, G 89.2 and B 116.6, rounded to 189, 89,
        // 117.
        const auto colour = c.shown ? *c.shown : testsupport::yuv8_to_rgb({120, 100, 160}, matrix, range);
        const auto rgba_colour = std::vector<std::uint8_t>{std::uint8_t(colour[0]), std::uint8_t(colour[1]),
                                                           std::uint8_t(colour[2]), 255};
        if (!layered || layered->DepthPosition() != c.depth_position)
            layered = r->CreateDipartiteColorAndDepth(c.depth_position, 640, 480, kColumns, kRows);
        ASSERT_TRUE(layered);
        std::shared_ptr<Texture> quilt;
        // Every input has colour in its left half and depth in its right. Depth 126 is 0.494 in
        // full range and 0.502 in limited range, and the RGBA case's 128 is 0.502. All fall
        // between 1/3 and 2/3, the middle of the three default layers.
        switch (c.input) {
        case SolidFrameCase::Rgba:
            // RGBA depth is the red channel, 0..1 without the video range.
            quilt = layered->RenderColorAndDepthToQuilt(
                texture(2 * kHalf, kHeight, PF_RGBA, halves(kHalf, kHeight, rgba_colour, {128, 128, 128, 255})));
            break;
        // The luma plane carries the depth in its right half, where both chroma planes are neutral
        // at 128. All three planes have the same size, so chroma is not subsampled here.
        case SolidFrameCase::Yuv:
            quilt = layered->RenderColorAndDepthToQuiltYUV(
                texture(2 * kHalf, kHeight, PF_RED, halves(kHalf, kHeight, {120}, {depth})),
                texture(2 * kHalf, kHeight, PF_RED, halves(kHalf, kHeight, {100}, {128})),
                texture(2 * kHalf, kHeight, PF_RED, halves(kHalf, kHeight, {160}, {128})), c.conversion);
            break;
        // A texel holds U, Y0, V, Y1 for two pixels, so 8 texels make the 16-pixel row of the
        // other inputs. Each half is therefore kHalf / 2 texels wide.
        case SolidFrameCase::Uyvy:
            quilt = layered->RenderColorAndDepthToQuiltUYVY(texture(
                kHalf, kHeight, PF_RGBA, halves(kHalf / 2, kHeight, {100, 120, 160, 120}, {128, depth, 128, depth})),
                c.conversion);
            break;
        }
        ASSERT_TRUE(quilt);
        // llvmpipe allows 16384: the quilt stops at 4096.
        EXPECT_EQ(quilt->Width(), 4096u);
        EXPECT_EQ(quilt->Height(), 4096u);
        // Whole-number division: tiles are 4096 / 5 = 819 wide and 4096 / 9 = 455 high, and the
        // few pixels left over belong to no tile.
        const unsigned tw = quilt->Width() / kColumns, th = quilt->Height() / kRows;
        std::vector<std::pair<unsigned, unsigned>> centres;
        for (unsigned i = 0; i < kColumns; ++i)
            for (unsigned j = 0; j < kRows; ++j)
                centres.emplace_back(i * tw + tw / 2, j * th + th / 2);
        // Tile centres stay clear of the edges, where view shifts and depth offsets could bring in
        // something else. The first centre is (409, 227), the last (3685, 3867).
        const auto got = pixels_at(quilt, centres);
        for (size_t n = 0; n < centres.size(); ++n)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(got[n][k], colour[k], 2) << "tile at " << centres[n].first << "," << centres[n].second;
        service->execute_destructors_in_render_thread(r);
    }
    // The instance is dropped before the last destructor run, so that its OpenGL objects can be
    // released while the renderer still exists.
    layered.reset();
    service->execute_destructors_in_render_thread(r);
}

TEST_F(GlDipartiteColorAndDepth, UyvyFramesAtAnAlternativeDepthPositionAreAveragedOverTheLastFour)
{
    // A single tile keeps the quilt simple, since this test looks only at the averaged frame made
    // on the way to it.
    auto layered = r->CreateDipartiteColorAndDepth(5, 640, 480, 1, 1);
    ASSERT_TRUE(layered);
    EXPECT_FALSE(layered->AveragedFrame()) << "made on first need";
    EXPECT_FALSE(layered->RenderColorAndDepthToQuiltUYVY(nullptr, {})) << "no frame, nothing to convert";
    EXPECT_FALSE(layered->AveragedFrame());

    // First frame: every pixel its own (Y0 and Y1 differ, rows differ); averaged with three
    // copies of itself it is its own conversion.
    constexpr unsigned kTexels = 4, kHeight = 2;
    // Bytes are U, Y0, V, Y1. The first texel is 60, 40, 200, 220 and the last one, x 3 and y 1,
    // is 150, 210, 85, 70. Swapped lumas, mixed-up rows or a flipped image would thus show up as
    // wrong colours.
    std::vector<std::uint8_t> first;
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < kTexels; ++x)
            first.insert(first.end(), {std::uint8_t(60 + 30 * x), std::uint8_t(40 + 50 * x + 20 * y),
                                       std::uint8_t(200 - 25 * x - 40 * y), std::uint8_t(220 - 45 * x - 15 * y)});
    ASSERT_TRUE(layered->RenderColorAndDepthToQuiltUYVY(texture(kTexels, kHeight, PF_RGBA, first), {}));
    const auto averaged = layered->AveragedFrame();
    ASSERT_TRUE(averaged);
    // Each UYVY texel unpacks to two pixels, so 4 texels give a width of 8.
    ASSERT_EQ(averaged->Width(), 2 * kTexels);
    ASSERT_EQ(averaged->Height(), kHeight);
    auto image = read(averaged->Texture());
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < 2 * kTexels; ++x) {
            // Pixels 2n and 2n + 1 share texel n and its chroma. For x 5, y 1 the texel starts at
            // byte (4 + 2) * 4 = 24, and being odd the pixel takes Y1 at byte 27.
            const std::uint8_t* t = &first[(y * kTexels + x / 2) * 4];
            const auto want = limited_range_rgb(x % 2 == 0 ? t[1] : t[3], t[0], t[2]);
            const std::uint8_t* got = pixel(*image, x, y);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(got[k], want[k], 2) << x << "," << y << " channel " << k;
            EXPECT_EQ(got[3], 255);
        }

    // Grey frames next: the ring pads a short history with its newest frame and, once full,
    // drops the oldest. Lumas 16 + 20 n convert to grey bytes, averaged as bytes.
    const auto grey = [](int luma) { return limited_range_rgb(luma, 128, 128)[0]; };
    // The first frame differs from pixel to pixel, so no single grey can stand for it. The mark -1
    // cannot clash with a real entry, as grey bytes are never negative.
    std::vector<int> history{-1}; // grey bytes of the frames so far, oldest first; -1 the first
    for (int n = 1; n <= 4; ++n) {
        const int luma = 16 + 20 * n;
        ASSERT_TRUE(layered->RenderColorAndDepthToQuiltUYVY(texture(
            kTexels, kHeight, PF_RGBA,
            halves(kTexels / 2, kHeight, {128, std::uint8_t(luma), 128, std::uint8_t(luma)},
                   {128, std::uint8_t(luma), 128, std::uint8_t(luma)})),
            {}));
        history.push_back(grey(luma));
        // Keeps the newest four entries. The greys are about 23, 47, 70 and 93, so after the third
        // grey frame the ring is first, 23, 47, 70, and after the fourth the first frame has
        // dropped out.
        const std::vector<int> ring(history.size() > 4 ? history.end() - 4 : history.begin(), history.end());
        // Compares the pointers: later frames must be drawn into the same object, so a caller may
        // keep hold of it while the frame size stays the same.
        EXPECT_EQ(layered->AveragedFrame(), averaged) << "the averaged frame is made once";
        image = read(averaged->Texture());
        for (unsigned y = 0; y < kHeight; ++y)
            for (unsigned x = 0; x < 2 * kTexels; ++x) {
                float sum = 0;
                for (size_t k = 0; k < 4; ++k) {
                    // Slots past the end repeat the newest frame. After the first grey frame the
                    // four slots are first, 23, 23, 23, so the expected value is (first + 69) / 4.
                    const size_t slot = std::min(k, ring.size() - 1);
                    if (ring[slot] >= 0) {
                        sum += float(ring[slot]);
                    } else {
                        const std::uint8_t* t = &first[(y * kTexels + x / 2) * 4];
                        // Only red is compared in this part, so channel 0 of the first frame's
                        // conversion is enough.
                        sum += float(limited_range_rgb(x % 2 == 0 ? t[1] : t[3], t[0], t[2])[0]);
                    }
                }
                // The tolerance leaves room for rounding in each of the four conversions and in
                // the stored average.
                EXPECT_NEAR(pixel(*image, x, y)[0], sum / 4.0f, 1.5f) << "frame " << n << " at " << x << "," << y;
            }
    }
    layered.reset();
    service->execute_destructors_in_render_thread(r);
}

TEST_F(GlDipartiteColorAndDepth, AUyvyFrameOfAnotherSizeStartsANewAverage)
{
    auto layered = r->CreateDipartiteColorAndDepth(5, 640, 480, 1, 1);
    ASSERT_TRUE(layered);
    // Both halves have the same luma and neutral chroma, so every pixel of a frame converts to one
    // grey.
    const auto grey_frame = [&](unsigned texels, unsigned height, int luma) {
        return texture(texels, height, PF_RGBA,
                       halves(texels / 2, height, {128, std::uint8_t(luma), 128, std::uint8_t(luma)},
                              {128, std::uint8_t(luma), 128, std::uint8_t(luma)}));
    };
    // Three small frames give the ring a history that would visibly darken the next average if it
    // were kept.
    for (int n = 0; n < 3; ++n)
        ASSERT_TRUE(layered->RenderColorAndDepthToQuiltUYVY(grey_frame(4, 2, 40), {}));
    ASSERT_TRUE(layered->RenderColorAndDepthToQuiltUYVY(grey_frame(8, 6, 200), {}));
    const auto averaged = layered->AveragedFrame();
    ASSERT_TRUE(averaged);
    EXPECT_EQ(averaged->Width(), 16u);
    EXPECT_EQ(averaged->Height(), 6u);
    const auto image = read(averaged->Texture());
    // Luma 200 converts to about 214 and luma 40 to about 28. Three old frames in the average
    // would pull it down to about 75, far outside the tolerance of 1.
    const int want = limited_range_rgb(200, 128, 128)[0];
    for (unsigned y = 0; y < 6; ++y)
        for (unsigned x = 0; x < 16; ++x)
            EXPECT_NEAR(pixel(*image, x, y)[0], want, 1) << "the smaller frames are not in the average, at " << x
                                                         << "," << y;
    layered.reset();
    service->execute_destructors_in_render_thread(r);
}

TEST_F(GlDipartiteColorAndDepth, ALayoutWithoutATileIsRefused)
{
    // The first three have no columns or no rows. The last two have more tiles along a side than
    // the 4096-pixel quilt has pixels, so 4096 / 4097 and 4096 / 5000 both give a tile of size 0.
    const std::pair<unsigned, unsigned> layouts[] = {{0, 9}, {5, 0}, {0, 0}, {4097, 1}, {1, 5000}};
    for (const auto& [columns, rows] : layouts) {
        SCOPED_TRACE(testing::Message() << columns << "x" << rows);
        // Cleared for each layout, so that the error found below was logged by this attempt and
        // not by an earlier one.
        logger->clear();
        EXPECT_FALSE(r->CreateDipartiteColorAndDepth(0, 640, 480, columns, rows));
        EXPECT_TRUE(logged_error_about_layered_renderer());
        unsigned layers = 0;
        EXPECT_EQ(r->GetDepthLayers(layers), Failure) << "a refused one is not linked";
    }
}

TEST_F(GlDipartiteColorAndDepth, AProgramThatCannotBeBuiltRefusesTheWholeRenderer)
{
    // Shader entries that creation needs, each withheld in turn. One name appears twice because
    // its vertex and fragment stages are separate entries.
    const std::pair<const char*, Shaders> entries[] = {
        {"depth_paper_tiger", Shaders::Vertex},       {"depth_paper_tiger", Shaders::Fragment},
        {"YUV_depth_paper_tiger", Shaders::Fragment}, {"UYVY_depth_paper_tiger", Shaders::Fragment},
        {"pprmd_depth_paper_tiger", Shaders::Fragment}, {"UYUV", Shaders::Fragment},
        {"pprmd_background", Shaders::Fragment},      {"avg_4", Shaders::Fragment},
    };
    for (const auto& [name, stage] : entries) {
        SCOPED_TRACE(name);
        logger->clear();
        r->missing = name;
        r->missing_stage = stage;
        // All entries are required up front, including those for input forms the caller may never
        // use, so a gap shows at creation and not at a later render.
        EXPECT_FALSE(r->CreateDipartiteColorAndDepth(5, 640, 480, 5, 9));
        EXPECT_TRUE(logged_error_about_layered_renderer());
    }
    r->missing.clear();
    // Same arguments as in the loop, which shows that the refusals came from the withheld shader
    // and not from the layout or position.
    EXPECT_TRUE(r->CreateDipartiteColorAndDepth(5, 640, 480, 5, 9)) << "the whole set builds";
    service->execute_destructors_in_render_thread(r);
}

TEST_F(GlDipartiteColorAndDepth, TheRenderersDepthAccessorsFollowTheLayeredRendererWhileItLives)
{
    // Marker values that differ from every default, so that a getter writing its output despite
    // failing is noticed.
    float value = 7.0f;
    unsigned layers = 7;
    // The lambda captures both markers by reference, so they must hold 7 whenever it is called;
    // they are set again before its second use.
    const auto all_fail = [&] {
        EXPECT_EQ(r->SetInitialDepth(1.0f), Failure);
        EXPECT_EQ(r->GetInitialDepth(value), Failure);
        EXPECT_EQ(r->SetDepthLayers(5), Failure);
        EXPECT_EQ(r->GetDepthLayers(layers), Failure);
        EXPECT_EQ(r->SetDepthIncrement(0.5f), Failure);
        EXPECT_EQ(r->GetDepthIncrement(value), Failure);
        EXPECT_EQ(r->SetFieldOfView(9.0f), Failure);
        EXPECT_EQ(r->GetFieldOfView(value), Failure);
        EXPECT_EQ(value, 7.0f) << "nothing written";
        EXPECT_EQ(layers, 7u) << "nothing written";
    };
    all_fail();

    auto layered = r->CreateDipartiteColorAndDepth(0, 640, 480, 5, 9);
    ASSERT_TRUE(layered);
    EXPECT_EQ(layered->DepthPosition(), 0);
    EXPECT_EQ(layered->Width(), 640u);
    EXPECT_EQ(layered->Height(), 480u);
    EXPECT_EQ(layered->Columns(), 5u);
    EXPECT_EQ(layered->Rows(), 9u);
    // The defaults, read through the renderer.
    ASSERT_EQ(r->GetInitialDepth(value), Completion);
    EXPECT_EQ(value, 0.0f);
    ASSERT_EQ(r->GetDepthLayers(layers), Completion);
    EXPECT_EQ(layers, 3u);
    ASSERT_EQ(r->GetDepthIncrement(value), Completion);
    EXPECT_EQ(value, -0.1f);
    ASSERT_EQ(r->GetFieldOfView(value), Completion);
    EXPECT_EQ(value, 3.0f);

    // Written through the renderer and read from the instance, then the other way round with
    // SetDepthLayers(2). Both directions agreeing shows that there is one set of values and no
    // copy in the renderer.
    EXPECT_EQ(r->SetInitialDepth(0.25f), Completion);
    EXPECT_EQ(r->SetDepthLayers(4), Completion);
    EXPECT_EQ(r->SetDepthIncrement(-0.05f), Completion);
    EXPECT_EQ(r->SetFieldOfView(6.0f), Completion);
    EXPECT_EQ(layered->InitialDepth(), 0.25f);
    EXPECT_EQ(layered->DepthLayers(), 4u);
    EXPECT_EQ(layered->DepthIncrement(), -0.05f);
    EXPECT_EQ(layered->FieldOfView(), 6.0f);
    layered->SetDepthLayers(2);
    ASSERT_EQ(r->GetDepthLayers(layers), Completion);
    EXPECT_EQ(layers, 2u);

    layered.reset(); // the renderer keeps no instance
    // Releasing the last reference is what makes the accessors fail again, without any call that
    // unlinks the instance.
    service->execute_destructors_in_render_thread(r);
    value = 7.0f;
    layers = 7;
    all_fail();
}

TEST_F(GlDipartiteColorAndDepth, TheRenderDepthPositionIsTheLayeredRenderersWhileItLivesAndTheRequestIsKept)
{
    EXPECT_EQ(r->GetRenderDipartiteColorAndDepth(), 0) << "no layered renderer";
    // Before any request the value is -1, which stays distinct from a request for position 0.
    EXPECT_EQ(r->RequestedDepthPosition(), -1);
    r->SetRenderDipartiteColorAndDepth(6);
    EXPECT_EQ(r->RequestedDepthPosition(), 6);
    EXPECT_EQ(r->GetRenderDipartiteColorAndDepth(), 0) << "a request makes no layered renderer";

    // Position 5 differs from the pending request 6, so the two getters cannot pass by returning
    // each other's value.
    auto layered = r->CreateDipartiteColorAndDepth(5, 640, 480, 5, 9);
    ASSERT_TRUE(layered);
    EXPECT_EQ(r->GetRenderDipartiteColorAndDepth(), 5);
    EXPECT_EQ(r->RequestedDepthPosition(), 6) << "the request is not the layered renderer's position";

    // Requests and answers from other threads while the render thread owns the layered renderer.
    std::vector<std::thread> clients;
    // The threads only count wrong answers, and the test thread checks the total once they have
    // finished. The counter is atomic because all three may raise it at once.
    std::atomic<int> wrong{0};
    // `t` is copied into each thread because the loop goes on changing it. The other captures are
    // references, which hold because every thread is joined before those variables go away.
    for (int t = 0; t < 3; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                r->SetRenderDipartiteColorAndDepth(t);
                if (r->GetRenderDipartiteColorAndDepth() != 5)
                    ++wrong;
            }
        });
    // Joining comes before the reset below: a thread still asking after the instance had gone
    // would get 0 and be counted as wrong.
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(wrong.load(), 0);
    // Which thread writes last is not fixed, so any of the three requests, 0, 1 or 2, is accepted.
    const int last = r->RequestedDepthPosition();
    EXPECT_TRUE(last >= 0 && last <= 2) << last;

    layered.reset();
    service->execute_destructors_in_render_thread(r);
    EXPECT_EQ(r->GetRenderDipartiteColorAndDepth(), 0) << "the renderer keeps no instance";
}

} // namespace
