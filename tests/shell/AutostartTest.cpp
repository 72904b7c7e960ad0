// Start-up autostart and the settings' autostart, override and install operations, on fake
// displays, windows and playlists in a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ShellFakes.h"
#include "TempDir.h"
#include "core/Settings.h"
#include "orchestration/Orchestration.h"
#include "shell/AutostartPlayback.h"

namespace {

using namespace std::chrono_literals;
using namespace shelltest;
using testsupport::eventually;
using testsupport::read_file;

// Key of the entry that goes to the first maker display, wherever that is: with makers {false,
// true} it plays on head 1. It is -1 held in an unsigned, which the settings text spells
// 4294967295.
constexpr unsigned kFirst = 0xFFFFFFFFu;

// Each test stores entries, lets the service or the setter act on them, then compares the windows
// in made with what the playlist loader recorded. The settings object and the autostart
// orchestration are reached through ClassFactory, so TearDown has to clear both for the next test.
class AutostartTest : public ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        settings = ClassFactory::instance_settings();
        // Stands in for reading a playlist file: notes the path, the flag and the state of the
        // orchestration, then hands out a FakePlaylist that remembers its path.
        ClassFactory::set_playlist_loader([this](const std::wstring& path, bool caldra, std::shared_ptr<IPlaylist>& out) {
            std::lock_guard lock(loads_mutex);
            loads.push_back(path);
            caldra_flags.push_back(caldra);
            // Has to be sampled during the load: once the setter has returned, the new playlist
            // has taken the name N and the order of release and load can no longer be seen.
            held_at_load.push_back(autostart_orchestration()->get_playlist(L"N") != nullptr);
            out = std::make_shared<FakePlaylist>(path);
            // The playlist is handed out before the result is decided, so a path such as /bad.m3u
            // gives the caller both a Failure and a playlist object to go on with.
            return path.find(L"bad") == std::wstring::npos ? Completion : Failure;
        });
    }
    // Also called in the middle of a test, once per table case, so it has to leave a state from
    // which SetUp can start again.
    void TearDown() override
    {
        // Comes first, so that no queued command runs on the other thread while the playlists are
        // cancelled and the fakes are taken down.
        stop_render_thread();
        // Playing work is tracked until it ends, and a looping playlist never does by itself:
        // it ends here, as a deletion would end it.
        for (const auto& window : made)
            if (const auto playing = window->active())
                playing->cancel();
        ShellTest::TearDown();
        ClassFactory::remove_orchestration(L"autostart", OrchestrationByName);
        // An empty name clears the entry. Only the kFirst entry goes here; entries for other heads
        // go when a later load replaces the list.
        settings->set_autostart_playlist(kFirst, L"", L"");
    }

    // Stored as a hand-made settings.json would hold them.
    void store(const std::vector<std::pair<unsigned, std::wstring>>& entries)
    {
        // Entry i is named N followed by i, so no two share a playlist: one entry {kFirst, /a.m3u}
        // becomes head_index 4294967295, name N0, playlist /a.m3u. Paths go in unescaped and must
        // not hold quotes or backslashes.
        std::wstring text = L"{\"autostart_playlists\": [";
        for (size_t i = 0; i < entries.size(); ++i)
            text += std::wstring(i ? L"," : L"") + L"{\"head_index\": " + std::to_wstring(entries[i].first) +
                    L", \"name\": \"N" + std::to_wstring(i) + L"\", \"playlist\": \"" + entries[i].second + L"\"}";
        text += L"]}";
        // A failed ASSERT leaves only this helper, and the calling test goes on after it.
        ASSERT_EQ(settings->load(text), Completion);
    }
    // File of the playlist active on that window, or an empty text when nothing is active or it is
    // not a FakePlaylist. An index past the windows made so far throws from at().
    std::wstring playing(size_t window)
    {
        auto playlist = std::dynamic_pointer_cast<FakePlaylist>(made.at(window)->active());
        return playlist ? playlist->file() : L"";
    }
    // Runs the render-thread command queue, as a render loop does.
    void start_render_thread()
    {
        // Set before the thread exists, since a loop that found it false would end at once.
        render_running = true;
        render_thread = std::thread([this] {
            while (render_running) {
                if (service->get_request_update())
                    service->execute_current_queue(nullptr);
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // Harmless when no thread was started, or when called a second time: joinable() is false in
    // both cases.
    void stop_render_thread()
    {
        render_running = false;
        // A std::thread destroyed while still joinable ends the whole process, so the join cannot
        // be left out.
        if (render_thread.joinable())
            render_thread.join();
    }

    std::shared_ptr<Settings> settings;
    // Held by the loader for the whole load, so index i of the three vectors below belongs to the
    // same load.
    std::mutex loads_mutex;
    std::vector<std::wstring> loads;
    std::vector<bool> caldra_flags;
    // Whether the orchestration still had a playlist named N when the load ran.
    std::vector<bool> held_at_load;
    // Written by the test thread and read by the render thread, hence atomic.
    std::atomic<bool> render_running{false};
    std::thread render_thread;
};

TEST_F(AutostartTest, BeforeTheFirstPollNothingIsTouched)
{
    // An entry is stored so that the Failure below comes from the displays not having been polled:
    // an empty list on polled displays answers Completion, as the case "none stored" shows.
    store({{kFirst, L"/a.m3u"}});
    EXPECT_EQ(service->autostart_playlists(), Failure);
    EXPECT_EQ(made_count(), 0u);
    EXPECT_TRUE(loads.empty());
}

TEST_F(AutostartTest, EachDisplayPlaysItsOwnEntryOnItsOwnWindow)
{
    struct Case {
        const char* what;
        // The index is the head, and true marks a display of the maker.
        std::vector<bool> makers;
        std::vector<std::pair<unsigned, std::wstring>> entries;
        // In the order the windows are made. Two entries that meet on one display give one item:
        // -1 and 0 on a single display expect only /first.m3u.
        std::vector<std::pair<int, std::wstring>> plays; // window head -> playlist file
    } cases[] = {
        {"-1 and 1 on displays 0 and 1", {true, true}, {{kFirst, L"/first.m3u"}, {1, L"/one.m3u"}},
         {{0, L"/first.m3u"}, {1, L"/one.m3u"}}},
        {"-1 and 0 on one display", {true}, {{kFirst, L"/first.m3u"}, {0, L"/zero.m3u"}}, {{0, L"/first.m3u"}}},
        {"head 5 only", {false, false, false, false, false, true}, {{5, L"/five.m3u"}}, {{5, L"/five.m3u"}}},
        {"head 0 with makers 0 and 2", {true, false, true}, {{0, L"/zero.m3u"}}, {{0, L"/zero.m3u"}}},
        {"none stored", {true, true}, {}, {}},
        {"no maker display", {false}, {{kFirst, L"/first.m3u"}}, {}},
        {"an unloadable playlist still plays, empty", {true}, {{kFirst, L"/bad.m3u"}}, {{0, L"/bad.m3u"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets fresh fakes. The framework's own SetUp has already run before the first
        // case, hence the TearDown at the start of the loop; its own TearDown closes the last
        // case.
        TearDown();
        SetUp();
        information->set_makers(c.makers);
        // Autostart fails until the displays have been polled, so this has to precede it.
        information->poll_monitors();
        store(c.entries);
        ASSERT_EQ(service->autostart_playlists(), Completion);
        // An ASSERT, because the loops below index made by the expected count.
        ASSERT_EQ(made_count(), c.plays.size());
        for (size_t i = 0; i < c.plays.size(); ++i) {
            EXPECT_EQ(made[i]->head(), c.plays[i].first);
            EXPECT_EQ(playing(i), c.plays[i].second);
            EXPECT_EQ(made[i]->shows(), (std::vector<bool>{true}));
        }
        const auto orchestration = autostart_orchestration();
        for (size_t i = 0; i < c.plays.size(); ++i) {
            auto playlist = std::dynamic_pointer_cast<FakePlaylist>(made[i]->active());
            ASSERT_TRUE(playlist);
            // Looping is turned on only for a playlist that loaded: /bad.m3u is active too, but
            // with looping false.
            EXPECT_EQ(playlist->looping, c.plays[i].second.find(L"bad") == std::wstring::npos);
        }
        if (!c.plays.empty()) {
            // One client reference in all, not one per window: the first case plays on two windows
            // and still expects 1.
            EXPECT_EQ(orchestration->refcount_client(), 1);
        }
    }
}

TEST_F(AutostartTest, OneNameOnTwoDisplaysIsLoadedOnce)
{
    information->set_makers({true, true});
    information->poll_monitors();
    // Written out by hand because store() would give the two entries different names.
    ASSERT_EQ(settings->load(LR"({"autostart_playlists": [
        {"head_index": 4294967295, "name": "same", "playlist": "/same.m3u"},
        {"head_index": 1, "name": "same", "playlist": "/same.m3u"}]})"),
              Completion);
    ASSERT_EQ(service->autostart_playlists(), Completion);
    EXPECT_EQ(loads.size(), 1u);
    ASSERT_EQ(made_count(), 2u);
    EXPECT_EQ(made[0]->active(), made[1]->active());
    // Two empty pointers would also compare equal above, so this makes sure there is a playlist.
    EXPECT_TRUE(made[0]->active());
}

TEST_F(AutostartTest, SettingTwiceStopsTheOldPlaylistBeforeTheNewOneIsMade)
{
    start_render_thread();
    // No poll_monitors() call comes first: unlike autostart at start-up, the setter finds display
    // 1 without the test polling.
    information->set_makers({false, true});
    EXPECT_EQ(settings->set_autostart_playlist(kFirst, L"N", L"/old.m3u"), Completion);
    ASSERT_EQ(made_count(), 1u);
    EXPECT_EQ(made[0]->head(), 1);
    EXPECT_EQ(playing(0), L"/old.m3u");
    EXPECT_EQ(settings->set_autostart_playlist(kFirst, L"N", L"/new.PLAYLIST.JSON"), Completion);
    EXPECT_EQ(playing(0), L"/new.PLAYLIST.JSON");
    EXPECT_EQ(loads, (std::vector<std::wstring>{L"/old.m3u", L"/new.PLAYLIST.JSON"}));
    EXPECT_EQ(caldra_flags, (std::vector<bool>{false, true})) << "the extension is compared in lower case";
    // The first false is a matter of course, as nothing had been loaded yet. The second is the one
    // that shows the order.
    EXPECT_EQ(held_at_load, (std::vector<bool>{false, false})) << "the old playlist was still held";
    auto playlist = autostart_orchestration()->get_playlist(L"N");
    ASSERT_TRUE(playlist);
    EXPECT_EQ(playlist, made[0]->active());
    std::wstring name, path;
    EXPECT_EQ(settings->get_autostart_playlist(kFirst, name, path), Completion);
    EXPECT_EQ(name, L"N");
    EXPECT_EQ(path, L"/new.PLAYLIST.JSON");
    size_t count = 0;
    settings->get_autostart_playlist_count(count);
    // The second call replaced the entry for kFirst instead of adding one.
    EXPECT_EQ(count, 1u);
}

// Without a render loop no renderer plays the old one, and none would take it off: the setter
// does not wait (it used to wait its whole 5 s bound, holding every other verb back).
TEST_F(AutostartTest, ReplacingWithoutARenderLoopDoesNotWaitForOne)
{
    information->set_makers({true});
    settings->set_autostart_playlist(kFirst, L"N", L"/old.m3u");
    // Holding the old playlist keeps its address in use, so the comparison at the end cannot be
    // upset by a new object placed at the same address.
    const auto old = autostart_orchestration()->get_playlist(L"N");
    const auto start = std::chrono::steady_clock::now();
    settings->set_autostart_playlist(kFirst, L"N", L"/new.m3u");
    // Two seconds leave room for a slow machine and still lie well below the 5 s wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(playing(0), L"/new.m3u");
    EXPECT_NE(autostart_orchestration()->get_playlist(L"N"), old);
}

TEST_F(AutostartTest, ClearingWhilePlayingStopsItAndHidesTheWindow)
{
    start_render_thread();
    information->set_makers({true});
    settings->set_autostart_playlist(kFirst, L"N", L"/a.m3u");
    ASSERT_TRUE(autostart_orchestration()->get_playlist(L"N"));
    // The empty name alone makes this a clear; the path passed with it does not matter.
    EXPECT_EQ(settings->set_autostart_playlist(kFirst, L"", L"/a.m3u"), Completion);
    // Polled, because the release may come after the setter has returned.
    EXPECT_TRUE(eventually([&] { return !autostart_orchestration()->get_playlist(L"N"); }));
    EXPECT_EQ(made[0]->shows().back(), false);
    // Starts at 9 so that an output left unwritten does not pass for a count of 0.
    size_t count = 9;
    settings->get_autostart_playlist_count(count);
    EXPECT_EQ(count, 0u);
}

TEST_F(AutostartTest, ClearingWithNothingStoredRewritesTheFileAndPlaysNothing)
{
    information->set_makers({true});
    const auto file = Settings::default_settings_file();
    // Removed first, so that its existence afterwards can only come from a new save.
    std::filesystem::remove(wide_to_utf8_lossy(file));
    EXPECT_EQ(settings->set_autostart_playlist(kFirst, L"", L""), Completion);
    EXPECT_TRUE(std::filesystem::exists(wide_to_utf8_lossy(file)));
    EXPECT_TRUE(loads.empty());
    ASSERT_EQ(made_count(), 1u) << "the window is still obtained";
    // Neither shown nor hidden: there was no playback to stop.
    EXPECT_TRUE(made[0]->shows().empty());
}

TEST_F(AutostartTest, WithoutADisplayTheEntryIsOnlyStored)
{
    information->set_makers({false});
    EXPECT_EQ(settings->set_autostart_playlist(kFirst, L"N", L"/a.m3u"), Completion);
    EXPECT_TRUE(loads.empty());
    std::wstring name, path;
    EXPECT_EQ(settings->get_autostart_playlist(kFirst, name, path), Completion);
    // The entry is found only under the key it was stored with; asking for head 0 does not fall
    // back to the -1 entry.
    EXPECT_EQ(settings->get_autostart_playlist(0, name, path), Failure);
    // Both still held N and /a.m3u from the call before, so the failed lookup has emptied them.
    EXPECT_TRUE(name.empty() && path.empty());
}

// Root writes through any permission, so what stands in the way makes the save fail: a folder
// where the settings file goes (the replace fails), or a file where the settings folder goes.
TEST_F(AutostartTest, AChangeThatCannotBeSavedIsNotKeptAndLeavesThePlaybackAlone)
{
    namespace fs = std::filesystem;
    information->set_makers({true});
    ASSERT_EQ(settings->set_autostart_playlist(kFirst, L"N", L"/kept.m3u"), Completion);
    const fs::path folder = wide_to_utf8_lossy(Settings::default_settings_folder());
    const fs::path file = folder / "settings.json";
    const fs::path aside = folder.string() + ".aside";
    // Used both to put the file back and to check that it is unchanged.
    const std::string saved = read_file(file);
    struct Case {
        const char* what;
        // block puts the obstacle in place and unblock takes it away and brings the settings file
        // back, so the next case starts from the same folder.
        std::function<void()> block, unblock;
        const wchar_t* reason;
    } cases[] = {
        {"the file is a folder", [&] { fs::remove(file), fs::create_directories(file / "inside"); },
         [&] { fs::remove_all(file), std::ofstream(file) << saved; }, L"Is a directory"},
        {"the folder is a file", [&] { fs::rename(folder, aside), std::ofstream(folder) << "x"; },
         [&] { fs::remove(folder), fs::rename(aside, folder); }, L"Failed to create directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.block();
        // A replacement and a clear: both have to be refused when the save fails, and neither may
        // touch the stored entry.
        for (const auto& [name, path] : {std::pair{L"M", L"/new.m3u"}, std::pair{L"", L""}}) {
            std::wstring failure;
            EXPECT_EQ(settings->set_autostart_playlist(kFirst, name, path, &failure), Failure);
            EXPECT_NE(failure.find(c.reason), std::wstring::npos) << wide_to_utf8_lossy(failure);
            std::wstring stored_name, stored_path;
            settings->get_autostart_playlist(kFirst, stored_name, stored_path);
            EXPECT_EQ(stored_name, L"N") << "the entry in memory is the one in the file";
            EXPECT_EQ(stored_path, L"/kept.m3u");
        }
        c.unblock();
        EXPECT_EQ(read_file(file), saved);
        // The single load is that of the first setter call, made before anything was blocked.
        EXPECT_EQ(loads, (std::vector<std::wstring>{L"/kept.m3u"})) << "nothing new was played";
        EXPECT_EQ(playing(0), L"/kept.m3u") << "nor the playing one stopped";
        EXPECT_TRUE(autostart_orchestration()->get_playlist(L"N"));
    }
}

// Works on the settings object alone, without displays or windows. Nothing is reset between the
// tests, so each begins with a load that replaces the earlier content.
class SettingsListsTest : public ::testing::Test {
protected:
    std::shared_ptr<Settings> settings = ClassFactory::instance_settings();
    std::string file_text() { return read_file(wide_to_utf8_lossy(Settings::default_settings_file())); }
};

TEST_F(SettingsListsTest, CalibrationOverrides)
{
    // The text has no calibration_overrides key. The list then counts as absent, and asking for it
    // is a Failure.
    ASSERT_EQ(settings->load(LR"({"autostart_playlists": []})"), Completion);
    // Filled beforehand, as path is below, to show that a failed query empties its output.
    std::vector<SettingsCalibrationOverride> all{{L"x", L"y"}};
    EXPECT_EQ(settings->get_all_calibation_overrides(all), Failure);
    EXPECT_TRUE(all.empty());
    std::wstring path = L"stale";
    EXPECT_EQ(settings->get_calibration_override(L"A", path), Failure);
    EXPECT_TRUE(path.empty());

    settings->set_calibration_override(L"A", L"/a.json");
    settings->set_calibration_override(L"B", L"/b.json");
    // Setting A again changes its path in place, so A stays ahead of B in the list expected below.
    settings->set_calibration_override(L"A", L"/a2.json");
    EXPECT_EQ(settings->get_calibration_override(L"A", path), Completion);
    EXPECT_EQ(path, L"/a2.json");
    EXPECT_EQ(settings->get_all_calibation_overrides(all), Completion);
    EXPECT_EQ(all, (std::vector<SettingsCalibrationOverride>{{L"A", L"/a2.json"}, {L"B", L"/b.json"}}));
    // An empty path removes the override.
    settings->set_calibration_override(L"A", L"");
    settings->set_calibration_override(L"B", L"");
    // Completion this time, unlike the first query: the list is now present, only empty, and it is
    // saved as an empty array.
    EXPECT_EQ(settings->get_all_calibation_overrides(all), Completion);
    EXPECT_TRUE(all.empty());
    EXPECT_NE(file_text().find("\"calibration_overrides\": []"), std::string::npos) << file_text();
}

TEST_F(SettingsListsTest, InstallLocations)
{
    ASSERT_EQ(settings->load(LR"({"autostart_playlists": [], "install_locations": [
        {"version": "1.0", "path": "/one"}, {"version": "1.0", "path": "/later"}]})"),
              Completion);
    // Of two entries with one version the later wins: 1.0 maps to /later and /one is dropped.
    EXPECT_EQ(settings->get_install_locations(), (std::map<std::wstring, std::wstring>{{L"1.0", L"/later"}}));
    EXPECT_EQ(settings->set_install_locations({}), Completion);
    // An empty map is written as an empty array; the key does not vanish from the file.
    EXPECT_NE(file_text().find("\"install_locations\": []"), std::string::npos) << file_text();
}

} // namespace
