// Planar YUV frames of every planar format through the YUV to RGBA pass into "RGBA_VIEW" on
// llvmpipe, against the same limited-range BT.601 formula on the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "GlFilterHost.h"
#include "GlSuite.h"
#include "HeadlessGL.h"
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

constexpr unsigned kWidth = 16, kHeight = 8;

struct YuvCase {
    int32_t format;
    unsigned chroma_w, chroma_h; // divisors of the luma size
    uint8_t u, v;                // one chroma value over the whole frame (no filtering between texels)
};

void PrintTo(const YuvCase& c, std::ostream* os) { *os << "format " << c.format; }

uint8_t luma_at(unsigned x, unsigned y)
{
    return x == 0 && y == 0 ? 235 : static_cast<uint8_t>(16 + (x * 13 + y * 29) % 220);
}

std::array<uint8_t, 3> reference(uint8_t Y, uint8_t U, uint8_t V)
{
    const float y = 1.164f * (Y / 255.0f - 0.0625f), u = U / 255.0f - 0.5f, v = V / 255.0f - 0.5f;
    const float rgb[3] = {y + 1.596f * v, y - 0.813f * v - 0.391f * u, y + 2.018f * u};
    std::array<uint8_t, 3> out{};
    for (int j = 0; j < 3; ++j)
        out[j] = static_cast<uint8_t>(std::lround(std::clamp(rgb[j], 0.0f, 1.0f) * 255.0f));
    return out;
}

std::shared_ptr<Image> filled(unsigned w, unsigned h, const std::function<uint8_t(unsigned, unsigned)>& value)
{
    auto image = std::make_shared<Image>(w, h, PF_RED, ORGANIZATION_FRAME, 1, 1, 1.0f);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            image->ImageData()[y * image->Pitch() + x] = value(x, y);
    return image;
}

class GlYuvToRgba : public testsupport::GlSuiteWithParam<YuvCase> {};

} // namespace

TEST_P(GlYuvToRgba, MatchesTheCpuFormulaWithinOneStep)
{
    const auto& c = GetParam();
    auto frame = std::make_shared<Frame>(0, 0, -1);
    frame->pixel_format = c.format;
    frame->planes[FRAME_PLANE_Y] = filled(kWidth, kHeight, luma_at);
    frame->planes[FRAME_PLANE_U] = filled(kWidth / c.chroma_w, kHeight / c.chroma_h, [&](unsigned, unsigned) {
        return c.u;
    });
    frame->planes[FRAME_PLANE_V] = filled(kWidth / c.chroma_w, kHeight / c.chroma_h, [&](unsigned, unsigned) {
        return c.v;
    });

    auto host = std::make_shared<GlFilterHost>(gl_);
    auto entry = std::make_shared<FilterPlace>(frame, L"");
    auto target = host->make_target(kWidth, kHeight);
    auto output = std::make_shared<FilterPlace>(std::shared_ptr<RenderTarget>(target), L"RGBA_VIEW");
    auto yuv = std::make_shared<FilterTransitionYUVtoRGB>(L"");
    entry->add_video_pin(yuv);
    yuv->add_video_pin(output);
    auto net = std::make_shared<FilterNet>(entry);
    ASSERT_EQ(net->execute(host), Completion);
    ASSERT_EQ(net->execute(host), Completion);
    EXPECT_EQ(host->textures_made, 3) << "three planes, made for the first frame only";

    auto picture = std::make_shared<Image>(kWidth, kHeight, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    ASSERT_EQ(target->readback(picture), Completion);
    int mismatches = 0;
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < kWidth; ++x) {
            // Drawn flipped: the frame's first row lands in the target's first row.
            const auto expected = reference(luma_at(x, y), c.u, c.v);
            const unsigned char* pixel = picture->ImageData() + (y * kWidth + x) * 4;
            for (int j = 0; j < 3; ++j)
                if (std::abs(int(pixel[j]) - int(expected[j])) > 1 && mismatches++ < 3)
                    ADD_FAILURE() << x << "," << y << " channel " << j << ": " << int(pixel[j]) << " vs "
                                  << int(expected[j]);
        }
    EXPECT_EQ(mismatches, 0);
    if (c.u == 128 && c.v == 128) { // limited-range white is white
        EXPECT_GE(picture->ImageData()[0], 254);
        EXPECT_GE(picture->ImageData()[1], 254);
        EXPECT_GE(picture->ImageData()[2], 254);
    }
}

INSTANTIATE_TEST_SUITE_P(GlFormats, GlYuvToRgba,
                         testing::Values(YuvCase{FRAME_PIX_FMT_YUV420P, 2, 2, 128, 128},
                                         YuvCase{FRAME_PIX_FMT_YUV422P, 2, 1, 90, 170},
                                         YuvCase{FRAME_PIX_FMT_YUV444P, 1, 1, 200, 60},
                                         YuvCase{FRAME_PIX_FMT_YUVJ420P, 2, 2, 128, 128},
                                         YuvCase{FRAME_PIX_FMT_YUVJ422P, 2, 1, 90, 170},
                                         YuvCase{FRAME_PIX_FMT_YUVJ444P, 1, 1, 200, 60}),
                         [](const auto& info) { return "format_" + std::to_string(info.param.format); });
