// The names a sync gives its files on the drive, and the hash of a file already there.
#include <gtest/gtest.h>

#include <filesystem>

#include "OrchestrationFakes.h"
#include "SyncFixture.h"
#include "orchestration/SyncOutputNames.h"

using namespace synctest;

namespace {

TEST(SyncOutputNames, KeepTheFileNameWithoutItsLastExtensionAndNeverRepeat)
{
    // The uris of a case go in order to one SyncOutputNames, since a name depends on those given
    // before. In the last case clip is taken, so the next two become clip-2 and clip-3; then
    // clip-2.png meets a name that was itself made up and becomes clip-2-2. The encoder is matched
    // without regard to case: VP9 and Vp8 give webm.
    const struct {
        const char* encoder;
        std::vector<std::string> uris;
        std::vector<std::string> names;
    } cases[] = {
        {"h264",
         {"/m/clip.mp4", "/m/photo.final.png", "http://host/remote/video.webm", "/m/noext", "C:\\m\\a\\b.mov", "last."},
         {"clip.mp4", "photo.final.mp4", "video.mp4", ".mp4", "b.mp4", "-2.mp4"}},
        {"VP9", {"/m/clip.mp4"}, {"clip.webm"}},
        {"Vp8", {"/m/clip.mp4"}, {"clip.webm"}},
        {"h265", {"/m/clip.mp4"}, {"clip.mp4"}},
        {"h264",
         {"/a/clip.png", "/b/clip.jpg", "/c/clip.png", "/d/clip-2.png"},
         {"clip.mp4", "clip-2.mp4", "clip-3.mp4", "clip-2-2.mp4"}},
    };
    for (const auto& c : cases) {
        // A new object for each case, so names taken in one do not force a suffix in the next.
        SyncOutputNames names(c.encoder);
        std::vector<std::string> got;
        for (const auto& uri : c.uris)
            got.push_back(names.next(uri));
        EXPECT_EQ(got, c.names) << c.encoder;
    }
}

// Runs the synced_file_hash verb through the process atlas, against a temporary folder standing as
// the maker display's drive and an entered orchestration.
class SyncedFileHash : public RegistryTest {
protected:
    void SetUp() override
    {
        visual = drive.write("KavrinCalibration/visual.json", calibration_json(kWidth, kHeight));
        ClassFactory::set_system_information(displays(visual.string()));
        guid = enter(L"studio")->GUID();
    }
    VariantMap hash_of(const std::wstring& name, int head = -1)
    {
        VariantMap out;
        const Bag in = Bag().w(L"orchestration", guid).w(L"filename", name).i(L"head_index", head);
        // The result of execute says only that the verb ran. The verb's own outcome is in the
        // status entry, which may be Failure while execute gives Completion.
        EXPECT_EQ(ClassFactory::instance_verb_atlas()->execute(L"synced_file_hash", in.map, out), Completion);
        return out;
    }
    testsupport::TempDir drive;
    testsupport::TempDir elsewhere;
    fs::path visual;
    std::wstring guid;
};

TEST_F(SyncedFileHash, GivesTheDigestOfAPlainFileOfTheDriveAndNothingForAnyOtherName)
{
    drive.write("abc", "abc");
    const VariantMap found = hash_of(L"abc");
    EXPECT_EQ(found.at(L"status").wstring_value, L"Completion");
    EXPECT_EQ(found.at(L"payload").variant_map.at(L"hash").string_value,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Head 1 reaches the same display as -1 does.
    EXPECT_EQ(hash_of(L"abc", 1).at(L"payload").variant_map.count(L"hash"), 1u);

    // The link leads to a real file outside the drive and a/b is a real file in a subfolder, so
    // these two are turned down for what they are and not for being absent.
    const fs::path outside = elsewhere.write("secret", "secret");
    fs::create_symlink(outside, drive.path() / "link");
    fs::create_directories(drive.path() / "a");
    drive.write("a/b", "b");
    // The explicit length 5 keeps the embedded null and the x. Without it the string would end at
    // abc and name the file that does exist.
    for (const std::wstring& name : {std::wstring(L"missing"), std::wstring(L"../visual.json"), std::wstring(L"."),
                                     std::wstring(L".."), std::wstring(L"a/b"), std::wstring(L"link"),
                                     std::wstring(L"abc\0x", 5), std::wstring(L"")}) {
        SCOPED_TRACE(wide_to_utf8_lossy(name));
        const VariantMap out = hash_of(name);
        EXPECT_EQ(out.at(L"status").wstring_value, L"Completion");
        // A refused name looks the same as a missing file: Completion with an empty payload and no
        // reason given.
        EXPECT_TRUE(out.at(L"payload").variant_map.empty());
    }
}

TEST_F(SyncedFileHash, NeedsItsKeysAnOrchestrationAndAMakerDisplay)
{
    // Replaces the displays from SetUp for the whole test, so no call below has a maker display to
    // find.
    ClassFactory::set_system_information(displays(visual.string(), false));
    const VariantMap none = hash_of(L"abc");
    EXPECT_EQ(none.at(L"status").wstring_value, L"Failure");
    EXPECT_EQ(none.at(L"payload").variant_map.at(L"message").wstring_value, L"invalid head_index");

    const Bag full = Bag().w(L"orchestration", guid).w(L"filename", L"abc").i(L"head_index", -1);
    // A missing key is reported by execute itself, with no reply written, unlike a bad value,
    // which is reported in the reply's status.
    for (const wchar_t* key : {L"orchestration", L"filename", L"head_index"}) {
        VariantMap out;
        EXPECT_EQ(ClassFactory::instance_verb_atlas()->execute(L"synced_file_hash", full.without(key).map, out),
                  ErrorInParams);
        EXPECT_TRUE(out.empty());
    }
    VariantMap out;
    Bag unknown = full;
    // Changes the copy only. The head is still invalid here, yet the status is
    // UnknownOrchestration, so the orchestration is checked before the display.
    unknown.w(L"orchestration", L"nobody");
    ClassFactory::instance_verb_atlas()->execute(L"synced_file_hash", unknown.map, out);
    EXPECT_EQ(out.at(L"status").wstring_value, L"UnknownOrchestration");
    EXPECT_EQ(out.at(L"orchestration").wstring_value, L"nobody");
}

} // namespace
