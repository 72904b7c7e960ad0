/*
 * Checks which connect and disconnect events a monitor broadcast sends to the orchestrations, in
 * what order, and when it moves a window instead. A test builds the system information from a list
 * of displays, broadcasts once to set the known state and empties the recorded events with
 * heard(). It then changes the scene, polls, broadcasts again and compares what arrived. A
 * display's index is its place in the scene's list, third-party displays included. The last two
 * tests run a second thread from inside an event to check the locking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "SysinfoFakes.h"

using namespace sysfake;

namespace {

// The text tells the cause: kInitial goes with a broadcast called with true, kPoll with a connect
// found by one called with false, kGone with a disconnect.
const std::wstring kInitial = L"monitor connect detected during initial client state transfer";
const std::wstring kPoll = L"monitor connect detected during status poll";
const std::wstring kGone = L"monitor disconnect detected during status poll";

class Broadcast : public SysinfoTest {
protected:
    // What every orchestration was told since the last call; all must have heard the same.
    std::vector<MonitorEvent> heard()
    {
        // The first orchestration is the yardstick for the others, so the rig must have at least
        // one. Each call empties the records, which is why tests call it just to drop the events
        // of their setup.
        std::vector<MonitorEvent> first = rig.host->orchestrations[0]->take();
        for (size_t i = 1; i < rig.host->orchestrations.size(); ++i) {
            const std::vector<MonitorEvent> other = rig.host->orchestrations[i]->take();
            // An EXPECT, since an ASSERT cannot be used in a function that returns a value; the
            // loop therefore stops at the shorter list.
            EXPECT_EQ(other.size(), first.size()) << "orchestration " << i;
            for (size_t e = 0; e < std::min(other.size(), first.size()); ++e) {
                EXPECT_EQ(other[e].kind, first[e].kind);
                EXPECT_EQ(other[e].head_index, first[e].head_index);
                EXPECT_EQ(other[e].message, first[e].message);
            }
        }
        return first;
    }
    // Kind, index, name and message of each event, for compact comparisons.
    static std::vector<std::tuple<std::string, unsigned, std::wstring, std::wstring>>
    summary(const std::vector<MonitorEvent>& events)
    {
        std::vector<std::tuple<std::string, unsigned, std::wstring, std::wstring>> out;
        for (const MonitorEvent& e : events)
            out.emplace_back(e.kind, e.head_index, e.name, e.message);
        return out;
    }
    void poll_and_broadcast(ISystemInformation& info, const std::vector<Display>& displays)
    {
        // The order matters: the poll takes in the new scene, and the broadcast reports how it
        // differs from what was last told.
        rig.scene->set(displays);
        info.poll_monitors();
        EXPECT_EQ(info.monitor_state_broadcast_to_orchestrations(false), Completion);
    }

    // The three rectangles lie side by side: desk ends at x 1920 where a starts, and a ends at
    // 3456 where e starts. Tests copy or alter these members to describe a change.
    Display a = maker("QVT-A123456", brisko_gen2, rect_at(1920, 0, 1536, 2048));
    Display e = maker("QVT-E000123", ivrel_p, rect_at(3456, 0, 1440, 2560));
    Display desk = third_party("DELL U2720Q", rect_at(0, 0, 1920, 1080));
};

} // namespace

TEST_F(Broadcast, FirstPollAnnouncesEveryMakerDisplayWithItsData)
{
    // Set before make(), which takes copies of the displays into its list.
    a.calibration = calibration(1536, 2048, "QVT-A123456");
    e.calibration = calibration(1440, 2560, "QVT-E000123");
    auto info = make({desk, a, e});
    EXPECT_EQ(info->monitor_state_broadcast_to_orchestrations(false), Completion);

    const std::vector<MonitorEvent> events = heard();
    // Stops the test here if an event is missing, as the lines below index into the list.
    ASSERT_EQ(events.size(), 2u);
    const MonitorEvent& first = events[0];
    EXPECT_EQ(first.kind, "connect");
    EXPECT_EQ(first.hw, brisko_gen2);
    // The third-party display holds index 0 without being announced, so the indices told start at
    // 1.
    EXPECT_EQ(first.head_index, 1u);
    EXPECT_EQ(first.name, L"QVT-A123456");
    EXPECT_EQ(std::tuple(first.x, first.y, first.width, first.height), std::tuple(1920, 0, 1536u, 2048u));
    EXPECT_TRUE(first.made_by_veyra);
    EXPECT_EQ(first.message, kPoll);
    EXPECT_EQ(events[1].head_index, 2u);
    EXPECT_EQ(events[1].hw, ivrel_p);

    // The firmware text lands in the calibrations the queries hand out.
    std::shared_ptr<ICalibration> calibration_a;
    std::shared_ptr<ICalibration> calibration_e;
    info->monitor_read_calibration(1, calibration_a, false);
    info->monitor_read_calibration(2, calibration_e, false);
    // The two displays are of different hardware kinds, and each is expected to have its own
    // firmware text.
    EXPECT_EQ(calibration_a->FirmwareVersion(), "FVER-1.4");
    EXPECT_EQ(calibration_e->FirmwareVersion(), "VERG-2.1");

    EXPECT_EQ(info->monitor_state_broadcast_to_orchestrations(false), Completion);
    EXPECT_TRUE(heard().empty()) << "nothing changed";
}

TEST_F(Broadcast, InitialTransferAnnouncesEveryMakerDisplayAgain)
{
    auto info = make({a, desk, e});
    info->monitor_state_broadcast_to_orchestrations(false);
    // Drops the connects of the first broadcast, so the list below holds the repeated ones alone.
    heard();
    EXPECT_EQ(info->monitor_state_broadcast_to_orchestrations(true), Completion);
    // The argument true announces displays that are already known and unchanged. Index 1 is left
    // out, as it belongs to the third-party display.
    EXPECT_EQ(summary(heard()), (decltype(summary({})){{"connect", 0, L"QVT-A123456", kInitial},
                                                       {"connect", 2, L"QVT-E000123", kInitial}}));
    // The initial transfer counts as a broadcast: the next poll reports only changes.
    info->monitor_state_broadcast_to_orchestrations(false);
    EXPECT_TRUE(heard().empty());
}

TEST_F(Broadcast, InitialTransferBeforeAnyPollBroadcast)
{
    auto info = make({a});
    // With no broadcast before it, the display must be told once, with the initial text and not
    // the poll's.
    info->monitor_state_broadcast_to_orchestrations(true);
    EXPECT_EQ(summary(heard()), (decltype(summary({})){{"connect", 0, L"QVT-A123456", kInitial}}));
}

TEST_F(Broadcast, TwoUnpluggedGiveTwoDisconnectsWithTheirOldData)
{
    auto info = make({desk, a, e});
    info->monitor_state_broadcast_to_orchestrations(false);
    heard();
    // The scene is empty now, so the name, the hardware and the rectangle in the events can only
    // come from the state before the poll.
    poll_and_broadcast(*info, {});
    const std::vector<MonitorEvent> events = heard();
    EXPECT_EQ(summary(events), (decltype(summary({})){{"disconnect", 1, L"QVT-A123456", kGone},
                                                      {"disconnect", 2, L"QVT-E000123", kGone}}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::tuple(events[1].hw, events[1].x, events[1].width, events[1].height),
              std::tuple(ivrel_p, 3456, 1440u, 2560u));
    EXPECT_TRUE(events[1].made_by_veyra);
}

TEST_F(Broadcast, TwoPluggedInGiveTwoConnects)
{
    auto info = make({desk});
    info->monitor_state_broadcast_to_orchestrations(false);
    EXPECT_TRUE(heard().empty()) << "third-party displays are never announced";
    // The third-party display slides from index 0 to 1 here, which is not told either.
    poll_and_broadcast(*info, {e, desk, a});
    EXPECT_EQ(summary(heard()), (decltype(summary({})){{"connect", 0, L"QVT-E000123", kPoll},
                                                       {"connect", 2, L"QVT-A123456", kPoll}}));
}

TEST_F(Broadcast, ThirdPartyDisplaysComeAndGoUnannounced)
{
    auto info = make({a});
    info->monitor_state_broadcast_to_orchestrations(false);
    heard();
    // The third-party display is added behind a, which keeps index 0. In front of it, it would
    // shift a to index 1 and cause events for a.
    poll_and_broadcast(*info, {a, desk});
    EXPECT_TRUE(heard().empty());
    poll_and_broadcast(*info, {a});
    EXPECT_TRUE(heard().empty());
}

TEST_F(Broadcast, ResolutionChangeIsAnnouncedAsConnect)
{
    auto info = make({desk, a});
    info->monitor_state_broadcast_to_orchestrations(false);
    heard();
    Display half = a;
    // Only the size differs; the name and the index stay, so one connect with the new size is
    // expected and no disconnect before it.
    half.rect = rect_at(1920, 0, 768, 1024);
    poll_and_broadcast(*info, {desk, half});
    const std::vector<MonitorEvent> events = heard();
    EXPECT_EQ(summary(events), (decltype(summary({})){{"connect", 1, L"QVT-A123456", kPoll}}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::tuple(events[0].width, events[0].height), std::tuple(768u, 1024u));
}

TEST_F(Broadcast, ChangeThatCannotBeValidatedIsNotAnnounced)
{
    a.calibration = nullptr;
    auto info = make({a});
    info->monitor_state_broadcast_to_orchestrations(false);
    heard();
    Display half = a;
    // The same change of size as in the test above, but without a calibration and at a bit depth
    // of 16: here the expected result is silence.
    half.rect = rect_at(1920, 0, 768, 1024);
    half.bit_depth = 16;
    poll_and_broadcast(*info, {half});
    EXPECT_TRUE(heard().empty());
}

TEST_F(Broadcast, RenamedDisplayLeavesAndArrives)
{
    auto info = make({a});
    info->monitor_state_broadcast_to_orchestrations(false);
    heard();
    Display renamed = a;
    renamed.name = "QVT-A999999";
    poll_and_broadcast(*info, {renamed});
    // A new name at the same index counts as another display: the old name leaves first, then the
    // new one arrives.
    EXPECT_EQ(summary(heard()), (decltype(summary({})){{"disconnect", 0, L"QVT-A123456", kGone},
                                                       {"connect", 0, L"QVT-A999999", kPoll}}));
}

TEST_F(Broadcast, MoveRepositionsOnlyAShowingWindowAndSendsNoEvent)
{
    auto shown = std::make_shared<FakeWindow>(true);
    auto hidden = std::make_shared<FakeWindow>(false);
    // The windows are keyed by display index: the shown one belongs to a at 0, the hidden one to e
    // at 2.
    rig.host->windows = {{0, shown}, {2, hidden}};
    auto info = make({a, desk, e});
    info->monitor_state_broadcast_to_orchestrations(false);
    heard();

    Display a_moved = a;
    // Only the origins change, while sizes, names and indices stay, so no event may come of it.
    a_moved.rect = rect_at(-1536, 40, 1536, 2048);
    Display e_moved = e;
    e_moved.rect = rect_at(0, 1080, 1440, 2560);
    Display desk_moved = desk;
    desk_moved.rect = rect_at(500, 0, 1920, 1080);
    poll_and_broadcast(*info, {a_moved, desk_moved, e_moved});

    EXPECT_TRUE(heard().empty());
    const std::vector<WindowMove> moves = shown->taken_moves();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(std::tuple(moves[0].x, moves[0].y, moves[0].width, moves[0].height),
              std::tuple(-1536, 40, 1536u, 2048u)) << "an origin left of the desktop stays signed";
    EXPECT_TRUE(hidden->taken_moves().empty());

    poll_and_broadcast(*info, {a_moved, desk_moved, e_moved});
    // taken_moves() does not clear its record, so this is the total so far: still the one move
    // from above, where a repeated move would make it 2.
    EXPECT_EQ(shown->taken_moves().size(), 1u) << "no move without a change";
}

// Clients address a display by its index: one whose index changed is told gone from the old
// index and come at the new one, after the display that left.
TEST_F(Broadcast, ADisplayAtANewIndexIsToldGoneFromTheOldIndexAndComeAtTheNew)
{
    auto info = make({a, e});
    info->monitor_state_broadcast_to_orchestrations(false);
    heard();
    poll_and_broadcast(*info, {e});
    // Both disconnects come before the connect. Index 0 is thus free of a before e is announced
    // there.
    EXPECT_EQ(summary(heard()), (decltype(summary({})){{"disconnect", 0, L"QVT-A123456", kGone},
                                                       {"disconnect", 1, L"QVT-E000123", kGone},
                                                       {"connect", 0, L"QVT-E000123", kPoll}}));
    poll_and_broadcast(*info, {a, e});
    // Now e goes from 0 to 1 and a returns at 0. There is one disconnect, as a was not present
    // before, and the connects follow in the order of their indices.
    EXPECT_EQ(summary(heard()), (decltype(summary({})){{"disconnect", 0, L"QVT-E000123", kGone},
                                                       {"connect", 0, L"QVT-A123456", kPoll},
                                                       {"connect", 1, L"QVT-E000123", kPoll}}));
    poll_and_broadcast(*info, {a, e});
    EXPECT_TRUE(heard().empty()) << "nothing moved";
}

TEST_F(Broadcast, MovedDisplayAtANewIndexMovesThatIndexsWindow)
{
    auto window = std::make_shared<FakeWindow>(true);
    // The window hangs on index 1, which has no display until desk takes index 0 and pushes a up
    // to 1.
    rig.host->windows = {{1, window}};
    auto info = make({a});
    info->monitor_state_broadcast_to_orchestrations(false);
    Display a_moved = a;
    a_moved.rect = rect_at(0, 0, 1536, 2048);
    // The display changes its index and its origin in one poll; the window to move is the one at
    // the new index.
    poll_and_broadcast(*info, {desk, a_moved});
    ASSERT_EQ(window->taken_moves().size(), 1u);
    EXPECT_EQ(window->taken_moves()[0].x, 0u);
}

// An initial broadcast still telling of a display when a poll finds it gone, and the poller's
// broadcast started meanwhile: the second waits for the first, so the display is announced,
// then gone once; no connect after its disconnect, and no second disconnect from a stale
// snapshot stored last. The first waits a bounded while for the second, which cannot finish
// while the first holds the broadcast.
TEST_F(Broadcast, TwoBroadcastsRacingADisplayRemovalTellItOnceInOrder)
{
    auto info = make({desk, a});
    info->monitor_state_broadcast_to_orchestrations(false);
    heard();
    // Declared outside the hook, because destroying a future from std::async waits for its task.
    // As a local of the hook it would wait for the second broadcast, which in turn waits for the
    // first, and neither would end.
    std::future<Results> poller;
    // Runs inside the first broadcast, while it is telling this orchestration of the display. It
    // is set after the setup broadcast so that it catches the initial transfer.
    rig.host->orchestrations[0]->during_event = [&] {
        rig.scene->set({desk});
        info->poll_monitors();
        // launch::async forces a thread of its own; a deferred task would not start until get(),
        // and there would be no race.
        poller = std::async(std::launch::async, [&] { return info->monitor_state_broadcast_to_orchestrations(false); });
        poller.wait_for(std::chrono::milliseconds(300));
    };
    EXPECT_EQ(info->monitor_state_broadcast_to_orchestrations(true), Completion);
    // False if the hook never ran, in which case get() below must not be called.
    ASSERT_TRUE(poller.valid());
    EXPECT_EQ(poller.get(), Completion);
    info->monitor_state_broadcast_to_orchestrations(false); // the next second's poll
    EXPECT_EQ(summary(heard()), (decltype(summary({})){{"connect", 1, L"QVT-A123456", kInitial},
                                                       {"disconnect", 1, L"QVT-A123456", kGone}}));
    bool made = true;
    // The newer state holds desk alone at index 0, so index 1 must be refused. Had the older state
    // been stored last, it would still be found.
    EXPECT_EQ(info->monitor_is_made_by_veyra(1, made, true), ErrorInParams) << "the newer snapshot was kept";
}

// An orchestration may query the system information from its own thread while it is told; the
// broadcast must not hold the lock meanwhile. Were it held, the wait would time out and the query
// would finish once the broadcast returned, so the test cannot hang.
TEST_F(Broadcast, OrchestrationsAreCalledWithoutTheLock)
{
    auto info = make({a});
    // Kept outside the hook for the same reason as poller above: its destructor would wait for the
    // query without a limit, and the time limit below would be of no use.
    std::future<void> query;
    std::future_status status = std::future_status::deferred;
    rig.host->orchestrations[0]->during_event = [&] {
        query = std::async(std::launch::async, [&] {
            int x, y;
            unsigned w, h;
            // One call reads the monitor state and the next renews it, so both kinds of access are
            // tried during the event.
            info->monitor_rect(0, x, y, w, h, false);
            info->poll_monitors();
        });
        status = query.wait_for(std::chrono::seconds(5));
    };
    info->monitor_state_broadcast_to_orchestrations(false);
    query.wait();
    EXPECT_EQ(status, std::future_status::ready);
}
