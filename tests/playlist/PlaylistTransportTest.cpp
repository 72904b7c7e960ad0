// A playlist of scripted items: its rotation, what it reports to its renderer and its answers
// through play, next, previous, seek and the end of items; then the faults it must not have.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "PlaylistFakes.h"
#include "media/Frame.h"
#include "media/Playlist.h"

namespace {

using playlisttest::RecordingOuterSink;
using playlisttest::ScriptedItem;

// Builds a real playlist over scripted items and gives the tests short ways to drive and inspect
// it. The constructor makes the playlist with the recording sink, appends one item per name and
// then sets looping; play is left to the test. Items are kept here as well as in the playlist,
// because the helpers look them up by name and read their counters after they have left the
// rotation. A frame request made through the helpers is also what ends an item, so reported ends
// and advances arrive on the calling thread.
struct Fixture {
    explicit Fixture(const std::vector<std::wstring>& names, bool loop = false)
    {
        std::shared_ptr<IPlaylist> made;
        EXPECT_EQ(IPlaylist::instance(PlaylistType_Playlist, sink, made), Completion);
        playlist = std::static_pointer_cast<Playlist>(made);
        for (const auto& name : names) {
            items.push_back(std::make_shared<ScriptedItem>(name));
            EXPECT_EQ(playlist->push_back(items.back()), Completion);
        }
        playlist->set_loop(loop);
    }
    // The names of the rotation, front first: each position is written into its item's map.
    std::wstring rotation()
    {
        bool paused = false;
        // With nothing to play, get_paused answers Failure, which stands here for an empty
        // rotation.
        if (playlist->get_paused(paused) == Failure)
            return L"";
        std::vector<std::wstring> order;
        // Ten is only a bound on the loop; it normally leaves at the first index UpdateParameters
        // refuses. A rotation of more than ten items would be cut short.
        for (int i = 0; i < 10; ++i) {
            auto probe = std::make_shared<ParameterMap>();
            (*probe)[L"probe"] = Variant(i, L"probe");
            // Position i is found by writing i through the playlist and then seeing which item
            // received it. In the rotation Y Z X, probe 0 turns up in Y's map, so Y comes first in
            // the text.
            if (playlist->UpdateParameters(i, probe) != Completion)
                break;
            for (const auto& item : items) {
                std::shared_ptr<ParameterMap> map;
                // Starts at -1, which no position equals, so an item without a probe cannot match.
                // Items probed earlier still hold a smaller number and do not match either.
                int32_t at = -1;
                if (item->GetParameters(map) == Completion && read_parameter(*map, L"probe", at) && at == i) {
                    std::wstring name;
                    item->path(name);
                    order.push_back(name);
                }
            }
        }
        for (const auto& item : items) { // probes are not left behind
            std::shared_ptr<ParameterMap> map;
            item->GetParameters(map);
            // The probe is erased from a copy which then replaces the item's map, so a map that a
            // test holds from before is not changed by this cleanup.
            auto cleared = copy_variant_map(map);
            cleared->erase(L"probe");
            item->SetParameters(cleared);
        }
        std::wstring text;
        for (const auto& name : order)
            text += (text.empty() ? L"" : L" ") + name;
        return text;
    }
    ScriptedItem& item(const std::wstring& name)
    {
        for (const auto& i : items) {
            std::wstring p;
            i->path(p);
            if (p == name)
                return *i;
        }
        // Reached for a name that is not in `items`, for example an item a test gave straight to
        // the playlist. Throwing fails the test instead of handing back a reference to nothing.
        throw std::runtime_error("no such item");
    }
    ScriptedItem& current()
    {
        // The playlist's path is that of its current item, and scripted items answer with their
        // name, so the name leads back to the object. Names therefore have to be unique within a
        // fixture.
        std::wstring name;
        playlist->path(name);
        return item(name);
    }
    Results pull()
    {
        std::shared_ptr<Frame> frame;
        return playlist->get_frame(nullptr, frame);
    }
    // The current item ends at the next frame request.
    Results end()
    {
        // The flag has to be set before the pull: the item reads and clears it inside get_frame,
        // reports exhaustion to its sink there and serves no frame. The playlist thus learns of
        // the end in the middle of its own request.
        current().finish();
        return pull();
    }

    // The initializer runs before the constructor body, so the sink exists when it is passed to
    // IPlaylist::instance.
    std::shared_ptr<RecordingOuterSink> sink = std::make_shared<RecordingOuterSink>();
    std::shared_ptr<Playlist> playlist;
    std::vector<std::shared_ptr<ScriptedItem>> items;
};

// One row of the transport table: the starting items and loop flags, the steps to take, and what
// must be seen afterwards. Rotation and events are compared once, after the last step, while codes
// holds the numeric Results value of every step in order.
struct Scenario {
    const char* what;
    std::vector<std::wstring> items;
    bool loop, loop_single;
    std::vector<std::string> steps; // next, previous, seek:N, end
    std::string codes;               // one digit per step
    std::wstring rotation;
    std::string events;
};

class PlaylistScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(PlaylistScenarios, RotationEventsAndCodes)
{
    const auto& s = GetParam();
    Fixture f(s.items, s.loop);
    ASSERT_EQ(f.playlist->play(nullptr), Completion);
    f.playlist->set_loop_single(s.loop_single);
    // One frame is taken before the steps, so they act on an item that is already being shown.
    ASSERT_EQ(f.pull(), Completion);
    std::string codes;
    for (const auto& step : s.steps) {
        // Failure stays in place if a step's text matches none of the branches.
        Results r = Failure;
        if (step == "next")
            r = f.playlist->next();
        else if (step == "previous")
            r = f.playlist->previous();
        else if (step.rfind("seek:", 0) == 0)
            r = f.playlist->seek_to_index(static_cast<uint32_t>(std::stoul(step.substr(5))));
        else if (step == "end")
            r = f.end();
        codes += std::to_string(static_cast<int>(r));
    }
    EXPECT_EQ(codes, s.codes);
    EXPECT_EQ(f.rotation(), s.rotation);
    EXPECT_EQ(f.sink->events(), s.events);
}

const std::vector<std::wstring> XYZ = {L"X", L"Y", L"Z"};

// The expected events show that moves go forward only. From X Y Z, a looping previous passes Y to
// reach Z, which makes two advances, "AA", and leaves Z X Y. Without looping the passed items are
// dropped and only Z remains. A seek to an item already dropped runs on to the last one left:
// after next leaves Y Z, seek:0 ends at Z with one more advance. Loop single holds an item only
// when it ends by itself; next and previous still move.
INSTANTIATE_TEST_SUITE_P(
    Transport, PlaylistScenarios,
    ::testing::Values(
        Scenario{"looping next", XYZ, true, false, {"next"}, "0", L"Y Z X", "A"},
        Scenario{"next", XYZ, false, false, {"next"}, "0", L"Y Z", "A"},
        Scenario{"looping previous", XYZ, true, false, {"previous"}, "0", L"Z X Y", "AA"},
        Scenario{"previous", XYZ, false, false, {"previous"}, "0", L"Z", "AA"},
        Scenario{"looping seek to the last", XYZ, true, false, {"seek:2"}, "0", L"Z X Y", "AA"},
        Scenario{"seek beyond the items", XYZ, true, false, {"seek:3"}, "7", L"X Y Z", ""},
        Scenario{"seek to an item gone", XYZ, false, false, {"next", "seek:0"}, "00", L"Z", "AA"},
        Scenario{"one looping item: next", {L"X"}, true, false, {"next"}, "0", L"X", "A"},
        Scenario{"one item: next ends", {L"X"}, false, false, {"next", "next"}, "02", L"", "E"},
        Scenario{"two items: next", {L"X", L"Y"}, false, false, {"next"}, "0", L"Y", "A"},
        Scenario{"two items: the first ends", {L"X", L"Y"}, false, false, {"end"}, "2", L"Y", "A"},
        Scenario{"looping: the first ends", XYZ, true, false, {"end"}, "2", L"Y Z X", "A"},
        Scenario{"one looping item ends", {L"X"}, true, false, {"end"}, "2", L"X", "A"},
        Scenario{"one item ends", {L"X"}, false, false, {"end"}, "2", L"", "E"},
        Scenario{"all end", XYZ, false, false, {"end", "end", "end"}, "222", L"", "AAE"},
        Scenario{"loop single repeats", XYZ, true, true, {"end", "end"}, "22", L"X Y Z", ""},
        Scenario{"loop single: next still moves", XYZ, true, true, {"next"}, "0", L"Y Z X", "A"},
        Scenario{"loop single: previous still moves", XYZ, false, true, {"previous"}, "0", L"Z", "AA"}),
    [](const ::testing::TestParamInfo<Scenario>& info) {
        std::string name;
        for (const char c : std::string(info.param.what))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(PlaylistTransport, AnswersOnAnEmptyPlaylist)
{
    Fixture f({});
    bool paused = false;
    // Starts at 9 so that the 0 expected below proves get_index wrote it, even with no items.
    uint32_t index = 9;
    EXPECT_EQ(f.playlist->play(nullptr), Failure);
    EXPECT_EQ(f.playlist->next(), Failure);
    EXPECT_EQ(f.playlist->previous(), Failure);
    EXPECT_EQ(f.playlist->seek_to_index(0), ErrorInParams);
    EXPECT_EQ(f.playlist->pause(nullptr), Failure);
    EXPECT_EQ(f.playlist->get_paused(paused), Failure);
    EXPECT_EQ(f.playlist->pump_audio(60.0f), Failure);
    EXPECT_EQ(f.playlist->get_index(index), Completion);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(f.pull(), Failure);
    uint32_t value = 0;
    EXPECT_EQ(f.playlist->rows(value), Aborted);
    EXPECT_EQ(f.playlist->width(value), ErrorInParams);
    std::shared_ptr<ParameterMap> map;
    EXPECT_EQ(f.playlist->GetParameters(map), Aborted);
    EXPECT_EQ(f.playlist->UpdateParameters(std::make_shared<ParameterMap>()), Aborted);
    std::wstring text;
    EXPECT_EQ(f.playlist->get_uri(0, text), Failure);
    EXPECT_EQ(f.playlist->get_name(text), Failure);
    EXPECT_EQ(f.playlist->stop(nullptr), NotImplemented);
    std::shared_ptr<IPlaylist> other;
    EXPECT_EQ(IPlaylist::instance(static_cast<PlaylistType>(1), nullptr, other), Failure);
    EXPECT_FALSE(other);
}

TEST(PlaylistTransport, FramesCarryTheirPositionInTheWholePlaylist)
{
    // Each item serves three frames 10 ms apart, so X covers 0 to 30 ms of the whole and Y 30 to
    // 60 ms.
    Fixture f({L"X", L"Y"});
    ASSERT_EQ(f.playlist->play(nullptr), Completion);
    long long total = 0;
    f.playlist->duration_ms(total);
    EXPECT_EQ(total, 60) << "three frames of 10 ms each";
    std::shared_ptr<Frame> frame;
    ASSERT_EQ(f.playlist->get_frame(nullptr, frame), Completion);
    ASSERT_EQ(f.playlist->get_frame(nullptr, frame), Completion);
    EXPECT_EQ(frame->playlist_position_ms, 10);
    EXPECT_EQ(frame->playlist_duration_ms, 60);
    // X ends here after two of its three frames. Y's second frame is still expected at 30 + 10 =
    // 40 ms, so the offset comes from X's full duration and not from the frames it served.
    f.end();
    ASSERT_EQ(f.playlist->get_frame(nullptr, frame), Completion);
    ASSERT_EQ(f.playlist->get_frame(nullptr, frame), Completion);
    EXPECT_EQ(frame->playlist_position_ms, 40) << "Y starts at 30 ms";
    uint32_t index = 0;
    EXPECT_EQ(f.playlist->get_index(index), Completion);
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(f.item(L"X").prepared()) << "measuring the durations leaves only the first item prepared";
}

TEST(PlaylistTransport, APausedItemKeepsThePlaylistPausedAcrossNext)
{
    Fixture f(XYZ, true);
    ASSERT_EQ(f.playlist->play(nullptr), Completion);
    ASSERT_EQ(f.playlist->pause(nullptr), Completion);
    bool paused = false;
    ASSERT_EQ(f.playlist->get_paused(paused), Completion);
    EXPECT_TRUE(paused);
    ASSERT_EQ(f.playlist->next(), Completion);
    f.playlist->get_paused(paused);
    EXPECT_TRUE(paused) << "Y took over paused";
    // The call overwrites `paused` with X's own state before the right-hand side reads it. A
    // scripted item clears that state only in play, so false here means X was played after the
    // pause.
    EXPECT_FALSE(f.item(L"X").get_paused(paused) == Completion && paused) << "X was played before it left";
}

// --- Faults that must stay mended ---

TEST(PlaylistFaults, StopThenPlayAdvancesAgain)
{
    Fixture f(XYZ);
    ASSERT_EQ(f.playlist->play(nullptr), Completion);
    EXPECT_EQ(f.playlist->stop(nullptr), NotImplemented);
    // Although stop answers NotImplemented, it detaches the playlist from its item. The play that
    // follows has to attach it again, or X's end would reach nobody and the rotation would stay
    // where it is.
    EXPECT_FALSE(f.item(L"X").sink());
    ASSERT_EQ(f.playlist->play(nullptr), Completion);
    f.pull();
    f.end();
    EXPECT_EQ(f.rotation(), L"Y Z");
    EXPECT_EQ(f.sink->events(), "A");
}

TEST(PlaylistFaults, AReplayAfterTheEndRestartsEveryItemFromItsStart)
{
    Fixture f({L"X", L"Y"});
    ASSERT_EQ(f.playlist->play(nullptr), Completion);
    // One frame is taken from each item in the first round, so an item that was not prepared
    // afresh would serve index 1 in the second. Preparation is what sets a scripted item back to
    // its first frame.
    f.pull();
    f.end();
    f.pull();
    f.end();
    EXPECT_EQ(f.sink->events(), "AE");
    EXPECT_EQ(f.item(L"X").stops, 1) << "a departing item is stopped";
    EXPECT_FALSE(f.item(L"X").prepared()) << "and lets go of what it held";
    EXPECT_FALSE(f.item(L"Y").prepared());
    ASSERT_EQ(f.playlist->play(nullptr), Completion);
    ASSERT_EQ(f.pull(), Completion);
    EXPECT_EQ(f.item(L"X").last_index, 0) << "X starts from its first frame";
    f.end();
    ASSERT_EQ(f.pull(), Completion);
    EXPECT_EQ(f.item(L"Y").last_index, 0);
}

TEST(PlaylistFaults, AddingAnItemDeconstructsIt)
{
    Fixture f({});
    auto prepared = std::make_shared<ScriptedItem>(L"P");
    auto front = std::make_shared<ScriptedItem>(L"F");
    auto inserted = std::make_shared<ScriptedItem>(L"I");
    for (auto& item : {prepared, front, inserted})
        item->final_construct(nullptr);
    f.playlist->push_back(prepared);
    f.playlist->push_front(front);
    // The order is now F I P. Index 4 is then past the count of 3 and refused, while 3 appends and
    // gives F I P I, so the same item may be listed twice. Adding null reports Completion but
    // leaves the count at 4, and the two pops leave I P.
    EXPECT_EQ(f.playlist->insert(1, inserted), Completion);
    for (auto& item : {prepared, front, inserted}) {
        EXPECT_FALSE(item->prepared());
        EXPECT_TRUE(item->sink()) << "and makes the playlist its sink";
    }
    std::wstring uri;
    EXPECT_EQ(f.playlist->get_uri(1, uri), Completion);
    EXPECT_EQ(uri, L"I");
    EXPECT_EQ(f.playlist->insert(0, nullptr), ErrorInParams);
    EXPECT_EQ(f.playlist->insert(4, inserted), Failure);
    EXPECT_EQ(f.playlist->insert(3, inserted), Completion) << "the count appends";
    EXPECT_EQ(f.playlist->push_back(nullptr), Completion);
    unsigned count = 0;
    f.playlist->count(count);
    EXPECT_EQ(count, 4u);
    f.playlist->pop_front();
    f.playlist->pop_back();
    f.playlist->get_uri(0, uri);
    EXPECT_EQ(uri, L"I");
    f.playlist->count(count);
    EXPECT_EQ(count, 2u);
}

TEST(PlaylistFaults, UpdateParametersLeavesAHeldMapUnchanged)
{
    Fixture f({L"X", L"Y"});
    auto start = std::make_shared<ParameterMap>();
    (*start)[L"zoom"] = Variant(1.0f, L"zoom");
    f.item(L"Y").SetParameters(start);
    ASSERT_EQ(f.playlist->play(nullptr), Completion);
    // Without looping, X is dropped, so the rotation is Y alone and index 1 is out of range at the
    // end of the test.
    f.playlist->next(); // Y is index 0 of the rotation now
    std::shared_ptr<ParameterMap> held;
    ASSERT_EQ(f.playlist->GetParameters(held), Completion);
    auto update = std::make_shared<ParameterMap>();
    (*update)[L"zoom"] = Variant(2.0f, L"zoom");
    (*update)[L"tag"] = Variant(std::wstring(L"second"), L"tag");
    // The item must end up with a new map holding the merged values, not with an edit of the
    // shared one: a reader that fetched the map earlier may still be using it.
    ASSERT_EQ(f.playlist->UpdateParameters(update), Completion);
    float zoom = 0;
    read_parameter(*held, L"zoom", zoom);
    EXPECT_FLOAT_EQ(zoom, 1.0f);
    EXPECT_EQ(held->count(L"tag"), 0u);
    std::shared_ptr<ParameterMap> now;
    f.item(L"Y").GetParameters(now);
    read_parameter(*now, L"zoom", zoom);
    EXPECT_FLOAT_EQ(zoom, 2.0f);
    EXPECT_EQ(now->at(L"tag").wstring_value, L"second");
    EXPECT_EQ(f.playlist->UpdateParameters(1, update), Aborted) << "the rotation holds one item";
    EXPECT_EQ(f.playlist->UpdateParameters(-1, update), Aborted);
}

TEST(PlaylistFaults, ALoopingSeekToAnItemAddedAfterPlayEnds)
{
    Fixture f({L"X", L"Y"}, true);
    ASSERT_EQ(f.playlist->play(nullptr), Completion);
    // Also kept in the fixture, so that rotation() would show Z if it had got in.
    f.items.push_back(std::make_shared<ScriptedItem>(L"Z"));
    f.playlist->push_back(f.items.back());
    // Index 2 lies within the list of three, but play built the rotation from X and Y only. A
    // looping rotation never runs out, so the search has to stop by itself, and it must leave the
    // order and the events untouched.
    EXPECT_EQ(f.playlist->seek_to_index(2), Failure);
    EXPECT_EQ(f.rotation(), L"X Y");
    EXPECT_EQ(f.sink->events(), "");
}

TEST(PlaylistFaults, APlaylistIsReleasedWithItsLastOwner)
{
    std::weak_ptr<Playlist> gone;
    // Created outside the fixture so that it outlives the playlist and still has its sink to call.
    auto item = std::make_shared<ScriptedItem>(L"X");
    {
        Fixture f({});
        f.playlist->push_back(item);
        f.playlist->play(nullptr);
        gone = f.playlist;
    }
    EXPECT_TRUE(gone.expired()) << "items do not keep their playlist alive";
    ASSERT_TRUE(item->sink());
    item->sink()->on_frames_exhausted(); // reaches nothing, harmlessly
}

TEST(PlaylistTransport, PrelenticularContentMakesEveryItemAOneByOneQuilt)
{
    Fixture f({L"X", L"Y"});
    f.playlist->set_is_prelenticular(true);
    for (auto& item : f.items) {
        // Starting from 0, values that no item wrote would fail the checks.
        uint32_t columns = 0, rows = 0;
        float aspect = 0;
        item->cols(columns);
        item->rows(rows);
        item->aspect(aspect);
        EXPECT_EQ(columns, 1u);
        EXPECT_EQ(rows, 1u);
        EXPECT_FLOAT_EQ(aspect, 1.0f);
    }
    bool flag = false;
    f.playlist->is_prelenticular(flag);
    EXPECT_TRUE(flag);
    f.playlist->teardown_process();
    EXPECT_EQ(f.item(L"X").teardowns, 1);
}

// Request threads edit, update and query while the render thread pulls and moves the rotation.
TEST(PlaylistThreads, EditsAndQueriesMeetTheRenderThread)
{
    // The render thread moves the rotation in several ways at once: scripted items end every few
    // frames from inside get_frame, and next, seek and previous come on top. Results are mostly
    // ignored, since whether a call succeeds depends on timing; what counts is that the threads
    // finish without a crash or a deadlock.
    Fixture f({L"A", L"B", L"C", L"D"}, true);
    ASSERT_EQ(f.playlist->play(nullptr), Completion);
    std::atomic<bool> done{false};
    std::thread render([&] {
        for (int i = 0; i < 3000; ++i) {
            std::shared_ptr<Frame> frame;
            f.playlist->get_frame(nullptr, frame);
            if (i % 7 == 0)
                f.playlist->next();
            if (i % 11 == 0)
                f.playlist->seek_to_index(static_cast<uint32_t>(i % 5));
            if (i % 13 == 0)
                f.playlist->previous();
        }
        done = true;
    });
    std::thread editor([&] {
        // Each pass adds two items and removes two, so the list keeps its length between passes.
        // The editor and the updater stop once the render thread is done, or after 3000 passes of
        // their own.
        for (int i = 0; !done && i < 3000; ++i) {
            f.playlist->push_back(std::make_shared<ScriptedItem>(L"E"));
            f.playlist->pop_back();
            f.playlist->insert(1, std::make_shared<ScriptedItem>(L"F"));
            f.playlist->pop_front();
        }
    });
    std::thread updater([&] {
        auto update = std::make_shared<ParameterMap>();
        (*update)[L"zoom"] = Variant(2.0f, L"zoom");
        for (int i = 0; !done && i < 3000; ++i) {
            f.playlist->UpdateParameters(i % 3, update);
            std::shared_ptr<ParameterMap> map;
            f.playlist->GetParameters(map);
            unsigned count = 0;
            uint32_t index = 0, value = 0;
            std::wstring uri;
            f.playlist->count(count);
            f.playlist->get_index(index);
            f.playlist->get_uri(i % 4, uri);
            f.playlist->rows(value);
            f.playlist->width(value);
            f.playlist->path(uri);
        }
    });
    render.join();
    editor.join();
    updater.join();
    unsigned count = 0;
    f.playlist->count(count);
    EXPECT_GE(count, 1u);
}

} // namespace
