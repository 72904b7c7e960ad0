// The lenticular pass's uniforms and texture transform, computed from the renderer's values and
// the source's parameters, as recorded by fakes (no GL).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "FilterFakes.h"
#include "graph/FilterTransitionLenticular.h"

using namespace filtertest;

namespace {

// Each value's type picks the Variant constructor: the visitor is instantiated for int, unsigned
// and float, so 1u and 1 reach the map with different tags although both mean one. Write the
// literal's suffix with care, since it is part of what a case tests.
std::shared_ptr<VariantMap> bag(std::initializer_list<std::pair<const wchar_t*, std::variant<int, unsigned, float>>> entries)
{
    auto map = std::make_shared<VariantMap>();
    for (const auto& [key, value] : entries)
        std::visit([&](auto v) { (*map)[key] = Variant(v, key); }, value);
    return map;
}

// Runs one pass of `lenticular` from a fixed RGBA frame into a render target; returns the
// program it used.
std::shared_ptr<FakeProgram> run_pass(FakeRenderer& renderer, FilterTransitionLenticular& lenticular,
                                      const std::shared_ptr<FilterPlace>& source,
                                      const std::shared_ptr<FilterPlace>& destination)
{
    // The renderer lives on the test's stack, so the shared pointer gets a deleter that does
    // nothing. With the default deleter the last owner would delete a stack object.
    auto shared = std::shared_ptr<FakeRenderer>(&renderer, [](FakeRenderer*) {});
    auto net = std::make_shared<FilterNet>(source);
    // The pass is called directly rather than through the net's execute, so its source has to be
    // bound by hand first. Binding also writes the frame's own layout into the renderer, replacing
    // view counts a test set earlier.
    source->bind(net, shared, FilterPlaceBind_Input);
    lenticular.execute_transition(net, shared, source, destination);
    // The cast yields null when the pass kept no program or one that is not a fake, which is why
    // callers assert the result before reading its records.
    return std::dynamic_pointer_cast<FakeProgram>(lenticular.KeptProgram());
}

// A fixed RGBA frame; its aspect is the image's own (the quilt's), not width / height.
std::shared_ptr<FilterPlace> rgba_place(unsigned w, unsigned h, float aspect = 1.0f)
{
    auto frame = cpu_frame(FRAME_PIX_FMT_RGBA, w, h);
    // One column and one row make the frame a single view. The aspect is passed apart from the
    // size, so an 8 x 8 frame can claim an aspect of 2 and a fit computed from the pixel size
    // would show up as wrong.
    frame->planes[FRAME_PLANE_RGBA]->SetQuiltSettings(1, 1, aspect);
    return std::make_shared<FilterPlace>(frame, L"");
}

std::shared_ptr<FilterPlace> target_place(unsigned w, unsigned h)
{
    return std::make_shared<FilterPlace>(std::shared_ptr<RenderTarget>(std::make_shared<FakeRenderTarget>(w, h)),
                                         L"RENDERER_VIEW");
}

} // namespace

// One row of the table: the values given to the renderer, then the uniforms they must produce.
// tile is {columns, rows, columns x rows, 0}, and its third entry is also the expected tileCount.
struct UniformCase {
    const char* name;
    int vx, vy, content_w, content_h, screen_w;
    float focus;
    std::shared_ptr<VariantMap> parameters;
    int cells;
    // Expected values.
    std::vector<float> view_portion, tile;
    // The subpixel size is 1 / (3 x screen width), so 2560 gives 1 / 7680, and a width of 0 counts
    // as 1 and gives 1 / 3. The focus is multiplied by the columns: 0.03 x 5 = 0.15. A "focus"
    // parameter takes the place of the renderer's value before that product, so 0.02 gives 0.1.
    float subpixel_size, focus_uniform;
};

// Printed in test names and failure messages as what it is, not as its bytes.
[[maybe_unused]] void PrintTo(const UniformCase& c, std::ostream* os)
{
    *os << c.name;
}

class LenticularUniforms : public testing::TestWithParam<UniformCase> {};

// The pass runs once only to make and keep a program. The uniforms are then computed again by a
// direct call, with the case's view counts put back, and only that second set is checked.
TEST_P(LenticularUniforms, FollowTheRendererAndTheParameters)
{
    const auto& c = GetParam();
    FakeRenderer r;
    r.vx = c.vx;
    r.vy = c.vy;
    r.content_w = c.content_w;
    r.content_h = c.content_h;
    r.screen_w = c.screen_w;
    r.screen_h = 1600;
    r.focus = c.focus;
    r.parameters = c.parameters;
    // Each cell starts with its own index, so the position of a cell in the uploaded array can be
    // told from its first float.
    for (int k = 0; k < c.cells; ++k)
        r.cells.push_back({float(k), 0.1f, 0.2f, 0.3f, 0.4f, 0.5f});
    FilterTransitionLenticular lenticular(0, 0, L"");
    auto program = run_pass(r, lenticular, rgba_place(8, 8), target_place(8, 8));
    ASSERT_TRUE(program);
    // The layout comes from frame binding; this case's counts stand in for a source's.
    r.vx = c.vx;
    r.vy = c.vy;
    // Without this, values recorded during the pass would still be there, and a uniform that the
    // direct call failed to set could pass on a stale value.
    program->last.clear();
    program->sets.clear();
    ASSERT_EQ(lenticular.SetUniforms(std::shared_ptr<FakeRenderer>(&r, [](FakeRenderer*) {})), Completion);

    const auto& u = program->last;
    // These vectors are compared exactly, with no tolerance, so expected values must be the very
    // floats the division gives. 4095 / 4096 is exact in binary, and 0.99f is the float nearest to
    // 99 / 100.
    EXPECT_EQ(u.at("viewPortion"), c.view_portion);
    EXPECT_EQ(u.at("tile"), c.tile);
    EXPECT_FLOAT_EQ(u.at("tileCount")[0], c.tile[2]);
    EXPECT_FLOAT_EQ(u.at("subpixelSize")[0], c.subpixel_size);
    EXPECT_FLOAT_EQ(u.at("focus")[0], c.focus_uniform);
    EXPECT_FLOAT_EQ(u.at("subpixelCellCount")[0], float(c.cells));
    // With no cells the array must not be set at all, while the count is still sent as 0.
    if (c.cells == 0) {
        EXPECT_EQ(u.count("subpixelData"), 0u);
    } else {
        ASSERT_EQ(u.at("subpixelData").size(), size_t(c.cells) * 6);
        // Checking the first and last float of the last cell catches a cut-off array. With 12
        // cells, element 66 must be 11 and element 71 must be 0.5.
        EXPECT_FLOAT_EQ(u.at("subpixelData")[(c.cells - 1) * 6], float(c.cells - 1));
        EXPECT_FLOAT_EQ(u.at("subpixelData")[(c.cells - 1) * 6 + 5], 0.5f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, LenticularUniforms,
    testing::Values(
        UniformCase{"Quilt4096At5x9", 5, 9, 4096, 4096, 2560, 0.0f, nullptr, 0,
                    {0.999755859375f, 0.999755859375f}, {5, 9, 45, 0}, 1.0f / 7680.0f, 0.0f},
        UniformCase{"Quilt3840x2160At5x9", 5, 9, 3840, 2160, 2560, 0.0f, nullptr, 0, {1, 1}, {5, 9, 45, 0},
                    1.0f / 7680.0f, 0.0f},
        UniformCase{"NoContent", 5, 9, 0, 2160, 2560, 0.0f, nullptr, 0, {0, 0}, {5, 9, 45, 0}, 1.0f / 7680.0f,
                    0.0f},
        UniformCase{"RendererFocusTimesColumns", 5, 9, 100, 100, 2560, 0.03f, nullptr, 0, {1, 0.99f},
                    {5, 9, 45, 0}, 1.0f / 7680.0f, 0.15f},
        UniformCase{"ParameterFocusReplacesIt", 5, 9, 100, 100, 2560, 0.03f, bag({{L"focus", 0.02f}}), 0,
                    {1, 0.99f}, {5, 9, 45, 0}, 1.0f / 7680.0f, 0.1f},
        UniformCase{"TwelveCellsAllSent", 5, 9, 100, 100, 2560, 0.0f, nullptr, 12, {1, 0.99f}, {5, 9, 45, 0},
                    1.0f / 7680.0f, 0.0f},
        UniformCase{"ZeroViewsCountAsOne", 0, 0, 100, 100, 2560, 0.02f, nullptr, 1, {1, 1}, {1, 1, 1, 0},
                    1.0f / 7680.0f, 0.02f},
        UniformCase{"ZeroScreenWidth", 5, 9, 100, 100, 0, 0.0f, nullptr, 0, {1, 0.99f}, {5, 9, 45, 0},
                    1.0f / 3.0f, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the pass runs with no parameter map at first, so the filter values are the defaults, and
// the full sequence of set calls is compared by name. A uniform added, dropped or moved in the
// pass needs the same change in the list.
TEST(LenticularUniformsOrder, DefaultsParametersAndOrder)
{
    FakeRenderer r;
    r.pitch = 47.5f;
    r.slope = -0.2f;
    r.center = 0.3f;
    r.screen_w = 1536;
    r.screen_h = 2048;
    r.dimming = true;
    r.pattern = 3;
    FilterTransitionLenticular lenticular(0, 0, L"");
    auto program = run_pass(r, lenticular, rgba_place(8, 8), target_place(8, 8));
    ASSERT_TRUE(program);
    EXPECT_EQ(program->fragment, "Lenticular_RGBA_With_Aspect");
    std::vector<std::string> order;
    for (const auto& s : program->sets)
        order.push_back(s.name);
    // subpixelData is absent because this renderer has no cells; it is set only when there are
    // some.
    const std::vector<std::string> expected = {"pitch",       "slope",          "center",         "subpixelSize",
                                               "screenW",     "screenH",        "viewPortion",    "tile",
                                               "tileCount",   "focus",          "filter_edge",    "filter_end",
                                               "filter_size", "gaussian_sigma", "edgeThreshold",  "filter_mode",
                                               "cellPatternType", "subpixelCellCount"};
    EXPECT_EQ(order, expected);
    // This reference outlives the first pass on purpose. The second run must write into the same
    // kept program for the later checks to see new values, so they also show that the parameters
    // are read again on each pass.
    const auto& u = program->last;
    EXPECT_FLOAT_EQ(u.at("pitch")[0], 47.5f);
    EXPECT_FLOAT_EQ(u.at("screenH")[0], 2048.0f);
    EXPECT_FLOAT_EQ(u.at("filter_edge")[0], 1.0f);
    EXPECT_FLOAT_EQ(u.at("filter_end")[0], 0.05f);
    EXPECT_FLOAT_EQ(u.at("filter_size")[0], 0.15f);
    EXPECT_FLOAT_EQ(u.at("gaussian_sigma")[0], 0.01f);
    EXPECT_FLOAT_EQ(u.at("edgeThreshold")[0], 0.01f);
    EXPECT_FLOAT_EQ(u.at("filter_mode")[0], 2.0f);
    EXPECT_FLOAT_EQ(u.at("cellPatternType")[0], 3.0f);

    // Values are read by their first 32 bits whatever the tag: an unsigned filter mode counts.
    r.parameters = bag({{L"filter_mode", 1u}, {L"gaussian_sigma", 0.5f}, {L"edgeThreshold", 0.2f}});
    run_pass(r, lenticular, rgba_place(8, 8), target_place(8, 8));
    EXPECT_FLOAT_EQ(u.at("filter_mode")[0], 1.0f);
    EXPECT_FLOAT_EQ(u.at("gaussian_sigma")[0], 0.5f);
    EXPECT_FLOAT_EQ(u.at("edgeThreshold")[0], 0.2f);
}

// A zoom of 2 makes the x scale 0.5, which differs from the identity's 1. Comparing the transform
// recorded with the draw to the one left in the renderer therefore proves both that it was set
// before drawing and that it was reset afterwards.
TEST(LenticularPass, DrawsUnflippedThenRestoresTheIdentityTransform)
{
    FakeRenderer r;
    r.parameters = bag({{L"zoom", 2.0f}});
    FilterTransitionLenticular lenticular(0, 0, L"");
    run_pass(r, lenticular, rgba_place(8, 8), target_place(8, 8));
    ASSERT_EQ(r.draws.size(), 1u);
    EXPECT_FALSE(r.draws[0].mesh->flip);
    EXPECT_TRUE(r.draws[0].lenticular);
    EXPECT_FLOAT_EQ(r.draws[0].transform(0, 0), 0.5f) << "the transform was set while drawing";
    EXPECT_EQ(r.transform(0, 0), 1.0f);
    EXPECT_TRUE(r.program) << "the program is left set";
}

TEST(LenticularPass, WithoutAProgramOrPlaceItFailsAndDrawsNothing)
{
    FakeRenderer r;
    // The fake now hands out no programs, while the source is still bound below, so the first
    // refusal can only come from the missing program.
    r.programs_on = false;
    FilterTransitionLenticular lenticular(0, 0, L"");
    auto shared = std::shared_ptr<FakeRenderer>(&r, [](FakeRenderer*) {});
    auto source = rgba_place(8, 8);
    auto net = std::make_shared<FilterNet>(source);
    source->bind(net, shared, FilterPlaceBind_Input);
    EXPECT_EQ(lenticular.execute_transition(net, shared, source, target_place(8, 8)), NotImplemented);
    EXPECT_TRUE(r.draws.empty());
    // Programs are still off here, so getting the parameter error shows that a missing source
    // takes precedence over a missing program.
    EXPECT_EQ(lenticular.execute_transition(net, shared, nullptr, target_place(8, 8)), ErrorInParams);
    EXPECT_EQ(lenticular.SetUniforms(shared), NotImplemented);
}

// Texture transform: where the corners of the output sample the content.
struct TransformCase {
    const char* name;
    float source_aspect; // 0: a place without aspect
    // Given to the pass's constructor; 0 x 0 means no size is known. With isRGBD the aspect to fit
    // is that of the colour half: 2000 x 1000 side by side gives 1000 x 1000, aspect 1, and
    // stacked gives 2000 x 500, aspect 4. Without a size an RGB-D source is not fitted at all,
    // even if its own aspect is 2.
    unsigned content_w, content_h;
    // The scale about the centre is 1 / zoom: a zoom of 2 gives 0.5, with offset -0.5 x 0.5 + 0.5
    // = 0.25. Zero and negative zooms both end at a scale of 1000, with offset -499.5. Crop
    // offsets count only when both keys are present.
    std::shared_ptr<VariantMap> parameters;
    float sx, sy, tx, ty; // the expected map u' = u * sx + tx, v' = v * sy + ty
};

// Printed in test names and failure messages as what it is, not as its bytes.
[[maybe_unused]] void PrintTo(const TransformCase& c, std::ostream* os)
{
    *os << c.name;
}

class LenticularTransform : public testing::TestWithParam<TransformCase> {};

TEST_P(LenticularTransform, FitsZoomsAndCrops)
{
    const auto& c = GetParam();
    FakeRenderer r;
    r.parameters = c.parameters;
    FilterTransitionLenticular lenticular(c.content_w, c.content_h, L"");
    std::shared_ptr<FilterPlace> source =
        c.source_aspect > 0 ? rgba_place(8, 8, c.source_aspect) : target_place(0, 0); // 0 x 0 has aspect 0
    auto shared = std::shared_ptr<FakeRenderer>(&r, [](FakeRenderer*) {});
    // The 100 x 100 target has aspect 1, so the source's aspect alone decides the fit. For 2, v is
    // scaled by 2 about the centre and runs from -0.5 to 1.5, leaving bands above and below the
    // content.
    ASSERT_EQ(lenticular.SetTransform(nullptr, shared, source, target_place(100, 100)), Completion);
    const auto& m = r.transform;
    // The third point lies off the diagonal. On the first two u equals v, so a matrix that mixed
    // up the axes could pass with them alone.
    for (const auto& [u, v] : {std::pair{0.0f, 0.0f}, {1.0f, 1.0f}, {0.25f, 0.75f}}) {
        // The point is taken as (u, v, 1, 1), so the offset is found whether the matrix holds it
        // in its third column, its fourth or both.
        const float x = m(0, 0) * u + m(0, 1) * v + m(0, 2) + m(0, 3);
        const float y = m(1, 0) * u + m(1, 1) * v + m(1, 2) + m(1, 3);
        const float ex = u * c.sx + c.tx, ey = v * c.sy + c.ty;
        // The tolerance grows with values above 1, because a scale of 1000 gives results near 500,
        // where a fixed 1e-5 is finer than a float can hold.
        EXPECT_NEAR(x, ex, 1e-5f * std::max(1.0f, std::abs(ex))) << u << "," << v;
        EXPECT_NEAR(y, ey, 1e-5f * std::max(1.0f, std::abs(ey))) << u << "," << v;
    }
}

// Zoom z about the centre after the fit: ((u * s + t) - 0.5) * z + 0.5, then the crop offset.
INSTANTIATE_TEST_SUITE_P(
    Cases, LenticularTransform,
    testing::Values(
        TransformCase{"EqualAspects", 1.0f, 0, 0, nullptr, 1, 1, 0, 0},
        TransformCase{"WiderContent", 2.0f, 0, 0, nullptr, 1, 2, 0, -0.5f},
        TransformCase{"TallerContent", 0.5f, 0, 0, nullptr, 2, 1, -0.5f, 0},
        TransformCase{"NoSourceAspectMeansNoFit", 0.0f, 0, 0, nullptr, 1, 1, 0, 0},
        TransformCase{"ZoomTwo", 1.0f, 0, 0, bag({{L"zoom", 2.0f}}), 0.5f, 0.5f, 0.25f, 0.25f},
        TransformCase{"ZoomZeroIsAThousandfold", 1.0f, 0, 0, bag({{L"zoom", 0.0f}}), 1000, 1000, -499.5f,
                      -499.5f},
        TransformCase{"NegativeZoom", 1.0f, 0, 0, bag({{L"zoom", -3.0f}}), 1000, 1000, -499.5f, -499.5f},
        TransformCase{"CropNeedsBothKeys", 1.0f, 0, 0, bag({{L"crop_pos_x", 0.1f}}), 1, 1, 0, 0},
        TransformCase{"Crop", 1.0f, 0, 0, bag({{L"crop_pos_x", 0.1f}, {L"crop_pos_y", -0.2f}}), 1, 1, 0.1f,
                      -0.2f},
        TransformCase{"RgbdSideBySide", 1.0f, 2000, 1000, bag({{L"isRGBD", 1}, {L"depth_loc", 2}}), 1, 1, 0, 0},
        TransformCase{"RgbdStacked", 1.0f, 2000, 1000, bag({{L"isRGBD", 1}, {L"depth_loc", 0}}), 1, 4, 0,
                      -1.5f},
        TransformCase{"RgbdWithoutContentSize", 2.0f, 0, 0, bag({{L"isRGBD", 1}, {L"depth_loc", 0}}), 1, 1, 0,
                      0}),
    [](const auto& info) { return std::string(info.param.name); });
