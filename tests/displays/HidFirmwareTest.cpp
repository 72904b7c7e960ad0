/*
 * Drives the firmware-version query against a scripted HID API, so no hardware is needed. Each
 * test lists devices, queues the replies a path will give, runs the query, then checks the
 * returned text and the recorded calls. The device path ties a listing to its replies and its log.
 * The failures tried here all come back as an empty string, so the call list is what tells a
 * failed open from a missing interface.
 */
#include <gtest/gtest.h>

#include "FakeHid.h"
#include "displays/HID.h"

using fakehid::Bytes;
using fakehid::FakeHidApi;
using fakehid::Read;

namespace {

constexpr unsigned short kVid = HID::kFirmwareVendorId;
constexpr unsigned short kPid = HID::kFirmwareProductId;

Read reply(const std::string& text)
{
    return {Bytes(text.begin(), text.end())};
}

// Builds the 65-byte report the device should receive: two fixed bytes, the command text, then
// zeros to the end. The text is 24 bytes only for a four-letter command: 1 + 8 + 4 + 10 + 1.
Bytes command_report(const std::string& command)
{
    Bytes report(65, 0);
    report[0] = 0x45;
    report[1] = 0x05;
    const std::string text = "\x07{\"cmd\":\"" + command + "\",\"rid\":1}\x0D";
    EXPECT_EQ(text.size(), 24u);
    std::copy(text.begin(), text.end(), report.begin() + 2);
    return report;
}

} // namespace

TEST(HidFirmware, SendsTheModelsCommandOnceAndReadsOneReply)
{
    for (const bool ivrel : {false, true}) {
        FakeHidApi hid;
        hid.devices = {fakehid::device("/dev/hidraw3", kVid, kPid)};
        hid.scripts["/dev/hidraw3"] = {reply("xx{\"val\":\"2.1.7\"}")};
        EXPECT_EQ(HID::GetFirmwareVersion(hid, kVid, kPid, nullptr, ivrel), "2.1.7");

        // The log is read after the query has returned, which is why the closing of the device can
        // be checked too.
        const auto& log = *hid.logs.at("/dev/hidraw3");
        ASSERT_EQ(log.feature_reports.size(), 1u);
        EXPECT_EQ(log.feature_reports[0], command_report(ivrel ? "VERG" : "FVER"));
        ASSERT_EQ(log.reads.size(), 1u);
        EXPECT_EQ(log.reads[0], (std::pair<size_t, int>{64, 5000}));
        EXPECT_TRUE(log.nonblocking);
        EXPECT_TRUE(log.closed);
        EXPECT_EQ(hid.calls, (std::vector<std::string>{"init", "enumerate", "open /dev/hidraw3", "exit"}));
    }
}

TEST(HidFirmware, ReplyParsing)
{
    const struct {
        Read read;
        std::string version;
    } cases[] = {
        {reply("\x01\x02{\"rid\":1,\"val\":\"1.0.12\",\"x\":2}"), "1.0.12"},
        {reply("va{\"val\":\"9\""), "9"},     // the first two bytes are never part of the text
        {reply("\x01"), ""},                  // a single byte
        {reply("xx"), ""},                    // nothing after the two ignored bytes
        {reply("xx{\"ver\":\"1.0\"}"), ""},   // no marker
        {reply("xx{\"val\":\"1.0"), ""},      // no closing quote
        {reply("xx{\"val\":\"\"}"), ""},      // empty version
        {{{}, 0}, ""},                        // time-out
        {{{}, -1}, ""},                       // error
    };
    for (const auto& c : cases) {
        FakeHidApi hid;
        hid.devices = {fakehid::device("p", kVid, kPid)};
        hid.scripts["p"] = {c.read};
        EXPECT_EQ(HID::GetFirmwareVersion(hid, kVid, kPid, nullptr, false), c.version);
    }
}

TEST(HidFirmware, InterfaceChoice)
{
    FakeHidApi hid;
    // The order matters: the first entry has the wanted serial and must still be passed over, and
    // without a serial the next one in the list wins.
    hid.devices = {
        fakehid::device("consumer", kVid, kPid, 12, L"S1"),
        fakehid::device("other-serial", kVid, kPid, 1, L"S0"),
        fakehid::device("no-serial", kVid, kPid, 1),
        fakehid::device("wanted", kVid, kPid, 1, L"S1"),
    };
    for (const char* path : {"consumer", "other-serial", "no-serial", "wanted"})
        hid.scripts[path] = {};

    auto opened = [&](const wchar_t* serial) {
        hid.calls.clear();
        auto device = hid_open_ignore_consumer_controls(hid, kVid, kPid, serial);
        EXPECT_TRUE(device);
        return hid.calls.back();
    };
    EXPECT_EQ(opened(L"S1"), "open wanted");
    EXPECT_EQ(opened(nullptr), "open other-serial");
}

TEST(HidFirmware, FirstMatchThatFailsToOpenGivesNothing)
{
    FakeHidApi hid;
    // Only "fine" gets a script, and a listed path without one cannot be opened. The query must
    // not move on to the second match, yet still has to shut the library down.
    hid.devices = {fakehid::device("broken", kVid, kPid), fakehid::device("fine", kVid, kPid)};
    hid.scripts["fine"] = {reply("xx{\"val\":\"1\"}")};
    EXPECT_EQ(HID::GetFirmwareVersion(hid, kVid, kPid, nullptr, false), "");
    EXPECT_EQ(hid.calls, (std::vector<std::string>{"init", "enumerate", "open broken", "exit"}));
}

TEST(HidFirmware, NoInterfaceStillShutsHidapiDown)
{
    FakeHidApi hid;
    hid.devices = {fakehid::device("calibration", 0x04D8, 0xEF7E)};
    EXPECT_EQ(HID::GetFirmwareVersion(hid, kVid, kPid, nullptr, false), "");
    EXPECT_EQ(hid.calls, (std::vector<std::string>{"init", "enumerate", "exit"}));
}

TEST(HidFirmware, NullDeviceGivesEmptyText)
{
    EXPECT_EQ(GetFirmwareVersion(nullptr), "");
    EXPECT_EQ(GetFirmwareVersionIvrel(nullptr), "");
}
