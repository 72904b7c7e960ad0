// The lenticular interleaving programs on llvmpipe against the CPU reference, pixel by pixel.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>

#include "HeadlessGL.h"
#include "InterleaverPass.h"
#include "ReferenceInterleaver.h"
#include "linux/SDLGLContext.h"
#include "gpu/IGLContext.h"

using testsupport::LenticularUniforms;
using testsupport::QuiltTexture;
using testsupport::RGBA8Image;

namespace {

// Width and height differ, so a mix-up of the two axes changes the picture.
constexpr int kWidth = 40, kHeight = 24, kTile = 4;

// One row of the table below. Rows are filled by position, so the order of the fields must not
// change, and a row that stops early takes the defaults for the rest. To set a late field such as
// edge_threshold, a row has to spell out the ones before it.
struct Case {
    const char* name;
    QuiltTexture texture;
    int columns, rows;
    int filter_mode;
    int cells = 0, pattern = 0;
    bool dimming = false;
    bool flip_x = false;
    float pitch = 7.3f, slope = -0.35f, center = 0.2f;
    float focus = 0.0f;
    float edge_threshold = 0.01f;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Channel values unique per view for each channel, so a wrong view shows in every channel.
std::vector<std::array<std::uint8_t, 4>> view_colours(int views)
{
    std::vector<std::array<std::uint8_t, 4>> colours;
    // The formulas stay within a byte up to 49 views (240 - 5 * 48 = 0). The largest quilt here
    // has 45, whose last view gets red 230 and green 20. Blue stays distinct because 97 and 200
    // share no factor.
    for (int k = 0; k < views; ++k)
        colours.push_back({static_cast<std::uint8_t>(10 + 5 * k), static_cast<std::uint8_t>(240 - 5 * k),
                           static_cast<std::uint8_t>(30 + (97 * k) % 200), 255});
    return colours;
}

// Starts from the panel's geometry and then overrides what the case controls. The same result goes
// to the GPU pass and to the CPU reference, so both work from identical inputs.
LenticularUniforms uniforms_for(const Case& c)
{
    LenticularUniforms u = testsupport::panel_uniforms(kWidth, kHeight, c.columns, c.rows, c.pitch, c.slope, c.center);
    u.focus = c.focus;
    testsupport::set_test_cells(u, c.cells, c.pattern);
    u.filter_mode = c.filter_mode;
    u.filter_edge = c.dimming ? 1 : 0;
    u.edgeThreshold = c.edge_threshold;
    // The matrix is stored column by column: the first element scales x by -1 and the thirteenth
    // adds 1, so 0.25 becomes 0.75.
    if (c.flip_x)
        u.textureTransform = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0}; // t.x = 1 - s.x
    return u;
}

// Gives the largest difference per channel, in byte steps, that still counts as a match. Modes 0
// and 4 without dimming or fading must match exactly.
int tolerance_for(const Case& c)
{
    if (c.filter_mode != 0 && c.filter_mode != 4)
        return 2; // blends of views: float differences between GPU and CPU
    // Asks whether the fade band reaches a pixel centre, the nearest being half a pixel from the
    // edge. The default 0.01 * 40 is 0.4 of a pixel and does not; 0.15 * 40 is 6 pixels and does.
    const bool fades = c.edge_threshold * std::max(kWidth, kHeight) > 0.5f;
    return (c.dimming || fades) ? 1 : 0; // scaled colours may round either way
}

// Expects a value in 0..1, since anything beyond would wrap in the cast. Halves round away from
// zero, so 0.5 gives 127.5 and then 128.
std::uint8_t to_byte(float value)
{
    return static_cast<std::uint8_t>(std::lround(value * 255.0f));
}

// One context and both programs for the whole table.
class GlInterleaverGolden : public testing::TestWithParam<Case> {
protected:
    // Runs once before the first case. The passes are built last, as they need a current context.
    static void SetUpTestSuite()
    {
        context_ = std::make_unique<testsupport::HeadlessGL>(8, 8);
        gl_ = OpenGLEncapsulation::instance();
        gl_->SetOpenGLContext(static_cast<IGLContext*>(&context_->context()));
        gl_->MakeCurrent();
        pass_2d_ = std::make_unique<testsupport::InterleaverPass>(*gl_, QuiltTexture::Texture2D);
        pass_rect_ = std::make_unique<testsupport::InterleaverPass>(*gl_, QuiltTexture::Rectangle);
    }

    static void TearDownTestSuite()
    {
        // Releases in reverse order of creation, so that the passes go while the context still
        // exists. Left to static destruction, this would happen only at program exit.
        pass_2d_.reset();
        pass_rect_.reset();
        gl_.reset();
        context_.reset();
    }

    static std::unique_ptr<testsupport::HeadlessGL> context_;
    static std::shared_ptr<OpenGLEncapsulation> gl_;
    static std::unique_ptr<testsupport::InterleaverPass> pass_2d_, pass_rect_;
};

std::unique_ptr<testsupport::HeadlessGL> GlInterleaverGolden::context_;
std::shared_ptr<OpenGLEncapsulation> GlInterleaverGolden::gl_;
std::unique_ptr<testsupport::InterleaverPass> GlInterleaverGolden::pass_2d_, GlInterleaverGolden::pass_rect_;

// Every pixel whose reference value is stable under a shift of each subpixel's view value by
// 1e-4 of a view (a rounding error on either side cannot move it to another view) must match
// the reference within the case's tolerance.
TEST_P(GlInterleaverGolden, MatchesTheCpuReference)
{
    const Case& c = GetParam();
    const int views = c.columns * c.rows;
    // Each tile has one flat colour, so a pixel's colour tells which view it was taken from.
    const RGBA8Image quilt = testsupport::solid_quilt(c.columns, c.rows, kTile, kTile, view_colours(views));
    const LenticularUniforms u = uniforms_for(c);
    // The sampler type differs between the two programs, so the pass has to match the texture kind
    // that the reference is given below.
    auto& pass = c.texture == QuiltTexture::Rectangle ? *pass_rect_ : *pass_2d_;
    pass.set_quilt(quilt);
    pass.draw(u, kWidth, kHeight);
    const RGBA8Image gpu = pass.read();

    // View values span 0..1 over all views, so one view is 1 / views wide. For 45 views the shift
    // is about 2.2e-6.
    const float shift = 1e-4f / static_cast<float>(views);
    const auto reference = testsupport::reference_interleave(quilt, u, kWidth, kHeight, c.texture);
    const auto below = testsupport::reference_interleave(quilt, u, kWidth, kHeight, c.texture, -shift);
    const auto above = testsupport::reference_interleave(quilt, u, kWidth, kHeight, c.texture, shift);
    const int tolerance = tolerance_for(c);

    int compared = 0, mismatches = 0;
    std::string first_mismatch;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // The reference is a flat array in row order: x = 2, y = 1 is index 42.
            const size_t i = static_cast<size_t>(y) * kWidth + x;
            bool stable = true;
            // Compares in bytes and with the case's own tolerance. A pixel next to a border
            // between views jumps to another colour under one of the shifts and is left out.
            for (int j = 0; j < 3; ++j)
                stable = stable && std::abs(to_byte(below[i][j]) - to_byte(reference[i][j])) <= tolerance &&
                         std::abs(to_byte(above[i][j]) - to_byte(reference[i][j])) <= tolerance;
            if (!stable)
                continue;
            ++compared;
            const std::uint8_t* pixel = gpu.at(x, y);
            // The reference holds no alpha to compare here, so the GPU pixel must simply be
            // opaque.
            bool match = pixel[3] == 255;
            for (int j = 0; j < 3; ++j)
                match = match && std::abs(pixel[j] - to_byte(reference[i][j])) <= tolerance;
            // The counter goes up for each mismatch, because && evaluates it whenever match is
            // false, but the text is built only for the first one.
            if (!match && mismatches++ == 0)
                first_mismatch = "pixel " + std::to_string(x) + "," + std::to_string(y) + ": GPU (" +
                                 std::to_string(pixel[0]) + ", " + std::to_string(pixel[1]) + ", " +
                                 std::to_string(pixel[2]) + ", " + std::to_string(pixel[3]) + ") reference (" +
                                 std::to_string(to_byte(reference[i][0])) + ", " +
                                 std::to_string(to_byte(reference[i][1])) + ", " +
                                 std::to_string(to_byte(reference[i][2])) + ")";
        }
    // Non-fatal, so the coverage check below is reported as well. That one needs at least 720 of
    // the 960 pixels and keeps a case from passing because nearly everything was masked out.
    EXPECT_EQ(mismatches, 0) << c.name << ": " << mismatches << " of " << compared << " pixels differ; first "
                             << first_mismatch;
    // The stability mask must leave most of the picture to compare.
    EXPECT_GE(compared, kWidth * kHeight * 3 / 4) << c.name;
}

constexpr auto k2D = QuiltTexture::Texture2D;
constexpr auto kRect = QuiltTexture::Rectangle;

// Fields: name, texture, columns, rows, filter mode, cells, pattern, dimming, flipX, pitch, slope,
// center, focus, edge threshold.
const Case kCases[] = {
    {"single_view_shows_unfiltered_in_mode_2", k2D, 1, 1, 2},
    {"two_views_mode_0", k2D, 2, 1, 0},
    {"two_views_mode_1", k2D, 2, 1, 1},
    {"two_views_mode_2_underflowing_weights", k2D, 2, 1, 2},
    {"two_views_mode_3_underflowing_weights", k2D, 2, 1, 3},
    {"three_views_mode_2", k2D, 3, 1, 2},
    {"eight_views_mode_0", k2D, 4, 2, 0},
    {"eight_views_mode_1", k2D, 4, 2, 1},
    {"eight_views_mode_2", k2D, 4, 2, 2},
    {"eight_views_mode_3", k2D, 4, 2, 3},
    {"45_views_mode_0", k2D, 5, 9, 0},
    {"45_views_mode_1", k2D, 5, 9, 1},
    {"45_views_mode_2", k2D, 5, 9, 2},
    {"45_views_mode_3", k2D, 5, 9, 3},
    {"mode_4_is_black", k2D, 4, 2, 4},
    {"pattern_0_two_cells", k2D, 5, 9, 0, 2, 0},
    {"pattern_1_two_cells", k2D, 5, 9, 0, 2, 1},
    {"pattern_2_two_cells", k2D, 5, 9, 0, 2, 2},
    {"pattern_3_four_cells", k2D, 5, 9, 0, 4, 3},
    {"pattern_3_two_cells_wraps", k2D, 5, 9, 0, 2, 3},
    {"pattern_4_four_cells", k2D, 5, 9, 0, 4, 4},
    {"pattern_1_four_cells_mode_2", k2D, 5, 9, 2, 4, 1},
    {"pattern_3_without_cells_is_ignored", k2D, 5, 9, 0, 0, 3},
    {"dimming_mode_0", k2D, 5, 9, 0, 0, 0, true},
    {"dimming_mode_2", k2D, 4, 2, 2, 0, 0, true},
    {"flip_x_with_edge_fade_mode_0", k2D, 4, 2, 0, 0, 0, false, true, 7.3f, -0.35f, 0.2f, 0.0f, 0.15f},
    {"flip_x_with_edge_fade_mode_1", k2D, 5, 9, 1, 0, 0, false, true, 7.3f, -0.35f, 0.2f, 0.0f, 0.15f},
    {"steep_pitch_positive_slope", k2D, 5, 9, 0, 0, 0, false, false, 13.7f, 1.1f, -0.6f},
    {"shallow_pitch_other_center", k2D, 4, 2, 2, 2, 2, false, false, 3.1f, 0.12f, 0.45f},
    {"focus_moves_the_sampling_point", k2D, 4, 2, 0, 0, 0, false, false, 7.3f, -0.35f, 0.2f, 0.08f},
    {"rect_eight_views_mode_0", kRect, 4, 2, 0},
    {"rect_45_views_mode_2", kRect, 5, 9, 2},
    {"rect_two_views_mode_3", kRect, 2, 1, 3},
    {"rect_single_view_mode_2_filters", kRect, 1, 1, 2},
    {"rect_single_view_mode_1", kRect, 1, 1, 1},
    {"rect_pattern_2_two_cells_wraps", kRect, 5, 9, 0, 2, 2},
    {"rect_pattern_4_four_cells", kRect, 5, 9, 0, 4, 4},
    {"rect_pattern_3_two_cells_mode_1", kRect, 4, 2, 1, 2, 3},
    {"rect_dimming_mode_0", kRect, 5, 9, 0, 0, 0, true},
    {"rect_flip_x_edge_fade_from_tile_position", kRect, 4, 2, 0, 0, 0, false, true, 7.3f, -0.35f, 0.2f, 0.0f, 0.15f},
    {"rect_focus", kRect, 4, 2, 2, 0, 0, false, false, 5.9f, 0.4f, 0.1f, 0.06f},
};

// The case name becomes part of the test name. GoogleTest requires such names to be unique and
// made of letters, digits and underscores, which binds each new row of the table.
INSTANTIATE_TEST_SUITE_P(GlCases, GlInterleaverGolden, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
