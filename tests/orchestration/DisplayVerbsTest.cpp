// Playing, steering, showing and reading back through the atlas, over scripted displays and
// windows that record what they are asked. The render-thread steps run here by hand.
#include <gtest/gtest.h>

#include <set>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "OrchestrationFakes.h"
#include "TempDir.h"
#include "base64/base64.h"
#include "core/Settings.h"
#include "gpu/Image.h"
#include "orchestration/Verbs.h"
#include "FakeWindow.h"

using namespace orchtest;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// A window whose readback the test scripts.
class ScriptedWindow : public testsupport::FakeWindow {
public:
    using FakeWindow::FakeWindow;
    using Done = std::function<void(std::shared_ptr<Image>)>;
    // The script is copied under the lock and called after it is released. A script may run the
    // callback at once or take other locks, and the test may install a new script meanwhile. With
    // no script set, the window refuses.
    Results readback(Done done, const std::wstring& place) override
    {
        std::function<Results(Done)> answer;
        {
            std::lock_guard lock(mutex);
            places.push_back(place);
            answer = on_readback;
        }
        return answer ? answer(std::move(done)) : Failure;
    }
    Results withdraw_readback() override
    {
        // Only counted. The tests use the number to tell a request that was given up from one that
        // was refused or answered.
        ++withdrawn;
        return Completion;
    }

    std::mutex mutex;
    std::function<Results(Done)> on_readback; // guarded by mutex
    std::vector<std::wstring> places;         // guarded by mutex
    // Atomic and not under the mutex, since the verb's thread may add to it while the test reads
    // it.
    std::atomic<int> withdrawn{0};
};

// A picture whose rows all differ.
std::shared_ptr<Image> picture(unsigned width, unsigned height)
{
    // Red grows by 40 with each row and green by 30 with each column, so a flipped or mirrored
    // copy differs from the original. The rows stay distinct up to 7 of them (40 * 6 = 240);
    // beyond that the byte wraps round.
    auto image = std::make_shared<Image>(width, height, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    unsigned char* p = image->ImageData();
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x, p += 4) {
            p[0] = static_cast<unsigned char>(40 * y);
            p[1] = static_cast<unsigned char>(30 * x);
            p[2] = 200;
            p[3] = 255;
        }
    return image;
}

// Desktop display 0; maker displays 1 and 2.
class DisplayVerbs : public RegistryTest {
protected:
    void SetUp() override
    {
        // The service and the displays are in place before the orchestration is entered, and the
        // window maker too, so that every verb a test runs meets the scripted ones.
        ClassFactory::set_service(service);
        ClassFactory::set_system_information(scripted_system_information({
            {"desk", false, thirdparty, {0, 0, 1080, 1920}},
            {"kv1", true, QVTHWVersion(4), {0, 1920, 2048, 3456}},
            {"kv2", true, QVTHWVersion(4), {0, 3456, 2048, 4992}},
        }));
        // Windows are made on demand and remembered by head, so a test can see which displays got
        // one. The function captures this fixture, which is why TearDown has to remove it.
        ClassFactory::set_window_maker([this](int head, int, int, unsigned, unsigned,
                                              std::shared_ptr<WindowShareParams>, std::shared_ptr<ICalibration>) {
            std::shared_ptr<ScriptedWindow> window;
            if (make_windows) {
                window = std::make_shared<ScriptedWindow>(head);
                std::lock_guard lock(made_mutex);
                made[head] = window;
            }
            // Null while make_windows is off, which is how a test plays the case of a display that
            // cannot get a window.
            return window;
        });
        guid = enter(L"gallery")->GUID();
        orchestration = ClassFactory::instance_orchestration(guid, OrchestrationByGUID);
        ASSERT_EQ(orchestration->add_event_sink(L"client", sink), Completion);
    }
    void TearDown() override
    {
        // Render steps still queued are run first, while the windows and playlists they refer to
        // exist.
        service->run_steps();
        // Tracked plays keep their engine and playlist by design: they are finished here.
        for (auto& list : playlists)
            list->cancel();
        playlists.clear();
        // One test shortens this process-wide wait, so it is put back for those that follow.
        set_readback_wait(std::chrono::seconds(5));
        // The fixture's own references to the orchestration and the windows are dropped before the
        // process-wide teardown, so that it is not left with objects that are still held here.
        orchestration.reset();
        made.clear();
        ClassFactory::teardown_process();
        // Both point at things owned by this fixture and must not outlive it.
        ClassFactory::set_window_maker(nullptr);
        ClassFactory::set_service(nullptr);
        RegistryTest::TearDown();
    }
    VariantMap run(const std::wstring& verb, const Bag& in, Results expected = Completion)
    {
        VariantMap out;
        // Checks the result of the call, not the reply's status. Most refusals complete the call
        // and say why in the reply.
        EXPECT_EQ(ClassFactory::instance_verb_atlas()->execute(verb, in.map, out), expected)
            << wide_to_utf8_lossy(verb);
        return out;
    }
    Bag bag() { return Bag().w(L"orchestration", guid); }
    // A playlist of the orchestration under `name`.
    std::shared_ptr<IPlaylist> playlist(const std::wstring& name, bool loop = false)
    {
        // Made through the verb a client would use. The pointer is also kept in `playlists`,
        // because TearDown has to cancel each of them to release its tracked plays.
        run(L"instance_playlist", bag().w(L"name", name).b(L"loop", loop).b(L"perform_test", false));
        playlists.push_back(orchestration->get_playlist(name));
        return playlists.back();
    }
    Bag play_bag(const std::wstring& name, int head) { return bag().w(L"name", name).i(L"head_index", head); }
    std::shared_ptr<ScriptedWindow> window(int head)
    {
        std::lock_guard lock(made_mutex);
        const auto found = made.find(head);
        // Null when no window was made for that head. Several tests rely on this to show that a
        // display was left alone.
        return found == made.end() ? nullptr : found->second;
    }
    static std::wstring status(const VariantMap& out) { return out.at(L"status").wstring_value; }
    static std::wstring message(const VariantMap& out)
    {
        return out.at(L"payload").variant_map.at(L"message").wstring_value;
    }
    std::vector<std::string> events_of(const std::string& event)
    {
        // Delivery is drained first, so an empty result means the event was not sent, and not that
        // it is still on its way.
        EXPECT_TRUE(drain(*orchestration));
        return sink->texts_of(event);
    }
    // Where in the delivered texts the first event of that name stands; -1 when none.
    long position_of(const std::string& event)
    {
        EXPECT_TRUE(drain(*orchestration));
        const auto texts = sink->texts();
        // The index gives the order of delivery, which lets a test compare two events. An event
        // that was not sent sorts before all others, as -1.
        for (size_t i = 0; i < texts.size(); ++i)
            if (texts[i].find("\"value\":\"" + event + "\"") != std::string::npos)
                return static_cast<long>(i);
        return -1;
    }

    std::shared_ptr<StepService> service = std::make_shared<StepService>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::wstring guid;
    std::shared_ptr<Orchestration> orchestration;
    std::vector<std::shared_ptr<IPlaylist>> playlists;
    std::atomic<bool> make_windows{true};
    std::mutex made_mutex;
    std::map<int, std::shared_ptr<ScriptedWindow>> made; // guarded by made_mutex
};

// Runs every display verb once without each of its keys and once with an unknown id. None of these
// calls may queue a render step or make a window.
TEST_F(DisplayVerbs, EveryVerbWantsItsKeysAndAKnownOrchestration)
{
    struct Case {
        const wchar_t* verb;
        Bag full;
        Results missing;   // returned for a missing key, the bag left empty
        bool echoes_id;    // the UnknownOrchestration reply names the given id
    };
    const Case cases[] = {
        {L"play_playlist", play_bag(L"p", 1), ErrorInParams, true},
        {L"transport_control_pause", bag(), Completion, false},
        {L"transport_control_play", bag(), Completion, false},
        {L"transport_control_next", bag(), Completion, false},
        {L"transport_control_previous", bag(), Completion, false},
        {L"transport_control_seek_to_index", bag().i(L"index", 0), ErrorInParams, false},
        {L"transport_control_loop_single", bag().b(L"value", true), ErrorInParams, false},
        {L"show_window", bag().i(L"head_index", 1).b(L"show_window", true), ErrorInParams, true},
        {L"readback", bag().i(L"head_index", 1), ErrorInParams, false},
        {L"source_readback", bag().i(L"head_index", 1).w(L"source", L"QUILT_VIEW"), ErrorInParams, false},
        {L"source_saveout", bag().i(L"head_index", 1).w(L"source", L"QUILT_VIEW"), ErrorInParams, false},
    };
    for (const auto& c : cases) {
        // Leaves out one key at a time, the orchestration included, and starts from the full bag
        // again each time.
        for (const auto& [key, value] : c.full.map) {
            Bag missing = c.full;
            missing.map.erase(key);
            EXPECT_TRUE(run(c.verb, missing, c.missing).empty()) << wide_to_utf8_lossy(key);
        }
        Bag unknown = c.full;
        unknown.w(L"orchestration", L"no-such-guid");
        const VariantMap out = run(c.verb, unknown);
        // Two entries when the id is sent back, otherwise the status alone.
        ASSERT_EQ(out.size(), c.echoes_id ? 2u : 1u) << wide_to_utf8_lossy(c.verb);
        EXPECT_EQ(status(out), L"UnknownOrchestration");
        if (c.echoes_id) {
            EXPECT_EQ(out.at(L"orchestration").wstring_value, L"no-such-guid");
        }
    }
    // Checked once after all the cases, since any one of them leaving a step behind would show
    // here.
    EXPECT_EQ(service->pending(), 0u);
    EXPECT_TRUE(made.empty());
}

// Each refusal has to come before anything is announced, queued or tracked. Otherwise a client
// would be told of a play that never happens, or could cancel it.
TEST_F(DisplayVerbs, PlayRefusalsPostAndTrackNothing)
{
    const auto list = playlist(L"p");
    struct Case {
        const char* what;
        Bag in;
        bool windows;
        Results returned;
        const wchar_t* status; // null: the reply stays empty
        const wchar_t* message;
    } cases[] = {
        {"no head_index", bag().w(L"name", L"p"), true, ErrorInParams, nullptr, nullptr},
        {"no name", bag().i(L"head_index", 1), true, ErrorInParams, nullptr, nullptr},
        {"unknown playlist", play_bag(L"q", 1), true, Completion, L"UnknownPlaylist", L"playlist not found"},
        {"no calibration", play_bag(L"p", 0), true, Completion, L"Failure", L"unable to load calibration"},
        {"no display", play_bag(L"p", 9), true, Completion, L"Failure", L"invalid head_index 9: there are 3 displays"},
        {"no window", play_bag(L"p", 1), false, Completion, L"Failure", L"invalid head_index"},
    };
    for (const auto& c : cases) {
        // Set anew for each case, so the row without windows does not affect any other.
        make_windows = c.windows;
        const VariantMap out = run(L"play_playlist", c.in, c.returned);
        if (!c.status) {
            EXPECT_TRUE(out.empty()) << c.what;
            continue;
        }
        EXPECT_EQ(status(out), c.status) << c.what;
        EXPECT_EQ(out.at(L"orchestration").wstring_value, guid) << c.what;
        EXPECT_EQ(message(out), c.message) << c.what;
    }
    const VariantMap unknown = run(L"play_playlist", Bag().w(L"orchestration", L"nobody").w(L"name", L"p").i(L"head_index", 1));
    EXPECT_EQ(status(unknown), L"UnknownOrchestration");
    EXPECT_EQ(unknown.at(L"orchestration").wstring_value, L"nobody");

    EXPECT_EQ(service->pending(), 0u);
    EXPECT_TRUE(events_of("Sync/Play Playlist").empty());
    // A play is tracked under its playlist's id, so an unknown id here shows that none of the
    // refused plays left work behind.
    const VariantMap cancel = run(L"cancel_pending", bag().w(L"id", list->GUID()));
    EXPECT_EQ(status(cancel), L"UnknownWork") << "nothing was tracked";
}

// A head past the last display (or below -1) is no other display: every route that takes a
// head index fails, names the index and the count, and makes no window.
TEST_F(DisplayVerbs, AHeadThatDoesNotExistIsAFailureNamingItAndTheCount)
{
    playlist(L"p");
    // With displays 0 to 2, 3 is the first index past the end. -2 is the first below -1, which is
    // itself valid and means the first maker display.
    for (const int head : {3, 7, -2}) {
        // Takes the bag by value and adds the head to it, so each route gets its own bag.
        const auto at = [&](Bag in) { return in.i(L"head_index", head); };
        const std::pair<const wchar_t*, Bag> routes[] = {
            {L"play_playlist", at(bag().w(L"name", L"p"))},
            {L"readback", at(bag())},
            {L"source_readback", at(bag().w(L"source", L"QUILT_VIEW"))},
            {L"source_saveout", at(bag().w(L"source", L"RENDERER_VIEW"))},
            {L"show_window", at(bag().b(L"show_window", true))},
            {L"get_camera_parameters", at(bag())},
            {L"generate_shader_parameters",
             at(bag().i(L"render_pos_x", 0).i(L"render_pos_y", 0).i(L"render_width", 10).i(L"render_height", 10))},
            {L"instance_standalone_playlist", at(bag().w(L"name", L"s").b(L"loop", true).b(L"perform_test", false))},
            {L"synced_file_hash", at(bag().w(L"filename", L"visual.json"))},
            {L"sync_overwrite_playlist", at(bag().w(L"name", L"p").b(L"show_window", false).w(L"encoder", L"h264")
                                                .u(L"crf", 20).f(L"scale_x", 1).f(L"scale_y", 1)
                                                .w(L"pixel_format", L"yuv420p"))},
        };
        // The message must be the same on every route, for example "invalid head_index 3: there
        // are 3 displays", so the check cannot differ from verb to verb.
        for (const auto& [verb, in] : routes) {
            const VariantMap out = run(verb, in);
            const std::string what = wide_to_utf8_lossy(verb) + " at " + std::to_string(head);
            EXPECT_EQ(status(out), L"Failure") << what;
            EXPECT_EQ(message(out), L"invalid head_index " + std::to_wstring(head) + L": there are 3 displays") << what;
        }
    }
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(service->pending(), 0u);
}

// -1 is a valid request, but there is no maker display for it to find. The message therefore has
// no index or count, unlike the one for a head out of range.
TEST_F(DisplayVerbs, PlayWithoutAMakerDisplayIsAnInvalidHead)
{
    ClassFactory::set_system_information(scripted_system_information({{"desk", false, thirdparty, {0, 0, 1080, 1920}}}));
    playlist(L"p");
    const VariantMap out = run(L"play_playlist", play_bag(L"p", -1));
    EXPECT_EQ(status(out), L"Failure");
    EXPECT_EQ(message(out), L"invalid head_index");
    EXPECT_TRUE(made.empty());
}

// The play is split in two. The verb makes and shows the window, announces the play and replies.
// The queued render step then hands over the playlist and announces the transport.
TEST_F(DisplayVerbs, PlayOnHeadMinusOneTakesTheFirstMakerDisplayAndAnnouncesBeforeItActs)
{
    const auto list = playlist(L"p");
    const VariantMap out = run(L"play_playlist", play_bag(L"p", -1));
    EXPECT_EQ(status(out), L"Completion");
    EXPECT_EQ(out.at(L"orchestration").wstring_value, guid);
    EXPECT_EQ(message(out), L"playing playlist");
    EXPECT_EQ(out.at(L"payload").variant_map.at(L"id").wstring_value, list->GUID());

    ASSERT_TRUE(window(1));
    EXPECT_FALSE(window(2)) << "only the first maker display";
    // Shown exactly once, by the verb itself and before any render step has run.
    EXPECT_EQ(window(1)->shows(), std::vector<bool>{true});
    EXPECT_FALSE(window(1)->active()) << "the playlist is handed over on the render thread";
    const auto sync = events_of("Sync/Play Playlist");
    ASSERT_EQ(sync.size(), 1u);
    // The event carries the head as an unsigned number, so the requested -1 reads 4294967295 and
    // not the index 1 it was resolved to.
    EXPECT_NE(sync[0].find("\"head_index\",\"type\":\"UNSIGNED_INT\",\"value\":4294967295"), std::string::npos)
        << sync[0];
    EXPECT_NE(sync[0].find(wide_to_utf8_lossy(list->GUID())), std::string::npos);
    EXPECT_EQ(position_of("Transport Control Play"), -1);

    service->run_steps();
    EXPECT_EQ(window(1)->active(), list);
    // The sync event is known to have been sent, so a missing transport event, at -1, would fail
    // this comparison as well.
    EXPECT_GT(position_of("Transport Control Play"), position_of("Sync/Play Playlist"));
}

// Two plays of one playlist share its id but are tracked separately: when the playlist completes,
// each sends its own event, so two are expected from a single complete().
TEST_F(DisplayVerbs, EachPlayIsTrackedAndEndsOnceWhenThePlaylistIsExhaustedOrCancelled)
{
    const auto list = playlist(L"p");
    run(L"play_playlist", play_bag(L"p", 2));
    run(L"play_playlist", play_bag(L"p", 2));
    service->run_steps();
    list->complete(); // what the renderer does when the frames run out
    EXPECT_TRUE(testsupport::eventually([&] { return events_of("Sync/Play Playlist Complete").size() == 2; }));
    for (const auto& text : events_of("Sync/Play Playlist Complete"))
        EXPECT_NE(text.find("\"value\":\"play playlist complete\""), std::string::npos) << text;
    // Completion has ended the tracking, so nothing is left under the id to cancel.
    EXPECT_EQ(status(run(L"cancel_pending", bag().w(L"id", list->GUID()))), L"UnknownWork");

    // A third play, cancelled before its render step has run. Cancelling ends the tracking and not
    // the playback, which the checks after run_steps() show.
    run(L"play_playlist", play_bag(L"p", 2));
    const VariantMap cancel = run(L"cancel_pending", bag().w(L"id", list->GUID()));
    EXPECT_EQ(status(cancel), L"Completion");
    EXPECT_EQ(status(run(L"cancel_pending", bag().w(L"id", list->GUID()))), L"UnknownWork");
    EXPECT_TRUE(testsupport::eventually([&] { return events_of("Sync/Play Playlist Cancelled").size() == 1; }));
    service->run_steps();
    EXPECT_EQ(window(2)->active(), list) << "a cancelled play keeps playing";
    // Still the two from before: a cancelled play must not report completion too.
    EXPECT_EQ(events_of("Sync/Play Playlist Complete").size(), 2u);
}

// The window holds the playlist and the playlist holds the play's callbacks. If those held the
// orchestration strongly, a looping playlist, which never completes, would keep it alive for good.
TEST_F(DisplayVerbs, AnOrchestrationLeftWhileItsLoopingPlaylistPlaysIsFreed)
{
    const auto list = playlist(L"loop", true);
    run(L"play_playlist", play_bag(L"loop", 1));
    service->run_steps();
    ASSERT_EQ(window(1)->active(), list);
    const std::weak_ptr<Orchestration> weak = orchestration;
    // The fixture's own strong reference has to go first, or the weak pointer could never expire.
    orchestration.reset();
    const VariantMap out = run(L"exit_orchestration", Bag().w(L"orchestration", guid));
    EXPECT_EQ(verb_args::int32(out, L"payload"), 0);
    // Polled, because the last reference may be dropped on another thread a moment after the verb
    // returns.
    EXPECT_TRUE(testsupport::eventually([&] { return weak.expired(); }))
        << "the play's callbacks must not keep it";
    EXPECT_EQ(window(1)->active(), list) << "the display still holds the playlist";
    orchestration = ClassFactory::instance_orchestration(L"gallery", OrchestrationByName); // for TearDown
    ASSERT_EQ(orchestration->add_event_sink(L"client", sink), Completion);
}

// A play whose playlist's end was asked for before the play's render step ran never reaches the
// display: the client was told the playlist is gone, and starting it would load it for nothing.
TEST_F(DisplayVerbs, APlayOvertakenByTheEndOfItsPlaylistNeverStarts)
{
    playlist(L"deleted");
    run(L"play_playlist", play_bag(L"deleted", 1));
    // Deleted while the play's step is still queued. The step runs afterwards and has to notice
    // that the playlist has ended.
    run(L"delete_playlist", bag().w(L"name", L"deleted"));
    service->run_steps();
    // The window itself was already made by the play verb. Only its content must be missing.
    ASSERT_TRUE(window(1));
    EXPECT_FALSE(window(1)->active()) << "a deleted playlist was shown";
    EXPECT_TRUE(testsupport::eventually([&] { return events_of("Sync/Play Playlist Cancelled").size() == 1; }));
}

// A client that plays and leaves at once (a script, a tool) still gets its picture: the exit
// does not overtake the play.
TEST_F(DisplayVerbs, APlayAskedForJustBeforeItsClientLeftStillReachesTheDisplay)
{
    const auto left = playlist(L"left");
    run(L"play_playlist", play_bag(L"left", 1));
    // Like the delete in the test before, this comes between the play and its render step, but
    // leaving must not stop the play.
    run(L"exit_orchestration", bag());
    service->run_steps();
    ASSERT_TRUE(window(1));
    EXPECT_EQ(window(1)->active(), left) << "the play of a left orchestration was overtaken by its end";
    orchestration = ClassFactory::instance_orchestration(L"gallery", OrchestrationByName); // for TearDown
    ASSERT_EQ(orchestration->add_event_sink(L"client", sink), Completion);
}

// The reply only says that the request was taken. The event follows from the render step, with
// what was asked for: index 99 is announced although nothing plays, and an INT of 2 given for the
// loop value goes out as false.
TEST_F(DisplayVerbs, TransportRepliesAndEventsEvenWithNothingPlaying)
{
    struct Case {
        const wchar_t* verb;
        Bag extra;
        const wchar_t* reply;
        const char* event;
        const char* value; // a payload entry the event carries; null for none
    } cases[] = {
        {L"transport_control_pause", Bag(), L"Transport Control Pause", "Transport Control Pause", nullptr},
        {L"transport_control_play", Bag(), L"Transport Control Play", "Transport Control Play", nullptr},
        {L"transport_control_next", Bag(), L"Transport Control Nexy", "Transport Control Next", nullptr},
        {L"transport_control_previous", Bag(), L"Transport Control Previous", "Transport Control Previous", nullptr},
        {L"transport_control_seek_to_index", Bag().i(L"index", 99), L"Transport Control Seek To Index",
         "Transport Control Seek To Index", "\"value\":99"},
        {L"transport_control_loop_single", Bag().i(L"value", 2), L"Transport Control Loop Single",
         "Transport Control Loop Single", "\"value\":false"},
    };
    for (const auto& c : cases) {
        Bag in = bag();
        // Adds the verb's own keys to the orchestration key.
        for (const auto& [key, value] : c.extra.map)
            in.map[key] = value;
        const VariantMap out = run(c.verb, in);
        EXPECT_EQ(status(out), L"Pending");
        EXPECT_EQ(out.at(L"orchestration").wstring_value, guid);
        EXPECT_EQ(out.at(L"payload").variant_map.at(L"event").wstring_value, c.reply);
        // Still empty before the step is run by hand, so the event is known to come from the
        // render thread and not from the verb.
        EXPECT_TRUE(events_of(c.event).empty()) << "broadcast on the render thread";
        service->run_steps(); // no renderer: nothing moves, the event still goes out
        const auto texts = events_of(c.event);
        ASSERT_EQ(texts.size(), 1u) << c.event;
        if (c.value) {
            EXPECT_NE(texts[0].find(c.value), std::string::npos) << texts[0];
        }
    }
}

// A desktop display is refused and gets no window. On a maker display the window is made even when
// the request is to hide it.
TEST_F(DisplayVerbs, ShowWindowOnlyOnMakerDisplays)
{
    const VariantMap desk = run(L"show_window", bag().i(L"head_index", 0).b(L"show_window", true));
    EXPECT_EQ(status(desk), L"Failure");
    EXPECT_EQ(message(desk), L"invalid head_index");
    EXPECT_EQ(status(run(L"show_window", bag().i(L"head_index", 9).b(L"show_window", true))), L"Failure");
    EXPECT_TRUE(made.empty()) << "no window covers a monitor of the user's";

    const VariantMap hidden = run(L"show_window", bag().i(L"head_index", 2).b(L"show_window", false));
    EXPECT_EQ(status(hidden), L"Completion");
    EXPECT_EQ(hidden.count(L"payload"), 0u);
    ASSERT_TRUE(window(2));
    EXPECT_EQ(window(2)->shows(), std::vector<bool>{false});
    // Display 1 has no window yet, so -1 settles on the one of display 2 and makes none. For a
    // play, -1 means the first maker display instead. The value is an unsigned 3, and anything but
    // zero counts as true.
    run(L"show_window", bag().i(L"head_index", -1).u(L"show_window", 3u));
    EXPECT_EQ(window(2)->shows(), (std::vector<bool>{false, true})) << "-1: the lowest window there is";
    EXPECT_FALSE(window(1));

    EXPECT_TRUE(run(L"show_window", bag().i(L"head_index", 1), ErrorInParams).empty());
    const VariantMap unknown =
        run(L"show_window", Bag().w(L"orchestration", L"nobody").i(L"head_index", 1).b(L"show_window", true));
    EXPECT_EQ(status(unknown), L"UnknownOrchestration");
    EXPECT_EQ(unknown.at(L"orchestration").wstring_value, L"nobody");
}

class ReadbackVerbs : public DisplayVerbs {
protected:
    void SetUp() override
    {
        DisplayVerbs::SetUp();
        // A readback does not make a window, so display 1 gets one here. Display 2 is left
        // without, which one of the tests depends on.
        run(L"show_window", bag().i(L"head_index", 1).b(L"show_window", true));
        ASSERT_TRUE(window(1));
    }
    // The window accepts and hands `image` over.
    void deliver(std::shared_ptr<Image> image)
    {
        std::lock_guard lock(window(1)->mutex);
        // The callback runs inside the request, before Pending is returned, so the verb must cope
        // with a picture that arrives before it starts to wait.
        window(1)->on_readback = [image](ScriptedWindow::Done done) {
            done(image);
            return Pending;
        };
    }
    void answer(Results result)
    {
        std::lock_guard lock(window(1)->mutex);
        // The callback is dropped without being called. With Pending this is a window that accepts
        // the request and never delivers, so the verb runs into its time limit.
        window(1)->on_readback = [result](ScriptedWindow::Done) { return result; };
    }
    static std::shared_ptr<Image> decoded(const VariantMap& out)
    {
        // Undoes the two encodings in turn, base64 and then PNG. The result is tested for null by
        // the callers before they use it.
        const std::string png = base64_decode(out.at(L"payload").variant_map.at(L"readback").string_value);
        return Image::LoadImage(FILE_IMAGE_PNG, reinterpret_cast<const unsigned char*>(png.data()), png.size(), true);
    }
    static fs::path settings_folder() { return fs::path(Settings::default_settings_folder()); }
};

TEST_F(ReadbackVerbs, TheReplyCarriesThePictureAsBase64PngTopRowFirst)
{
    const auto image = picture(6, 4);
    deliver(image);
    const VariantMap out = run(L"readback", bag().i(L"head_index", 1));
    EXPECT_EQ(status(out), L"Completion");
    EXPECT_EQ(message(out), L"readback is base64 encoded png");
    EXPECT_EQ(verb_args::int32(out.at(L"payload").variant_map, L"head_index"), 1);
    const auto back = decoded(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Width(), 6u);
    EXPECT_EQ(back->Height(), 4u);
    // No difference at all is allowed: PNG loses nothing, and the rows of picture() all differ, so
    // an image written bottom row first would fail here.
    EXPECT_EQ(Image::PercentDifference(back, image), 0.0f);

    const VariantMap quilt = run(L"source_readback", bag().i(L"head_index", 1).w(L"source", L"QUILT_VIEW"));
    EXPECT_EQ(status(quilt), L"Completion");
    std::lock_guard lock(window(1)->mutex);
    // A plain readback asks the window for RENDERER_VIEW, while source_readback passes on the
    // place the client named.
    EXPECT_EQ(window(1)->places, (std::vector<std::wstring>{L"RENDERER_VIEW", L"QUILT_VIEW"}));
}

// While a readback waits for its picture other verbs run, and a second readback from another
// thread waits its turn instead of finding the window busy; both get their picture.
TEST_F(ReadbackVerbs, AWaitingReadbackLetsOtherVerbsRunAndTheNextReadbackTakesItsTurn)
{
    std::mutex pending_mutex;
    std::vector<ScriptedWindow::Done> pending; // the window takes one request at a time
    {
        std::lock_guard lock(window(1)->mutex);
        // Holds one request and refuses a second, as a busy window would. Had the second readback
        // not waited for its turn, it would get Failure here and the statuses at the end would
        // show it.
        window(1)->on_readback = [&](ScriptedWindow::Done done) {
            std::lock_guard held(pending_mutex);
            if (!pending.empty())
                return Failure;
            pending.push_back(std::move(done));
            return Pending;
        };
    }
    const auto deliver_pending = [&] {
        ScriptedWindow::Done done;
        // Waits up to 500 times 10 ms, 5 seconds, for a request to come in, and returns false if
        // none did.
        for (int i = 0; i < 500 && !done; ++i) {
            {
                std::lock_guard held(pending_mutex);
                if (!pending.empty())
                    done = pending.front();
            }
            if (!done)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        {
            std::lock_guard held(pending_mutex);
            // Emptied before the callback is called. The callback lets the next readback ask at
            // once, and it would be refused, or wiped out, if the slot were cleared afterwards.
            pending.clear();
        }
        // Called with the lock released, because the next request needs the same lock to get in.
        if (done)
            done(picture(2, 2));
        return static_cast<bool>(done);
    };
    std::vector<std::wstring> statuses(2);
    std::thread first([&] { statuses[0] = status(run(L"readback", bag().i(L"head_index", 1))); });
    // The second readback starts only once the first one's request has reached the window, so the
    // order of the two is certain.
    for (int i = 0; i < 500 && [&] { std::lock_guard held(pending_mutex); return pending.empty(); }(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread second([&] { statuses[1] = status(run(L"readback", bag().i(L"head_index", 1))); });
    // Run from the test's thread while both readbacks are unanswered. It would hang if a waiting
    // readback kept the atlas to itself.
    EXPECT_EQ(status(run(L"kavrin_version", Bag())), L"Completion") << "held by the waiting readback";
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the second has asked by now
    EXPECT_TRUE(deliver_pending());
    EXPECT_TRUE(deliver_pending()) << "the second readback did not ask once the first had its picture";
    first.join();
    second.join();
    // Each thread wrote only its own element, and both have been joined, so reading them needs no
    // lock.
    EXPECT_EQ(statuses, (std::vector<std::wstring>{L"Completion", L"Completion"}));
}

// Three ways to get no picture: the window refuses, it accepts but never answers, or it answers
// with an empty image. The client sees the same reply for all of them, and a later readback works
// again.
TEST_F(ReadbackVerbs, NoPictureAnswersFailureWithinTheBoundAndTheNextVerbRuns)
{
    // Only the window that never answers uses up this time. It is kept short so that the test is
    // too.
    set_readback_wait(std::chrono::milliseconds(200));
    struct Case {
        const char* what;
        std::function<void()> arrange;
        // How many requests the verb has to take back. Only the unanswered one is still open when
        // the wait ends, so only that one is withdrawn.
        int withdrawn;
    } cases[] = {
        {"a pending readback or no renderer", [&] { answer(Failure); }, 0},
        {"a hidden window never captures", [&] { answer(Pending); }, 1},
        {"an unknown place gives an empty image", [&] { deliver(std::make_shared<Image>(0, 0, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f)); }, 0},
    };
    for (const auto& c : cases) {
        c.arrange();
        // The counter runs on through all the cases, so the difference is what belongs to this
        // one.
        const int before = window(1)->withdrawn;
        const VariantMap out = run(L"readback", bag().i(L"head_index", 1));
        EXPECT_EQ(status(out), L"Failure") << c.what;
        EXPECT_EQ(message(out), L"readback failed") << c.what;
        EXPECT_EQ(verb_args::int32(out.at(L"payload").variant_map, L"head_index"), 1);
        EXPECT_EQ(out.at(L"payload").variant_map.count(L"readback"), 0u);
        EXPECT_EQ(window(1)->withdrawn - before, c.withdrawn) << c.what;
    }
    deliver(picture(2, 2));
    EXPECT_EQ(status(run(L"readback", bag().i(L"head_index", 1))), L"Completion") << "once the window shows";
}

// A display with no window yet: nothing could answer (another display's window never stands
// in), so nothing is waited for (the verb holds the atlas, and every other client would wait
// with it).
TEST_F(ReadbackVerbs, WithoutAWindowOrARenderLoopEveryReadbackFailsAtOnce)
{
    for (const auto& [verb, in] : {std::pair{L"readback", bag().i(L"head_index", 2)},
                                   std::pair{L"source_readback", bag().i(L"head_index", 2).w(L"source", L"QUILT_VIEW")},
                                   std::pair{L"source_saveout", bag().i(L"head_index", 2).w(L"source", L"RENDERER_VIEW")}}) {
        // Run on another thread so that a verb that waits fails the test and does not just slow it
        // down: 2 seconds are less than the 5 of the usual wait. The loop's names are copied into
        // the lambda because structured bindings cannot simply be captured by reference in C++17.
        std::future<VariantMap> call = std::async(std::launch::async, [&, verb = verb, in = in] { return run(verb, in); });
        ASSERT_EQ(call.wait_for(std::chrono::seconds(2)), std::future_status::ready)
            << wide_to_utf8_lossy(verb) << " waited for a render loop that does not run";
        const VariantMap out = call.get();
        EXPECT_EQ(status(out), L"Failure");
        EXPECT_EQ(message(out), L"readback failed");
        EXPECT_EQ(service->pending(), 0u) << "no step is left for a loop that may start later";
    }
}

// The picture is in the reply whatever becomes of the file, so a refused name still gives
// Completion. Only the folder's contents show which names were written.
TEST_F(ReadbackVerbs, ReadbackSavesOnlyPlainNamesInTheSettingsFolder)
{
    deliver(picture(4, 2));
    fs::create_directories(settings_folder());
    // Earlier tests of the same process may have left their own files there.
    std::set<std::string> before;
    for (const auto& entry : fs::directory_iterator(settings_folder()))
        before.insert(entry.path().filename().string());
    // Where "../shot.png" would end up if the name were simply joined to the folder.
    const fs::path outside = settings_folder().parent_path() / "shot.png";
    const fs::path kept = settings_folder() / "kept.png";
    std::ofstream(kept) << "old";
    // A plain name inside the folder that leads to another file. Writing through it would
    // overwrite kept.png.
    fs::create_symlink(kept, settings_folder() / "link.png");
    struct Case {
        // Besides paths and the link, one name holds a lone surrogate, 0xD800, which has no valid
        // UTF-8 form and so cannot name a file.
        const wchar_t* name;
        const char* written; // the file that must exist afterwards as an image; null: none
    } cases[] = {
        {L"shot.png", "shot.png"}, {L"shot.jpg", "shot.jpg"}, {L"../shot.png", nullptr},
        {L"a/b.png", nullptr},     {L"..", nullptr},          {L"link.png", nullptr},
        {L"bad\xD800.png", nullptr},
    };
    for (const auto& c : cases) {
        const VariantMap out = run(L"readback", bag().i(L"head_index", 1).w(L"filename", c.name));
        EXPECT_EQ(status(out), L"Completion") << wide_to_utf8_lossy(c.name);
        EXPECT_TRUE(decoded(out)) << "the reply is the same";
        if (c.written) {
            // Loaded back as an image, so a file that is empty or in the wrong format does not
            // pass.
            const auto saved = Image::LoadImage((settings_folder() / c.written).string(), true);
            ASSERT_TRUE(saved) << c.written;
            EXPECT_EQ(saved->Width(), 4u);
        }
    }
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(settings_folder() / "a"));
    EXPECT_EQ(testsupport::read_file(kept), "old") << "nothing goes through a link";
    EXPECT_TRUE(fs::is_symlink(settings_folder() / "link.png"));
    // 300 characters are more than the 255 that common file systems allow in one name, so this
    // save has to fail without leaving anything behind.
    std::string long_name(300, 'x');
    run(L"readback", bag().i(L"head_index", 1).w(L"filename", utf8_to_wide_lossy(long_name) + L".png"));
    // Only what this test added is compared, which catches a temporary file left by any of the
    // saves as well as a shortened form of the long name.
    std::set<std::string> added;
    for (const auto& entry : fs::directory_iterator(settings_folder()))
        if (!before.count(entry.path().filename().string()))
            added.insert(entry.path().filename().string());
    EXPECT_EQ(added, (std::set<std::string>{"kept.png", "link.png", "shot.jpg", "shot.png"})) << "no temporary file";
}

// Unlike readback, this verb takes a full path from the client, and the file is its whole purpose,
// so a save that does not happen is reported in the status.
TEST_F(ReadbackVerbs, SourceSaveoutWritesAbsolutePathsByReplacingTheFile)
{
    TempDir dir;
    deliver(picture(4, 2));
    const fs::path old = dir.write("old.png", "old");
    const fs::path kept = dir.write("kept.png", "kept");
    fs::create_symlink(kept, dir.path() / "link.png");
    fs::create_directories(dir.path() / "folder.png");
    struct Case {
        const char* what;
        // Without a value the key is left out of the request altogether, which gets a status of
        // its own, FileNotFound.
        std::optional<std::wstring> filename;
        const wchar_t* status;
    } cases[] = {
        {"png", (dir.path() / "quilt.png").wstring(), L"Completion"},
        {"over an existing file", old.wstring(), L"Completion"},
        {"unknown ending", (dir.path() / "quilt.xyz").wstring(), L"Failure"},
        {"no filename", std::nullopt, L"FileNotFound"},
        {"relative", std::wstring(L"quilt.png"), L"Failure"},
        {"a link", (dir.path() / "link.png").wstring(), L"Failure"},
        {"a folder", (dir.path() / "folder.png").wstring(), L"Failure"},
    };
    for (const auto& c : cases) {
        Bag in = bag().i(L"head_index", 1).w(L"source", L"QUILT_VIEW");
        if (c.filename)
            in.w(L"filename", *c.filename);
        const VariantMap out = run(L"source_saveout", in);
        EXPECT_EQ(status(out), c.status) << c.what;
        // The message is the same in every case, so a client has to go by the status.
        EXPECT_EQ(message(out), L"image saved") << c.what;
        EXPECT_EQ(out.at(L"payload").variant_map.count(L"readback"), 0u);
    }
    EXPECT_EQ(Image::LoadImage((dir.path() / "quilt.png").string(), true)->Width(), 4u);
    // The file held the text "old" before. That it now loads as an image 2 rows high shows that it
    // was replaced.
    EXPECT_EQ(Image::LoadImage(old.string(), true)->Height(), 2u);
    EXPECT_FALSE(fs::exists(dir.path() / "quilt.xyz"));
    // The relative name must not have been resolved against the working directory.
    EXPECT_FALSE(fs::exists(fs::current_path() / "quilt.png"));
    EXPECT_EQ(testsupport::read_file(kept), "kept");

    // A picture that cannot be encoded leaves the file it would have replaced.
    deliver(std::make_shared<Image>(4, 2, PF_NONE, ORGANIZATION_FRAME, 1, 1, 1.0f));
    // The target now holds a good picture from the loop above, and the new one has no pixel format
    // to encode. The write must fail before the existing file is touched.
    const VariantMap failed =
        run(L"source_saveout", bag().i(L"head_index", 1).w(L"source", L"QUILT_VIEW").w(L"filename", old.wstring()));
    EXPECT_EQ(status(failed), L"Failure");
    EXPECT_EQ(Image::LoadImage(old.string(), true)->Height(), 2u) << "the old file stays";
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 5u) << "quilt.png, old.png, kept.png, link.png and folder.png: no temporary file";
}

} // namespace
