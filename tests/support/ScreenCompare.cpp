#include "ScreenCompare.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "displays/Calibration.h"

namespace testsupport {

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

ScreenComparison compare_with_reference(const unsigned char* rgba, int width, int height, const RGBA8Image& quilt,
                                        const LenticularUniforms& u, int border, QuiltTexture texture)
{
    const float shift = 1e-4f / u.tileCount;
    const auto reference = reference_interleave(quilt, u, width, height, texture);
    const auto below = reference_interleave(quilt, u, width, height, texture, -shift);
    const auto above = reference_interleave(quilt, u, width, height, texture, shift);
    const auto to_byte = [](float v) { return int(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    constexpr int kTolerance = 1; // dimmed and faded colours may round either way
    ScreenComparison result;
    for (int y = border; y < height - border; ++y)
        for (int x = border; x < width - border; ++x) {
            // The reference's rows run bottom to top, the shown picture's top to bottom.
            const size_t i = size_t(height - 1 - y) * size_t(width) + size_t(x);
            bool stable = true;
            for (int j = 0; j < 3; ++j)
                stable = stable && std::abs(to_byte(below[i][j]) - to_byte(reference[i][j])) <= kTolerance &&
                         std::abs(to_byte(above[i][j]) - to_byte(reference[i][j])) <= kTolerance;
            if (!stable)
                continue;
            ++result.compared;
            const unsigned char* p = rgba + (size_t(y) * size_t(width) + size_t(x)) * 4;
            bool match = true;
            for (int j = 0; j < 3; ++j)
                match = match && std::abs(int(p[j]) - to_byte(reference[i][j])) <= kTolerance;
            if (!match && result.mismatches++ == 0)
                result.first = std::to_string(x) + "," + std::to_string(y) + ": (" + std::to_string(p[0]) + ", " +
                               std::to_string(p[1]) + ", " + std::to_string(p[2]) + ") not (" +
                               std::to_string(to_byte(reference[i][0])) + ", " +
                               std::to_string(to_byte(reference[i][1])) + ", " +
                               std::to_string(to_byte(reference[i][2])) + ")";
        }
    return result;
}

} // namespace testsupport
