#pragma once
// A CPU reference of the lenticular interleaving pass, written from its formulas in plain C++
// (no GL), to check the GLSL pixel by pixel. Textures are sampled as GL samples them with
// nearest filtering and clamped edges.
#include <array>
#include <vector>

#include "GLTestKit.h"

namespace testsupport {

// The pass's uniforms, as the lenticular filter would send them.
struct LenticularUniforms {
    float pitch = 10.0f;
    float slope = 0.5f;
    float center = 0.0f;
    float subpixelSize = 0.0f;
    float screenW = 0.0f;
    float screenH = 0.0f;
    float tileCount = 1.0f;
    std::array<float, 4> tile = {1, 1, 1, 0};
    std::array<float, 2> viewPortion = {1, 1};
    float focus = 0.0f;
    int subpixelCellCount = 0;
    int cellPatternType = 0;
    std::array<float, 60> subpixelData = {};
    int filter_mode = 2;
    int filter_edge = 0;
    float gaussian_sigma = 0.01f;
    float edgeThreshold = 0.01f;
    std::array<float, 16> textureTransform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; // column-major
};

// The uniforms of a quilt of columns x rows views on a panel of width x height with the given
// lenticular geometry; every other uniform keeps its default.
LenticularUniforms panel_uniforms(int width, int height, int columns, int rows, float pitch, float slope,
                                  float center);

// `cells` subpixel cells of the given pattern: the usual one-third-pixel steps, each cell nudged
// differently in x and y, so that a wrong cell shows.
void set_test_cells(LenticularUniforms& uniforms, int cells, int pattern);

enum class QuiltTexture { Texture2D, Rectangle };

using RGBf = std::array<float, 3>;

// The output picture (width x height, rows bottom to top), each channel in 0..1. `phase_shift`
// is added to every subpixel's phase (pitch * position - center) before it wraps: tests use it to
// find pixels whose value a rounding error could flip.
std::vector<RGBf> reference_interleave(const RGBA8Image& quilt, const LenticularUniforms& uniforms, int width,
                                       int height, QuiltTexture texture, float phase_shift = 0.0f);

// A quilt of columns x rows tiles of tile_w x tile_h texels, view k filled with colours[k]
// (RGBA); view 0 is the top-left tile.
RGBA8Image solid_quilt(int columns, int rows, int tile_w, int tile_h,
                       const std::vector<std::array<std::uint8_t, 4>>& colours);

} // namespace testsupport
