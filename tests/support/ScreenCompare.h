#pragma once
// Compares what a display shows with the CPU reference interleaver of the quilt it was given,
// under the golden tests' rules: a tolerance of 1 level, pixels that a 1e-4 view shift could move
// left out, and a border band left out (there the edge fade follows the picture's texture
// transform, which the client's aspect sets; the golden tests check the fade).
#include <string>

#include "ReferenceInterleaver.h"

#include "displays/Calibration.h"

namespace testsupport {

// The pass's uniforms for a quilt of columns x rows views on a panel of width x height, from the
// display's calibration; dimmed at the ends of the view cone as the maker's panels are.
LenticularUniforms calibration_uniforms(Calibration calibration, int width, int height, int columns,
                                        int rows, int filter_mode);

struct ScreenComparison {
    int compared = 0;
    int mismatches = 0;
    std::string first; // the first mismatch, for the failure message
};

// `rgba` is the shown picture, width x height RGBA bytes, top row first (as PNG and XGetImage
// give it).
ScreenComparison compare_with_reference(const unsigned char* rgba, int width, int height, const RGBA8Image& quilt,
                                        const LenticularUniforms& uniforms, int border = 16,
                                        QuiltTexture texture = QuiltTexture::Texture2D);

} // namespace testsupport
