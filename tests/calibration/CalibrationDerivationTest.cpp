/*
 * Checks the values a calibration derives for the shader from its raw lens numbers: pitch, slope,
 * center and subpixel cells. A small reference computes the formulas independently, and
 * calibrations built from JSON text and from plain numbers must both agree with it to the last
 * bit. Further tests pin known displays, division by zero, the scaling of cells, repeated
 * derivation, and the firmware text shared between two threads.
 */
#include <gtest/gtest.h>

#include <bit>
#include <nlohmann/json.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "CalibrationFixture.h"

namespace {

struct LensValues {
    float pitch, slope, center, dpi, flip_x;
    int width, height;
};

// The shader formulas, one float operation at a time, so the comparison below is bit for bit.
struct ShaderValues {
    float pitch, slope, center;
};

// For 3840 x 2160, pitch 50, slope -7 and DPI 283 this gives a pitch of about 671.627 and a slope
// of about -0.0803571. A flip above 0.5 negates the slope and adds 0.5 to the center. Regrouping
// the operations can change the rounding and so break the bit comparison.
ShaderValues reference(const LensValues& v)
{
    const float w = static_cast<float>(v.width);
    const float h = static_cast<float>(v.height);
    const float sign = v.flip_x > 0.5f ? -1.0f : 1.0f;
    const float inverse_slope = 1.0f / v.slope;
    const float angle = atanf(inverse_slope);
    const float cosine = cosf(angle);
    float pitch = v.pitch * w;
    pitch = pitch / v.dpi;
    pitch = pitch * cosine;
    const float slope = h / (w * v.slope) * sign;
    const float center = v.flip_x > 0.5f ? v.center + 0.5f : v.center;
    return {pitch, slope, center};
}

std::string lens_json(const LensValues& v)
{
    // Six fixed decimals would round some floats, so this serves just the whole-numbered width and
    // height: 3840 becomes 3840.000000.
    auto value = [](double x) { return "{\"value\": " + std::to_string(x) + "}"; };
    std::ostringstream text;
    text.imbue(std::locale::classic());
    // Nine significant digits bring any float back exactly; with fewer, the calibration read from
    // text could differ in its last bits from the one given numbers.
    text.precision(9);
    text << "{\"pitch\": {\"value\": " << v.pitch << "}, \"slope\": {\"value\": " << v.slope
         << "}, \"center\": {\"value\": " << v.center << "}, \"screenW\": " << value(v.width)
         << ", \"screenH\": " << value(v.height) << ", \"invView\": {}, \"DPI\": {\"value\": " << v.dpi
         << "}, \"viewCone\": {}, \"flipSubp\": {}, \"flipImageX\": {\"value\": " << v.flip_x
         << "}, \"flipImageY\": {}}";
    return text.str();
}

// Compares bit patterns because float equality would take 0 and -0 as the same and a NaN as
// different from itself.
void expect_same_bits(float actual, float expected, const char* what)
{
    EXPECT_EQ(std::bit_cast<std::uint32_t>(actual), std::bit_cast<std::uint32_t>(expected))
        << what << ": " << actual << " vs " << expected;
}

const LensValues kVectors[] = {
    {50.0f, -7.0f, 0.5f, 283.0f, 0.0f, 3840, 2160},
    {50.0f, -7.0f, 0.5f, 283.0f, 0.6f, 3840, 2160},
    {44.72f, -7.45f, 0.0f, 283.0f, 0.0f, 2160, 3840},
    {80.7f, -6.3f, -0.3f, 491.0f, 0.0f, 1440, 2560},
    {42.0f, -6.0f, 0.3f, 136.6f, 0.0f, 7680, 4320},
    {75.0f, 7.2f, 0.2f, 491.0f, 0.5f, 2560, 1440}, // 0.5 is not above 0.5: no flip
};

} // namespace

TEST_F(CalibrationTest, ShaderValuesMatchTheFormulasBitForBit)
{
    for (const LensValues& v : kVectors) {
        SCOPED_TRACE(lens_json(v));
        const ShaderValues expected = reference(v);
        Calibration from_file(lens_json(v), "");
        // Stops here on a failed parse, since the values compared below would then not come from
        // the text.
        ASSERT_FALSE(from_file.parse_failed());
        Calibration from_numbers(v.center, v.pitch, v.slope, v.width, v.height, v.dpi, v.flip_x, 0, 0, nullptr);
        for (Calibration* c : {&from_file, &from_numbers}) {
            expect_same_bits(c->Pitch(), expected.pitch, "pitch");
            expect_same_bits(c->Slope(), expected.slope, "slope");
            expect_same_bits(c->Center(), expected.center, "center");
        }
    }
}

TEST_F(CalibrationTest, ShaderValuesOfKnownDisplays)
{
    Calibration plain(0.5f, 50.0f, -7.0f, 3840, 2160, 283.0f, 0.0f, 0, 0, nullptr);
    // 50 * 3840 / 283 = 678.445, times cos(atan(-1/7)) = 0.98995, gives 671.6265.
    EXPECT_NEAR(plain.Pitch(), 671.6265, 1e-3);
    EXPECT_NEAR(plain.Slope(), -0.08035714, 1e-8);
    EXPECT_EQ(plain.Center(), 0.5f);

    // Flipped: the slope changes sign and the center moves by half a lens.
    Calibration flipped(0.1f, 50.0f, -7.0f, 3840, 2160, 283.0f, 0.6f, 0, 0, nullptr);
    EXPECT_NEAR(flipped.Slope(), 0.08035714, 1e-8);
    // The exact check repeats the float addition, whose result need not equal the decimal 0.6; the
    // next line therefore allows a tolerance.
    EXPECT_EQ(flipped.Center(), 0.1f + 0.5f);
    EXPECT_NEAR(flipped.Center(), 0.6, 1e-7);
    EXPECT_EQ(flipped.Pitch(), plain.Pitch());
}

TEST_F(CalibrationTest, ZeroSlopeOrDpiIsNotAnError)
{
    Calibration flat(0.5f, 50.0f, 0.0f, 3840, 2160, 283.0f, 0.0f, 0, 0, nullptr);
    // 2160 / (3840 * 0) is infinite. The pitch nearly vanishes instead: atan of infinity is a
    // quarter turn, whose float cosine is about -4e-8, not exactly 0.
    EXPECT_TRUE(std::isinf(flat.Slope()));
    EXPECT_LT(std::fabs(flat.Pitch()), 1e-4f);
    Calibration no_density(0.5f, 50.0f, -7.0f, 3840, 2160, 0.0f, 0.0f, 0, 0, nullptr);
    EXPECT_TRUE(std::isinf(no_density.Pitch()));
}

TEST_F(CalibrationTest, CellsFromNumbersAreGivenInPixels)
{
    // X offsets are divided by the width and Y offsets by the height: 384 / 3840 = 0.1, 216 / 2160
    // = 0.1, 1080 / 2160 = 0.5.
    const SubpixelCell cells[] = {{384.0f, 216.0f, -3840.0f, 1080.0f, 0.0f, -2160.0f}, {1, 2, 3, 4, 5, 6}};
    Calibration calibration(0.0f, 50.0f, -7.0f, 3840, 2160, 283.0f, 0.0f, 3, 2, cells);
    EXPECT_EQ(calibration.CellPatternMode(), 3);
    ASSERT_EQ(calibration.SubpixelCellCount(), 2);
    const SubpixelCell first = calibration.GetSubpixelCell(0);
    EXPECT_EQ(first.ROffsetX, 0.1f);
    EXPECT_EQ(first.ROffsetY, 0.1f);
    EXPECT_EQ(first.GOffsetX, -1.0f);
    EXPECT_EQ(first.GOffsetY, 0.5f);
    EXPECT_EQ(first.BOffsetY, -1.0f);
    // No JSON stands behind a calibration made from numbers, so the handle is an empty object, and
    // serial and path are empty too.
    EXPECT_EQ(calibration.native_handle()->dump(), "{}");
    EXPECT_EQ(calibration.Serial(), "");
    EXPECT_EQ(calibration.CalibrationPath(), L"");
    EXPECT_EQ(calibration.DPI(), 283.0f);

    // Without a positive count (or without records) the cells are not read.
    EXPECT_EQ(Calibration(0, 50, -7, 3840, 2160, 283, 0, 0, 0, cells).SubpixelCellCount(), 0);
    EXPECT_EQ(Calibration(0, 50, -7, 3840, 2160, 283, 0, 0, -4, cells).SubpixelCellCount(), 0);
    EXPECT_EQ(Calibration(0, 50, -7, 3840, 2160, 283, 0, 0, 2, nullptr).SubpixelCellCount(), 0);
    EXPECT_EQ(ICalibration::instance(0, 50, -7, 3840, 2160, 283, 0, 0, 1, cells)->SubpixelCellCount(), 1);
}

TEST_F(CalibrationTest, DerivingAgainChangesNothing)
{
    const SubpixelCell cells[] = {{384.0f, 216.0f, 1.0f, 2.0f, 3.0f, 4.0f}};
    Calibration calibration(0.5f, 50.0f, -7.0f, 3840, 2160, 283.0f, 0.6f, 0, 1, cells);
    const SubpixelCell once = calibration.GetSubpixelCell(0);
    const float pitch = calibration.Pitch(), slope = calibration.Slope(), center = calibration.Center();
    // Construction has already derived once. Working from derived values instead of the raw ones
    // would move the center from 1.0 to 1.5 and shrink the first offset from 0.1 to 0.1 / 3840.
    calibration.initUniforms();
    calibration.initUniforms();
    const SubpixelCell thrice = calibration.GetSubpixelCell(0);
    EXPECT_EQ(std::memcmp(&once, &thrice, sizeof(once)), 0);
    EXPECT_EQ(once.ROffsetX, 0.1f);
    EXPECT_EQ(calibration.Pitch(), pitch);
    EXPECT_EQ(calibration.Slope(), slope);
    EXPECT_EQ(calibration.Center(), center);
}

TEST_F(CalibrationTest, FirmwareTextIsSafeToReadWhileItIsWritten)
{
    Calibration calibration(0.5f, 50.0f, -7.0f, 3840, 2160, 283.0f, 0.0f, 0, 0, nullptr);
    EXPECT_EQ(calibration.FirmwareVersion(), "");
    // The two texts differ in length, and the long one needs heap storage in common string
    // implementations, so an unguarded read could meet a half-changed or freed buffer.
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            calibration.SetFirmwareVersion(i % 2 ? "firmware 1.0.0-long-enough-to-allocate" : "2.1");
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string seen = calibration.FirmwareVersion();
        // Empty is allowed because the reader may get here before the first write.
        ASSERT_TRUE(seen.empty() || seen == "2.1" || seen == "firmware 1.0.0-long-enough-to-allocate") << seen;
    }
    writer.join();
    // The last pass has i = 1999, which is odd, so the long text is what remains.
    EXPECT_EQ(calibration.FirmwareVersion(), "firmware 1.0.0-long-enough-to-allocate");
}
