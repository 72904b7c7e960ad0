// The lenticular pass draws with the specialisation its values select, and sets its uniforms
// there; sources without an interleaver of their own are left alone.
#include <gtest/gtest.h>

#include "FilterFakes.h"
#include "graph/FilterTransitionLenticular.h"

using namespace filtertest;

namespace {

// Answers each request with a fake program named after the variant, so a test can read the
// selected specialisation from the program's fragment string. The requests are logged too, which
// lets a test show that none was made.
class VariantRenderer : public FakeRenderer {
public:
    std::shared_ptr<Program> GetLenticularProgram(const LenticularVariant& variant) override
    {
        asked.push_back(variant);
        return program_for(variant.fragment_name());
    }
    std::vector<LenticularVariant> asked;
};

// Both keys are set each time, so a case never falls back on the pass's own defaults for them.
std::shared_ptr<VariantMap> parameters(int mode, float sigma)
{
    auto map = std::make_shared<VariantMap>();
    (*map)[L"filter_mode"] = Variant(int32_t(mode), L"filter_mode");
    (*map)[L"gaussian_sigma"] = Variant(sigma, L"gaussian_sigma");
    return map;
}

// One pass from a 5 x 9 RGBA quilt (or a YUV frame) into a target.
void run(VariantRenderer& r, FilterTransitionLenticular& lenticular, bool yuv = false)
{
    // 40 x 36 divides evenly into 5 x 9 tiles of 8 x 4 pixels. The quilt settings go on the RGBA
    // plane, so the YUV frame is left without them.
    auto frame = cpu_frame(yuv ? FRAME_PIX_FMT_YUV420P : FRAME_PIX_FMT_RGBA, 40, 36);
    if (!yuv)
        frame->planes[FRAME_PLANE_RGBA]->SetQuiltSettings(5, 9, 1.0f);
    auto source = std::make_shared<FilterPlace>(frame, L"");
    auto destination = std::make_shared<FilterPlace>(
        std::shared_ptr<RenderTarget>(std::make_shared<FakeRenderTarget>(8, 8)), L"RENDERER_VIEW");
    // The test owns the renderer, so this pointer must not delete it.
    auto shared = std::shared_ptr<VariantRenderer>(&r, [](VariantRenderer*) {});
    auto net = std::make_shared<FilterNet>(source);
    // Binding comes first because the pass is called directly, not by the net.
    source->bind(net, shared, FilterPlaceBind_Input);
    lenticular.execute_transition(net, shared, source, destination);
}

TEST(LenticularVariantPass, DrawsWithTheSpecialisationOfItsValues)
{
    struct Case {
        const char* what;
        int mode;
        float sigma;
        int cells;
        const char* fragment;
    };
    // Two cells and one cell select the same program, since only their presence counts. The
    // Gaussian reach is part of the name for mode 3 alone, 3 for a sigma of 0.01 and 10 for 0.2. A
    // mode outside the known ones, such as 9, becomes -1.
    const Case cases[] = {
        {"mode 0", 0, 0.01f, 0, "Lenticular_RGBA_With_Aspect|FILTER_MODE=0;HAS_CELLS=0"},
        {"mode 2 with cells", 2, 0.01f, 2, "Lenticular_RGBA_With_Aspect|FILTER_MODE=2;HAS_CELLS=1"},
        {"mode 3 default sigma", 3, 0.01f, 0, "Lenticular_RGBA_With_Aspect|FILTER_MODE=3;HAS_CELLS=0;GAUSSIAN_REACH=3"},
        {"mode 3 wide sigma", 3, 0.2f, 0, "Lenticular_RGBA_With_Aspect|FILTER_MODE=3;HAS_CELLS=0;GAUSSIAN_REACH=10"},
        {"unknown mode", 9, 0.01f, 0, "Lenticular_RGBA_With_Aspect|FILTER_MODE=-1;HAS_CELLS=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new renderer and pass for each case keep draws and kept programs from carrying over.
        VariantRenderer r;
        r.parameters = parameters(c.mode, c.sigma);
        r.cells.resize(size_t(c.cells));
        FilterTransitionLenticular lenticular(0, 0, L"");
        run(r, lenticular);
        ASSERT_EQ(r.draws.size(), 1u);
        auto drawn = std::dynamic_pointer_cast<FakeProgram>(r.draws[0].program);
        ASSERT_TRUE(drawn);
        EXPECT_EQ(drawn->fragment, c.fragment);
        EXPECT_EQ(drawn->last.count("pitch"), 1u) << "the uniforms go to the program that draws";
        // The specialised program is used for the draw only; the pass still keeps the general one.
        EXPECT_EQ(std::dynamic_pointer_cast<FakeProgram>(lenticular.KeptProgram())->fragment,
                  "Lenticular_RGBA_With_Aspect");
    }
}

// Both runs share one pass object, so a variant remembered from the first run would show up as
// FILTER_MODE=0 in the second draw.
TEST(LenticularVariantPass, FollowsAChangeOfModeOnTheNextPass)
{
    VariantRenderer r;
    r.parameters = parameters(0, 0.01f);
    FilterTransitionLenticular lenticular(0, 0, L"");
    run(r, lenticular);
    r.parameters = parameters(1, 0.01f);
    run(r, lenticular);
    ASSERT_EQ(r.draws.size(), 2u);
    EXPECT_EQ(std::dynamic_pointer_cast<FakeProgram>(r.draws[1].program)->fragment,
              "Lenticular_RGBA_With_Aspect|FILTER_MODE=1;HAS_CELLS=0");
}

TEST(LenticularVariantPass, AYuvSourceKeepsItsOwnProgram)
{
    VariantRenderer r;
    FilterTransitionLenticular lenticular(0, 0, L"");
    run(r, lenticular, true);
    // An empty log means the pass never asked for a specialisation.
    EXPECT_TRUE(r.asked.empty());
}

} // namespace
