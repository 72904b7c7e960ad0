// A calibration file of the visual.json form read into the renderer's lenticular values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "RendererFakes.h"
#include "TempDir.h"

namespace {

using namespace renderertest;

class LenticularConfiguration : public ::testing::Test {
protected:
    // A snapshot of the lens state, taken before and after a load to see what changed. `slope` is
    // the derived value and `file_slope` the number as read: -7 in the file becomes about -0.1905
    // for a 1536 by 2048 panel.
    struct Lens {
        bool on;
        float pitch, slope, center, file_slope;
        int screen_w, screen_h;
    };
    Lens lens()
    {
        float center = 0, pitch = 0, slope = 0, dpi = 0, flip = 0;
        int w = 0, h = 0, pattern = 0, count = 0;
        EXPECT_EQ(r->GetCalibration(&center, &pitch, &slope, &w, &h, &dpi, &flip, &pattern, &count, nullptr, 0),
                  Completion);
        // GetCalibration answers the stored file slope; the derived values come from the accessors.
        return {r->UseLenticular(), r->Pitch(), r->Slope(), r->Center(), slope, r->ScreenW(), r->ScreenH()};
    }
    // Every call uses the same file name, so each text has to be loaded before the next one is
    // written.
    std::string file(const std::string& text) { return folder.write("visual.json", text).string(); }

    // A drive's file: every value an object with one "value" member, among members not read here.
    static std::string visual(const std::string& dpi = "324")
    {
        // `dpi` is spliced in as raw JSON text, so "0" yields the number zero and not a string.
        return R"({"configVersion":"3.0","serial":"QVT-A042042","pitch":{"value":50},"slope":{"value":-7},)"
               R"("center":{"value":0.1},"viewCone":{"value":40},"invView":{"value":1},)"
               R"("verticalAngle":{"value":0},"DPI":{"value":)" +
               dpi + R"(},"screenW":{"value":1536},"screenH":{"value":2048},"flipImageX":{"value":0}})";
    }

    testsupport::TempDir folder;
    // Declaration order matters: the dependencies take the service and logger, and the renderer
    // takes the dependencies.
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, nullptr, logger);
    std::shared_ptr<FakeRenderer> r =
        std::make_shared<FakeRenderer>(dependencies, std::make_shared<NullSink>(), true);
};

TEST_F(LenticularConfiguration, AVisualFileSetsTheDerivedPitchSlopeCenterAndPanelAndTurnsThePassOn)
{
    ASSERT_EQ(r->SetLenticularConfiguration(file(visual())), Completion);
    const Lens got = lens();
    EXPECT_TRUE(got.on);
    // Panel height over width times the file's slope: 2048 / (1536 * -7), about -0.1905.
    EXPECT_FLOAT_EQ(got.slope, 2048.0f / (1536.0f * -7.0f));
    // The panel is 1536 / 324, about 4.74 inches wide, which at 50 gives about 237.04; the cosine
    // of the tilt, about 0.98995, brings it to about 234.65.
    EXPECT_FLOAT_EQ(got.pitch, 50.0f * 1536.0f / 324.0f * std::cos(std::atan(-1.0f / 7.0f)));
    EXPECT_FLOAT_EQ(got.center, 0.1f);
    EXPECT_FLOAT_EQ(got.file_slope, -7.0f);
    EXPECT_EQ(got.screen_w, 1536);
    EXPECT_EQ(got.screen_h, 2048);
}

TEST_F(LenticularConfiguration, AnEmptyPathTurnsThePassOffAndAMissingFileChangesNothing)
{
    ASSERT_EQ(r->SetLenticularConfiguration(file(visual())), Completion);
    const Lens read = lens();
    // A path that cannot be found leaves the pass on with its values, unlike a file that is found
    // but unusable, which turns it off.
    EXPECT_EQ(r->SetLenticularConfiguration((folder.path() / "absent.json").string()), FileNotFound);
    const Lens after_missing = lens();
    EXPECT_TRUE(after_missing.on);
    EXPECT_EQ(after_missing.pitch, read.pitch);
    EXPECT_EQ(after_missing.slope, read.slope);
    EXPECT_EQ(after_missing.screen_w, read.screen_w);

    // The empty path is a request to switch off, so it answers Completion and not an error.
    EXPECT_EQ(r->SetLenticularConfiguration(""), Completion);
    EXPECT_FALSE(r->UseLenticular());
}

TEST_F(LenticularConfiguration, AFileThatGivesNoUsableLensTurnsThePassOffAndKeepsTheValues)
{
    // Two cases fail as text; the other two are valid JSON but lack a number the pitch and slope
    // formulas need. A density of 0 would be a divisor in the pitch.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"not JSON", "pitch slope center"},
        {"empty", ""},
        {"no panel density", visual("0")},
        {"no panel size", R"({"pitch":{"value":50},"slope":{"value":-7},"DPI":{"value":324}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a good load, because the case before left the pass off and the
        // check for "off" would otherwise pass without proving anything.
        ASSERT_EQ(r->SetLenticularConfiguration(file(visual())), Completion);
        const Lens before = lens();
        EXPECT_EQ(r->SetLenticularConfiguration(file(c.text)), Failure);
        const Lens after = lens();
        EXPECT_FALSE(after.on);
        // Exact comparison is intended: the values must be untouched, and a NaN would compare
        // unequal to anything.
        EXPECT_EQ(after.pitch, before.pitch) << "no non-finite value reaches the interleaver";
        EXPECT_EQ(after.slope, before.slope);
        EXPECT_EQ(after.center, before.center);
    }
}

} // namespace
