/*
 * Builds snapshots from made-up displays and checks the snapshot's parallel lists, where one index
 * stands for one display. A test makes an EDID, wraps it in a raw display and passes it through a
 * fake backend. Calibration values come either from the EDID, laid over the model's template, or
 * from a visual.json on a drive, and the file wins when its serial matches. The drive roots are
 * state shared by the whole process, so the fixture sets them before each test and clears them
 * after.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "EdidBuilder.h"
#include "FakeDisplayBackend.h"
#include "TempDir.h"
#include "base64/base64.h"
#include "displays/Calibration.h"
#include "displays/DeviceTables.h"
#include "displays/Edid.h"
#include "displays/Monitors.h"

using edidtest::EdidBuilder;

namespace {

// Packs pitch, then slope, as two little-endian floats in base64. The eight bytes become 12
// characters, the last of them a padding sign.
std::string pitch_slope_text(float pitch, float slope)
{
    unsigned char bytes[8];
    uint32_t bits[2];
    std::memcpy(&bits[0], &pitch, 4);
    std::memcpy(&bits[1], &slope, 4);
    // Shifting, rather than copying, fixes the byte order whatever the machine. 50.0 is 0x42480000
    // and gives the bytes 00 00 48 42.
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(bits[i / 4] >> (8 * (i % 4)));
    return base64_encode(bytes, 8);
}

// A maker display's EDID with its calibration values.
std::vector<unsigned char> maker_edid(const std::string& name, float pitch, float slope, float center)
{
    return EdidBuilder().name(name).serial_text(pitch_slope_text(pitch, slope)).serial_number_float(center).bytes();
}

// Works out the expected drawing pitch apart from the tested code. The sign of the slope has no
// effect, because the cosine is even.
float shader_pitch(float pitch, float slope, float width, float dpi)
{
    return pitch * width / dpi * std::cos(std::atan(1.0f / slope));
}

} // namespace

// Every snapshot here looks for visual.json in an empty temporary drive root unless a test
// puts one there.
class MonitorsSnapshot : public testsupport::TempDirTest {
protected:
    // Without this a drive plugged into the machine, or a file from another test, could supply a
    // calibration and hide what the EDID gives.
    void SetUp() override { Calibration::set_usb_mount_roots(std::vector<std::string>{temp.str() + "/"}); }
    void TearDown() override { Calibration::set_usb_mount_roots(std::nullopt); }

    // The backend is gone when this returns, so the snapshot has to own everything the tests read
    // from it.
    Monitors snapshot(std::vector<RawDisplay> displays)
    {
        FakeDisplayBackend backend(std::move(displays));
        return Monitors(backend, {});
    }
};

TEST_F(MonitorsSnapshot, GeometryScaleRotationAndDepth)
{
    RawDisplay a = raw_display({}, -1.5, 0.7, 1.0, 2.6); // the sums -0.5 and 3.3 truncate to 0 and 3
    a.pixels_wide = 2;
    a.pixels_high = 5.2f;
    RawDisplay b = raw_display({}, 1536.4, 0, 1536.4, 2048); // right: 3072.8 -> 3072, not 1536 + 1536
    // Rotation is matched exactly, so 360 and 90.001 both count as other. Depths of 16 and 32 are
    // kept; the remaining values tried, including 0 and 64, become 8.
    const struct {
        double rotation;
        MonitorOrientation orientation;
        unsigned bits, depth;
    } rows[] = {{0, MonitorOrientation0, 32, 32},   {90, MonitorOrientation90, 16, 16},
                {180, MonitorOrientation180, 24, 8}, {270, MonitorOrientation270, 8, 8},
                {45, MonitorOrientationOther, 30, 8}, {360, MonitorOrientationOther, 64, 8},
                {90.001, MonitorOrientationOther, 0, 8}};
    std::vector<RawDisplay> displays{a, b};
    for (const auto& row : rows) {
        RawDisplay r = raw_display();
        r.rotation = row.rotation;
        r.bits_per_pixel = row.bits;
        displays.push_back(r);
    }

    const Monitors m = snapshot(displays);
    ASSERT_EQ(m.count, displays.size());
    // The arguments run top, left, bottom, right. For the first display that is 0.7, -1.5, 0.7 +
    // 2.6 and -1.5 + 1.0, each cut toward zero after the sum is taken.
    EXPECT_EQ(m.rects[0], RECT(0, -1, 3, 0));
    EXPECT_EQ(m.rects[1], RECT(0, 1536, 2048, 3072));
    EXPECT_EQ(m.rects[1].right, 3072);
    // Scale is pixels over size, taken for each axis: 2 / 1.0 and 5.2 / 2.6.
    EXPECT_FLOAT_EQ(m.scales[0].x, 2.0f);
    EXPECT_FLOAT_EQ(m.scales[0].y, 2.0f);
    EXPECT_FLOAT_EQ(m.scales[1].x, 1.0f);
    // The rows start at index 2, behind the two displays that test geometry.
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(m.orientations[2 + i], rows[i].orientation) << rows[i].rotation;
        EXPECT_EQ(m.bit_depths[2 + i], rows[i].depth) << rows[i].bits;
    }
    for (const auto* list_size : {&m.product_ids, &m.names})
        EXPECT_EQ(list_size->size(), m.count);
    EXPECT_EQ(m.hw_versions.size(), m.count);
    EXPECT_EQ(m.calibrations.size(), m.count);
    EXPECT_EQ(m.edids.size(), m.count);
    EXPECT_TRUE(m.refresh_rates.empty());
}

TEST_F(MonitorsSnapshot, DisplaysWithoutUsableEdid)
{
    // An EDID base block has 128 bytes. Cut to 100, this one still holds a maker's name, which
    // must not be used.
    auto short_edid = EdidBuilder().name("QVT-A123456").product(7).bytes();
    short_edid.resize(100);
    const auto serial_only = EdidBuilder().serial_text("AAAAAAAAAAA=").product(0x1234).bytes();
    const Monitors m = snapshot({raw_display(), raw_display(short_edid), raw_display(serial_only)});

    // A readable EDID without a name gives an empty name, while a missing or cut one gives the
    // placeholder. The product code is written in decimal: 0x1234 is 4660.
    EXPECT_EQ(m.names, (std::vector<std::string>{"<unknown name>", "<unknown name>", ""}));
    EXPECT_EQ(m.product_ids, (std::vector<std::string>{"", "", "4660"}));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(m.maker_flags[i]) << i;
        EXPECT_EQ(m.hw_versions[i], thirdparty) << i;
        EXPECT_FALSE(m.calibrations[i]) << i;
    }
    // The bytes are kept as received even when nothing could be read from them.
    EXPECT_EQ(m.edids[1], short_edid);
}

TEST_F(MonitorsSnapshot, MakerNamesAndThirdPartyDisplays)
{
    const Monitors m = snapshot({raw_display(EdidBuilder().name("DELL U2720Q").bytes()),
                                 raw_display(EdidBuilder().name("QVT_A123456").bytes()),
                                 raw_display(EdidBuilder().name("DELL UP3218K").bytes()),
                                 raw_display(EdidBuilder().name("QVT").bytes())});
    // An underscore in place of the hyphen makes the second name a third party's. The bare prefix
    // and one particular DELL model do count as maker displays.
    EXPECT_EQ(m.maker_flags, (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(m.hw_versions, (std::vector<QVTHWVersion>{thirdparty, thirdparty, dornel, orvane}));
    EXPECT_EQ(m.names[1], "QVT_A123456");
}

TEST_F(MonitorsSnapshot, EdidCalibrationOnTheModelsTemplate)
{
    const float pitch = 52.37f, slope = -7.125f, center = 0.0421f;
    const Monitors m = snapshot({raw_display(maker_edid("QVT-A123456", pitch, slope, center))});
    ASSERT_EQ(m.count, 1u);
    EXPECT_TRUE(m.maker_flags[0]);
    EXPECT_EQ(m.names[0], "QVT-A123456");
    EXPECT_EQ(m.hw_versions[0], brisko_gen2);
    ASSERT_TRUE(m.calibrations[0]);
    // The cast is needed to reach members such as `native_handle`, and it holds only while the
    // object really is a Calibration.
    auto& cal = static_cast<Calibration&>(*m.calibrations[0]);

    // The untouched template serves as the reference: the screen size and DPI, which this EDID
    // does not supply, must equal the template's.
    Calibration model(QVTCalTemplates[brisko_gen2], "");
    ASSERT_FALSE(model.parse_failed());
    EXPECT_EQ(cal.Serial(), model.Serial() + "123456");
    EXPECT_EQ(cal.Serial(), "QVT-A123456");
    // Pitch and slope travel through the EDID bit for bit, so they are compared exactly. The
    // drawing values further down are computed, so they get a tolerance.
    EXPECT_EQ(cal.FilePitch(), pitch);
    EXPECT_EQ(cal.FileSlope(), slope);
    EXPECT_EQ(cal.ScreenW(), model.ScreenW());
    EXPECT_EQ(cal.DPI(), model.DPI());
    EXPECT_EQ(cal.Center(), center); // flipImageX is 0 in the template
    EXPECT_FLOAT_EQ(cal.Pitch(), shader_pitch(pitch, slope, static_cast<float>(cal.ScreenW()), cal.DPI()));
    EXPECT_FLOAT_EQ(cal.Slope(), static_cast<float>(cal.ScreenH()) / (static_cast<float>(cal.ScreenW()) * slope));

    // The values must also have been written into the document and its text, so that a reader of
    // the JSON sees the same calibration as a caller of the getters.
    const nlohmann::json& doc = *cal.native_handle();
    EXPECT_EQ(doc["pitch"]["value"].get<float>(), pitch);
    EXPECT_EQ(doc["slope"]["value"].get<float>(), slope);
    EXPECT_EQ(doc["center"]["value"].get<float>(), center);
    EXPECT_EQ(doc["configVersion"], "3.0");
    EXPECT_EQ(nlohmann::json::parse(cal.json_text()), doc);
    EXPECT_TRUE(cal.CalibrationPath().empty());
}

// Values no panel has, or a serial text that is not canonical base64, give no EDID calibration:
// the display falls back as when it carries none (a display of 71 in 300,000 random EDIDs
// used to draw with infinities).
TEST_F(MonitorsSnapshot, ImpossibleEdidValuesGiveNoCalibration)
{
    const float inf = std::numeric_limits<float>::infinity();
    // 3e38 is still a finite float, as the limit is about 3.4e38, but multiplying it by a screen
    // width overflows. For the last case, 50 and -7 encode as "AABIQgAA4MA=": the final letter
    // carries four data bits and two that must be zero, and B sets one of those.
    const struct {
        const char* what;
        std::string serial_text;
        float center;
    } cases[] = {
        {"slope 0", pitch_slope_text(50.0f, 0.0f), 0.5f},
        {"pitch beyond the float range once scaled", pitch_slope_text(3e38f, -7.0f), 0.5f},
        {"infinite center", pitch_slope_text(50.0f, -7.0f), inf},
        {"padding inside the text", "AABI.QgAA4MA", 0.5f},
        {"a character outside base64", "AABIQg*A4MA=", 0.5f},
        {"pad bits set", pitch_slope_text(50.0f, -7.0f).substr(0, 10) + "B=", 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto edid = EdidBuilder().name("QVT-A123456").serial_text(c.serial_text).serial_number_float(c.center).bytes();
        const Monitors m = snapshot({raw_display(edid)});
        ASSERT_EQ(m.count, 1u);
        // The flag comes from the name, so bad calibration values do not turn the unit into a
        // third party's display.
        EXPECT_TRUE(m.maker_flags[0]);
        EXPECT_EQ(m.calibrations[0], nullptr);
    }
}

// A mode of 4294967295 x 4294967295 pixels at 4294967295,4294967295 is clamped, not cast.
TEST_F(MonitorsSnapshot, HugeGeometryIsClampedToTheIntRange)
{
    // Converting a double outside the int range is undefined in C++, so the limits must be applied
    // first. The sums for right and bottom need it as well as the origin.
    RawDisplay r = raw_display({}, 4294967295.0, 4294967295.0, 4294967295.0, 4294967295.0);
    RawDisplay n = raw_display({}, -1e300, std::nan(""), 1.0, 1.0);
    r.rotation = 1e300;
    const Monitors m = snapshot({r, n});
    EXPECT_EQ(m.rects[0], RECT(INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX));
    // -1e300 stops at the lowest int, and a coordinate that is not a number becomes 0.
    EXPECT_EQ(m.rects[1].left, INT32_MIN);
    EXPECT_EQ(m.rects[1].top, 0);
    EXPECT_EQ(m.orientations[0], MonitorOrientationOther);
}

TEST_F(MonitorsSnapshot, WhenTheDisplayCarriesNoCalibration)
{
    const float pitch = 50.0f, slope = -7.0f, center = 0.5f;
    const std::string pitch_slope = pitch_slope_text(pitch, slope);
    // Every name here identifies a maker model, so the flag and the version are still set. Just
    // the calibration is missing, because of the name's code, the serial text or the model.
    const struct {
        const char* what;
        std::vector<unsigned char> edid;
        QVTHWVersion version;
    } cases[] = {
        {"suffix beginning with X", maker_edid("QVT-AX23456", pitch, slope, center), brisko_gen2},
        {"4 bytes", EdidBuilder().name("QVT-A123456").serial_text("AAAAAA==").bytes(), brisko_gen2},
        {"5 bytes", EdidBuilder().name("QVT-A123456").serial_text("AAAAAAA=").bytes(), brisko_gen2},
        {"7 bytes", EdidBuilder().name("QVT-A123456").serial_text("AAAAAAAAAA==").bytes(), brisko_gen2},
        {"not base64", EdidBuilder().name("QVT-A123456").serial_text("!!!!!!!!!!!!").bytes(), brisko_gen2},
        {"no serial text", EdidBuilder().name("QVT-A123456").bytes(), brisko_gen2},
        {"code PT", maker_edid("QVT-PT23456", pitch, slope, center), pellin},
        {"code outside the letter set", maker_edid("QVT-H123456", pitch, slope, center), brisko_gen3_p},
        {"version without EDID values", maker_edid("QVTLP123456", pitch, slope, center), calvix},
        {"model without a template", maker_edid("QVT-8K23456", pitch, slope, center), dornel},
    };
    for (const auto& c : cases) {
        const Monitors m = snapshot({raw_display(c.edid)});
        EXPECT_TRUE(m.maker_flags[0]) << c.what;
        EXPECT_EQ(m.hw_versions[0], c.version) << c.what;
        EXPECT_FALSE(m.calibrations[0]) << c.what;
    }
    // Shows that the shared pitch and slope text does decode to eight bytes, so the cases made
    // with `maker_edid` are refused for their names and not for their text.
    EXPECT_EQ(base64_decode(pitch_slope).size(), 8u);
}

TEST_F(MonitorsSnapshot, EveryVersionWithEdidValuesTakesThem)
{
    // One character after the hyphen picks the version here. "QVT-8123456" has a calibration,
    // whereas "QVT-8K23456" in the test above is another model.
    const struct {
        const char* name;
        QVTHWVersion version;
    } cases[] = {{"QVT-P123456", pellin}, {"QVT-8123456", zandor_gen2}, {"QVT-D123456", quillon_gen2},
                 {"QVT-E123456", ivrel_p}, {"QVT-G123456", ivrel_l},     {"QVT-L123456", zandor_gen3_l}};
    for (const auto& c : cases) {
        const Monitors m = snapshot({raw_display(maker_edid(c.name, 40.0f, 6.0f, 0.25f))});
        EXPECT_EQ(m.hw_versions[0], c.version) << c.name;
        ASSERT_TRUE(m.calibrations[0]) << c.name;
        EXPECT_EQ(m.calibrations[0]->FilePitch(), 40.0f) << c.name;
        // The template's serial prefix ("QVT-PELN-" for "QVT-P") and the unit's six characters.
        Calibration model(QVTCalTemplates[c.version], "");
        // Skipping five characters drops the "QVT-P" part and leaves "123456", which follows the
        // template's own prefix.
        EXPECT_EQ(m.calibrations[0]->Serial(), model.Serial() + std::string(c.name + 5, 6)) << c.name;
    }
}

TEST_F(MonitorsSnapshot, TwoDisplaysOfOneModelKeepTheirOwnEdid)
{
    auto first = maker_edid("QVT-A111111", 50.0f, -7.0f, 0.1f);
    auto second = maker_edid("QVT-A222222", 51.0f, -6.0f, 0.2f);
    // Bytes 10 and 11 of an EDID hold the product code, low byte first, so both displays report
    // 0x1234. A lookup by product code alone would give the two units the same EDID.
    first[10] = second[10] = 0x34; // one product code
    first[11] = second[11] = 0x12;
    const Monitors m = snapshot({raw_display(first), raw_display(second, 1536)});
    EXPECT_EQ(m.product_ids[0], m.product_ids[1]);
    EXPECT_EQ(m.names, (std::vector<std::string>{"QVT-A111111", "QVT-A222222"}));
    EXPECT_EQ(m.edids[0], first);
    EXPECT_EQ(m.edids[1], second);
    ASSERT_TRUE(m.calibrations[0] && m.calibrations[1]);
    EXPECT_EQ(m.calibrations[0]->FilePitch(), 50.0f);
    EXPECT_EQ(m.calibrations[1]->FilePitch(), 51.0f);
    EXPECT_EQ(m.calibrations[1]->Center(), 0.2f);
}

TEST_F(MonitorsSnapshot, VisualJsonOnTheDrivePrevails)
{
    // The serial names the first unit only. The numbers differ from the EDID's, so each check
    // shows which source was used.
    const std::string visual =
        R"({"serial":"QVT-A123456","pitch":{"value":49.5},"slope":{"value":-5.5},"center":{"value":0.75},)"
        R"("screenW":{"value":3840},"screenH":{"value":2160},"invView":{"value":1},"DPI":{"value":283},)"
        R"("viewCone":{"value":40},"flipSubp":{"value":0},"flipImageX":{"value":0},"flipImageY":{"value":0}})";
    // DRIVE stands for one mounted drive below the root that the fixture set.
    const auto file = temp.write("DRIVE/QVT_calibration/visual.json", visual);
    const Monitors m = snapshot({raw_display(maker_edid("QVT-A123456", 52.0f, -7.0f, 0.1f)),
                                 raw_display(maker_edid("QVT-A654321", 52.0f, -7.0f, 0.1f))});
    ASSERT_TRUE(m.calibrations[0] && m.calibrations[1]);
    EXPECT_EQ(m.calibrations[0]->FilePitch(), 49.5f);
    EXPECT_EQ(m.calibrations[0]->Center(), 0.75f);
    EXPECT_EQ(m.calibrations[0]->CalibrationPath(), file.wstring());
    EXPECT_EQ(m.calibrations[1]->FilePitch(), 52.0f); // another unit's file is not taken
}

TEST_F(MonitorsSnapshot, CopiesShareTheCalibrations)
{
    const Monitors m = snapshot({raw_display(maker_edid("QVT-A123456", 52.0f, -7.0f, 0.1f))});
    const Monitors copy(m);
    EXPECT_EQ(copy.count, 1u);
    // This compares pointers: a copied snapshot refers to the same calibration object, so a change
    // made through one is seen through the other.
    EXPECT_EQ(copy.calibrations[0], m.calibrations[0]);
    EXPECT_EQ(copy.names, m.names);
}
