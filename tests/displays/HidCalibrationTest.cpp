/*
 * Reads calibration from scripted HID devices, from enumeration through the paged reply to the
 * parsed object. A fake hidapi replays the pages and records the calls, and a recording logger
 * shows whether an unusual panel size was reported. Whatever goes wrong, the query must return a
 * non-zero code and leave the caller's pointer empty.
 */
#include <gtest/gtest.h>

#include "FakeHid.h"
#include "RecordingLogger.h"
#include "displays/Calibration.h"
#include "displays/HumanInterFaceDevice.h"

using fakehid::FakeHidApi;

namespace {

constexpr unsigned short kVid = HumanInterFaceDevice::kCalibrationVendorId;
constexpr unsigned short kPid = HumanInterFaceDevice::kCalibrationProductId;

// Longer than the 60 bytes of text a first page carries, so reading it takes several pages.
std::string calibration_json(int width, int height)
{
    return "{\n  \"serial\": \"QVT-E000123\",\n  \"pitch\": { \"value\": 40.5 },\n  \"slope\": { \"value\": -6.5 },\n"
           "  \"center\": { \"value\": 0.25 },\n  \"screenW\": { \"value\": " +
           std::to_string(width) + " },\n  \"screenH\": { \"value\": " + std::to_string(height) +
           " },\n  \"invView\": { \"value\": 1 },\n  \"DPI\": { \"value\": 491 },\n  \"viewCone\": { \"value\": 58 },\n"
           "  \"flipSubp\": { \"value\": 0 },\n  \"flipImageX\": { \"value\": 0 },\n  \"flipImageY\": { \"value\": 0 }\n}";
}

class HidCalibration : public ::testing::Test {
protected:
    // The logger is shared by all Calibration objects, so TearDown takes it away again before the
    // next test.
    void SetUp() override { Calibration::set_logger(logger); }
    void TearDown() override { Calibration::set_logger(nullptr); }

    // One calibration device at `path` answering with `pages`.
    std::shared_ptr<FakeHidApi> device_with(std::deque<fakehid::Read> pages, const std::string& path = "/dev/hidraw0")
    {
        auto hid = std::make_shared<FakeHidApi>();
        hid->devices = {fakehid::device(path, kVid, kPid)};
        hid->scripts[path] = std::move(pages);
        return hid;
    }
    bool logged_unusual() { return logger->has(ILogger::Debug, L"Non-standard calibration detected."); }

    std::shared_ptr<testsupport::RecordingLogger> logger = std::make_shared<testsupport::RecordingLogger>();
};

} // namespace

TEST_F(HidCalibration, ReadsTheFirstDevicesCalibration)
{
    auto hid = device_with(fakehid::calibration_pages(calibration_json(1440, 2560)), "/dev/hidraw7");
    hid->devices.push_back(fakehid::device("/dev/hidraw8", kVid, kPid));
    std::shared_ptr<ICalibration> out;
    ASSERT_EQ(HumanInterFaceDevice(hid).query_calibration_from_joystick(out), 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Serial(), "QVT-E000123");
    EXPECT_EQ(out->FilePitch(), 40.5f);
    EXPECT_EQ(out->FileSlope(), -6.5f);
    EXPECT_EQ(out->ScreenW(), 1440);
    EXPECT_EQ(out->CalibrationPath(), L"/dev/hidraw7");
    EXPECT_FALSE(static_cast<Calibration&>(*out).unusual_size());
    EXPECT_FALSE(logged_unusual());
    // The fake sets this in the device's destructor, so the query has let go of the device by the
    // time it returns.
    EXPECT_TRUE(hid->logs.at("/dev/hidraw7")->closed);
    // The whole list is compared: the second matching device must not be opened.
    EXPECT_EQ(hid->calls, (std::vector<std::string>{"enumerate", "open /dev/hidraw7"}));
}

TEST_F(HidCalibration, PanelSizeOutsideTheResolutionTableIsUnusual)
{
    // Both 1440 x 2560 and 2560 x 1440 are known sizes, but one extra row, 1441, already makes a
    // panel unusual.
    const struct {
        int width, height;
        bool unusual;
    } cases[] = {{1440, 2560, false}, {7680, 4320, false}, {2560, 1440, false}, {1000, 1000, true},
                 {2560, 1440 + 1, true}};
    for (const auto& c : cases) {
        // A fresh logger for each case, or a line logged for an earlier size would count for a
        // later one.
        logger = std::make_shared<testsupport::RecordingLogger>();
        Calibration::set_logger(logger);
        std::shared_ptr<ICalibration> out;
        ASSERT_EQ(HumanInterFaceDevice(device_with(fakehid::calibration_pages(calibration_json(c.width, c.height))))
                      .query_calibration_from_joystick(out),
                  0);
        EXPECT_EQ(static_cast<Calibration&>(*out).unusual_size(), c.unusual) << c.width << "x" << c.height;
        EXPECT_EQ(logged_unusual(), c.unusual) << c.width << "x" << c.height;
    }
    // No panel is 0 x 0: that page is no calibration at all.
    std::shared_ptr<ICalibration> out;
    EXPECT_NE(HumanInterFaceDevice(device_with(fakehid::calibration_pages(calibration_json(0, 0))))
                  .query_calibration_from_joystick(out),
              0);
    EXPECT_EQ(out, nullptr);
}

TEST_F(HidCalibration, NothingUsableIsAFailureWithoutCalibration)
{
    // An announced length of 0xFFFF means there is no calibration. With no pages the fake's read
    // returns 0, a time-out. The unparsable text lacks its last brace, and the one cut short
    // announces its full length but delivers the first 60 bytes.
    const struct {
        const char* what;
        std::deque<fakehid::Read> pages;
    } cases[] = {
        {"no calibration on the device", {fakehid::first_page(0xFFFF, "")}},
        {"no answer", {}},
        {"empty text", {fakehid::first_page(0, "")}},
        {"text that does not parse", fakehid::calibration_pages("{\"pitch\":{\"value\":1}")},
        {"text cut short", {fakehid::calibration_pages(calibration_json(1440, 2560)).front()}},
    };
    for (const auto& c : cases) {
        // Starts out set, so the check below proves that a failed query clears it.
        std::shared_ptr<ICalibration> out = std::make_shared<Calibration>();
        EXPECT_EQ(HumanInterFaceDevice(device_with(c.pages)).query_calibration_from_joystick(out), 2) << c.what;
        EXPECT_FALSE(out) << c.what;
    }
}

TEST_F(HidCalibration, NoDeviceOrOneThatDoesNotOpen)
{
    auto none = std::make_shared<FakeHidApi>();
    // The ids differ from the calibration device's, so enumeration finds nothing to open.
    none->devices = {fakehid::device("firmware", 0x05DF, 0x16C0)};
    auto closed = std::make_shared<FakeHidApi>();
    closed->devices = {fakehid::device("locked", kVid, kPid)}; // no script: open fails
    for (const auto& hid : {none, closed}) {
        std::shared_ptr<ICalibration> out = std::make_shared<Calibration>();
        EXPECT_EQ(HumanInterFaceDevice(hid).query_calibration_from_joystick(out), 2);
        EXPECT_FALSE(out);
    }
    // The open was tried once and not repeated.
    EXPECT_EQ(closed->calls, (std::vector<std::string>{"enumerate", "open locked"}));
}
