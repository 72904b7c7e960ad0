// Playlists loaded from and saved to m3u files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PlaylistFakes.h"
#include "TempDir.h"
#include "gpu/Image.h"
#include "media/M3u.h"
#include "media/Playlist.h"
#include "media/StillFrameSource.h"

namespace {

using playlisttest::ScriptedItem;
using testsupport::TempDir;

// Runs playlists through their list files: a test writes small pictures and a list into a
// temporary folder, has a playlist load or save it, then compares return codes, item addresses,
// the loop flag or the bytes on disk. Playlists of one test share the fixture's folder and file
// cache, so a remote address has to be mapped in the cache before the list naming it is loaded.
// The save test also forks a child process to make a write fail part way. Trimming of single
// strings is checked apart, without the fixture.
class M3uTest : public ::testing::Test {
protected:
    std::shared_ptr<IPlaylist> fresh()
    {
        std::shared_ptr<IPlaylist> made;
        EXPECT_EQ(IPlaylist::instance(PlaylistType_Playlist, nullptr, made), Completion);
        made->final_construct(cache);
        return made;
    }
    // Creates the parent folders first, so a nested name such as sub/two.jpg needs no setup by the
    // caller.
    std::filesystem::path still(const std::string& relative)
    {
        const auto path = dir.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        EXPECT_EQ(Image::CreatePattern(IMAGE_PATTERN_WHITE, 4, 4)->SaveImage(path.string(), true), Completion);
        return path;
    }
    // The vector is sized from the count before it is filled, so an entry that get_uri leaves
    // unwritten stays an empty string and fails the comparison.
    static std::vector<std::wstring> uris(IPlaylist& playlist)
    {
        unsigned count = 0;
        playlist.count(count);
        std::vector<std::wstring> out(count);
        for (unsigned i = 0; i < count; ++i)
            playlist.get_uri(i, out[i]);
        return out;
    }
    TempDir dir;
    std::shared_ptr<playlisttest::FakeFileCache> cache = std::make_shared<playlisttest::FakeFileCache>();
};

TEST_F(M3uTest, SavedThenLoadedGivesTheSamePathsAndLoops)
{
    auto first = fresh();
    for (const auto& name : {"one.png", "sub/two.jpg", "drei_ß.png"}) {
        std::shared_ptr<IFrameSource> source;
        ASSERT_EQ(StillFrameSource::instance(still(name).string(), source), Completion);
        first->push_back(source);
    }
    const auto list = (dir.path() / "saved.m3u").wstring();
    ASSERT_EQ(first->save_to_m3u(list), Completion);
    // Pins the format byte for byte: one absolute path per line, UTF-8, a bare line feed after
    // each including the last, and no header line.
    EXPECT_EQ(testsupport::read_file(dir.path() / "saved.m3u"),
              dir.str() + "/one.png\n" + dir.str() + "/sub/two.jpg\n" + dir.str() + "/drei_ß.png\n");
    auto second = fresh();
    ASSERT_EQ(second->load_from_m3u(list), Completion);
    EXPECT_EQ(uris(*second), uris(*first));
    bool loop = false;
    second->loop(loop);
    EXPECT_TRUE(loop);
}

TEST_F(M3uTest, EachKindOfLineGivesExactlyTheExpectedItems)
{
    const auto absolute = still("abs.png");
    still("rel.png");
    still("blank.png");
    still("bild_ä.png");
    // The cache names its copies by digest, without an extension.
    const auto remote_copy = dir.path() / "0f3c9a";
    std::filesystem::rename(still("copy.png"), remote_copy);
    // The loaded item must keep the remote address as its uri, not the path of this local copy.
    cache->map(L"http://127.0.0.1/remote_qs5x9.png", remote_copy);
    // Mixes both line endings, blanks around a name, empty lines, and a last line without a line
    // feed that names no existing file.
    const std::string text = "#EXTM3U\r\n" + absolute.string() + "\r\n" + "rel.png\r\n" + "   blank.png  \t\r\n" +
                             "\r\n" + "\n" + "bild_ä.png\n" + "http://127.0.0.1/remote_qs5x9.png\n" +
                             "bad_\xff.png\n" + "missing.png";
    // This file exists, so the absence of its line from the result cannot be put down to a missing
    // file.
    dir.write("bad_\xff.png", "x");
    const auto list = dir.write("lines.m3u", text);
    auto playlist = fresh();
    // Dropped lines do not lower the result: the load still reports Completion, whereas the JSON
    // list below reports Incomplete when it loses an entry.
    ASSERT_EQ(playlist->load_from_m3u(list.wstring()), Completion);
    const std::wstring folder = dir.wstr();
    // "#EXTM3U" is a path like any other, naming nothing there; the empty lines and the line
    // that is not UTF-8 name nothing.
    EXPECT_EQ(uris(*playlist), (std::vector<std::wstring>{
                                   absolute.wstring(), folder + L"/rel.png", folder + L"/blank.png",
                                   folder + L"/bild_ä.png", L"http://127.0.0.1/remote_qs5x9.png"}));
}

TEST_F(M3uTest, MissingAndUnreadableFiles)
{
    auto playlist = fresh();
    EXPECT_EQ(playlist->load_from_m3u((dir.path() / "none.m3u").wstring()), FileNotFound);
    // Starts as the opposite of the expected value, so the check passes only if the call writes
    // it; count starts at 9 for the same reason.
    bool loop = true;
    playlist->loop(loop);
    EXPECT_FALSE(loop) << "nothing changes for a missing file";
    // A folder exists but cannot be read as a list, which gives Failure rather than FileNotFound.
    std::filesystem::create_directories(dir.path() / "folder.m3u");
    EXPECT_EQ(playlist->load_from_m3u((dir.path() / "folder.m3u").wstring()), Failure);
    unsigned count = 9;
    playlist->count(count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(playlist->save_to_m3u((dir.path() / "folder.m3u").wstring()), Failure);
    // Saving does not create missing parent folders.
    EXPECT_EQ(playlist->save_to_m3u((dir.path() / "no/such/folder/x.m3u").wstring()), Failure);
}

TEST_F(M3uTest, ASaveFailingPartWayLeavesTheOldFileIntact)
{
    const auto list = dir.write("autostart.m3u", "/kept/one.png\n");
    auto playlist = fresh();
    // Fifty lines of 45 or 46 bytes come to 2290 bytes, so the 256-byte limit below is reached
    // within the sixth line.
    for (int i = 0; i < 50; ++i)
        playlist->push_back(std::make_shared<ScriptedItem>(L"/a/rather/long/path/to/a/medium/number_" +
                                                           std::to_wstring(i) + L".png"));
    // A file-size limit makes the write fail half-way (root ignores file permissions). The
    // limit is the child's alone.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ kills the process at the limit. Ignored, it lets the write return an
        // error, which the save can then report.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{256, 256};
        setrlimit(RLIMIT_FSIZE, &limit);
        // Leaves at once with the result as exit status, so the child never runs the fixture's
        // teardown or the remaining tests. The status carries only the low eight bits.
        _exit(static_cast<int>(playlist->save_to_m3u(list.wstring())));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(Failure));
    EXPECT_EQ(testsupport::read_file(list), "/kept/one.png\n");
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 1u) << "no temporary file is left behind";
    // The parent has no limit, so the same playlist now replaces the old file; finding entry 49,
    // the last, shows the list was written to its end.
    ASSERT_EQ(playlist->save_to_m3u(list.wstring()), Completion);
    EXPECT_NE(testsupport::read_file(list).find("number_49.png\n"), std::string::npos);
}

TEST(M3uText, Trimming)
{
    struct Case {
        std::wstring in, left, right;
    };
    // Blanks inside the text stay, as in "a b", and a string of nothing but blanks becomes empty
    // from either side.
    const Case cases[] = {{L"  a b \r\n", L"a b \r\n", L"  a b"}, {L" \t\r\n", L"", L""}, {L"", L"", L""},
                          {L"abc", L"abc", L"abc"}};
    for (const auto& c : cases) {
        std::wstring left = c.in, right = c.in;
        TrimLeft(left, L" \t\n\r");
        TrimRight(right, L" \t\n\r");
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(right, c.right);
    }
}

TEST_F(M3uTest, CaldraListsAppendTheirKeptEntriesAndLoop)
{
    still("a.png");
    still("b.png");
    dir.write("a.png.json", R"({"movie": false, "mediaType": "quilt", "quilt_settings": {"viewX": 2, "viewY": 3,
        "viewTotal": 6, "invertViews": false, "aspect": 0.5}, "depthiness": 0, "depthInversion": false,
        "chromaDepth": false, "depthPosition": "bottom", "focus": 0, "viewOrderReversed": false, "zoom": 1,
        "position_x": 0, "position_y": 0, "duration": 2.5})");
    // Unlike a.png, this picture has no quilt_settings in its sidecar and is marked needs_sync in
    // the list; it is the entry expected to be dropped.
    dir.write("b.png.json", R"({"movie": false, "mediaType": "quilt"})");
    const auto list = dir.write("list.json", R"([{"filename": "a.png", "last_updated": "", "needs_sync": false},
        {"filename": "b.png", "last_updated": "", "needs_sync": true}])");
    auto playlist = fresh();
    playlist->push_back(std::make_shared<ScriptedItem>(L"before"));
    EXPECT_EQ(playlist->load_from_caldra_playlist(list.wstring()), Incomplete);
    EXPECT_EQ(uris(*playlist), (std::vector<std::wstring>{L"before", dir.wstr() + L"/a.png"}));
    std::shared_ptr<ParameterMap> unused;
    // Removes the item that was there before the load, leaving a.png as the one whose duration is
    // read.
    playlist->pop_front();
    long long duration = 0;
    std::wstring uri;
    playlist->play(nullptr); // builds the rotation: the sidecar set the still's time
    playlist->duration_ms(duration);
    // The sidecar gives seconds and the playlist answers in milliseconds: 2.5 becomes 2500.
    EXPECT_EQ(duration, 2500);
    bool loop = false;
    playlist->loop(loop);
    EXPECT_TRUE(loop);

    auto other = fresh();
    // An array that is never closed is not valid JSON, so the whole load fails and no item is
    // added.
    EXPECT_EQ(other->load_from_caldra_playlist(dir.write("bad.json", "[").wstring()), Failure);
    other->loop(loop);
    EXPECT_TRUE(loop) << "both loads set the loop flag";
    unsigned count = 9;
    other->count(count);
    EXPECT_EQ(count, 0u);
}

} // namespace
