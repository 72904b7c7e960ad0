// Each specialised interleaving program against the general program it is made from, on
// llvmpipe: the same uniforms must give the same picture.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "HeadlessGL.h"
#include "InterleaverPass.h"
#include "ReferenceInterleaver.h"
#include "linux/SDLGLContext.h"
#include "gpu/IGLContext.h"
#include "gpu/LenticularVariant.h"

using testsupport::LenticularUniforms;
using testsupport::QuiltTexture;
using testsupport::RGBA8Image;

namespace {

// These sizes hold for every case. The picture has 160 * 90 = 14400 pixels, from which the budget
// of differing channels at the end of the comparison is derived.
constexpr int kWidth = 160, kHeight = 90, kTile = 8;

// One row of the comparison table. Fields after filter_mode have defaults, so a row may stop
// early: {"mode_0", k2D, 5, 9, 0} has no cells, no dimming and sigma 0.01. No row sets pitch,
// slope or center, so the whole table shares one panel geometry.
struct Case {
    const char* name;
    QuiltTexture texture;
    int columns, rows;
    int filter_mode;
    int cells = 0, pattern = 0;
    bool dimming = false;
    float sigma = 0.01f;
    float pitch = 19.3f, slope = -0.35f, center = 0.2f;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would show the struct as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Builds the one set of uniforms that both programs of a case receive. Any difference between the
// pictures then comes from the programs and not from their input.
LenticularUniforms uniforms_for(const Case& c)
{
    LenticularUniforms u = testsupport::panel_uniforms(kWidth, kHeight, c.columns, c.rows, c.pitch, c.slope, c.center);
    testsupport::set_test_cells(u, c.cells, c.pattern);
    u.filter_mode = c.filter_mode;
    // Dimming is not among the arguments of LenticularVariant::choose(), so a specialised program
    // still has to obey this uniform at run time. The dimming rows of the table check that.
    u.filter_edge = c.dimming ? 1 : 0;
    u.gaussian_sigma = c.sigma;
    u.edgeThreshold = 0.05f;
    return u;
}

// Views of varied colours in each channel, so that every blend of neighbours shows.
RGBA8Image varied_quilt(int columns, int rows)
{
    std::vector<std::array<std::uint8_t, 4>> colours;
    // The products wrap modulo 256 on the cast. Green turns negative at k = 16, where 201 - 208 =
    // -7 becomes 249, which is well defined for an unsigned target.
    for (int k = 0; k < columns * rows; ++k)
        colours.push_back({static_cast<std::uint8_t>((37 * k + 11) % 256), static_cast<std::uint8_t>((201 - 13 * k) % 256),
                           static_cast<std::uint8_t>((97 * k) % 256), 255});
    return testsupport::solid_quilt(columns, rows, kTile, kTile, colours);
}

class GlInterleaverVariant : public testing::TestWithParam<Case> {
protected:
    // The order matters: the table needs a context before MakeCurrent, and the passes built later
    // need that context to be current. The context is made once for the suite because the cached
    // passes live in it.
    static void SetUpTestSuite()
    {
        context_ = std::make_unique<testsupport::HeadlessGL>(8, 8);
        gl_ = OpenGLEncapsulation::instance();
        gl_->SetOpenGLContext(static_cast<IGLContext*>(&context_->context()));
        gl_->MakeCurrent();
    }

    static void TearDownTestSuite()
    {
        // Passes go first, while the table they were built from and the context holding their GL
        // objects still exist. The context goes last because the table was given only a raw
        // pointer to it.
        passes_.clear();
        gl_.reset();
        context_.reset();
    }

    // One pass per program, built on first use and kept for the table.
    static testsupport::InterleaverPass& pass(QuiltTexture texture, const std::string& fragment)
    {
        // The texture type leads the key, so the same fragment text gives separate passes for 2D
        // and rectangle quilts.
        const std::string key = std::to_string(static_cast<int>(texture)) + fragment;
        // operator[] inserts a null pointer for a new key, which is how the next line knows that
        // nothing is built yet. References returned earlier stay valid, since a map does not move
        // its elements and the pass sits behind a pointer.
        auto& slot = passes_[key];
        if (!slot)
            slot = std::make_unique<testsupport::InterleaverPass>(*gl_, texture, fragment);
        return *slot;
    }

    static std::unique_ptr<testsupport::HeadlessGL> context_;
    static std::shared_ptr<OpenGLEncapsulation> gl_;
    static std::map<std::string, std::unique_ptr<testsupport::InterleaverPass>> passes_;
};

std::unique_ptr<testsupport::HeadlessGL> GlInterleaverVariant::context_;
std::shared_ptr<OpenGLEncapsulation> GlInterleaverVariant::gl_;
std::map<std::string, std::unique_ptr<testsupport::InterleaverPass>> GlInterleaverVariant::passes_;

// Draws one quilt with the general program and with the variant that choose() picks, then compares
// the two pictures channel by channel.
TEST_P(GlInterleaverVariant, DrawsTheGeneralProgramsPicture)
{
    const Case& c = GetParam();
    const bool rectangle = c.texture == QuiltTexture::Rectangle;
    const auto variant =
        LenticularVariant::choose(rectangle, c.filter_mode, c.columns * c.rows, c.cells, c.sigma);
    const RGBA8Image quilt = varied_quilt(c.columns, c.rows);
    const LenticularUniforms u = uniforms_for(c);

    auto& general = pass(c.texture, "");
    general.set_quilt(quilt);
    general.draw(u, kWidth, kHeight);
    const RGBA8Image expected = general.read();
    auto& special = pass(c.texture, variant.fragment_name());
    // Passes outlive a case, so each one must be given this case's quilt before it draws.
    // Otherwise it could still hold the 5 by 9 quilt of an earlier row while this row has 4 by 2
    // views.
    special.set_quilt(quilt);
    special.draw(u, kWidth, kHeight);
    const RGBA8Image actual = special.read();

    // A shortened Gaussian drops terms below 2^-30 of the nearest: at most a rounding flip of
    // one level on an isolated subpixel. Every other variant is the same arithmetic.
    const int tolerance = variant.mode == 3 && variant.reach < 10 ? 1 : 0;
    // The first counter takes every unequal channel, the second only those above the tolerance.
    int differing = 0, beyond = 0;
    std::string first;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int j = 0; j < 4; ++j) {
                const int d = std::abs(actual.at(x, y)[j] - expected.at(x, y)[j]);
                if (d == 0)
                    continue;
                ++differing;
                // The increment runs only when the tolerance is exceeded, and the comparison sees
                // the old count, so the text describes the first offender alone.
                if (d > tolerance && beyond++ == 0)
                    first = std::to_string(x) + "," + std::to_string(y) + " channel " + std::to_string(j) + ": " +
                            std::to_string(actual.at(x, y)[j]) + " for " + std::to_string(expected.at(x, y)[j]);
            }
    EXPECT_EQ(beyond, 0) << variant.fragment_name() << ": first at " << first;
    // Counts channels, not pixels: at most 14 of the 57600 may differ. This limit matters only for
    // the shortened Gaussian, because with a tolerance of 0 the check above already demands that
    // none differ.
    EXPECT_LE(differing, kWidth * kHeight / 1000) << variant.fragment_name();
}

constexpr auto k2D = QuiltTexture::Texture2D;
constexpr auto kRect = QuiltTexture::Rectangle;

// Fields: name, texture, columns, rows, filter mode, cells, pattern, dimming, sigma.
const Case kCases[] = {
    {"mode_0", k2D, 5, 9, 0},
    {"mode_1", k2D, 5, 9, 1},
    {"mode_2", k2D, 5, 9, 2},
    {"mode_3_default_sigma", k2D, 5, 9, 3},
    {"mode_3_wide_sigma_full_reach", k2D, 5, 9, 3, 0, 0, false, 0.2f},
    {"mode_3_middle_sigma", k2D, 5, 9, 3, 0, 0, false, 0.05f},
    {"mode_3_eight_views", k2D, 4, 2, 3},
    {"mode_5_is_black", k2D, 5, 9, 5},
    {"negative_mode_is_black", k2D, 5, 9, -1},
    {"single_view_mode_2_is_unfiltered", k2D, 1, 1, 2},
    {"single_view_mode_3_is_unfiltered", k2D, 1, 1, 3},
    {"mode_0_dimming", k2D, 5, 9, 0, 0, 0, true},
    {"mode_2_dimming", k2D, 5, 9, 2, 0, 0, true},
    {"mode_0_two_cells_pattern_1", k2D, 5, 9, 0, 2, 1},
    {"mode_1_four_cells_pattern_3", k2D, 5, 9, 1, 4, 3},
    {"mode_2_two_cells_pattern_2", k2D, 5, 9, 2, 2, 2},
    {"mode_3_four_cells_pattern_4", k2D, 5, 9, 3, 4, 4},
    {"mode_2_cells_pattern_0", k2D, 5, 9, 2, 3, 0},
    {"rect_mode_0", kRect, 5, 9, 0},
    {"rect_mode_1", kRect, 5, 9, 1},
    {"rect_mode_2", kRect, 5, 9, 2},
    {"rect_mode_3", kRect, 5, 9, 3},
    {"rect_single_view_mode_2_filters", kRect, 1, 1, 2},
    {"rect_mode_2_two_cells_pattern_2", kRect, 5, 9, 2, 2, 2},
    {"rect_mode_0_four_cells_pattern_4_dimming", kRect, 5, 9, 0, 4, 4, true},
    {"rect_mode_3_four_cells_pattern_3", kRect, 4, 2, 3, 4, 3},
};

// The row names become parts of test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(GlCases, GlInterleaverVariant, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The reach covers every weight of 2^-30 of the nearest or more, and no more than that.
TEST(LenticularVariantReach, KeepsEveryWeightThatCanShow)
{
    struct ReachCase {
        float sigma;
        int views;
        int reach;
    };
    // The results run from 1 to 10: a sigma of zero still keeps one neighbour, NaN and infinity
    // fall to the full reach, and a negative sigma counts as its absolute value.
    const ReachCase cases[] = {{0.01f, 45, 3}, {0.0f, 45, 1}, {0.2f, 45, 10}, {0.05f, 45, 10}, {0.01f, 8, 1},
                               {0.03f, 45, 9}, {-0.01f, 45, 3}, {NAN, 45, 10}, {INFINITY, 45, 10}};
    for (const auto& c : cases)
        EXPECT_EQ(LenticularVariant::gaussian_reach(c.sigma, c.views), c.reach) << c.sigma << " " << c.views;
    // Directly: sample reach + 1 is negligible in the worst position, sample reach is not in the best.
    for (const float sigma : {0.004f, 0.01f, 0.02f})
        for (const int n : {8, 45, 100}) {
            const int r = LenticularVariant::gaussian_reach(sigma, n);
            // A reach of 10 is the ceiling, so there the samples left out need not be negligible
            // and the inequality below would not have to hold.
            if (r >= 10)
                continue;
            // The nearest sample is taken as half a view away, hence 0.25 / n^2. For sigma 0.01
            // and 45 views, r = 3 gives (0.004444 - 0.000123) / 0.0002 = 21.6, above the 20.8 that
            // 2^-30 needs; r = 2 would give only 9.3.
            const double d = r / double(n), nearest = 0.25 / (double(n) * n);
            EXPECT_LT(std::exp(-(d * d - nearest) / (2.0 * sigma * sigma)), std::ldexp(1.0, -30)) << sigma << " " << n;
        }
}

TEST(LenticularVariantChoice, FollowsTheGeneralProgramsRules)
{
    // With a single view a 2D quilt drops to mode 0, while a rectangle quilt keeps its filter. The
    // two single-view groups in the table above compare the resulting pictures.
    EXPECT_EQ(LenticularVariant::choose(false, 2, 1, 0, 0.01f).mode, 0);
    EXPECT_EQ(LenticularVariant::choose(true, 2, 1, 0, 0.01f).mode, 2);
    // Mode 7 has no program of its own and is folded into -1.
    EXPECT_EQ(LenticularVariant::choose(false, 7, 45, 0, 0.01f).mode, -1);
    EXPECT_TRUE(LenticularVariant::choose(false, 0, 45, 2, 0.01f).cells);
    EXPECT_EQ(LenticularVariant::choose(false, 3, 45, 0, 0.01f).reach, 3);
    // The name carries the choice as defines after the bar. The reach appears for mode 3 but not
    // for mode 1 below, so sigma does not multiply the programs of that mode.
    EXPECT_EQ(LenticularVariant::choose(false, 3, 45, 0, 0.01f).fragment_name(),
              "Lenticular_RGBA_With_Aspect|FILTER_MODE=3;HAS_CELLS=0;GAUSSIAN_REACH=3");
    EXPECT_EQ(LenticularVariant::choose(true, 1, 45, 4, 0.01f).fragment_name(),
              "Lenticular_RGBA_With_Aspect_Rect|FILTER_MODE=1;HAS_CELLS=1");
}

} // namespace
