// Quilts of distinct views through the real filter net (frame binding, the lenticular pass's
// own transform and uniforms) on llvmpipe, decoded per subpixel against the CPU reference
// interleaver.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>

#include "GLTestKit.h"
#include "GlFilterHost.h"
#include "GlSuite.h"
#include "HeadlessGL.h"
#include "ReferenceInterleaver.h"
#include "core/CommandQueue.h"
#include "graph/FilterNet.h"
#include "graph/FilterPlace.h"
#include "graph/FilterTransitionLenticular.h"
#include "gpu/Image.h"
#include "linux/SDLGLContext.h"
#include "media/Frame.h"
#include "gpu/GpuRelease.h"
#include "gpu/IGLContext.h"

using filtertest::GlFilterHost;
using testsupport::LenticularUniforms;
using testsupport::QuiltTexture;
using testsupport::RGBA8Image;

namespace {

// Small sizes keep the CPU reference quick: the 5 by 9 layout makes a quilt of 30 by 54 texels for
// a panel of 960 pixels.
constexpr int kWidth = 40, kHeight = 24, kTile = 6;

// The table below fills this by position, so a new field belongs at the end; anywhere else it
// would shift the values of existing cases. Fields left out keep defaults that mean no fit, zoom,
// crop, own focus or dimming.
struct Case {
    const char* name;
    int columns, rows, filter_mode;
    int cells = 0, pattern = 0;
    bool rectangle = false;
    float view_aspect = float(kWidth) / kHeight; // equal to the panel's: no fit
    float zoom = 0.0f;                           // 0: no "zoom" parameter
    bool crop = false;                           // crop (0.04, -0.03)
    float focus_parameter = 0.0f;                // 0: none; the renderer's focus is 0.01
    bool dimming = false;
    float pitch = 7.3f, slope = -0.35f, center = 0.2f;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Red climbs and green falls by 5 a view, more than the largest tolerance of 2, so even the
// neighbouring view counts as a mismatch. View 44 is (230, 20, 98). The bytes hold for up to 49
// views; beyond that, green would drop below 0 and wrap.
std::vector<std::array<std::uint8_t, 4>> view_colours(int views)
{
    std::vector<std::array<std::uint8_t, 4>> colours;
    for (int k = 0; k < views; ++k)
        colours.push_back({static_cast<std::uint8_t>(10 + 5 * k), static_cast<std::uint8_t>(240 - 5 * k),
                           static_cast<std::uint8_t>(30 + (97 * k) % 200), 255});
    return colours;
}

// Each cell holds an x and y offset for three subpixels, written as six floats in a row, which the
// type's layout must match. One subpixel is 1/120 of the panel's width. For cell 1, subpixel 2: x
// is 2.4/120 = 0.02 and y is (0.3 - 0.4)/24, about -0.004. Cells differ so that picking the wrong
// one shows.
std::vector<SubpixelCell> cells_for(int count)
{
    std::vector<SubpixelCell> cells;
    for (int k = 0; k < count; ++k) {
        SubpixelCell cell{};
        float* f = reinterpret_cast<float*>(&cell);
        for (int j = 0; j < 3; ++j) {
            f[j * 2] = (j + 0.4f * k) / (3.0f * kWidth);
            f[j * 2 + 1] = (0.3f * k - 0.2f * j) / kHeight;
        }
        cells.push_back(cell);
    }
    return cells;
}

// A key is added only when the case sets its value, because an absent key is itself under test:
// without "focus", for instance, the renderer's focus has to apply.
std::shared_ptr<VariantMap> parameters_for(const Case& c)
{
    auto bag = std::make_shared<VariantMap>();
    (*bag)[L"filter_mode"] = Variant(static_cast<unsigned>(c.filter_mode), L"filter_mode");
    if (c.zoom > 0)
        (*bag)[L"zoom"] = Variant(c.zoom, L"zoom");
    // expected_uniforms repeats these two offsets, so they must change together.
    if (c.crop) {
        (*bag)[L"crop_pos_x"] = Variant(0.04f, L"crop_pos_x");
        (*bag)[L"crop_pos_y"] = Variant(-0.03f, L"crop_pos_y");
    }
    if (c.focus_parameter != 0)
        (*bag)[L"focus"] = Variant(c.focus_parameter, L"focus");
    return bag;
}

// Not zero, so a pass that ignored the renderer's focus would send a different uniform.
constexpr float kRendererFocus = 0.01f;

// What the pass must send, worked out here from the case (not read back from the pass).
LenticularUniforms expected_uniforms(const Case& c)
{
    LenticularUniforms u = testsupport::panel_uniforms(kWidth, kHeight, c.columns, c.rows, c.pitch, c.slope, c.center);
    u.viewPortion = {1, 1}; // whole tiles
    // Focus is scaled by the number of columns: 0.03 over 4 columns gives 0.12, and the renderer's
    // 0.01 over 5 columns gives 0.05.
    u.focus = (c.focus_parameter != 0 ? c.focus_parameter : kRendererFocus) * c.columns;
    // The full count is expected even where the copy below stops: 12 in the twelve-cell case, with
    // ten cells filled.
    u.subpixelCellCount = c.cells;
    u.cellPatternType = c.pattern;
    const auto cells = cells_for(c.cells);
    if (!cells.empty()) // the shader's array holds 10 cells
        std::memcpy(u.subpixelData.data(), cells.data(), std::min<size_t>(cells.size(), 10) * sizeof(SubpixelCell));
    u.filter_mode = c.filter_mode;
    u.filter_edge = c.dimming ? 1 : 0;
    // Fit, then zoom about the centre, then the crop offset: u' = z (u sx + tx - 0.5) + 0.5 + crop.
    const float a = c.view_aspect, b = float(kWidth) / kHeight;
    // The view is fitted whole, with the spare range outside 0 to 1. Views of aspect 2.5 on the
    // 1.667 panel give sy = 1.5 and ty = -0.25, so v runs from -0.25 to 1.25 and the picture fills
    // the middle two thirds of the height. Equal aspects leave both axes alone.
    float sx = 1, sy = 1, tx = 0, ty = 0;
    if (a > b) {
        sy = a / b;
        ty = (1 - a / b) / 2;
    } else if (a < b) {
        sx = b / a;
        tx = (1 - b / a) / 2;
    }
    // Zooming in samples a smaller part, hence the inverse. Zoom 1.25 gives z = 0.8, so u covers
    // 0.1 to 0.9, and the crop moves that to 0.14 to 0.94.
    const float z = c.zoom > 0 ? 1.0f / c.zoom : 1.0f;
    const float cx = c.crop ? 0.04f : 0.0f, cy = c.crop ? -0.03f : 0.0f;
    // Column by column, which puts the offsets at indices 12 and 13, where the test shifts them
    // later.
    u.textureTransform = {z * sx, 0, 0, 0, 0, z * sy, 0, 0, 0, 0, 1, 0,
                          z * (tx - 0.5f) + 0.5f + cx, z * (ty - 0.5f) + 0.5f + cy, 0, 1};
    return u;
}

// Rounds to nearest and doesn't clamp, so values must lie within 0 to 1.
std::uint8_t to_byte(float value)
{
    return static_cast<std::uint8_t>(std::lround(value * 255.0f));
}

class GlLenticularNet : public testsupport::GlSuiteWithParam<Case> {};

// A CPU RGBA frame of the quilt (image rows as the quilt's rows) with its layout.
std::shared_ptr<Frame> cpu_quilt_frame(const RGBA8Image& quilt, const Case& c)
{
    auto image = std::make_shared<Image>(quilt.width, quilt.height, PF_RGBA, ORGANIZATION_FRAME, c.columns, c.rows,
                                         c.view_aspect);
    // One copy for the whole picture, which needs both sides to store rows of width times 4 bytes
    // without padding.
    std::memcpy(image->ImageData(), quilt.pixels.data(), quilt.pixels.size());
    auto frame = std::make_shared<Frame>(0, 0, -1);
    frame->pixel_format = FRAME_PIX_FMT_RGBA;
    frame->planes[FRAME_PLANE_RGBA] = image;
    return frame;
}

// A GPU frame around a rectangle texture of the quilt, wrapped as a client's texture would be.
std::shared_ptr<Frame> rectangle_quilt_frame(const std::shared_ptr<OpenGLEncapsulation>& gl, const RGBA8Image& quilt,
                                             const Case& c, GLuint& name)
{
    // The GL name also goes back to the caller, because the test itself deletes it once the
    // picture has been read.
    name = testsupport::make_texture(*gl, GL_TEXTURE_RECTANGLE, quilt.width, quilt.height, GL_RGBA,
                                     quilt.pixels.data(), GL_NEAREST);
    auto texture = std::make_shared<OpenGLTexture>(gl, name, quilt.width, quilt.height, PF_RGBA,
                                                   c.columns, c.rows, c.view_aspect, ORGANIZATION_FRAME,
                                                   TEXTURE_TYPE_RECTANGLE);
    return std::make_shared<Frame>(texture);
}

} // namespace

TEST_P(GlLenticularNet, MatchesTheCpuReferencePerSubpixel)
{
    const Case& c = GetParam();
    const int views = c.columns * c.rows;
    const RGBA8Image quilt = testsupport::solid_quilt(c.columns, c.rows, kTile, kTile, view_colours(views));

    // The same case feeds two independent paths: the host's fields and parameters here, and
    // expected_uniforms further down. Only the quilt, the cells and the case's numbers are shared.
    auto host = std::make_shared<GlFilterHost>(gl_);
    host->pitch = c.pitch;
    host->slope = c.slope;
    host->center = c.center;
    host->screen_w = kWidth;
    host->screen_h = kHeight;
    host->focus = kRendererFocus;
    host->dimming = c.dimming;
    host->pattern = c.pattern;
    host->cells = cells_for(c.cells);
    host->parameters = parameters_for(c);

    GLuint rectangle = 0;
    auto frame = c.rectangle ? rectangle_quilt_frame(gl_, quilt, c, rectangle) : cpu_quilt_frame(quilt, c);
    // The chain is frame, pass, target. The net is given only the entry and reaches the rest
    // through the pins, so these must be joined before it runs.
    auto entry = std::make_shared<FilterPlace>(frame, L"");
    auto target = host->make_target(kWidth, kHeight);
    auto output = std::make_shared<FilterPlace>(std::shared_ptr<RenderTarget>(target), L"RENDERER_VIEW");
    auto pass = std::make_shared<FilterTransitionLenticular>(quilt.width, quilt.height, L"");
    entry->add_video_pin(pass);
    pass->add_video_pin(output);
    auto net = std::make_shared<FilterNet>(entry);
    ASSERT_EQ(net->execute(host), Completion);
    // Checked apart from the result, so that a net which completes without drawing fails here and
    // not as a puzzling picture.
    ASSERT_EQ(host->draws, 1) << "the pass drew";
    auto picture = std::make_shared<Image>(kWidth, kHeight, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    // Reads the picture before the rectangle texture is deleted and before any comparison.
    ASSERT_EQ(target->readback(picture), Completion);
    if (rectangle)
        gl_->DeleteTextures(1, &rectangle);

    // The pass draws the quad unflipped: screen position (0, 0) is the top-left corner, so GL
    // row y of the output is the reference's row (height - 1 - y).
    const LenticularUniforms u = expected_uniforms(c);
    const QuiltTexture kind = c.rectangle ? QuiltTexture::Rectangle : QuiltTexture::Texture2D;
    // Computed from the uniforms worked out by hand, so an error in the pass's own transform shows
    // as wrong pixels.
    const auto reference = testsupport::reference_interleave(quilt, u, kWidth, kHeight, kind);
    // Pixels a rounding error could move to another view, or whose sample lies within half a
    // texel of a tile edge (the engine samples linearly, the reference by nearest), are skipped.
    std::vector<std::vector<testsupport::RGBf>> neighbours;
    // A ten-thousandth of one view's share, about 0.0000022 for 45 views: enough to expose pixels
    // on the border between two views and too little to affect others.
    const float shift = 1e-4f / views;
    neighbours.push_back(testsupport::reference_interleave(quilt, u, kWidth, kHeight, kind, shift));
    neighbours.push_back(testsupport::reference_interleave(quilt, u, kWidth, kHeight, kind, -shift));
    // Half a texel of a 6 texel tile is 0.083 of its width; 0.55 makes it 0.092, which leaves a
    // small margin.
    const float texel = 0.55f / kTile;
    // Moves the sample point left, right, up and down in turn. A tile has one colour, so only a
    // sample near its edge changes.
    for (const auto& [dx, dy] : {std::pair{texel, 0.0f}, {-texel, 0.0f}, {0.0f, texel}, {0.0f, -texel}}) {
        LenticularUniforms moved = u;
        moved.textureTransform[12] += dx;
        moved.textureTransform[13] += dy;
        neighbours.push_back(testsupport::reference_interleave(quilt, moved, kWidth, kHeight, kind));
    }
    // Modes other than 0, and dimming, are allowed one more level; both limits stay under the step
    // of 5 between views.
    const int tolerance = c.filter_mode == 0 && !c.dimming ? 1 : 2;

    int compared = 0, mismatches = 0;
    std::string first;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Index into the reference, whose rows run the other way: output row 0 pairs with
            // reference row 23, so i starts at 920.
            const size_t i = static_cast<size_t>(kHeight - 1 - y) * kWidth + x;
            // One channel in one of the six shifted pictures that moves by more than the tolerance
            // is enough to skip the pixel.
            bool stable = true;
            for (const auto& n : neighbours)
                for (int j = 0; j < 3; ++j)
                    stable = stable && std::abs(to_byte(n[i][j]) - to_byte(reference[i][j])) <= tolerance;
            if (!stable)
                continue;
            ++compared;
            const unsigned char* pixel = picture->ImageData() + (static_cast<size_t>(y) * kWidth + x) * 4;
            bool match = true;
            for (int j = 0; j < 3; ++j)
                match = match && std::abs(pixel[j] - to_byte(reference[i][j])) <= tolerance;
            // The short circuit raises the count for mismatches only, and the text is built for
            // the first of them.
            if (!match && mismatches++ == 0)
                first = std::to_string(x) + "," + std::to_string(y) + ": GPU (" + std::to_string(pixel[0]) + ", " +
                        std::to_string(pixel[1]) + ", " + std::to_string(pixel[2]) + ") reference (" +
                        std::to_string(to_byte(reference[i][0])) + ", " + std::to_string(to_byte(reference[i][1])) +
                        ", " + std::to_string(to_byte(reference[i][2])) + ")";
        }
    EXPECT_EQ(mismatches, 0) << mismatches << " of " << compared << " pixels differ; first at " << first;
    // At least 480 of the 960 pixels must be compared; otherwise a mask that skipped everything
    // would pass with no mismatches.
    EXPECT_GE(compared, kWidth * kHeight / 2) << "the stability mask left too little to compare";
}

// Fields: name, columns, rows, filter mode, cells, pattern, rectangle, view aspect, zoom, crop,
// focus parameter, dimming, pitch, slope, center.
const Case kCases[] = {
    {"eight_views_mode_0", 4, 2, 0},
    {"eight_views_mode_1", 4, 2, 1},
    {"eight_views_mode_2", 4, 2, 2},
    {"eight_views_mode_3", 4, 2, 3},
    {"45_views_mode_0", 5, 9, 0},
    {"45_views_mode_2_two_cells_pattern_1", 5, 9, 2, 2, 1},
    {"four_cells_pattern_4", 5, 9, 0, 4, 4},
    {"twelve_cells_pattern_3", 4, 2, 0, 12, 3},
    {"wide_views_fitted", 4, 2, 0, 0, 0, false, 2.5f},
    {"tall_views_fitted", 4, 2, 0, 0, 0, false, 0.8f},
    {"zoomed_cropped_focused", 4, 2, 0, 0, 0, false, float(kWidth) / kHeight, 1.25f, true, 0.03f},
    {"zoomed_out_mode_1", 4, 2, 1, 0, 0, false, float(kWidth) / kHeight, 0.8f},
    {"dimming_mode_0", 5, 9, 0, 0, 0, false, float(kWidth) / kHeight, 0.0f, false, 0.0f, true},
    {"rectangle_texture_mode_2", 4, 2, 2, 0, 0, true},
    {"steep_pitch_positive_slope", 5, 9, 0, 2, 2, false, float(kWidth) / kHeight, 0.0f, false, 0.0f, false, 13.7f,
     1.1f, -0.6f},
};

// GoogleTest needs unique test names made of letters, digits and underscores, so the case names
// must keep to that.
INSTANTIATE_TEST_SUITE_P(GlCases, GlLenticularNet, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
