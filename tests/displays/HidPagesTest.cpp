/*
 * Checks how a calibration text is read from a HID device in numbered pages. Page 0 gives the
 * announced length and the first 60 characters, later pages give 64 each, and requests go on until
 * that length is covered. `run` plays a queue of replies to the reader and returns the text with a
 * log of what was asked. No text at all means failure, which differs from an empty text.
 */
#include <gtest/gtest.h>

#include "FakeHid.h"
#include "displays/HumanInterFaceDevice.h"

using fakehid::Bytes;
using fakehid::DeviceLog;
using fakehid::FakeDevice;
using fakehid::Read;
using fakehid::first_page;
using fakehid::later_page;

namespace {

// Repeats the alphabet from `first`, so 28 letters end in "ab". Pages begun with 'a' and 'A'
// differ, which shows up swapped or repeated pages.
std::string letters(size_t n, char first = 'a')
{
    std::string text;
    for (size_t i = 0; i < n; ++i)
        text.push_back(static_cast<char>(first + i % 26));
    return text;
}

// The log is shared with the fake device, so it can still be read once `run` has destroyed that
// device.
struct Run {
    std::optional<std::string> text;
    std::shared_ptr<DeviceLog> log = std::make_shared<DeviceLog>();
};

Run run(std::deque<Read> script)
{
    Run r;
    FakeDevice device(std::move(script), r.log);
    r.text = read_calibration_text(device);
    return r;
}

} // namespace

TEST(HidCalibrationPages, RequestsAreZeroReportsNumberedAtByteThree)
{
    // 130 is 60 + 64 + 6, so the third page arrives full but only its first six characters count.
    const auto r = run({first_page(130, letters(60)), later_page(letters(64, 'A')), later_page(letters(64))});
    ASSERT_TRUE(r.text);
    EXPECT_TRUE(r.log->nonblocking);
    ASSERT_EQ(r.log->feature_reports.size(), 3u);
    for (size_t page = 0; page < 3; ++page) {
        Bytes expected(68, 0);
        expected[3] = static_cast<unsigned char>(page);
        EXPECT_EQ(r.log->feature_reports[page], expected) << "page " << page;
    }
    for (const auto& [length, timeout] : r.log->reads) {
        EXPECT_EQ(length, 68u);
        EXPECT_EQ(timeout, 150);
    }
    EXPECT_EQ(*r.text, letters(60) + letters(64, 'A') + letters(6));
}

TEST(HidCalibrationPages, AnnouncedLengthDecidesThePages)
{
    struct Case {
        unsigned length;
        size_t pages_sent;
        std::optional<std::string> text;
    };
    const std::string page0 = letters(60);
    const std::string page1 = letters(64, 'A');
    // A length of 60 fits page 0 exactly, while 61 costs a second request for one character. The
    // two refused lengths stop after page 0.
    const Case cases[] = {
        {0, 1, std::string()},
        {60, 1, page0},
        {61, 2, page0 + "A"},
        {0xFFFF, 1, std::nullopt},                  // the device holds no calibration
        {kMaxHidCalibrationLength + 1, 1, std::nullopt}, // more than 255 pages can address
    };
    for (const auto& c : cases) {
        const auto r = run({first_page(c.length, page0), later_page(page1), later_page(page1)});
        EXPECT_EQ(r.log->feature_reports.size(), c.pages_sent) << "length " << c.length;
        EXPECT_EQ(r.text, c.text) << "length " << c.length;
    }
}

TEST(HidCalibrationPages, LongestAddressableTextUsesEveryPageNumber)
{
    // The page number is a single byte, so the limit is 60 + 255 x 64 = 16380 characters.
    std::deque<Read> script{first_page(kMaxHidCalibrationLength, letters(60))};
    for (int page = 1; page <= 255; ++page)
        script.push_back(later_page(letters(64)));
    const auto r = run(script);
    ASSERT_TRUE(r.text);
    EXPECT_EQ(r.text->size(), kMaxHidCalibrationLength);
    ASSERT_EQ(r.log->feature_reports.size(), 256u);
    EXPECT_EQ(r.log->feature_reports.back()[3], 255);
}

TEST(HidCalibrationPages, ReplyInTwoPartsIsJoined)
{
    Bytes whole = first_page(66, letters(60)).bytes;
    Bytes head(whole.begin(), whole.begin() + 64);
    Bytes tail(whole.begin() + 64, whole.end());
    const auto r = run({{head}, {tail}, later_page("123456")});
    ASSERT_TRUE(r.text);
    EXPECT_EQ(*r.text, letters(60) + "123456");
    ASSERT_EQ(r.log->reads.size(), 3u);
    // 64 of the 68 bytes came first, so the second read asks for just the missing 4.
    EXPECT_EQ(r.log->reads[1], (std::pair<size_t, int>{4, 150}));
}

TEST(HidCalibrationPages, ReadThatIsNotAWholeReportStops)
{
    Bytes whole = first_page(100, letters(60)).bytes;
    const struct {
        const char* what;
        std::deque<Read> script;
    } cases[] = {
        {"no answer", {}},
        {"error", {{{}, -1}}},
        {"short report", {{Bytes(whole.begin(), whole.begin() + 67)}}},
        {"second part missing", {{Bytes(whole.begin(), whole.begin() + 64)}, {{}, 0}}},
        {"later page missing", {{whole}}},
    };
    for (const auto& c : cases) {
        const auto r = run(c.script);
        EXPECT_FALSE(r.text) << c.what;
        EXPECT_LE(r.log->feature_reports.size(), 2u) << c.what;
    }
}

TEST(HidCalibrationPages, BlanksAreDroppedButCounted)
{
    // 30 characters are sent and 26 kept: two spaces, the tab and the line feed go, the carriage
    // return stays. The announced length covers all 30.
    const std::string sent = "{\"name\": \"two words\",\t\"x\":\r\n1}";
    const auto r = run({first_page(static_cast<unsigned>(sent.size()), sent)});
    ASSERT_TRUE(r.text);
    EXPECT_EQ(*r.text, "{\"name\":\"twowords\",\"x\":\r1}");
}
