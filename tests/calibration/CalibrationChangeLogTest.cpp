/*
 * Checks when the calibration change log writes and what it writes, by handing it a previous and a
 * current list. The calibrations are made from plain numbers, or in one test read from a file in a
 * temporary drive folder, and the output is read back from a capturing logger. Equal states must
 * stay silent even where a derived value is infinite or NaN; a changed value or list length must
 * log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "CalibrationFixture.h"

namespace {

using List = std::vector<std::shared_ptr<ICalibration>>;

// The defaults describe one 3840 x 2160 display, so a test names just what it changes. `cells` may
// be 2 at most, the number of records in `pattern`.
std::shared_ptr<ICalibration> numbers(float slope = -7.0f, float dpi = 283.0f, int cells = 0, float pitch = 50.0f)
{
    const SubpixelCell pattern[2] = {};
    return ICalibration::instance(0.5f, pitch, slope, 3840, 2160, dpi, 0.0f, 0, cells, pattern);
}

} // namespace

TEST_F(CalibrationTest, ChangeLogOfTwoEmptyListsAborts)
{
    EXPECT_EQ(ICalibration::log_calibration_changes({}, {}), Aborted);
    EXPECT_TRUE(log->entries().empty());
}

TEST_F(CalibrationTest, ChangeLogWritesEveryCurrentCalibrationInItsFormat)
{
    const List previous = {numbers(), numbers()};
    // Three entries against two count as a change. The null one has nothing to print, so two texts
    // are expected, the second from index 2 with its 2 cells.
    const List current = {numbers(), nullptr, numbers(-7.0f, 283.0f, 2)};
    EXPECT_EQ(ICalibration::log_calibration_changes(previous, current), Completion);
    const auto logged = log->texts(ILogger::Info);
    ASSERT_EQ(logged.size(), 2u);
    // Slope is 2160 / (3840 * -7) = -0.0803571. Shader pitch is 50 * 3840 / 283 = 678.445 times
    // cos(atan(-1/7)) = 0.98995, so 671.627.
    EXPECT_EQ(logged[0], L"Calibration State Changed:\n"
                         L"\tSerial: \n"
                         L"\tScreenW: 3840\n"
                         L"\tScreenH: 2160\n"
                         L"\tCenter: 0.5\n"
                         L"\tSlope: -0.0803571\n"
                         L"\tPitch: 50\n"
                         L"\tShader Pitch: 671.627\n"
                         L"\tSubpixel Cell Count: 0\n");
    EXPECT_NE(logged[1].find(L"\tSubpixel Cell Count: 2\n"), std::wstring::npos);
    EXPECT_EQ(log->entries().size(), 2u);
}

TEST_F(CalibrationTest, ChangeLogNamesTheFileACalibrationCameFrom)
{
    const std::string text = R"({"serial": "QVT-A000123", "pitch": {"value": 50}, "slope": {"value": -7},
        "center": {"value": 0.5}, "screenW": {"value": 3840}, "screenH": {"value": 2160}, "invView": {},
        "DPI": {"value": 283}, "viewCone": {}, "flipSubp": {}, "flipImageX": {}, "flipImageY": {}})";
    const std::string path = temp.write("mounts/DRIVE/QVT_calibration/visual.json", text).string();
    auto from_file = Calibration().CheckFileCalibration("QVT-A000123");
    ASSERT_TRUE(from_file);
    EXPECT_EQ(ICalibration::log_calibration_changes({}, {from_file}), Completion);
    const auto logged = log->texts(ILogger::Info);
    ASSERT_EQ(logged.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(logged[0].rfind(L"Calibration State Changed:\n\tCalibration loaded by file: " +
                                  utf8_to_wide_lossy(path) + L"\n\tSerial: QVT-A000123\n\tScreenW: 3840\n",
                              0),
              0u)
        << logged[0];
}

TEST_F(CalibrationTest, ChangeLogComparesPairsByIndex)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        List previous, current;
        bool logs;
    };
    // A null on either side of a pair is no change, but a longer list is one even when the shared
    // pairs are equal.
    const Case cases[] = {
        {"same values, other objects", {numbers()}, {numbers()}, false},
        {"cell count 0 to 2", {numbers()}, {numbers(-7.0f, 283.0f, 2)}, true},
        {"slope changed", {numbers()}, {numbers(-6.9f)}, true},
        {"pitch changed in the last pair", {numbers(), numbers()}, {numbers(), numbers(-7.0f, 283.0f, 0, 51.0f)},
         true},
        {"empty to present at one index", {nullptr, numbers()}, {numbers(), numbers()}, false},
        {"present to empty at one index", {numbers()}, {nullptr}, false},
        {"one more display", {numbers()}, {numbers(), numbers()}, true},
        // Slope 0 gives an infinite shader slope, DPI 0 with pitch 0 a NaN pitch: still the same state.
        {"infinite slope both times", {numbers(0.0f)}, {numbers(0.0f)}, false},
        {"NaN pitch both times", {numbers(-7.0f, 0.0f, 0, 0.0f)}, {numbers(-7.0f, 0.0f, 0, 0.0f)}, false},
        {"infinite pitch both times", {numbers(-7.0f, 0.0f)}, {numbers(-7.0f, 0.0f)}, false},
        {"infinite pitch of the other sign", {numbers(-7.0f, 0.0f)}, {numbers(-7.0f, -0.0f)}, true},
        {"NaN pitch becomes finite", {numbers(-7.0f, 0.0f, 0, 0.0f)}, {numbers()}, true},
    };
    // Confirms that the inputs give the infinities and the NaN the case names speak of; otherwise
    // those rows would prove nothing.
    ASSERT_TRUE(std::isinf(numbers(0.0f)->Slope()) && numbers(-7.0f, 0.0f)->Pitch() == inf);
    ASSERT_TRUE(std::isnan(numbers(-7.0f, 0.0f, 0, 0.0f)->Pitch()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new logger for each case, so that entries of an earlier one cannot count here.
        auto capture = std::make_shared<CapturingLogger>();
        Calibration::set_logger(capture);
        EXPECT_EQ(ICalibration::log_calibration_changes(c.previous, c.current), Completion);
        EXPECT_EQ(!capture->texts(ILogger::Info).empty(), c.logs);
    }
}
