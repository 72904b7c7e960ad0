/*
 * Renders the expected picture with the CPU reference three times, once as is and twice with the
 * phase nudged down and up, and keeps only the pixels that hold steady. The shown picture is then
 * checked byte by byte against what was kept. The constructor does the costly work and compare()
 * only reads its result, so one ReferencePicture can serve many shown pictures of the same size.
 */
#include "ScreenCompare.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "displays/Calibration.h"

namespace testsupport {

namespace {

constexpr int kTolerance = 1; // dimmed and faded colours may round either way

} // namespace

LenticularUniforms calibration_uniforms(Calibration calibration, int width, int height, int columns,
                                        int rows, int filter_mode)
{
    LenticularUniforms u = panel_uniforms(width, height, columns, rows, calibration.Pitch(), calibration.Slope(),
                                          calibration.Center());
    u.filter_mode = filter_mode;
    u.filter_edge = 1;
    u.edgeThreshold = 0.01f;
    return u;
}

ReferencePicture::ReferencePicture(const RGBA8Image& quilt, const LenticularUniforms& u, int width, int height,
                                   QuiltTexture texture)
    : width_(width), height_(height), expected_(size_t(width) * size_t(height))
{
    // Dividing by the view count makes the nudge 1e-4 of a view however many views there are: with
    // 50 views the phase moves by 2e-6.
    const float shift = 1e-4f / u.tileCount;
    const auto reference = reference_interleave(quilt, u, width, height, texture);
    const auto below = reference_interleave(quilt, u, width, height, texture, -shift);
    const auto above = reference_interleave(quilt, u, width, height, texture, shift);
    const auto to_byte = [](float v) { return int(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The reference's rows run bottom to top, the shown picture's top to bottom.
            const size_t i = size_t(height - 1 - y) * size_t(width) + size_t(x);
            // One channel that moves by more than a level in either direction rules out the whole
            // pixel. All three channels then become -1, which is why compare() needs to test only
            // the first.
            bool stable = true;
            for (int j = 0; j < 3; ++j)
                stable = stable && std::abs(to_byte(below[i][j]) - to_byte(reference[i][j])) <= kTolerance &&
                         std::abs(to_byte(above[i][j]) - to_byte(reference[i][j])) <= kTolerance;
            // Row y is written from reference row height - 1 - y: in a picture 4 rows high, the
            // top row 0 comes from row 3.
            auto& out = expected_[size_t(y) * size_t(width) + size_t(x)];
            for (int j = 0; j < 3; ++j)
                out[j] = static_cast<std::int16_t>(stable ? to_byte(reference[i][j]) : -1);
        }
}

ScreenComparison ReferencePicture::compare(const unsigned char* rgba, int border) const
{
    ScreenComparison result;
    // A border of half the width or height, or more, leaves no pixels, and the result then has 0
    // mismatches with 0 compared. Check `compared` as well before taking it as a match.
    for (int y = border; y < height_ - border; ++y)
        for (int x = border; x < width_ - border; ++x) {
            const auto& want = expected_[size_t(y) * size_t(width_) + size_t(x)];
            if (want[0] < 0)
                continue;
            ++result.compared;
            const unsigned char* p = rgba + (size_t(y) * size_t(width_) + size_t(x)) * 4;
            bool match = true;
            for (int j = 0; j < 3; ++j)
                match = match && std::abs(int(p[j]) - want[j]) <= kTolerance;
            // The count goes up only on a mismatch, and its old value is 0 only once, so the text
            // describes the first one in row order from the top.
            if (!match && result.mismatches++ == 0)
                result.first = std::to_string(x) + "," + std::to_string(y) + ": (" + std::to_string(p[0]) + ", " +
                               std::to_string(p[1]) + ", " + std::to_string(p[2]) + ") not (" +
                               std::to_string(want[0]) + ", " + std::to_string(want[1]) + ", " +
                               std::to_string(want[2]) + ")";
        }
    return result;
}

ScreenComparison compare_with_reference(const unsigned char* rgba, int width, int height, const RGBA8Image& quilt,
                                        const LenticularUniforms& u, int border, QuiltTexture texture)
{
    return ReferencePicture(quilt, u, width, height, texture).compare(rgba, border);
}

} // namespace testsupport
