/*
 * Checks which folder a display reports as its sync folder and how files on that drive are hashed.
 * The fixture builds a fake USB drive in the temporary folder, points the mount roots at it, loads
 * a calibration from it, and only then assembles four displays of which just the first uses that
 * calibration. Each test queries them by index and checks the result code together with the output
 * value.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "SysinfoFakes.h"

using namespace sysfake;

namespace {

const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* kMillionADigest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

class SyncFolder : public SysinfoTest {
protected:
    void SetUp() override
    {
        // The base SetUp installs the quiet logger, so it runs before any calibration is parsed.
        // The file and the mount root must both exist before CheckFileCalibration searches for
        // them.
        SysinfoTest::SetUp();
        drive = temp.path() / "media" / "KAVRIN";
        temp.write("media/KAVRIN/QVT_calibration/visual.json", visual_json(1536, 2048, "QVT-A123456"));
        Calibration::set_usb_mount_roots(std::vector<std::string>{(temp.path() / "media").string()});
        from_file = Calibration().CheckFileCalibration("QVT-A123456");
        ASSERT_NE(from_file, nullptr);
    }
    // A maker display per calibration source, in this order: visual.json, EDID template, HID
    // page, none.
    std::unique_ptr<SystemInfo> displays()
    {
        Display file_display = maker("QVT-A123456");
        file_display.calibration = from_file;
        Display template_display = maker("QVT-A223456");
        Display hid_display = maker("QVT-E000123", ivrel_p);
        hid_display.calibration = nullptr;
        rig.joysticks->set({"Lumastra Controller"});
        rig.hid->set(calibration(1440, 2560, "QVT-E000123", "/dev/hidraw0"));
        Display none = maker("QVT-A323456");
        none.calibration = nullptr;
        return make({file_display, template_display, hid_display, none});
    }
    // The hash starts as "stale", so an expected "" proves that a failed lookup cleared the output
    // instead of leaving it alone.
    std::string hash_of(ISystemInformation& info, const std::wstring& file, Results expected)
    {
        std::string hash = "stale";
        EXPECT_EQ(info.monitor_synced_file_hash(0, file, hash), expected) << std::string(file.begin(), file.end());
        return hash;
    }

    std::filesystem::path drive;
    std::shared_ptr<ICalibration> from_file;
};

} // namespace

TEST_F(SyncFolder, DriveRootSeenFromTheCalibrationFolder)
{
    auto info = displays();
    std::wstring path = L"stale";
    ASSERT_EQ(info->monitor_sync_path(0, path), Completion);
    EXPECT_EQ(path, (drive / "QVT_calibration").wstring() + L"/../");
    EXPECT_EQ(std::filesystem::canonical(path), std::filesystem::canonical(drive));
    // Display 0 is a maker display, so kFirstMakerDisplay must give the same path as index 0.
    ASSERT_EQ(info->monitor_sync_path(ISystemInformation::kFirstMakerDisplay, path), Completion);
    EXPECT_EQ(path, (drive / "QVT_calibration").wstring() + L"/../");
}

TEST_F(SyncFolder, NoSyncFolderUnlessTheCalibrationCameFromAVisualJson)
{
    auto info = displays();
    // Indexes 1 to 3 are the displays without a visual.json; 4 is one past the end of the
    // four-display list.
    for (unsigned index : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(index);
        std::wstring path = L"stale";
        EXPECT_EQ(info->monitor_sync_path(index, path), Failure);
        EXPECT_TRUE(path.empty());
        std::string hash = "stale";
        EXPECT_EQ(info->monitor_synced_file_hash(index, L"visual.json", hash), FileNotFound);
        EXPECT_TRUE(hash.empty());
    }
    // The drive was unplugged after the poll.
    std::filesystem::remove_all(drive);
    std::wstring path;
    EXPECT_EQ(info->monitor_sync_path(0, path), Failure);
}

TEST_F(SyncFolder, HashOfSyncedFiles)
{
    temp.write("media/KAVRIN/empty.bin", "");
    temp.write("media/KAVRIN/abc.txt", "abc");
    temp.write("media/KAVRIN/videos/million.bin", std::string(1000000, 'a'));
    auto info = displays();
    EXPECT_EQ(hash_of(*info, L"empty.bin", Completion), kEmptyDigest);
    EXPECT_EQ(hash_of(*info, L"abc.txt", Completion), kAbcDigest);
    EXPECT_EQ(hash_of(*info, L"videos/million.bin", Completion), kMillionADigest);
    EXPECT_EQ(hash_of(*info, L"missing.bin", FileNotFound), "");
    // A directory is not a file to hash, even though the path exists.
    EXPECT_EQ(hash_of(*info, L"videos", FileNotFound), "");
}

TEST_F(SyncFolder, FileNamesCannotLeaveTheDrive)
{
    // This file really exists one level above the drive, so a lookup that escaped would return
    // Completion and kAbcDigest, not FileNotFound.
    temp.write("media/outside.txt", "abc");
    temp.write("media/KAVRIN/videos/abc.txt", "abc");
    auto info = displays();
    for (const std::wstring file : {L"../outside.txt", L"videos/../../outside.txt", L"..", L"videos/.."}) {
        EXPECT_EQ(hash_of(*info, file, FileNotFound), "");
    }
    // A "." component stays inside the drive and is accepted.
    EXPECT_EQ(hash_of(*info, L"videos/./abc.txt", Completion), kAbcDigest);
    EXPECT_EQ(hash_of(*info, L"..abc", FileNotFound), "") << "a name that merely begins with dots is looked up";
}
