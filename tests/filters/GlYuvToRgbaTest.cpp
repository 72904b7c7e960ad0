// Planar YUV frames of every planar format through the YUV to RGBA pass into "RGBA_VIEW" on
// llvmpipe, against the CPU reference: untagged frames as BT.601 (limited range, full for the
// full-range formats), and tagged frames of known colours with their own matrix and range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "GlFilterHost.h"
#include "GlSuite.h"
#include "HeadlessGL.h"
#include "YuvReference.h"
#include "core/CommandQueue.h"
#include "graph/FilterNet.h"
#include "graph/FilterPlace.h"
#include "graph/FilterTransitionYUVtoRGB.h"
#include "gpu/Image.h"
#include "linux/SDLGLContext.h"
#include "media/Frame.h"
#include "gpu/GpuRelease.h"
#include "gpu/IGLContext.h"

using filtertest::GlFilterHost;

namespace {

// Both sizes are even, so chroma planes at half size come out exact: 8 by 4 for 4:2:0.
constexpr unsigned kWidth = 16, kHeight = 8;

// The divisors must fit the format, since the planes are built from them and not from the format:
// 2 and 2 for 4:2:0, 2 and 1 for 4:2:2, 1 and 1 for 4:4:4.
struct YuvCase {
    int32_t format;
    unsigned chroma_w, chroma_h; // divisors of the luma size
    uint8_t u, v;                // one chroma value over the whole frame (no filtering between texels)
};

void PrintTo(const YuvCase& c, std::ostream* os) { *os << "format " << c.format; }

// Stays within 16 to 235, the limited luma range, and starts with white. Steps of 13 across and 29
// down make rows and columns differ, so a flipped or shifted picture is caught: (1, 0) is 29, (0,
// 1) is 45 and (15, 7) is 16 + 398 % 220 = 194.
uint8_t luma_at(unsigned x, unsigned y)
{
    return x == 0 && y == 0 ? 235 : static_cast<uint8_t>(16 + (x * 13 + y * 29) % 220);
}

// One byte a pixel. Rows are stepped by the image's pitch, which may be larger than its width.
std::shared_ptr<Image> filled(unsigned w, unsigned h, const std::function<uint8_t(unsigned, unsigned)>& value)
{
    auto image = std::make_shared<Image>(w, h, PF_RED, ORGANIZATION_FRAME, 1, 1, 1.0f);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            image->ImageData()[y * image->Pitch() + x] = value(x, y);
    return image;
}

bool full_range_format(int32_t format)
{
    return format == FRAME_PIX_FMT_YUVJ420P || format == FRAME_PIX_FMT_YUVJ422P || format == FRAME_PIX_FMT_YUVJ444P;
}

// `frame` through the YUV to RGBA pass into a target of its size, read back.
std::shared_ptr<Image> converted(const std::shared_ptr<OpenGLEncapsulation>& gl, std::shared_ptr<Frame> frame,
                                 int* textures_made = nullptr)
{
    // The target has the size of the frame's luma plane, so each output pixel matches one luma
    // sample and no scaling blurs the comparison.
    const unsigned w = frame->Width(), h = frame->Height();
    auto host = std::make_shared<GlFilterHost>(gl);
    auto entry = std::make_shared<FilterPlace>(frame, L"");
    auto target = host->make_target(w, h);
    auto output = std::make_shared<FilterPlace>(std::shared_ptr<RenderTarget>(target), L"RGBA_VIEW");
    auto yuv = std::make_shared<FilterTransitionYUVtoRGB>(L"");
    entry->add_video_pin(yuv);
    yuv->add_video_pin(output);
    auto net = std::make_shared<FilterNet>(entry);
    // Runs the same net twice on purpose: the second run has to reuse the plane textures of the
    // first, which the caller can check through textures_made. These are EXPECT checks because
    // ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(net->execute(host), Completion);
    EXPECT_EQ(net->execute(host), Completion);
    if (textures_made)
        *textures_made = host->textures_made;
    auto picture = std::make_shared<Image>(w, h, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    EXPECT_EQ(target->readback(picture), Completion);
    return picture;
}

class GlYuvToRgba : public testsupport::GlSuiteWithParam<YuvCase> {};

} // namespace

TEST_P(GlYuvToRgba, MatchesTheCpuFormulaWithinOneStep)
{
    const auto& c = GetParam();
    auto frame = std::make_shared<Frame>(0, 0, -1);
    frame->pixel_format = c.format;
    frame->planes[FRAME_PLANE_Y] = filled(kWidth, kHeight, luma_at);
    // Ignoring the position gives a flat chroma plane, so upsampling can't add differences that
    // the per-pixel formula doesn't have.
    frame->planes[FRAME_PLANE_U] = filled(kWidth / c.chroma_w, kHeight / c.chroma_h, [&](unsigned, unsigned) {
        return c.u;
    });
    frame->planes[FRAME_PLANE_V] = filled(kWidth / c.chroma_w, kHeight / c.chroma_h, [&](unsigned, unsigned) {
        return c.v;
    });

    int textures_made = 0;
    const auto picture = converted(gl_, frame, &textures_made);
    // Three after two runs; textures made anew for each run would give six.
    EXPECT_EQ(textures_made, 3) << "three planes, made for the first frame only";
    // These frames carry no tags, so the range has to follow from the format: full for the three
    // YUVJ formats, limited for the others.
    const YUVRange range = full_range_format(c.format) ? YUV_RANGE_FULL : YUV_RANGE_LIMITED;
    int mismatches = 0;
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < kWidth; ++x) {
            // Drawn flipped: the frame's first row lands in the target's first row.
            const auto expected = testsupport::yuv8_to_rgb({luma_at(x, y), c.u, c.v}, YUV_MATRIX_BT601, range);
            const unsigned char* pixel = picture->ImageData() + (y * kWidth + x) * 4;
            // All mismatches are counted but only the first three are printed, so a wholly wrong
            // picture doesn't flood the log with 384 lines.
            for (int j = 0; j < 3; ++j)
                if (std::abs(int(pixel[j]) - int(expected[j])) > 1 && mismatches++ < 3)
                    ADD_FAILURE() << x << "," << y << " channel " << j << ": " << int(pixel[j]) << " vs "
                                  << int(expected[j]);
        }
    EXPECT_EQ(mismatches, 0);
    // Checks white against fixed numbers, without the reference formula: luma 235 with neutral
    // chroma is (235 - 16) * 255 / 219 = 255. Of the cases below, only YUV420P meets the
    // condition.
    if (c.u == 128 && c.v == 128 && range == YUV_RANGE_LIMITED) { // limited-range white is white
        EXPECT_GE(picture->ImageData()[0], 254);
        EXPECT_GE(picture->ImageData()[1], 254);
        EXPECT_GE(picture->ImageData()[2], 254);
    }
}

// Tests are named by the format's number alone, so a format can be listed only once. Four cases
// have chroma away from 128, which makes swapped U and V planes visible.
INSTANTIATE_TEST_SUITE_P(GlFormats, GlYuvToRgba,
                         testing::Values(YuvCase{FRAME_PIX_FMT_YUV420P, 2, 2, 128, 128},
                                         YuvCase{FRAME_PIX_FMT_YUV422P, 2, 1, 90, 170},
                                         YuvCase{FRAME_PIX_FMT_YUV444P, 1, 1, 200, 60},
                                         YuvCase{FRAME_PIX_FMT_YUVJ420P, 2, 2, 128, 128},
                                         YuvCase{FRAME_PIX_FMT_YUVJ422P, 2, 1, 90, 170},
                                         YuvCase{FRAME_PIX_FMT_YUVJ444P, 1, 1, 200, 60}),
                         [](const auto& info) { return "format_" + std::to_string(info.param.format); });

namespace {

// The tags say what the frame claims, and the encoded pair says what its bytes really are. They
// differ only where a tag is unspecified, and there the encoded value is the default the pass must
// choose.
struct TaggedCase {
    int32_t format;
    YUVMatrix matrix;
    YUVRange range;
    YUVMatrix encoded_matrix; // how the frame's bytes were made
    YUVRange encoded_range;
};

void PrintTo(const TaggedCase& c, std::ostream* os)
{
    *os << "format " << c.format << " tagged " << testsupport::matrix_name(c.matrix) << " "
        << testsupport::range_name(c.range);
}

// Colours away from the gamut's edge, so that no encoding clips them.
constexpr testsupport::Rgb8 kColours[] = {{30, 160, 60}, {200, 50, 20}, {40, 70, 210}, {230, 230, 230},
                                          {64, 64, 64},  {16, 16, 16},  {250, 245, 240}, {120, 30, 180}};

// One colour a pixel, encoded by the CPU reference into 4:4:4 planes (nothing is filtered).
std::shared_ptr<Frame> colour_frame(const TaggedCase& c)
{
    // Eight colours make a frame of 8 by 1 pixels.
    constexpr unsigned kCount = std::size(kColours);
    auto frame = std::make_shared<Frame>(0, 0, -1);
    frame->pixel_format = c.format;
    // Unspecified tags are set like the others, so the pass has to work out the default by itself.
    frame->color_matrix = c.matrix;
    frame->color_range = c.range;
    // k is both the plane's index and the component's place in the encoded triple, so the first
    // three planes must be Y, U and V in that order.
    for (unsigned k = 0; k < 3; ++k)
        frame->planes[k] = filled(kCount, 1, [&](unsigned x, unsigned) {
            // Encodes the whole colour for each plane and keeps one component of it.
            return uint8_t(testsupport::rgb_to_yuv8(kColours[x], c.encoded_matrix, c.encoded_range)[k]);
        });
    return frame;
}

class GlTaggedYuvToRgba : public testsupport::GlSuiteWithParam<TaggedCase> {};

} // namespace

TEST_P(GlTaggedYuvToRgba, ShowsTheColoursTheFrameWasMadeFrom)
{
    const auto picture = converted(gl_, colour_frame(GetParam()));
    // Compares with the colours before encoding, not with a decoded reference, so a wrong matrix
    // or range can't cancel out. Grey 230 is luma 214 in limited range; read as full range it
    // would show as 214, 16 levels off.
    for (unsigned x = 0; x < std::size(kColours); ++x) {
        // The picture has a single row, so the column alone gives the offset, at 4 bytes a pixel.
        const unsigned char* p = picture->ImageData() + x * 4;
        const testsupport::Rgb8 shown{p[0], p[1], p[2]};
        // 8-bit Y'CbCr rounds a colour by up to two levels.
        EXPECT_LE(testsupport::rgb_distance(shown, kColours[x]), 2)
            << "colour " << x << " (" << kColours[x][0] << "," << kColours[x][1] << "," << kColours[x][2]
            << ") shows as (" << shown[0] << "," << shown[1] << "," << shown[2] << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(
    GlTags, GlTaggedYuvToRgba,
    testing::Values(
        TaggedCase{FRAME_PIX_FMT_YUV444P, YUV_MATRIX_UNSPECIFIED, YUV_RANGE_UNSPECIFIED, YUV_MATRIX_BT601,
                   YUV_RANGE_LIMITED},
        TaggedCase{FRAME_PIX_FMT_YUV444P, YUV_MATRIX_BT601, YUV_RANGE_LIMITED, YUV_MATRIX_BT601, YUV_RANGE_LIMITED},
        TaggedCase{FRAME_PIX_FMT_YUV444P, YUV_MATRIX_BT709, YUV_RANGE_LIMITED, YUV_MATRIX_BT709, YUV_RANGE_LIMITED},
        TaggedCase{FRAME_PIX_FMT_YUV444P, YUV_MATRIX_BT2020, YUV_RANGE_LIMITED, YUV_MATRIX_BT2020, YUV_RANGE_LIMITED},
        TaggedCase{FRAME_PIX_FMT_YUV444P, YUV_MATRIX_BT709, YUV_RANGE_UNSPECIFIED, YUV_MATRIX_BT709,
                   YUV_RANGE_LIMITED},
        TaggedCase{FRAME_PIX_FMT_YUV444P, YUV_MATRIX_UNSPECIFIED, YUV_RANGE_FULL, YUV_MATRIX_BT601, YUV_RANGE_FULL},
        TaggedCase{FRAME_PIX_FMT_YUV444P, YUV_MATRIX_BT709, YUV_RANGE_FULL, YUV_MATRIX_BT709, YUV_RANGE_FULL},
        TaggedCase{FRAME_PIX_FMT_YUVJ444P, YUV_MATRIX_UNSPECIFIED, YUV_RANGE_UNSPECIFIED, YUV_MATRIX_BT601,
                   YUV_RANGE_FULL},
        TaggedCase{FRAME_PIX_FMT_YUVJ444P, YUV_MATRIX_BT2020, YUV_RANGE_UNSPECIFIED, YUV_MATRIX_BT2020,
                   YUV_RANGE_FULL},
        // A tag wins over the pixel format.
        TaggedCase{FRAME_PIX_FMT_YUVJ444P, YUV_MATRIX_BT709, YUV_RANGE_LIMITED, YUV_MATRIX_BT709,
                   YUV_RANGE_LIMITED}),
    [](const auto& info) {
        // The name leaves out the encoded pair, so each combination of format, matrix tag and
        // range tag may appear once; GoogleTest rejects duplicate names.
        return "format_" + std::to_string(info.param.format) + "_" + testsupport::matrix_name(info.param.matrix) +
               "_" + testsupport::range_name(info.param.range);
    });
