// The file cache against a local HTTP server: cache names, the folder, refreshing by the
// server's file time, failed transfers that keep the old copy, sidecars, concurrent requests,
// and a remote video that asks the cache once per source.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "Eventually.h"
#include "MediaServer.h"
#include "TempDir.h"
#include "VideoFixtures.h"
#include "VideoPlayer.h"
#include "core/Helpers.h"
#include "linux/FileCache.h"
#include "media/FrameSource.h"
#include "shell/ClassFactory.h"

using namespace videotest;
namespace fs = std::filesystem;

namespace {

// The two file times lie 86400 seconds, one day, apart, so a refresh cannot go unseen in HTTP
// dates, which count whole seconds.
constexpr std::time_t kMonday = 1700000000, kTuesday = 1700086400;

// Gives each test a cache and a server of its own. The tests read the server's request counts and
// the files in the cache folder to learn what the cache did, since its answer alone does not tell
// a reused copy from a new transfer.
class FileCacheTest : public testsupport::XdgHomeTest {
protected:
    // A process logger made during a test writes into that test's home, gone afterwards.
    void SetUp() override { ClassFactory::release_logger(); }
    void TearDown() override { ClassFactory::release_logger(); }
    // Built from the test's own home rather than asked of the cache, so the two can be compared.
    fs::path folder() const { return cache_home() / "Veyra/Kavrin/FileCache"; }
    // 0 with the local copy's path, or the cache's answer.
    Results get(const std::string& uri, std::string& local)
    {
        // The path travels both ways: the caller's text goes in, and whatever the cache leaves
        // there comes back even after a failure. Tests rely on this to see whether a failed call
        // set the path or left it alone.
        std::wstring wide_uri, wide_local;
        transform_to(wide_uri, uri);
        transform_to(wide_local, local);
        const Results result = cache.get_uri_from_local_cache(wide_uri, wide_local);
        transform_to(local, wide_local);
        return result;
    }
    // A missing file gives -1, which equals none of the times served here.
    static long mtime(const std::string& path)
    {
        struct stat info {};
        return stat(path.c_str(), &info) == 0 ? long(info.st_mtim.tv_sec) : -1;
    }
    // Lists every entry, so a leftover temporary file shows up in a comparison. Directory order is
    // unspecified, hence the sort. The folder must exist already, or the iterator throws.
    std::vector<std::string> folder_names() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Serves a video of 6 frames at `path`: its URI, or "" when it could not be made.
    std::string serve_video(const std::string& path)
    {
        // Callers must check for the empty string before using the result. The file is served with
        // a fixed time, so only the first request through a cache folder needs the whole file.
        auto args = pattern(6);
        args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
        const std::string file = fixture("remote.mp4", args);
        if (file.empty())
            return "";
        server.put(path, {testsupport::read_file(file), kMonday});
        return server.uri(path);
    }

    FileCache cache;
    MediaServer server;
};

// The two clip addresses are checked against written-out digests, which tests the hash itself; the
// other rows compute theirs with MD5 and so test only the extension rule.
TEST(FileCacheNames, NamesAreTheDigestOfTheExactUriAndItsTrailingExtension)
{
    struct Case {
        const char* uri;
        std::string name;
    };
    const std::string clip = "5b51f3b8c51bb701624c1c474ae6f9a9";
    // Case counts in both the digest and the extension. Only the last extension is kept, so
    // a.tar.gz ends in .gz. A query after the extension, or a path ending in a slash, gives a bare
    // digest, even though the host name contains a dot.
    const Case cases[] = {
        {"http://example.com/media/clip.MP4", clip + ".MP4"},
        {"http://example.com/media/CLIP.MP4", "761f265d9b2f3b67184f295262a46465.MP4"},
        {"http://example.com/a.png", BaseFileCache::MD5("http://example.com/a.png") + ".png"},
        {"http://example.com/a.tar.gz", BaseFileCache::MD5("http://example.com/a.tar.gz") + ".gz"},
        {"http://example.com/a.png?v=2", BaseFileCache::MD5("http://example.com/a.png?v=2")},
        {"http://example.com/media/", BaseFileCache::MD5("http://example.com/media/")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(BaseFileCache::cached_name(c.uri), c.name);
        EXPECT_EQ(BaseFileCache::cached_name(c.uri), BaseFileCache::cached_name(c.uri));
    }
    EXPECT_EQ(BaseFileCache::MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(FileCacheTest, TheFolderIsMadeWithItsParentsOnAFreshHome)
{
    // Without this check, the folder found later could have been there before the call.
    ASSERT_FALSE(fs::exists(cache_home()));
    std::string folder_text;
    transform_to(folder_text, cache.default_file_cache_folder());
    // The cache's text ends in a slash so a file name can be appended directly; the path built by
    // the test has none.
    EXPECT_EQ(folder_text, folder().string() + "/");
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms(0755));

    env.set("XDG_CACHE_HOME", "relative/cache"); // not absolute: ignored
    // The same cache object answers differently after the environment changes, so the folder must
    // be worked out on each call and not remembered.
    transform_to(folder_text, cache.default_file_cache_folder());
    EXPECT_EQ(folder_text, (home() / ".cache/Veyra/Kavrin/FileCache/").string());
}

TEST_F(FileCacheTest, AFolderThatCannotBeMadeIsLoggedAndTheDownloadFails)
{
    ClassFactory::release_logger(); // a logger writing into this test's home
    // A regular file in the parent's place makes creating the folder fail for any user, including
    // root, which removed permissions would not do.
    const auto blocker = temp.write("blocker", "a file where a folder should be");
    env.set("XDG_CACHE_HOME", (blocker / "cache").string());
    // The server can deliver this file, so the failure below comes from the folder and not from
    // the transfer.
    server.put("/a.mp4", {"movie", kMonday});
    std::string local;
    EXPECT_EQ(get(server.uri("/a.mp4"), local), Failure);
    ClassFactory::release_logger();
    std::string log;
    // Searches all files under the state folder, so the test does not depend on the log's name.
    for (const auto& e : fs::recursive_directory_iterator(state_home()))
        if (e.is_regular_file())
            log += testsupport::read_file(e.path());
    EXPECT_NE(log.find("[Error] Can't create FileCache Folder"), std::string::npos);
}

TEST_F(FileCacheTest, RefreshFollowsTheServersTimeAndTheSidecarIsFetchedEachCall)
{
    server.put("/clip.mp4", {"first movie", kMonday});
    // Five seconds later than the video, so a sidecar stamped with the video's time would be
    // noticed.
    server.put("/clip.mp4.json", {R"({"quilt":1})", kMonday + 5});
    const std::string uri = server.uri("/clip.mp4");
    const std::string expected = (folder() / BaseFileCache::cached_name(uri)).string();

    std::string local;
    ASSERT_EQ(get(uri, local), Completion);
    EXPECT_EQ(local, expected);
    EXPECT_EQ(testsupport::read_file(local), "first movie");
    // The copy bears the server's time, not the moment of the download.
    EXPECT_EQ(mtime(local), long(kMonday));
    EXPECT_EQ(testsupport::read_file(local + ".json"), R"({"quilt":1})");
    EXPECT_EQ(mtime(local + ".json"), long(kMonday + 5));

    // Unchanged time: the copy is used as it is; the sidecar comes again.
    ASSERT_EQ(get(uri, local), Completion);
    // Two calls, one GET of the video: the second call was answered from the copy. The sidecar was
    // fetched in both, giving 2.
    EXPECT_EQ(server.gets("/clip.mp4"), 1);
    EXPECT_EQ(server.gets("/clip.mp4.json"), 2);

    // Changed time: new content, and nothing left beside it.
    server.put("/clip.mp4", {"second movie", kTuesday});
    ASSERT_EQ(get(uri, local), Completion);
    EXPECT_EQ(testsupport::read_file(local), "second movie");
    EXPECT_EQ(mtime(local), long(kTuesday));
    const auto name = BaseFileCache::cached_name(uri);
    // Exactly two names are allowed; a temporary file left by either transfer would add a third.
    // The plain name sorts first because it is a prefix of the other.
    EXPECT_EQ(folder_names(), (std::vector<std::string>{name, name + ".json"}));
}

TEST_F(FileCacheTest, AFailedRefreshKeepsTheOldCopyAndAnswers2)
{
    server.put("/clip.mp4", {"old movie", kMonday});
    const std::string uri = server.uri("/clip.mp4");
    std::string local;
    ASSERT_EQ(get(uri, local), Completion);
    // The last field fails only GET. HEAD still reports the new time, so the cache learns of the
    // change and then loses the transfer.
    server.put("/clip.mp4", {"new movie", kTuesday, true});
    // Starts empty, so its later match with the first path proves that the failing call itself
    // supplied the old copy's path.
    std::string again;
    EXPECT_EQ(get(uri, again), Failure);
    EXPECT_EQ(again, local);
    EXPECT_EQ(testsupport::read_file(local), "old movie");
    EXPECT_EQ(mtime(local), long(kMonday));
    EXPECT_EQ(folder_names(), std::vector<std::string>{BaseFileCache::cached_name(uri)});

    // Without an old copy nothing is cached and the path is left alone.
    server.put("/other.mp4", {"x", kMonday, true});
    std::string untouched = "unchanged";
    EXPECT_EQ(get(server.uri("/other.mp4"), untouched), Failure);
    EXPECT_EQ(untouched, "unchanged");
}

TEST_F(FileCacheTest, AServerWithoutFileTimesIsAskedForTheWholeFileEachCall)
{
    // With no time given, the server sends no Last-Modified header, and the cache has nothing to
    // show that its copy is current.
    server.put("/clip.mp4", {"movie", std::nullopt});
    const std::string uri = server.uri("/clip.mp4");
    std::string local;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(get(uri, local), Completion);
        EXPECT_EQ(server.gets("/clip.mp4"), i);
    }
    server.put("/clip.mp4", {"changed", std::nullopt});
    ASSERT_EQ(get(uri, local), Completion);
    EXPECT_EQ(testsupport::read_file(local), "changed");
}

TEST_F(FileCacheTest, AFailingSidecarTransferKeepsTheOldSidecar)
{
    server.put("/clip.mp4", {"movie", kMonday});
    server.put("/clip.mp4.json", {"old sidecar", kMonday});
    const std::string uri = server.uri("/clip.mp4");
    std::string local;
    ASSERT_EQ(get(uri, local), Completion);
    server.put("/clip.mp4.json", {"new sidecar", kTuesday, true});
    // The video still answers Completion: a sidecar's failure does not spoil the result. The first
    // failure is a 500, the one after the removal a 404, and both leave the old sidecar in place.
    ASSERT_EQ(get(uri, local), Completion);
    EXPECT_EQ(testsupport::read_file(local + ".json"), "old sidecar");
    server.remove("/clip.mp4.json");
    ASSERT_EQ(get(uri, local), Completion);
    EXPECT_EQ(testsupport::read_file(local + ".json"), "old sidecar");
}

TEST_F(FileCacheTest, TwoThreadsOnOneChangingUriBothGetAWholeFile)
{
    // One mebibyte, so that a file read halfway through being written has a good chance of being
    // caught.
    constexpr size_t kSize = 1 << 20;
    int version = 0;
    server.put("/busy.mp4", {std::string(kSize, 'a'), kMonday});
    // Each transfer changes the file and its time, so every request refreshes.
    server.on_get = [&](const std::string&, MediaServer::File& file) {
        // A plain int is enough because the server calls this under its lock. The answer has
        // already been filled in, so the change is seen by the next request.
        ++version;
        // Each version is one repeated letter, and the next version uses another: version 0 is all
        // a, version 1 all b. A file mixed from two versions therefore holds two different
        // letters.
        file.body.assign(kSize, char('a' + version % 26));
        file.modified = kMonday + version;
    };
    const std::string uri = server.uri("/busy.mp4");
    std::atomic<int> whole{0}, broken{0};
    const auto worker = [&] {
        for (int i = 0; i < 8; ++i) {
            std::string local;
            if (get(uri, local) != Completion) {
                ++broken;
                continue;
            }
            // The other thread may refresh this same path between the answer and this read, and
            // the reader must still find one complete version.
            const std::string bytes = testsupport::read_file(local);
            const bool ok = bytes.size() == kSize && std::all_of(bytes.begin(), bytes.end(),
                                                                 [&](char c) { return c == bytes[0]; });
            ++(ok ? whole : broken);
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    // Two threads of 8 rounds each make 16; the counts are read only after both have joined.
    EXPECT_EQ(whole, 16);
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(folder_names(), std::vector<std::string>{BaseFileCache::cached_name(uri)});
}

TEST_F(FileCacheTest, ARemoteVideoAsksTheCacheOncePerSourceAndReplaysItsCopy)
{
    const std::string uri = serve_video("/remote.mp4");
    ASSERT_FALSE(uri.empty());
    auto shared_cache = std::make_shared<FileCache>();
    Player player;

    auto source = std::make_shared<FrameSource>(uri);
    ASSERT_EQ(source->final_construct(shared_cache), Completion);
    EXPECT_EQ(player.all_frames(*source).size(), 6u);
    ASSERT_EQ(source->deconstruct(), Completion);
    ASSERT_EQ(source->final_construct(shared_cache), Completion);
    // Two preparations, yet one HEAD and one GET: the source remembers its copy and does not even
    // ask for the file time again.
    EXPECT_EQ(server.heads("/remote.mp4"), 1);
    EXPECT_EQ(server.gets("/remote.mp4"), 1);

    // From here on, frames can come only from the local copy.
    server.stop();
    source->stop(player.renderer);
    source->play(player.renderer); // constructs again from the copy
    EXPECT_EQ(player.all_frames(*source).size(), 6u);

    // A new source asks afresh; with the server gone that fails.
    std::shared_ptr<IFrameSource> fresh;
    // The earlier copy is still in the folder, but a refresh that cannot reach the server answers
    // Failure, as in the failed refresh test.
    EXPECT_EQ(FrameSource::instance(uri, fresh), Failure);
}

// A remote video whose copy has gone is not fetched by its preparation (which may run on the
// render thread): that showing fails at once, the copy is fetched again in the background, and a
// later showing opens it.
TEST_F(FileCacheTest, ARemoteVideosCopyGoneIsFetchedAgainInTheBackgroundForALaterShowing)
{
    const std::string uri = serve_video("/remote.mp4");
    ASSERT_FALSE(uri.empty());
    auto shared_cache = std::make_shared<FileCache>();
    auto source = std::make_shared<FrameSource>(uri);
    ASSERT_EQ(source->final_construct(shared_cache), Completion);
    ASSERT_EQ(source->deconstruct(), Completion);
    const fs::path copy = folder() / BaseFileCache::cached_name(uri);
    // Removal returns true only if a file was there, so this also confirms that the source's copy
    // has the expected name.
    ASSERT_TRUE(fs::remove(copy));

    EXPECT_EQ(source->final_construct(shared_cache), FileNotFound);
    EXPECT_EQ(source->final_construct(shared_cache), FileNotFound);
    // Both calls answered FileNotFound but only the first tried to load; the second repeated the
    // remembered result.
    EXPECT_EQ(source->failed_loads(), 1u) << "tried once in the showing";
    // One GET from the first preparation and one from the background. The server counts a request
    // before answering it, so a count of 2 does not yet mean the copy is complete, and the
    // showings below must poll too.
    EXPECT_TRUE(testsupport::eventually([&] { return server.gets("/remote.mp4") == 2; }, std::chrono::seconds(10)))
        << "fetched again in the background";
    // The next showings open the copy once it is whole.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            // Ends the showing and with it the remembered failure; otherwise each attempt would
            // return the same answer without trying the copy.
            source->deconstruct();
            return source->final_construct(shared_cache) == Completion;
        },
        std::chrono::seconds(10)));
    Player player;
    EXPECT_EQ(player.all_frames(*source).size(), 6u);
}

TEST_F(FileCacheTest, ARemoteVideoMadeByItsFactoryUsesTheProcessCache)
{
    auto args = pattern(4);
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    const std::string file = fixture("remote-small.mp4", args);
    ASSERT_FALSE(file.empty());
    server.put("/small.mp4", {testsupport::read_file(file), kMonday});
    std::shared_ptr<IFrameSource> source;
    ASSERT_EQ(FrameSource::instance(server.uri("/small.mp4"), source), Completion);
    Player player;
    EXPECT_EQ(player.all_frames(*source).size(), 4u);
    // No cache was handed to the factory, so finding the copy here shows that it used one with the
    // same folder and naming.
    EXPECT_TRUE(fs::exists(folder() / BaseFileCache::cached_name(server.uri("/small.mp4"))));
}

TEST_F(FileCacheTest, APlaylistFileInsideALocalMediumCannotReachTheNetwork)
{
    auto args = pattern(3);
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mpegts"});
    // A playable segment, so the failure below cannot be blamed on bad media.
    const std::string segment = fixture("segment.ts", args);
    ASSERT_FALSE(segment.empty());
    server.put("/segment.ts", {testsupport::read_file(segment), kMonday});
    const auto playlist = temp.write("list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" +
                                                      server.uri("/segment.ts") + "\n#EXT-X-ENDLIST\n");
    std::shared_ptr<IFrameSource> source;
    EXPECT_EQ(FrameSource::instance(playlist.string(), source), Failure);
    // Failure alone could also follow a request that went out; the zero sum shows that neither a
    // HEAD nor a GET was sent.
    EXPECT_EQ(server.gets("/segment.ts") + server.heads("/segment.ts"), 0);
}

} // namespace
