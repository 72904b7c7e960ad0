/*
 * Checks the per-model tables, which are parallel arrays indexed by the hardware version, against
 * rows written out by hand. The first test compares names, resolutions and view angles, the second
 * parses the default quilt texts, and the third runs each calibration template through the
 * Calibration parser and compares the getters. A row's position in kModels is its version, so the
 * order of the rows matters as much as their contents. The template rows carry their version as a
 * number instead, since not each version has a template.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <sstream>
#include <string>

#include "CalibrationFixture.h"
#include "displays/Calibration.h"
#include "displays/DeviceTables.h"

namespace {

// Expected values for one version. Zeros are compared like other numbers: a model with cone 0 must
// have 0 in the table too. The angles are doubles so that the test itself does the rounding to
// float.
struct ModelRow {
    const char* key;
    const char* name;
    unsigned width, height;
    double cone, vfov, hfov;
    bool has_template;
    double quilt_aspect; // 0: the "{}" entry
    int quilt_x, quilt_y, tile_x, tile_y;
};

// Written from the product sheet, independent of the tables under test.
const ModelRow kModels[QVTHWVersionCount] = {
    {"orvane", "Veyra Orvane", 2560, 1600, 0, 0, 0, false, 1.6, 4096, 4096, 5, 9},
    {"tesmir", "Veyra Tesmir", 3840, 2160, 0, 0, 0, false, 1.77778, 4096, 4096, 5, 9},
    {"calvix", "Veyra Calvix", 3840, 2160, 0, 0, 0, false, 1.77778, 4096, 4096, 5, 9},
    {"dornel", "Veyra Dornel", 7680, 4320, 0, 0, 0, false, 1.77778, 8192, 8192, 5, 9},
    {"pellin", "Veyra Pellin", 1536, 2048, 58, 16.53, 12.43, true, 0.75, 3360, 3360, 8, 6},
    {"brisko_gen2", "Veyra Brisko", 3840, 2160, 58, 18.4, 32.13, true, 1.77778, 4096, 4096, 5, 9},
    {"zandor_gen2", "Veyra Zandor", 7680, 4320, 53, 17.18, 30.06, true, 1.77778, 8192, 8192, 5, 9},
    {"thirdparty", "Third-Party Non-Veyra", 0, 0, 0, 0, 0, false, 0, 0, 0, 0, 0},
    {"quillon_gen2", "Veyra Quillon", 7680, 4320, 53, 13.88, 24.43, true, 1.77778, 8192, 8192, 8, 9},
    {"proto", "Veyra Prototype", 2160, 3840, 0, 0, 0, true, 1.77778, 4096, 4096, 5, 9},
    {"ivrel_p", "Veyra Ivrel", 1440, 2560, 58, 13.73, 7.75, true, 0.5625, 4092, 4092, 11, 6},
    {"ivrel_l", "Veyra Ivrel", 2560, 1440, 58, 7.75, 13.73, true, 1.77778, 4096, 4096, 5, 9},
    {"stallon", "Veyra Stallon", 1536, 2048, 58, 16.53, 12.43, true, 0.75, 3360, 3360, 8, 6},
    {"brisko_gen3_p", "Veyra Brisko Gen3", 2160, 3840, 58, 30.01, 18.33, true, 1.77778, 4096, 4096, 5, 9},
    {"brisko_gen3_l", "Veyra Brisko Gen3", 3840, 2160, 58, 18.33, 30.01, true, 1.77778, 4096, 4096, 5, 9},
    {"zandor_gen3_p", "Veyra Zandor Gen3", 4320, 7680, 53, 30.06, 17.18, true, 1.77778, 4096, 4096, 5, 9},
    {"zandor_gen3_l", "Veyra Zandor Gen3", 7680, 4320, 53, 17.18, 30.06, true, 1.77778, 4096, 4096, 5, 9},
    {"quillon_gen2_p", "Veyra Quillon Upright", 4320, 7680, 0, 0, 0, false, 1.77778, 4096, 4096, 5, 9},
};

// Writes a number the way the quilt texts do: six significant digits without trailing zeros, so
// 1.77778, 0.5625 and 1.6 come out unchanged. The classic locale keeps the decimal point even if
// the global locale uses a comma.
std::string decimal(double value)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

} // namespace

TEST(DeviceTables, EveryVersionHasItsModelRow)
{
    // Collects the short names to find duplicates, which would make the set smaller than the
    // version count. The long names are left out because they do repeat: both Ivrel versions are
    // "Veyra Ivrel".
    std::set<std::string> keys;
    for (int v = 0; v < QVTHWVersionCount; ++v) {
        SCOPED_TRACE("version " + std::to_string(v));
        const ModelRow& row = kModels[v];
        EXPECT_STREQ(QVTHWVersionNames[v], row.key);
        EXPECT_STREQ(QVTHWVersionNamesLong[v], row.name);
        EXPECT_EQ(QVTHWResolutions[v][0], row.width);
        EXPECT_EQ(QVTHWResolutions[v][1], row.height);
        // Rounded from the double: the nearest float to each decimal, nothing off by an ulp.
        EXPECT_EQ(QVTHWViewCone[v], static_cast<float>(row.cone));
        EXPECT_EQ(QVTHWViewConeVFOV[v], static_cast<float>(row.vfov));
        EXPECT_EQ(QVTHWViewConeHFOV[v], static_cast<float>(row.hfov));
        // A version without a template has an empty text in the table, so emptiness has to match
        // has_template in both directions.
        EXPECT_EQ(std::string(QVTCalTemplates[v]).empty(), !row.has_template);
        keys.insert(QVTHWVersionNames[v]);
    }
    EXPECT_EQ(keys.size(), static_cast<size_t>(QVTHWVersionCount));
    // Pins two enumerators to their numbers. The rows of kModels and the version numbers in
    // kTemplates rely on this numbering, so an enumerator inserted in the middle would shift them.
    EXPECT_EQ(thirdparty, 7);
    EXPECT_EQ(quillon_gen2_p, 17);
}

TEST(DeviceTables, DefaultQuiltTextsKeepTheirNumbersAndOrder)
{
    for (int v = 0; v < QVTHWVersionCount; ++v) {
        SCOPED_TRACE("version " + std::to_string(v));
        const ModelRow& row = kModels[v];
        const std::string text = QVTDefaultQuiltSettings[v];
        // Comparing a double with 0 is exact here, because the marker is a literal 0 and not a
        // computed value.
        if (row.quilt_aspect == 0) {
            EXPECT_EQ(text, "{}");
            continue;
        }
        // Clients get the text itself, so the aspect must be written exactly (1.77778, 0.5625...).
        EXPECT_NE(text.find("\"quiltAspect\": " + decimal(row.quilt_aspect) + ","), std::string::npos) << text;
        // ordered_json keeps members in the order of the text. Plain json would sort them, and
        // since the expected order is also the alphabetical one, the check below would then pass
        // for any order.
        const auto parsed = nlohmann::ordered_json::parse(text);
        std::vector<std::string> order;
        for (auto& [key, value] : parsed.items())
            order.push_back(key);
        EXPECT_EQ(order, (std::vector<std::string>{"quiltAspect", "quiltX", "quiltY", "tileX", "tileY"}));
        EXPECT_EQ(parsed["quiltAspect"].get<double>(), row.quilt_aspect);
        EXPECT_EQ(parsed["quiltX"].get<int>(), row.quilt_x);
        EXPECT_EQ(parsed["quiltY"].get<int>(), row.quilt_y);
        EXPECT_EQ(parsed["tileX"].get<int>(), row.tile_x);
        EXPECT_EQ(parsed["tileY"].get<int>(), row.tile_y);
        // get<int>() would also accept 4096.0, so the type is checked separately to make sure the
        // text has a whole number.
        EXPECT_TRUE(parsed["quiltX"].is_number_integer());
    }
}

namespace {

// Expected contents of one template. The version is the index into QVTCalTemplates, and cells_px
// holds offsets in pixels, before the parser divides them by the screen size.
struct TemplateRow {
    int version;
    const char* serial;
    float center, pitch, slope;
    int width, height;
    float dpi;
    int pattern_mode;
    std::vector<SubpixelCell> cells_px;
};

// Has a row for each version that kModels marks with has_template: 4 to 6 and 8 to 16. A new
// template needs an entry in both tables, because the loop below visits only the versions listed
// here.
const std::vector<TemplateRow> kTemplates = {
    {4, "QVT-PELN-", 0.5f, 52.0f, -7.0f, 1536, 2048, 324.0f, 0, {}},
    {5, "QVT-A", 0.5f, 50.0f, -7.0f, 3840, 2160, 283.0f, 0, {}},
    {6, "QVT-B", 0.3f, 42.0f, -6.0f, 7680, 4320, 280.0f, 0, {}},
    {8, "QVT-D", 0.3f, 42.0f, -6.0f, 7680, 4320, 136.0f, 0, {}},
    {9, "QVT-Q", 0.3f, 42.0f, -6.0f, 7680, 4320, 136.6f, 0, {}},
    {10, "QVT-E", -0.3f, 80.7f, -6.3f, 1440, 2560, 491.0f, 0, {}},
    {11, "QVT-G", 0.2f, 75.0f, -7.2f, 2560, 1440, 491.0f, 0, {{0, 0, 0, 0, 0, 0}}},
    {12, "QVT-F", 0.5f, 52.0f, -7.0f, 1536, 2048, 324.0f, 0, {}},
    {13, "QVT-H", 0.0f, 44.72f, -7.45f, 2160, 3840, 283.0f, 4,
     {{-0.25f, -0.31f, -0.25f, 0.28f, 0.25f, 0.0f}, {0.25f, -0.31f, 0.25f, 0.28f, -0.25f, 0.0f}}},
    {14, "QVT-J", 0.5f, 44.72f, -6.9f, 3840, 2160, 283.0f, 2,
     {{-0.31f, 0.25f, 0.28f, 0.25f, 0.0f, -0.25f}, {-0.31f, -0.25f, 0.28f, -0.25f, 0.0f, 0.25f}}},
    {15, "QVT-K", -0.3f, 80.7f, -6.3f, 4320, 7680, 280.0f, 0, {{0.0f, 0.333f, 0.0f, 0.0f, 0.0f, -0.333f}}},
    {16, "QVT-L", 0.2f, 75.0f, -7.2f, 7680, 4320, 280.0f, 0, {}},
};

} // namespace

TEST_F(CalibrationTest, EveryTemplateParsesToItsModelValues)
{
    for (const TemplateRow& row : kTemplates) {
        SCOPED_TRACE("version " + std::to_string(row.version));
        // The template text goes through the same constructor as a calibration file, with an empty
        // path.
        Calibration calibration(QVTCalTemplates[row.version], "");
        ASSERT_FALSE(calibration.parse_failed());
        EXPECT_EQ(calibration.Serial(), row.serial);
        // Exact float comparison: the decimal in the template and the literal in the row have to
        // round to the same float, so even a small change to a template's number shows up.
        EXPECT_EQ(calibration.Center(), row.center);
        EXPECT_EQ(calibration.FilePitch(), row.pitch);
        EXPECT_EQ(calibration.FileSlope(), row.slope);
        EXPECT_EQ(calibration.ScreenW(), row.width);
        EXPECT_EQ(calibration.ScreenH(), row.height);
        // For version 9 the resolution table says 2160 by 3840 and the template 7680 by 4320; for
        // the other rows the two must agree.
        if (row.version != proto) { // the prototype's template is a wide 8K panel's
            EXPECT_EQ(calibration.ScreenW(), static_cast<int>(QVTHWResolutions[row.version][0]));
            EXPECT_EQ(calibration.ScreenH(), static_cast<int>(QVTHWResolutions[row.version][1]));
        }
        EXPECT_EQ(calibration.DPI(), row.dpi);
        EXPECT_EQ(calibration.FlipX(), 0.0f);
        EXPECT_EQ(calibration.InvView(), 1);
        EXPECT_EQ(calibration.CellPatternMode(), row.pattern_mode);
        // Stops before cells are compared by index. Version 11 has one cell of six zeros and must
        // count 1, while versions with an empty list must count 0.
        ASSERT_EQ(calibration.SubpixelCellCount(), static_cast<int>(row.cells_px.size()));
        const auto* doc = calibration.native_handle();
        // at() throws on a missing member, so a template that lacks one fails the test instead of
        // yielding a null value.
        EXPECT_EQ(doc->at("configVersion"), "3.0");
        EXPECT_EQ(doc->at("verticalAngle").at("value"), 0.0);
        for (size_t i = 0; i < row.cells_px.size(); ++i) {
            const SubpixelCell cell = calibration.GetSubpixelCell(static_cast<int>(i));
            // The divisors come from the template's own size. In version 15 ROffsetY is 0.333
            // pixels on a height of 7680, so the getter must return 0.333/7680; doing the same
            // float division here allows an exact comparison.
            const float w = static_cast<float>(row.width), h = static_cast<float>(row.height);
            EXPECT_EQ(cell.ROffsetX, row.cells_px[i].ROffsetX / w);
            EXPECT_EQ(cell.ROffsetY, row.cells_px[i].ROffsetY / h);
            EXPECT_EQ(cell.GOffsetX, row.cells_px[i].GOffsetX / w);
            EXPECT_EQ(cell.GOffsetY, row.cells_px[i].GOffsetY / h);
            EXPECT_EQ(cell.BOffsetX, row.cells_px[i].BOffsetX / w);
            EXPECT_EQ(cell.BOffsetY, row.cells_px[i].BOffsetY / h);
        }
    }
    // Valid templates must parse silently: after all rows not even a Debug entry may have been
    // recorded.
    EXPECT_TRUE(log->entries().empty());
}
