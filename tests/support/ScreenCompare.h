#pragma once
// Compares what a display shows with the CPU reference interleaver of the quilt it was given,
// under the golden tests' rules: a tolerance of 1 level, pixels that a 1e-4 view shift could move
// left out, and a border band left out (there the edge fade follows the picture's texture
// transform, which the client's aspect sets; the golden tests check the fade).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

// What the reference interleaver shows for a quilt under these uniforms, worked out once and
// compared with as many shown pictures as a test takes.
class ReferencePicture {
public:
    ReferencePicture(const RGBA8Image& quilt, const LenticularUniforms& uniforms, int width, int height,
                     QuiltTexture texture = QuiltTexture::Texture2D);
    // `rgba` as compare_with_reference takes it.
    ScreenComparison compare(const unsigned char* rgba, int border = 16) const;

private:
    int width_;
    int height_;
    std::vector<std::array<std::int16_t, 3>> expected_; // top row first; -1 where a shift could move it
};

// `rgba` is the shown picture, width x height RGBA bytes, top row first (as PNG and XGetImage
// give it).
ScreenComparison compare_with_reference(const unsigned char* rgba, int width, int height, const RGBA8Image& quilt,
                                        const LenticularUniforms& uniforms, int border = 16,
                                        QuiltTexture texture = QuiltTexture::Texture2D);

} // namespace testsupport
