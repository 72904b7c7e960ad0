/*
 * Checks which source supplies a display's calibration: a plug-in override, the polled snapshot,
 * or a page read from a HID device. Most tests prepare the rig's fakes, build the object with make
 * and compare the returned pointer, so a match means the very same object came back. Joystick and
 * HID changes show only after poll_monitors, while the plug-in flag counts at the next read. The
 * last two tests cover how a calibration's firmware version is filled in.
 */
#include <gtest/gtest.h>

#include "SysinfoFakes.h"

using namespace sysfake;

namespace {

// Passed in place of an index, this selects the first maker display, not a position.
constexpr unsigned kMinusOne = ISystemInformation::kFirstMakerDisplay;

class CalibrationPrecedence : public SysinfoTest {
protected:
    // A maker display that carries no calibration of its own, so only HID can give one.
    static Display bare_maker(const std::string& name)
    {
        Display display = maker(name, ivrel_p);
        display.calibration = nullptr;
        return display;
    }
    Results read(ISystemInformation& info, unsigned index, std::shared_ptr<ICalibration>& out)
    {
        return info.monitor_read_calibration(index, out, false);
    }
};

} // namespace

// The override is found by display name. Without it, the same third-party display would answer the
// calibration read with Failure.
TEST_F(CalibrationPrecedence, PluginOverrideMakesAnyDisplayTheMakersWithThatCalibration)
{
    auto override_calibration = calibration(2560, 1440, "QVT-override");
    rig.tmode->set("DELL U2720Q", override_calibration);
    rig.plugin_loaded = true;
    auto info = make({third_party("DELL U2720Q")});

    bool made = false;
    EXPECT_EQ(info->monitor_is_made_by_veyra(0, made, false), Completion);
    EXPECT_TRUE(made);
    std::shared_ptr<ICalibration> out;
    EXPECT_EQ(read(*info, 0, out), Completion);
    EXPECT_EQ(out, override_calibration);
    std::shared_ptr<MonitorValidation> validation;
    ASSERT_EQ(info->validate_monitor(0, validation, false), Completion);
    EXPECT_TRUE(validation->valid_overall());
}

// The maker display sits at index 1 behind a third-party one, so index 1 and kMinusOne must reach
// the same display.
TEST_F(CalibrationPrecedence, PluginOverrideWinsOverTheSnapshotAndAppliesToMinusOne)
{
    Display display = maker("QVT-A123456");
    auto override_calibration = calibration(1536, 2048, "QVT-override");
    rig.tmode->set(display.name, override_calibration);
    auto info = make({third_party("DELL U2720Q"), display});

    std::shared_ptr<ICalibration> out;
    EXPECT_EQ(read(*info, kMinusOne, out), Completion);
    EXPECT_EQ(out, display.calibration) << "no plug-in loaded";
    // No poll follows, so the flag has to take effect on a snapshot that already exists.
    rig.plugin_loaded = true;
    EXPECT_EQ(read(*info, 1, out), Completion);
    EXPECT_EQ(out, override_calibration);
    EXPECT_EQ(read(*info, kMinusOne, out), Completion);
    EXPECT_EQ(out, override_calibration);
}

TEST_F(CalibrationPrecedence, SnapshotCalibrationIsUsedOnlyForMakerDisplays)
{
    Display other = third_party("DELL U2720Q");
    other.calibration = calibration(); // e.g. any visual.json found for an empty name
    rig.joysticks->set({"Lumastra Controller"});
    // This page names the maker display and would fit it, so the zero query count below shows that
    // the poll skips the HID read when no maker display needs it.
    rig.hid->set(calibration(1536, 2048, "QVT-A123456"));
    Display display = maker("QVT-A123456");
    auto info = make({other, display});

    std::shared_ptr<ICalibration> out;
    EXPECT_EQ(read(*info, 1, out), Completion);
    EXPECT_EQ(out, display.calibration);
    EXPECT_EQ(read(*info, 0, out), Failure);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(rig.hid->query_count(), 0) << "every maker display had its own calibration";
}

TEST_F(CalibrationPrecedence, HidPageServesTheMakerDisplayItNames)
{
    auto page = calibration(1440, 2560, "QVT-E000123", "/dev/hidraw0");
    rig.hid->set(page);
    rig.joysticks->set({"Lumastra Controller"});
    auto info = make({bare_maker("QVT-E000999"), bare_maker("QVT-E000123"), third_party("DELL U2720Q")});

    std::shared_ptr<ICalibration> out = calibration();
    EXPECT_EQ(read(*info, 1, out), Completion);
    EXPECT_EQ(out, page);
    // Here kMinusOne resolves to index 0, QVT-E000999, and does not move on to index 1, which the
    // page fits. The output still holds the page from the read before, so null proves that it was
    // cleared.
    EXPECT_EQ(read(*info, kMinusOne, out), Completion) << "joysticks attached, none for display 0";
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(read(*info, 0, out), Completion);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(read(*info, 2, out), Failure) << "a third-party display never takes the page";
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(read(*info, 3, out), Failure) << "nor does an index past the end";
    EXPECT_EQ(out, nullptr);
}

// The page's PELN- corresponds to a plain P in the display name: QVT-PELN-123456 has to match
// QVT-P123456. Comparing the two texts directly would find no page.
TEST_F(CalibrationPrecedence, ShortenedPellinSerialMatchesTheDisplayName)
{
    auto page = calibration(1536, 2048, "QVT-PELN-123456");
    rig.hid->set(page);
    rig.joysticks->set({"Lumastra"});
    auto info = make({bare_maker("QVT-P123456")});
    std::shared_ptr<ICalibration> out;
    EXPECT_EQ(read(*info, 0, out), Completion);
    EXPECT_EQ(out, page);
}

TEST_F(CalibrationPrecedence, HidIsReadOncePerPollAndOnlyThroughLumastraJoysticks)
{
    rig.hid->set(calibration(1440, 2560, "QVT-E000123"));
    // Two of these four names qualify, and the entry without a name must not end the scan.
    rig.joysticks->set({"Gamepad", std::nullopt, "Lumastra Controller", "Lumastra Controller"});
    auto info = make({bare_maker("QVT-E000123")});
    std::shared_ptr<ICalibration> out;
    // Repeated reads and the validation use the page kept by the poll, so the count stays at the 2
    // queries made during construction.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(read(*info, 0, out), Completion);
    std::shared_ptr<MonitorValidation> validation;
    EXPECT_EQ(info->validate_monitor(0, validation, false), Completion);
    EXPECT_EQ(rig.hid->query_count(), 2) << "one query per Lumastra joystick, at the poll only";
    EXPECT_EQ(rig.joysticks->opened, (std::vector<int>{0, 1, 2, 3}));

    info->poll_monitors();
    EXPECT_EQ(rig.hid->query_count(), 4);
    EXPECT_EQ(rig.joysticks->counted, 2);
}

// No joystick at all means Failure, unlike the Completion with null given when joysticks are
// attached but the page names another display.
TEST_F(CalibrationPrecedence, WithoutJoysticksTheHidFallbackAnswersFailure)
{
    auto info = make({bare_maker("QVT-E000123")});
    std::shared_ptr<ICalibration> out = calibration();
    EXPECT_EQ(read(*info, 0, out), Failure);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(read(*info, kMinusOne, out), Failure);

    // Plugged in later: the next poll counts it.
    rig.joysticks->set({"Lumastra Controller"});
    rig.hid->set(calibration(1440, 2560, "QVT-E000123"));
    info->poll_monitors();
    EXPECT_EQ(read(*info, 0, out), Completion);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Serial(), "QVT-E000123");
}

// The broadcast must come before the joystick is removed and the second poll runs. It keeps the
// first snapshot with its page, while the polled snapshot is replaced by one without.
TEST_F(CalibrationPrecedence, BroadcastSnapshotKeepsTheHidPageOfItsPoll)
{
    auto page = calibration(1440, 2560, "QVT-E000123");
    rig.hid->set(page);
    rig.joysticks->set({"Lumastra Controller"});
    auto info = make({bare_maker("QVT-E000123")});
    info->monitor_state_broadcast_to_orchestrations(false);
    rig.joysticks->set({});
    info->poll_monitors();
    std::shared_ptr<ICalibration> out;
    EXPECT_EQ(info->monitor_read_calibration(0, out, true), Completion);
    EXPECT_EQ(out, page);
    EXPECT_EQ(info->monitor_read_calibration(0, out, false), Failure);
}

TEST_F(CalibrationPrecedence, FirmwareVersionIsAskedWithTheIvrelCommandForItsSerials)
{
    struct Case {
        std::string serial;
        bool ivrel;
    };
    // The serial's beginning decides: QVT-E000123 asks with true, QVT-A123456 with false. The last
    // two entries are too short to hold the full prefix and must still give false.
    const Case cases[] = {{"QVT-E000123", true}, {"QVT-A123456", false}, {"QVTE", false}, {"", false}};
    auto info = make({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        std::shared_ptr<ICalibration> target = calibration(1536, 2048, c.serial);
        EXPECT_EQ(info->monitor_update_calibration(target), Completion);
        EXPECT_EQ(rig.firmware_asks().back(), c.ivrel);
        EXPECT_EQ(target->FirmwareVersion(), c.ivrel ? "VERG-2.1" : "FVER-1.4");
    }
    std::shared_ptr<ICalibration> none;
    EXPECT_EQ(info->monitor_update_calibration(none), ErrorInParams);
    // A null target is refused without asking for a version, so the count stays at 4, one per
    // case.
    EXPECT_EQ(rig.firmware_asks().size(), std::size(cases));
}

TEST_F(CalibrationPrecedence, FirmwareNotFoundStoresTheEmptyText)
{
    SystemInformationParts<Monitors> parts = rig.parts();
    parts.firmware_version = [](bool) { return std::string(); };
    auto info = std::make_unique<SystemInfo>(parts);
    std::shared_ptr<ICalibration> target = calibration();
    target->SetFirmwareVersion("old");
    EXPECT_EQ(info->monitor_update_calibration(target), Completion);
    EXPECT_EQ(target->FirmwareVersion(), "");
}
