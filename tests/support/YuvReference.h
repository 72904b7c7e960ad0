/*
 * Converts single colours in double precision, rounding only at the end, so the two directions are
 * inverse up to rounding and clamping. Both take their weights and levels from the same two
 * helpers, and rgb_distance() measures how far two results differ.
 */
#pragma once
// The CPU reference of YUV colours: RGB bytes encoded to 8-bit Y'CbCr the way encoders do it, and
// 8-bit Y'CbCr decoded back, from a matrix's luma weights and a range alone.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>

#include "gpu/YUVConversion.h"

namespace testsupport {

using Rgb8 = std::array<int, 3>;
using Yuv8 = std::array<int, 3>;

struct LumaWeights {
    double red, blue;
};

// A matrix other than BT.709 and BT.2020, an untagged one included, gets the BT.601 weights.
inline LumaWeights luma_weights(YUVMatrix matrix)
{
    switch (matrix) {
    case YUV_MATRIX_BT709: return {0.2126, 0.0722};
    case YUV_MATRIX_BT2020: return {0.2627, 0.0593};
    default: return {0.299, 0.114};
    }
}

// Luma and chroma steps of one unit: 219 and 224 levels limited, 255 full.
inline std::array<double, 3> range_levels(YUVRange range)
{
    // An untagged range counts as limited.
    return range == YUV_RANGE_FULL ? std::array<double, 3>{0.0, 255.0, 255.0}
                                   : std::array<double, 3>{16.0, 219.0, 224.0};
}

inline Yuv8 rgb_to_yuv8(Rgb8 rgb, YUVMatrix matrix, YUVRange range)
{
    const auto [kr, kb] = luma_weights(matrix);
    const double r = rgb[0] / 255.0, g = rgb[1] / 255.0, b = rgb[2] / 255.0;
    const double y = kr * r + (1.0 - kr - kb) * g + kb * b;
    // The divisors scale both differences to -0.5..0.5. Pure red in limited BT.601 has y 0.299, cb
    // -0.169 and cr 0.5, which gives {81, 90, 240}.
    const double cb = (b - y) / (2.0 * (1.0 - kb)), cr = (r - y) / (2.0 * (1.0 - kr));
    const auto [black, luma, chroma] = range_levels(range);
    // The clamp is needed even for valid colours: in full range, red's cr is 128 + 127.5, which
    // rounds to 256.
    const auto byte = [](double v) { return int(std::clamp(std::lround(v), 0L, 255L)); };
    return {byte(black + luma * y), byte(128.0 + chroma * cb), byte(128.0 + chroma * cr)};
}

inline Rgb8 yuv8_to_rgb(Yuv8 yuv, YUVMatrix matrix, YUVRange range)
{
    const auto [kr, kb] = luma_weights(matrix);
    const auto [black, luma, chroma] = range_levels(range);
    const double y = (yuv[0] - black) / luma, cb = (yuv[1] - 128.0) / chroma, cr = (yuv[2] - 128.0) / chroma;
    const double r = y + 2.0 * (1.0 - kr) * cr, b = y + 2.0 * (1.0 - kb) * cb;
    // Green is solved from the luma equation, so red and blue must be known first. {81, 90, 240}
    // comes back as {254, 0, 0}, one off from rounding; blue falls just below 0 and is clamped.
    const double g = (y - kr * r - kb * b) / (1.0 - kr - kb);
    const auto byte = [](double v) { return int(std::clamp(std::lround(v * 255.0), 0L, 255L)); };
    return {byte(r), byte(g), byte(b)};
}

// The largest channel difference.
inline int rgb_distance(Rgb8 a, Rgb8 b)
{
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

inline const char* matrix_name(YUVMatrix matrix)
{
    switch (matrix) {
    case YUV_MATRIX_BT601: return "bt601";
    case YUV_MATRIX_BT709: return "bt709";
    case YUV_MATRIX_BT2020: return "bt2020";
    default: return "untagged";
    }
}

inline const char* range_name(YUVRange range)
{
    switch (range) {
    case YUV_RANGE_LIMITED: return "limited";
    case YUV_RANGE_FULL: return "full";
    default: return "untagged";
    }
}

} // namespace testsupport
