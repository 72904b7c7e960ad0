// The autostart and Caldra verbs through the process atlas, run from a second thread while the
// test's thread is the service's main thread and render thread, with fake display windows and
// the real settings in a temporary home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../shell/ShellFakes.h"
#include "OrchestrationFakes.h"
#include "TempDir.h"
#include "VerbPump.h"
#include "core/Settings.h"
#include "gpu/Image.h"
#include "media/FrameSourceFactory.h"
#include "media/IPlaylist.h"
#include "shell/AutostartPlayback.h"

using namespace orchtest;
using testsupport::read_file;
using testsupport::TempDir;

namespace {

namespace fs = std::filesystem;

// Key of the entry that stands for the first maker display. All 32 bits are set, which is what a
// head_index of -1 becomes as an unsigned number, and it appears in the settings file as
// 4294967295.
constexpr unsigned kFirst = 0xFFFFFFFFu;

// The test's thread has to keep turning the loops while a verb runs, so run() hands pump() to
// call_verb, and every wait for playback to start or stop pumps too. A test that waited without
// pumping would see nothing change, because no other thread does the main or render work here.
class AutostartVerbs : public shelltest::ShellTest {
protected:
    void SetUp() override
    {
        // The base comes first: the information object scripted on the next lines, like the
        // service and the list of made windows, belongs to it.
        ShellTest::SetUp();
        information->set_makers({true});
        information->poll_monitors();
        settings = ClassFactory::instance_settings();
        // The entry is cleared here and again in TearDown, so that no test starts with a playlist
        // stored by an earlier one.
        settings->set_autostart_playlist(kFirst, L"", L"");
        auto orchestration = ClassFactory::instance_orchestration(L"gallery", OrchestrationByName);
        orchestration->initialize(L"gallery");
        // Tests address the orchestration by this id. The name is needed only to enter it.
        guid = orchestration->GUID();
        ASSERT_EQ(orchestration->add_event_sink(L"client", sink), Completion);
    }
    void TearDown() override
    {
        settings->set_autostart_playlist(kFirst, L"", L"");
        // One turn with the entry already cleared, while the service and the windows still exist,
        // lets the autostart pass see the empty entry before the base takes them down.
        pump();
        ShellTest::TearDown();
        for (const auto& orchestration : ClassFactory::instanced_orchestrations())
            ClassFactory::remove_orchestration(orchestration->GUID(), OrchestrationByGUID);
    }
    // One turn of the main loop and of the render loop's queue.
    void pump()
    {
        // Main-thread work goes first, so render work it queues can run in the same turn. The
        // queue is executed only if an update was requested.
        service->do_main_thread_work();
        if (service->get_request_update())
            service->execute_current_queue(nullptr);
    }
    VerbCall run(const std::wstring& verb, const Bag& in)
    {
        return call_verb(verb, in, [this] { pump(); });
    }
    std::shared_ptr<Orchestration> orchestration()
    {
        // Looked up afresh by id on each call. The fixture keeps no pointer of its own, so it does
        // not prolong the orchestration's life.
        return ClassFactory::instance_orchestration(guid, OrchestrationByGUID);
    }
    // The keys shared by the autostart verbs, with head_index -1. A test that wants another head
    // sets the key again on the returned bag.
    Bag base() { return Bag().w(L"orchestration", guid).i(L"head_index", -1); }
    fs::path still(const std::string& name)
    {
        const auto path = media.path() / name;
        // A failed save is reported but the path is still returned, so the caller's own checks may
        // fail after it. Asking for the same name again writes the same 4 by 4 white picture
        // again.
        EXPECT_EQ(Image::CreatePattern(IMAGE_PATTERN_WHITE, 4, 4)->SaveImage(path.string(), true), Completion);
        return path;
    }
    // A held playlist of the two stills.
    void hold_playlist(const std::wstring& name)
    {
        std::shared_ptr<IPlaylist> playlist;
        ASSERT_EQ(IPlaylist::instance(PlaylistType_Playlist, nullptr, playlist), Completion);
        for (const char* file : {"a.png", "b.png"}) {
            std::shared_ptr<IFrameSource> source;
            // still() writes the file before the source is made from it. The order of the loop,
            // a.png and then b.png, is the order the saved list is later checked for.
            ASSERT_EQ(FrameSourceFactory::instance(still(file).string(), source), Completion);
            playlist->push_back(source);
        }
        orchestration()->add_playlist(name, playlist);
    }
    static fs::path settings_folder() { return fs::path(Settings::default_settings_folder()); }
    std::wstring stored_path()
    {
        // The result code is dropped on purpose: both strings start out empty, so a test reads an
        // empty path as "no entry stored".
        std::wstring name, path;
        settings->get_autostart_playlist(kFirst, name, path);
        return path;
    }
    // What the first maker display's window plays.
    std::shared_ptr<IPlaylist> playing()
    {
        // Null means either that no window was made yet or that the window's content is not a
        // playlist, so callers that need a playlist poll until this is set. The front window is
        // the maker's because the fixture sets up a single display.
        std::lock_guard lock(made_mutex);
        return made.empty() ? nullptr : std::dynamic_pointer_cast<IPlaylist>(made.front()->active());
    }

    std::shared_ptr<Settings> settings;
    std::wstring guid;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    TempDir media;
};

// Follows one name all the way: the held playlist is written as a list file in the settings
// folder, that file's path is stored in the entry, and the display then plays the list read back
// from it. Clearing the name undoes the last two steps.
TEST_F(AutostartVerbs, ANamedPlaylistIsSavedStoredAndPlayedOnTheMakerDisplay)
{
    hold_playlist(L"show");
    const VerbCall call = run(L"set_named_autostart_playlist", base().w(L"playlist_name", L"show"));
    EXPECT_EQ(call.result, Completion);
    EXPECT_EQ(status_of(call), L"Completion");
    EXPECT_EQ(call.out.at(L"orchestration").wstring_value, guid);
    EXPECT_EQ(payload_text(call, L"playlist_name"), L"show");

    const fs::path list = settings_folder() / "show.m3u";
    // The list holds one absolute path per line, in playlist order, with a newline after the last
    // one as well.
    EXPECT_EQ(read_file(list), (media.path() / "a.png").string() + "\n" + (media.path() / "b.png").string() + "\n");
    const std::string stored = read_file(Settings::default_settings_file());
    // The request said head_index -1, and the file must hold the unsigned form of it, 0xFFFFFFFF
    // written in decimal.
    EXPECT_NE(stored.find("4294967295"), std::string::npos) << stored;
    size_t count = 0;
    settings->get_autostart_playlist_count(count);
    // A single entry proves that the set replaced what was there and did not add a second key for
    // the same display.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(stored_path(), list.wstring());
    // The reply does not promise that playback has begun. The main loop's pass starts it, so the
    // test turns the loops until the window has a playlist.
    ASSERT_TRUE(testsupport::eventually([&] {
        pump();
        return playing() != nullptr;
    }));
    unsigned items = 0;
    playing()->count(items);
    EXPECT_EQ(items, 2u) << "the display plays the saved list";
    EXPECT_EQ(made.front()->shows().back(), true);

    // An empty name clears the entry, stops the playback and hides the window.
    const VerbCall cleared = run(L"set_named_autostart_playlist", base().w(L"playlist_name", L""));
    EXPECT_EQ(payload_text(cleared, L"playlist_name"), L"");
    EXPECT_EQ(cleared.out.at(L"orchestration").wstring_value, guid);
    EXPECT_EQ(stored_path(), L"");
    // Both effects are awaited together: the playlist must be gone from the autostart
    // orchestration and the window must be hidden. Either one alone could hold while the other is
    // still to come.
    EXPECT_TRUE(testsupport::eventually([&] {
        pump();
        return !autostart_orchestration()->get_playlist(L"show") && !made.front()->showing();
    }));
}

// Two kinds of refusal are told apart. A name that is not acceptable as a file name fails with no
// payload, while a good name whose file cannot be written fails with a message. In both cases the
// stored entry must stay empty.
TEST_F(AutostartVerbs, NamesThatLeaveTheSettingsFolderOrCannotBeWrittenAreRefused)
{
    // The length is given because a string built from the bare literal would end at the embedded
    // null and test the harmless name "a" instead.
    const std::wstring with_nul(L"a\0b", 3);
    // 251 characters and the four of ".m3u" make a file name of 255. The verb has to refuse a name
    // of this length already.
    const std::wstring long_name(251, L'x');
    fs::create_directories(settings_folder() / "taken.m3u"); // a folder where the list would go
    for (const std::wstring& name : {std::wstring(L"a/b"), std::wstring(L".."), std::wstring(L"."), with_nul,
                                     long_name, std::wstring(L"taken")}) {
        SCOPED_TRACE(wide_to_utf8_lossy(name));
        // The playlist is really held under the odd name, so the failure cannot come from the
        // lookup, which would answer "playlist not found".
        hold_playlist(name);
        const VerbCall call = run(L"set_named_autostart_playlist", base().w(L"playlist_name", name));
        EXPECT_EQ(status_of(call), L"Failure");
        // Only this name passes the name check and reaches the write, where the folder of the same
        // name stands in the way. So only this reply explains itself.
        if (name == L"taken")
            EXPECT_EQ(payload_text(call, L"message").rfind(L"Unable to write the playlist file: ", 0), 0u)
                << "a list that could not be written says so";
        else
            EXPECT_EQ(call.out.count(L"payload"), 0u);
        EXPECT_EQ(stored_path(), L"") << "settings untouched";
    }
    // These are the places a refused name would have led to: "a/b" into a folder a, and ".." with
    // ".m3u" added to a file called "...m3u".
    EXPECT_FALSE(fs::exists(settings_folder() / "a"));
    EXPECT_FALSE(fs::exists(settings_folder() / "...m3u"));
    EXPECT_TRUE(fs::is_directory(settings_folder() / "taken.m3u"));
    // An ordinary name under which no playlist is held: the name is fine, so the answer comes from
    // the lookup.
    const VerbCall missing = run(L"set_named_autostart_playlist", base().w(L"playlist_name", L"nothing"));
    EXPECT_EQ(status_of(missing), L"Failure");
    EXPECT_EQ(payload_text(missing, L"message"), L"playlist not found");
}

// A valid entry is stored first, so that each refused path can be checked to have left it alone.
// An entry that was empty from the start could not show that.
TEST_F(AutostartVerbs, APathMustNameARegularFileGivenAbsolutely)
{
    const fs::path list = media.write("list.m3u", still("a.png").string() + "\n");
    ASSERT_EQ(run(L"set_autostart_playlist", base().w(L"playlist_name", L"L").w(L"playlist_path", list.wstring()))
                  .result,
              Completion);
    const struct {
        const char* what;
        std::wstring path;
    } refused[] = {
        {"missing", (media.path() / "gone.m3u").wstring()},
        {"a folder", media.path().wstring()},
        {"relative", L"list.m3u"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const VerbCall call = run(L"set_autostart_playlist", base().w(L"playlist_name", L"X").w(L"playlist_path", c.path));
        EXPECT_EQ(status_of(call), L"FileNotFound");
        EXPECT_EQ(call.out.count(L"payload"), 0u);
        // Compared after every case, so the first refusal that touches the settings is the one
        // reported.
        EXPECT_EQ(stored_path(), list.wstring()) << "the entry is kept";
    }

    // A name with an empty path clears, and the reply carries the name.
    const VerbCall cleared = run(L"set_autostart_playlist", base().w(L"playlist_name", L"L").w(L"playlist_path", L""));
    EXPECT_EQ(status_of(cleared), L"Completion");
    EXPECT_EQ(payload_text(cleared, L"playlist_name"), L"L");
    // The reply carries a placeholder text for the empty path, while the settings themselves hold
    // an empty string, as the next check shows.
    EXPECT_EQ(payload_text(cleared, L"playlist_path"), L"<none>");
    EXPECT_EQ(stored_path(), L"");
}

// A folder where settings.json goes: the replace fails (root writes through any permission).
TEST_F(AutostartVerbs, EverySettingsWritingVerbRepliesFailureWithTheReasonWhenTheSaveFails)
{
    // Held so that the named verb gets past its lookup and fails only at the save, the step under
    // test.
    hold_playlist(L"held");
    const fs::path list = media.write("list.m3u", still("a.png").string() + "\n");
    ASSERT_EQ(status_of(run(L"set_autostart_playlist",
                            base().w(L"playlist_name", L"L").w(L"playlist_path", list.wstring()))),
              L"Completion");
    // The pointer is kept, not just the fact that something plays: the last check compares it to
    // prove that the same playlist object is still on the display.
    const auto played = playing();
    ASSERT_TRUE(played);
    const fs::path file = settings_folder() / "settings.json";
    const std::string saved = read_file(file);
    fs::remove(file);
    // A file cannot be renamed over a directory, whoever asks, so every save fails here even for
    // root. The inner folder also keeps the directory from being empty.
    fs::create_directories(file / "inside");
    // Both verbs, each once setting and once clearing: clearing writes the settings too, so it has
    // to fail in the same way.
    const std::pair<const wchar_t*, Bag> cases[] = {
        {L"set_autostart_playlist", base().w(L"playlist_name", L"M").w(L"playlist_path", list.wstring())},
        {L"set_autostart_playlist", base().w(L"playlist_name", L"").w(L"playlist_path", L"")},
        {L"set_named_autostart_playlist", base().w(L"playlist_name", L"held")},
        {L"set_named_autostart_playlist", base().w(L"playlist_name", L"")},
    };
    for (const auto& [verb, in] : cases) {
        SCOPED_TRACE(wide_to_utf8_lossy(verb) + " " + wide_to_utf8_lossy(in.map.at(L"playlist_name").wstring_value));
        const VerbCall call = run(verb, in);
        EXPECT_EQ(status_of(call), L"Failure");
        // "Is a directory" is the system's own text for this error, so finding it shows that the
        // real reason reaches the client.
        EXPECT_NE(payload_text(call, L"message").find(L"Is a directory"), std::wstring::npos)
            << wide_to_utf8_lossy(payload_text(call, L"message"));
        // The settings object must give back the old entry although the change was asked for, so a
        // failed save is not left half applied in memory.
        EXPECT_EQ(stored_path(), list.wstring()) << "what the next start plays is unchanged";
    }
    // The real file has to be back before TearDown, which changes the settings again and needs a
    // save that works.
    fs::remove_all(file);
    std::ofstream(file) << saved;
    EXPECT_EQ(playing(), played) << "nothing was started or stopped";
}

// The set names head 2 and the get names head 7, on a system with one display. Both must reach the
// single entry kept under kFirst, and the reply still names this orchestration.
TEST_F(AutostartVerbs, AnyHeadIndexAddressesTheFirstMakerDisplaysEntryWhichSurvivesAReload)
{
    const fs::path list = media.write("list.m3u", still("a.png").string() + "\n");
    const VerbCall set = run(L"set_autostart_playlist",
                             base().i(L"head_index", 2).w(L"playlist_name", L"L").w(L"playlist_path", list.wstring()));
    EXPECT_EQ(payload_text(set, L"playlist_path"), list.wstring());
    std::wstring name, path;
    EXPECT_EQ(settings->get_autostart_playlist(2, name, path), Failure) << "nothing stored for head 2";

    // A separate object loads the file, so this checks what was written to disk and not what the
    // first object remembers.
    Settings reloaded;
    ASSERT_EQ(reloaded.load_from_file(Settings::default_settings_file()), Completion);
    ASSERT_EQ(reloaded.get_autostart_playlist(kFirst, name, path), Completion);
    EXPECT_EQ(name, L"L");
    const VerbCall got = run(L"get_autostart_playlist", base().i(L"head_index", 7));
    EXPECT_EQ(status_of(got), L"Completion");
    EXPECT_EQ(got.out.at(L"orchestration").wstring_value, guid);
    EXPECT_EQ(payload_text(got, L"playlist_name"), L"L");
    EXPECT_EQ(payload_text(got, L"playlist_path"), list.wstring());
}

// Guards against a deadlock between the verb's thread and the main loop. If each held something
// the other needs, call_verb would never finish and the test would hang.
TEST_F(AutostartVerbs, ASetWhileTheMainLoopRunsItsAutostartPassFinishes)
{
    const fs::path list = media.write("list.m3u", still("a.png").string() + "\n");
    // Stored directly and not pumped, so the first pass inside the call below still has a playlist
    // to start while the verb replaces the entry.
    settings->set_autostart_playlist(kFirst, L"L", list.wstring());
    // The main loop's pass and the verb on its thread take the settings at the same time.
    const VerbCall call = call_verb(L"set_autostart_playlist",
                                    base().w(L"playlist_name", L"M").w(L"playlist_path", list.wstring()), [this] {
                                        // The pass is called by hand on every turn, ahead of the
                                        // usual work, so that it overlaps the verb as often as
                                        // possible.
                                        service->autostart_playlists();
                                        pump();
                                    });
    EXPECT_EQ(call.result, Completion);
    EXPECT_EQ(status_of(call), L"Completion");
}

// Entries are told apart by name: L and M use the same file here, and L must still be stopped and
// M started in its place.
TEST_F(AutostartVerbs, AnEntryOfAnotherNameStopsTheOneItReplaces)
{
    const fs::path list = media.write("list.m3u", still("a.png").string() + "\n");
    settings->set_autostart_playlist(kFirst, L"L", list.wstring());
    // One turn is enough for the autostart pass to make L, so the lookup that follows does not
    // poll.
    pump();
    const auto replaced = autostart_orchestration()->get_playlist(L"L");
    ASSERT_NE(replaced, nullptr);
    // The playlist's id is also the id of its tracked work. It is read now because the playlist
    // can no longer be looked up by name once it is replaced.
    const std::wstring work = replaced->GUID();

    const VerbCall call =
        run(L"set_autostart_playlist", base().w(L"playlist_name", L"M").w(L"playlist_path", list.wstring()));
    EXPECT_EQ(status_of(call), L"Completion");
    pump();
    // The test's own pointer still keeps the old object alive, so the lookup by name is what shows
    // that the orchestration let go of it.
    EXPECT_EQ(autostart_orchestration()->get_playlist(L"L"), nullptr);
    ASSERT_NE(autostart_orchestration()->get_playlist(L"M"), nullptr);
    EXPECT_EQ(playing(), autostart_orchestration()->get_playlist(L"M"));
    // A cancel that finds nothing proves the work was ended with the playlist. Otherwise it would
    // stay tracked for a playlist that no longer plays.
    EXPECT_EQ(autostart_orchestration()->cancel_work(work), UnknownWork) << "its tracked work has ended";
}

// Two different failures: a missing key is an error returned by the call itself with no reply at
// all, while an unknown id is a completed call whose reply carries a status.
TEST_F(AutostartVerbs, UnknownOrchestrationEchoesNoIdAndMissingKeysLeaveTheReplyEmpty)
{
    // One bag with the keys of all four verbs together. A verb is given more than it needs, so
    // removing one key from its list tests just that key.
    const Bag full = base().w(L"playlist_name", L"x").w(L"playlist_path", L"/x").w(L"name", L"n").b(L"loop", true).b(
        L"perform_test", false);
    const struct {
        const wchar_t* verb;
        // The keys the verb cannot do without. Each is left out in turn.
        std::vector<const wchar_t*> keys;
    } verbs[] = {
        {L"instance_caldra_playlist", {L"orchestration", L"name", L"playlist_path", L"loop", L"perform_test"}},
        {L"set_named_autostart_playlist", {L"orchestration", L"head_index", L"playlist_name"}},
        {L"set_autostart_playlist", {L"orchestration", L"head_index", L"playlist_name", L"playlist_path"}},
        {L"get_autostart_playlist", {L"orchestration", L"head_index"}},
    };
    for (const auto& v : verbs) {
        SCOPED_TRACE(wide_to_utf8_lossy(v.verb));
        for (const wchar_t* key : v.keys) {
            const VerbCall call = run(v.verb, full.without(key));
            EXPECT_EQ(call.result, ErrorInParams) << wide_to_utf8_lossy(key);
            EXPECT_TRUE(call.out.empty());
        }
        Bag unknown = full;
        // Setting the key again replaces the valid id from base(), and all the other keys stay in
        // place.
        unknown.w(L"orchestration", L"no-such-guid");
        const VerbCall call = run(v.verb, unknown);
        EXPECT_EQ(call.result, Completion);
        EXPECT_EQ(status_of(call), L"UnknownOrchestration");
        // The reply has no orchestration entry, not even the unknown id that was sent.
        EXPECT_EQ(call.out.count(L"orchestration"), 0u);
    }
}

// --- Caldra playlists ---

std::string caldra_entry(const std::string& file)
{
    // The name goes into the JSON as it is, so it must not contain quotes or backslashes.
    return R"({"filename": ")" + file + R"(", "last_updated": "2024", "needs_sync": false})";
}

std::string quilt_sidecar()
{
    // The settings file that belongs beside a quilt picture. Its grid agrees with itself: 8 views
    // across and 6 down make the 48 of viewTotal.
    return R"({"movie": false, "mediaType": "quilt", "quilt_settings": {"viewX": 8, "viewY": 6, "viewTotal": 48,
              "invertViews": false, "aspect": 0.75}, "depthiness": 1.5, "depthInversion": true, "chromaDepth": false,
              "focus": 0.7, "viewOrderReversed": false, "depthPosition": "bottom", "zoom": 1, "position_x": 0,
              "position_y": 0, "duration": 1})";
}

// Of two entries only one has a picture and its sidecar on disk. The other is dropped without
// failing the import, and the request's loop value of false is overruled.
TEST_F(AutostartVerbs, ACaldraPlaylistKeepsItsUsableEntriesAndLoopsWhateverWasAsked)
{
    still("a.png");
    media.write("a.png.json", quilt_sidecar());
    // The entries hold bare file names, and the picture lies in the same folder as the list.
    const fs::path file = media.write("list.json", "[" + caldra_entry("a.png") + "," + caldra_entry("gone.png") + "]");
    const Bag bag = Bag()
                        .w(L"orchestration", guid)
                        .w(L"name", L"imported")
                        .w(L"playlist_path", file.wstring())
                        .b(L"loop", false)
                        .b(L"perform_test", false);
    const VerbCall call = run(L"instance_caldra_playlist", bag);
    EXPECT_EQ(status_of(call), L"Completion");
    EXPECT_EQ(payload_text(call, L"name"), L"imported");
    EXPECT_EQ(payload_text(call, L"playlist_path"), file.wstring());
    auto playlist = orchestration()->get_playlist(L"imported");
    ASSERT_TRUE(playlist);
    unsigned items = 0;
    playlist->count(items);
    // One of the two entries is left, because gone.png does not exist.
    EXPECT_EQ(items, 1u);
    bool loops = false;
    playlist->loop(loops);
    EXPECT_TRUE(loops);
    ASSERT_TRUE(sink->wait_for(1));
    EXPECT_EQ(sink->texts_of("Playlist Instance").size(), 1u);

    // A taken name loads nothing, replies nothing and sends nothing.
    const VerbCall again = run(L"instance_caldra_playlist", bag);
    EXPECT_EQ(again.result, Completion);
    EXPECT_TRUE(again.out.empty());
    // The same pointer as before: the second request neither replaced nor rebuilt the playlist.
    EXPECT_EQ(orchestration()->get_playlist(L"imported"), playlist);
    // Pending events are delivered before counting, so a second announcement could not slip in
    // after the check.
    ASSERT_TRUE(drain(*orchestration()));
    EXPECT_EQ(sink->texts_of("Playlist Instance").size(), 1u);
}

// The two failures are reported differently. A missing file is the call's own result with an empty
// reply, while a file that cannot be parsed completes the call and puts Failure and a message in
// the reply.
TEST_F(AutostartVerbs, AMissingOrInvalidCaldraFileMakesNoPlaylist)
{
    const Bag missing = Bag()
                            .w(L"orchestration", guid)
                            .w(L"name", L"p")
                            .w(L"playlist_path", (media.path() / "gone.json").wstring())
                            .b(L"loop", true)
                            .b(L"perform_test", false);
    const VerbCall gone = run(L"instance_caldra_playlist", missing);
    EXPECT_EQ(gone.result, FileNotFound);
    EXPECT_TRUE(gone.out.empty());

    // The array and the object are opened and never closed, so parsing has to fail.
    const fs::path bad = media.write("bad.json", "[{");
    Bag invalid = missing;
    invalid.w(L"playlist_path", bad.wstring());
    const VerbCall call = run(L"instance_caldra_playlist", invalid);
    EXPECT_EQ(status_of(call), L"Failure");
    EXPECT_EQ(payload_text(call, L"message"), L"unable to load caldra playlist");
    EXPECT_EQ(orchestration()->get_playlist(L"p"), nullptr);
    // Without draining first, an empty list of events could merely mean that the event had not
    // arrived yet.
    ASSERT_TRUE(drain(*orchestration()));
    EXPECT_TRUE(sink->texts_of("Playlist Instance").empty());
}

} // namespace
