/*
 * Checks how a calibration file is found on mounted drives and turned into a calibration. Tests
 * lay out drive folders under a temporary root, then ask either for the raw text and its path or
 * for a parsed calibration. The search picks a file by serial, or takes the first acceptable one
 * when the serial is empty; parsing and validation come afterwards, so a chosen file can still
 * yield no calibration. Loading by explicit path and the limits of the file reader are covered at
 * the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "CalibrationFixture.h"

namespace fs = std::filesystem;

namespace {

std::string visual_json(const std::string& serial, float pitch = 50.0f)
{
    return R"({"serial": ")" + serial + R"(", "pitch": {"value": )" + std::to_string(pitch) +
           R"(}, "slope": {"value": -7.0}, "center": {"value": 0.5}, "screenW": {"value": 3840},
           "screenH": {"value": 2160}, "invView": {}, "DPI": {"value": 283}, "viewCone": {},
           "flipSubp": {}, "flipImageX": {}, "flipImageY": {}})";
}

} // namespace

class CalibrationFileSearch : public CalibrationTest {
protected:
    // Writes <mounts>/<drive>/QVT_calibration/visual.json.
    std::string put(const std::string& drive, const std::string& text, const std::string& root = "mounts")
    {
        return temp.write(root + "/" + drive + "/QVT_calibration/visual.json", text).string();
    }
    // Ends in a slash because tests append drive names directly to it.
    std::string mounts() const { return (temp.path() / "mounts").string() + "/"; }
};

TEST_F(CalibrationFileSearch, FindsTheDriveOfTheSerialAndRecordsItsPath)
{
    // A drive with another serial lies beside the wanted one, so the match has to come from the
    // serial and not from being the sole file.
    put("OTHER", visual_json("QVT-B000001"));
    const std::string path = put("DISPLAY", visual_json("QVT-A000123"));

    std::string found_path;
    const std::string text = Calibration::GetCalibrationFromFile("QVT-A000123", found_path);
    EXPECT_EQ(text, visual_json("QVT-A000123"));
    EXPECT_EQ(found_path, path);

    auto calibration = Calibration().CheckFileCalibration("QVT-A000123");
    ASSERT_TRUE(calibration);
    EXPECT_EQ(calibration->Serial(), "QVT-A000123");
    EXPECT_EQ(calibration->CalibrationPath(), utf8_to_wide_lossy(path));

    // Each candidate is logged at Debug before it is judged; a missing line here would mean the
    // path was never tried.
    const auto searched = log->texts(ILogger::Debug);
    EXPECT_NE(std::find(searched.begin(), searched.end(), L"Searching path: " + utf8_to_wide_lossy(path)),
              searched.end());
}

TEST_F(CalibrationFileSearch, AcceptsTheShortenedPellinSerial)
{
    struct Case {
        const char* in_file;
        const char* asked;
        bool matches;
    };
    // QVT-PELN-123 in a file also answers to QVT-P123. The asked serial is taken as it stands, so
    // the reverse pair does not match.
    const Case cases[] = {
        {"QVT-PELN-123", "QVT-P123", true},
        {"QVT-P123", "QVT-P123", true},
        {"QVT-PELN-123", "QVT-PELN-123", true},
        {"QVT-P123", "QVT-PELN-123", false}, // only the file's serial is shortened
        {"QVT-A000123", "QVT-A000124", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in_file) + " asked as " + c.asked);
        // Clears the previous case's drive, whose serial could otherwise answer this one.
        fs::remove_all(mounts());
        put("DRIVE", visual_json(c.in_file));
        EXPECT_EQ(static_cast<bool>(Calibration().CheckFileCalibration(c.asked)), c.matches);
    }
}

TEST_F(CalibrationFileSearch, SkipsDotEntriesFoldersAndLinks)
{
    put(".hidden", visual_json("QVT-A000123"));
    // The file name itself is a folder here, so the path exists but is not a regular file.
    fs::create_directories(mounts() + "FOLDER/QVT_calibration/visual.json");
    const std::string outside = temp.write("elsewhere/visual.json", visual_json("QVT-A000123")).string();
    fs::create_directories(mounts() + "LINKED/QVT_calibration");
    fs::create_symlink(outside, mounts() + "LINKED/QVT_calibration/visual.json");
    fs::create_directories(mounts() + "LINKED_FOLDER");
    fs::create_directory_symlink(temp.path() / "elsewhere", mounts() + "LINKED_FOLDER/QVT_calibration");

    // Starts non-empty to show that a search without result clears the path rather than leaving
    // the caller's old value.
    std::string path = "stale";
    // An empty serial accepts any file, so an empty answer means the entries were skipped, not
    // that their serials differed.
    EXPECT_EQ(Calibration::GetCalibrationFromFile("", path), "");
    EXPECT_EQ(path, "");
    EXPECT_FALSE(Calibration().CheckFileCalibration("QVT-A000123"));

    // One regular file among the same entries is found, which shows that the search went past them
    // and did not stop.
    const std::string real = put("REAL", visual_json("QVT-A000123"));
    EXPECT_EQ(Calibration::GetCalibrationFromFile("", path), visual_json("QVT-A000123"));
    EXPECT_EQ(path, real);
    for (const auto& line : log->texts(ILogger::Debug))
        EXPECT_EQ(line.find(L".hidden"), std::wstring::npos) << line;
}

TEST_F(CalibrationFileSearch, EmptySerialTakesTheFileWithoutParsingIt)
{
    const std::string path = put("DRIVE", "not json at all");
    std::string found;
    EXPECT_EQ(Calibration::GetCalibrationFromFile("", found), "not json at all");
    EXPECT_EQ(found, path);
    EXPECT_TRUE(log->texts(ILogger::Debug).size() == 1u); // only "Searching path: "
    // A file that does not parse gives no calibration.
    EXPECT_FALSE(Calibration().CheckFileCalibration(""));
}

TEST_F(CalibrationFileSearch, BrokenMatchEndsTheSearch)
{
    const std::string second_root = (temp.path() / "second").string();
    Calibration::set_usb_mount_roots(std::vector<std::string>{mounts(), second_root});
    // The serial matches, but pitch, screen size and other fields are absent. The text is returned
    // as found, yet no calibration can be made from it.
    put("FIRST", R"({"serial": "QVT-A000123", "slope": {"value": -7.0}, "center": {"value": 0.5}})");
    put("SECOND", visual_json("QVT-A000123"), "second");

    std::string path;
    EXPECT_FALSE(Calibration::GetCalibrationFromFile("QVT-A000123", path).empty());
    EXPECT_EQ(path, mounts() + "FIRST/QVT_calibration/visual.json");
    // The search does not fall through to the good file on the second root: the first match
    // decides, even when it is unusable.
    EXPECT_FALSE(Calibration().CheckFileCalibration("QVT-A000123"));

    // With the first drive gone, the second root is searched.
    fs::remove_all(mounts());
    auto calibration = Calibration().CheckFileCalibration("QVT-A000123");
    ASSERT_TRUE(calibration);
    // The second root was given without a trailing slash and the first with one; both forms must
    // give paths with a single separator.
    EXPECT_EQ(calibration->CalibrationPath(), utf8_to_wide_lossy(second_root + "/SECOND/QVT_calibration/visual.json"));
}

TEST_F(CalibrationFileSearch, MissingRootsGiveNothing)
{
    // A root that does not exist is passed over silently: no error and no log entry, as when no
    // drive is plugged in.
    Calibration::set_usb_mount_roots(std::vector<std::string>{(temp.path() / "absent").string()});
    std::string path = "stale";
    EXPECT_EQ(Calibration::GetCalibrationFromFile("", path), "");
    EXPECT_EQ(path, "");
    EXPECT_TRUE(log->entries().empty());
}

TEST_F(CalibrationFileSearch, DefaultRootsAreTheUsersRemovableMounts)
{
    testsupport::ScopedEnv env;
    env.set("USER", "tester");
    // Passing no list brings back the defaults, which are built from USER, hence the variable set
    // first.
    Calibration::set_usb_mount_roots(std::nullopt);
    EXPECT_EQ(Calibration::usb_mount_roots(), (std::vector<std::string>{"/media/tester/", "/run/media/tester/"}));
}

TEST_F(CalibrationFileSearch, InstanceReadsAnyPathAndKeepsFailedParses)
{
    // A missing file gives null, while a file that exists but does not parse gives an object with
    // its failure flag set. Callers must therefore check both.
    EXPECT_FALSE(ICalibration::instance((temp.path() / "missing.json").string()));

    const std::string good = temp.write("good.json", visual_json("QVT-A000123")).string();
    auto calibration = ICalibration::instance(good);
    ASSERT_TRUE(calibration);
    EXPECT_EQ(calibration->Serial(), "QVT-A000123");
    EXPECT_EQ(calibration->CalibrationPath(), L""); // the path is not recorded

    const std::string broken = temp.write("broken.json", "{").string();
    auto failed = ICalibration::instance(broken);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(static_cast<Calibration&>(*failed).parse_failed());
}

TEST_F(CalibrationFileSearch, OversizedFilesAreNotRead)
{
    // The limit is 4 << 20 = 4194304 bytes, inclusive: that size is read whole, and one byte more
    // gives an empty string, not a truncated text.
    const std::string small = temp.write("small.json", std::string(4 << 20, ' ')).string();
    EXPECT_EQ(read_file_into_buffer(small).size(), static_cast<size_t>(4 << 20));
    const std::string huge = temp.write("huge.json", std::string((4 << 20) + 1, ' ')).string();
    EXPECT_EQ(read_file_into_buffer(huge), "");
    EXPECT_EQ(read_file_into_buffer(temp.str()), ""); // a folder
    // A FIFO (say, an override path from the settings) is refused instead of waited on.
    const std::string fifo = (temp.path() / "fifo.json").string();
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_file_into_buffer(fifo), "");
    auto from_fifo = ICalibration::instance(fifo);
    // The path exists, so an object comes back, unlike for a missing file; its empty text then
    // fails to parse.
    ASSERT_TRUE(from_fifo);
    EXPECT_TRUE(static_cast<Calibration&>(*from_fifo).parse_failed());
}
