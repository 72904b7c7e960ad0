// How events reach the sinks: order, the cache and its replay, failing sinks, and the
// orchestration going away while events are queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrchestrationFakes.h"

using namespace orchtest;
using namespace std::chrono_literals;

namespace {

// Raises events on orchestrations and checks which of them reach recording sinks, in what order
// and how often. A broadcast call queues its event, a proxy thread hands it to the sinks, and the
// latest event of each kind is cached for replay to sinks added later. Delivery is asynchronous,
// so the tests use wait_for(n) to see that events arrived and drain() to let the queue run out
// before they check that nothing more came. The display tests go through orchestrations registered
// with ClassFactory, which the system information broadcasts to, and the lifetime tests destroy an
// orchestration while it still has work.
class OrchestrationDeliveryTest : public RegistryTest {
protected:
    // The "name" entry of a Sync/Play Playlist Complete event.
    static std::string name_in(const std::string& text)
    {
        // Each entry in the text has a "name" member, so the search is for the whole start of the
        // entry that is itself called "name". For a value of "older" the result is older; without
        // such an entry it is empty. The value ends at the next quote, so names used with this
        // helper must not contain one.
        const std::string key = "\"name\":{\"name\":\"name\",\"type\":\"WSTRING\",\"value\":\"";
        const auto at = text.find(key);
        if (at == std::string::npos)
            return "";
        const auto start = at + key.size();
        return text.substr(start, text.find('"', start) - start);
    }
    void complete(const std::wstring& name)
    {
        // Id, head index and message stay the same, so the name alone tells one completion from
        // another. They are all of one kind, and a later one replaces an earlier one in the cache.
        orchestration->broadcast_sync_playlist_complete(L"id", 0, name, L"play playlist complete");
    }

    // Made directly instead of through ClassFactory, so it is not registered and display
    // broadcasts do not reach it. A test that needs those gets its orchestration by name.
    std::shared_ptr<Orchestration> orchestration = std::make_shared<Orchestration>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(OrchestrationDeliveryTest, EventsArriveInTheOrderTheyWereRaised)
{
    orchestration->add_event_sink(L"client", sink);
    for (int i = 0; i < 50; ++i) {
        // Each round raises two events, so round i lands at positions 2i and 2i + 1: round 3 gives
        // texts[6] and texts[7].
        complete(std::to_wstring(i));
        orchestration->broadcast_progress_update(L"Playlist Progress", i / 50.0f, L"frame update", 0.25f);
    }
    // ASSERT, because the loop below indexes up to texts[99] and would read past the end if events
    // were missing.
    ASSERT_TRUE(sink->wait_for(100));
    const auto texts = sink->texts();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(name_in(texts[2 * i]), std::to_string(i));
        EXPECT_NE(texts[2 * i + 1].find("Progress Update"), std::string::npos);
    }
}

TEST_F(OrchestrationDeliveryTest, EachRaisingThreadKeepsItsOrder)
{
    orchestration->add_event_sink(L"client", sink);
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> raisers;
    for (int t = 0; t < kThreads; ++t)
        raisers.emplace_back([&, t] {
            // The name carries thread and sequence number, such as "2:17". How the threads
            // interleave is left open; only the order within one thread is checked.
            for (int i = 0; i < kEach; ++i)
                complete(std::to_wstring(t) + L":" + std::to_wstring(i));
        });
    for (auto& raiser : raisers)
        raiser.join();
    ASSERT_TRUE(sink->wait_for(kThreads * kEach));
    // Holds the number expected next from each thread. After "2:0" the next event of thread 2 must
    // be "2:1", so a lost, repeated or swapped event breaks the comparison.
    std::vector<int> next(kThreads, 0);
    for (const auto& text : sink->texts()) {
        const std::string name = name_in(text);
        const int t = std::stoi(name.substr(0, name.find(':')));
        EXPECT_EQ(std::stoi(name.substr(name.find(':') + 1)), next[t]++);
    }
}

TEST_F(OrchestrationDeliveryTest, EventsWithoutASinkAreLostAndNotRemembered)
{
    orchestration->broadcast_transport_control_play();
    complete(L"early");
    // The two events must be processed while there is still no sink. Without this drain they could
    // be in the queue when the sink is added and reach it after all.
    ASSERT_TRUE(drain(*orchestration));
    orchestration->add_event_sink(L"client", sink);
    orchestration->broadcast_transport_control_next();
    ASSERT_TRUE(sink->wait_for(1));
    // wait_for(1) returns at the first event; the drain gives a wrongly remembered one time to
    // arrive before the count is checked.
    ASSERT_TRUE(drain(*orchestration));
    ASSERT_EQ(sink->count(), 1u);
    EXPECT_NE(sink->texts().front().find("Transport Control Next"), std::string::npos);
    EXPECT_EQ(orchestration->broadcast_across_event_sinks("broadcast_x", std::string("{}")), Completion);
    // An orchestration that has never had a sink answers Aborted. One whose sinks have all been
    // removed still remembers events, as a later test shows.
    EXPECT_EQ(std::make_shared<Orchestration>()->broadcast_across_event_sinks("broadcast_x", std::string("{}")),
              Aborted);
}

TEST_F(OrchestrationDeliveryTest, ANewSinkIsReplayedTheLatestOfEachKindOldestFirst)
{
    orchestration->add_event_sink(L"first", sink);
    complete(L"older");
    orchestration->broadcast_transport_control_play();
    orchestration->broadcast_progress_start(L"Playlist Progress", L"Playlist on SetFrameSource");
    complete(L"newer"); // replaces "older", and is now the latest cached
    // Four events reach the first sink, but they are of three kinds, since both completions share
    // one. That is why the replay below has three texts.
    ASSERT_TRUE(sink->wait_for(4));

    auto late = std::make_shared<RecordingSink>();
    ASSERT_EQ(orchestration->add_event_sink(L"second", late), Completion);
    ASSERT_TRUE(drain(*orchestration)); // the welcome runs on the proxy thread
    // Read after the drain and not after wait_for(3), so that a replayed "older" would show up as
    // a fourth text.
    const auto replayed = late->texts();
    ASSERT_EQ(replayed.size(), 3u);
    // By the moment of caching, not by kind key (progress_start sorts before transport_control_play).
    EXPECT_NE(replayed[0].find("Transport Control Play"), std::string::npos);
    EXPECT_NE(replayed[1].find("Progress Start"), std::string::npos);
    EXPECT_EQ(name_in(replayed[2]), "newer");
}

TEST_F(OrchestrationDeliveryTest, ARemovedSinkGetsNothingMoreAndCachingGoesOn)
{
    auto other = std::make_shared<RecordingSink>();
    orchestration->add_event_sink(L"gone", sink);
    orchestration->add_event_sink(L"stays", other);
    EXPECT_EQ(orchestration->remove_event_sink(L"gone"), Completion);
    // The key is already gone, and removing an unknown key is answered with Aborted.
    EXPECT_EQ(orchestration->remove_event_sink(L"gone"), Aborted);
    orchestration->broadcast_transport_control_play();
    // Arrival at the other sink proves the event went out, so the zero count for the removed sink
    // means it was passed over and not that the event was late.
    ASSERT_TRUE(other->wait_for(1));
    ASSERT_TRUE(drain(*orchestration));
    EXPECT_EQ(sink->count(), 0u);

    // With no sink left the events are still remembered, so a returning client is brought up to date.
    EXPECT_EQ(orchestration->remove_event_sink(L"stays"), Completion);
    orchestration->broadcast_transport_control_pause();
    ASSERT_TRUE(drain(*orchestration));
    auto back = std::make_shared<RecordingSink>();
    orchestration->add_event_sink(L"back", back);
    ASSERT_TRUE(drain(*orchestration));
    // Play was cached while a sink was there and Pause with none left; the returning sink gets
    // both.
    ASSERT_EQ(back->texts_of("Transport Control Pause").size(), 1u);
    EXPECT_EQ(back->texts_of("Transport Control Play").size(), 1u);
    // Still 1: the removed sink saw Play but not the Pause raised after its removal.
    EXPECT_EQ(other->count(), 1u);
}

TEST_F(OrchestrationDeliveryTest, TheSameKeyReplacesASinkAndANewKeyAddsOne)
{
    auto replaced = std::make_shared<RecordingSink>();
    auto added = std::make_shared<RecordingSink>();
    orchestration->add_event_sink(L"a", replaced);
    // The second add under "a" takes the place of the first sink, which is why that one stays at 0
    // below.
    orchestration->add_event_sink(L"a", sink);
    orchestration->add_event_sink(L"b", added);
    orchestration->broadcast_transport_control_pause();
    ASSERT_TRUE(sink->wait_for(1));
    ASSERT_TRUE(added->wait_for(1));
    ASSERT_TRUE(drain(*orchestration));
    EXPECT_EQ(replaced->count(), 0u);
    EXPECT_EQ(sink->count(), 1u);
    EXPECT_EQ(added->count(), 1u);
    // A null sink is refused, and the sinks already there keep working, as the next event shows.
    EXPECT_EQ(orchestration->add_event_sink(L"c", nullptr), ErrorInParams);
    orchestration->broadcast_transport_control_play();
    EXPECT_TRUE(sink->wait_for(2));
}

TEST_F(OrchestrationDeliveryTest, AFailingSinkStillCountsAndTheEventIsRemembered)
{
    sink->answer = Failure;
    auto other = std::make_shared<RecordingSink>();
    // The failing sink is added first and also sorts first by key, so it is called before the
    // other one and the test shows that its Failure does not stop the round.
    orchestration->add_event_sink(L"a-failing", sink);
    orchestration->add_event_sink(L"b-fine", other);
    orchestration->broadcast_transport_control_play();
    ASSERT_TRUE(other->wait_for(1));
    EXPECT_EQ(sink->count(), 1u);
    auto late = std::make_shared<RecordingSink>();
    orchestration->add_event_sink(L"c-late", late);
    ASSERT_TRUE(drain(*orchestration));
    // The late sink gets Play by replay, so an answer of Failure does not keep an event out of the
    // cache; an exception does, as the next test shows.
    EXPECT_EQ(late->count(), 1u);
}

TEST_F(OrchestrationDeliveryTest, AThrowingSinkSkipsTheRestAndThatEventIsNotRemembered)
{
    auto after = std::make_shared<RecordingSink>();
    // Throws on Pause alone, so the same sink takes Play normally and the effect stays limited to
    // one event.
    sink->set_hook([](const std::string& text) {
        if (text.find("Transport Control Pause") != std::string::npos)
            throw std::runtime_error("connection broke");
    });
    orchestration->add_event_sink(L"a-throwing", sink);
    orchestration->add_event_sink(L"b-after", after);
    orchestration->broadcast_transport_control_pause();
    orchestration->broadcast_transport_control_play();
    ASSERT_TRUE(after->wait_for(1)); // the proxy thread went on with the next event
    ASSERT_TRUE(drain(*orchestration));
    // One event, not two: the exception on Pause ended that round before this sink had its turn.
    ASSERT_EQ(after->count(), 1u);
    EXPECT_NE(after->texts().front().find("Transport Control Play"), std::string::npos);

    // The replay goes past a text the new sink throws on.
    orchestration->broadcast_transport_control_next();
    ASSERT_TRUE(after->wait_for(2));
    auto late = std::make_shared<RecordingSink>();
    // The cache now holds Play and then Next. This hook throws on the older one, so Next arrives
    // only if the replay goes on after an exception.
    late->set_hook([](const std::string& text) {
        if (text.find("Transport Control Play") != std::string::npos)
            throw std::runtime_error("not now");
    });
    // Completion although the sink will throw: the replay happens later on the proxy thread, so
    // its outcome is not part of this answer.
    EXPECT_EQ(orchestration->add_event_sink(L"c-late", late), Completion);
    ASSERT_TRUE(drain(*orchestration));
    // The sink records an event after its hook has returned, so the Play it threw on is not
    // counted. A remembered Pause would have made this 2.
    ASSERT_EQ(late->count(), 1u);
    EXPECT_NE(late->texts().front().find("Transport Control Next"), std::string::npos);
}

TEST_F(OrchestrationDeliveryTest, TextThatIsNotUnicodeIsNeitherSentNorRemembered)
{
    orchestration->add_event_sink(L"client", sink);
    // A lone surrogate has no valid UTF-8 form, so the event cannot be turned into text.
    complete(std::wstring(1, static_cast<wchar_t>(0xD800)));
    // 0x110000 is one past the last code point, 0x10FFFF. It needs a 32-bit wchar_t, since 16 bits
    // would cut it down to 0. Called directly, the broadcast reports the problem in its result.
    EXPECT_EQ(orchestration->broadcast_across_event_sinks("broadcast_x", std::wstring(1, static_cast<wchar_t>(0x110000))),
              Failure);
    // Serves as a marker: events keep their order, so once Play arrives the unusable one before it
    // has been dealt with.
    orchestration->broadcast_transport_control_play();
    ASSERT_TRUE(sink->wait_for(1));
    ASSERT_TRUE(drain(*orchestration));
    EXPECT_EQ(sink->count(), 1u);
    auto late = std::make_shared<RecordingSink>();
    orchestration->add_event_sink(L"late", late);
    ASSERT_TRUE(drain(*orchestration));
    EXPECT_EQ(late->count(), 1u);
}

// A new sink alone is told the maker's displays as last broadcast; the other sinks, of this
// orchestration or another, hear nothing of it.
TEST_F(OrchestrationDeliveryTest, ANewSinkAloneIsToldTheDisplaysAsLastBroadcast)
{
    // One display of another maker and one of the maker's own, so a broadcast gives each
    // registered orchestration one connect and not two.
    const auto information = scripted_system_information(
        {ScriptedDisplay{"Desk", false, thirdparty, RECT(0, 0, 1080, 1920)},
         ScriptedDisplay{"Panel", true, brisko_gen2, RECT(0, 1920, 2048, 1920 + 1536)}});
    ClassFactory::set_system_information(information);
    const auto joined = ClassFactory::instance_orchestration(L"joined", OrchestrationByName);
    const auto bystander = ClassFactory::instance_orchestration(L"bystander", OrchestrationByName);
    auto watching = std::make_shared<RecordingSink>();
    auto neighbour = std::make_shared<RecordingSink>();
    bystander->add_event_sink(L"watching", watching);
    joined->add_event_sink(L"neighbour", neighbour);
    // Both queues run out before the zero check, so a welcome that reported displays without an
    // earlier broadcast would be seen.
    ASSERT_TRUE(drain(*bystander));
    ASSERT_TRUE(drain(*joined));
    EXPECT_EQ(watching->count(), 0u) << "nothing was broadcast yet";
    information->monitor_state_broadcast_to_orchestrations(false);
    // Both sinks must have their event from the broadcast before the new one joins; otherwise it
    // could be mistaken below for an effect of the welcome.
    ASSERT_TRUE(watching->wait_for(1));
    ASSERT_TRUE(neighbour->wait_for(1));

    joined->add_event_sink(L"client", sink);
    ASSERT_TRUE(sink->wait_for(1));
    ASSERT_TRUE(drain(*joined));
    // The other orchestration is drained as well, since a welcome wrongly sent to all of them
    // would arrive there.
    ASSERT_TRUE(drain(*bystander));
    EXPECT_EQ(watching->count(), 1u);
    EXPECT_EQ(neighbour->count(), 1u);
    // The broadcast also left a Monitor Connect in the cache of this orchestration. Replaying it
    // on top of the state transfer would make this 2.
    ASSERT_EQ(sink->count(), 1u) << "the state, not the remembered connect as well";
    const std::string text = sink->texts().front();
    EXPECT_NE(text.find("\"Monitor Connect\""), std::string::npos);
    // This message belongs to the state transfer and tells its text apart from that of the earlier
    // broadcast.
    EXPECT_NE(text.find("monitor connect detected during initial client state transfer"), std::string::npos);
    EXPECT_NE(text.find("\"value\":\"Panel\""), std::string::npos); // only the maker's display
}

// A display that came and went is neither announced to a later sink nor replayed from the
// remembered display events, which would tell it the display is there.
TEST_F(OrchestrationDeliveryTest, ANewSinkHearsNothingOfADisplayThatHasGone)
{
    // The list is shared with the system information, so taking a display out of it later changes
    // what the next poll finds.
    auto displays = std::make_shared<std::vector<ScriptedDisplay>>(std::vector<ScriptedDisplay>{
        {"Stays", true, brisko_gen2, RECT(0, 0, 2048, 1536)}, {"Goes", true, brisko_gen2, RECT(0, 1536, 2048, 3072)}});
    const auto information = changing_system_information(displays);
    ClassFactory::set_system_information(information);
    // Replaces the unregistered orchestration of the fixture, which the display broadcasts would
    // not reach.
    orchestration = ClassFactory::instance_orchestration(L"displays", OrchestrationByName);
    orchestration->add_event_sink(L"first", sink);
    information->monitor_state_broadcast_to_orchestrations(false);
    // The order matters: the display leaves the list, the poll notices, and the broadcast then
    // reports the difference from the one before.
    displays->pop_back();
    information->poll_monitors();
    information->monitor_state_broadcast_to_orchestrations(false);
    // Connects for "Stays" and "Goes", then a disconnect for "Goes". "Stays" is not announced a
    // second time.
    ASSERT_TRUE(sink->wait_for(3)); // two connects, one disconnect

    auto late = std::make_shared<RecordingSink>();
    orchestration->add_event_sink(L"late", late);
    ASSERT_TRUE(drain(*orchestration));
    ASSERT_EQ(late->count(), 1u);
    EXPECT_NE(late->texts().front().find("\"value\":\"Stays\""), std::string::npos);
    EXPECT_EQ(late->texts_of("Monitor Disconnect").size(), 0u);
}

// The first event holds the proxy thread inside the sink; everything raised meanwhile is
// still queued when the last reference goes.
TEST(OrchestrationLifetime, QueuedEventsAreDroppedWhenTheOrchestrationGoes)
{
    auto orchestration = std::make_shared<Orchestration>();
    auto sink = std::make_shared<RecordingSink>();
    // The first latch tells the test that the proxy thread is inside the sink; the second keeps it
    // there until the test lets it go.
    std::latch inside(1), release(1);
    std::atomic<bool> first{true};
    sink->set_hook([&](const std::string&) {
        // exchange() gives true once, so only the first event blocks. A queued event that was
        // delivered after all would pass straight through and be counted.
        if (first.exchange(false)) {
            inside.count_down();
            release.wait();
        }
    });
    orchestration->add_event_sink(L"client", sink);
    orchestration->broadcast_transport_control_play();
    // Without this wait the proxy thread might not have started on Play, and Play itself could be
    // among the events dropped.
    inside.wait();
    for (int i = 0; i < 100; ++i)
        orchestration->broadcast_transport_control_next();

    std::atomic<bool> destroyed{false};
    // The reference is moved into the thread, which makes it the last one, so reset() runs the
    // destructor there while the test watches. The lambda is mutable because reset() changes the
    // captured pointer.
    std::thread owner([&, held = std::move(orchestration)]() mutable {
        held.reset();
        destroyed = true;
    });
    // Gives the destructor time to start; one that did not wait for the running delivery would
    // have set the flag by now.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(destroyed.load()); // waits for the task that runs
    release.count_down();
    owner.join();
    // 101 events were raised, and only the one already in the sink was recorded.
    EXPECT_EQ(sink->count(), 1u);
    // A second look after a pause, in case a dropped event were still delivered late.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sink->count(), 1u);
}

// A sink that holds the last reference and lets go of it while it is being called: the
// orchestration is destroyed on its own proxy thread in the middle of a delivery.
TEST(OrchestrationLifetime, TheLastReferenceMayGoInsideASink)
{
    auto orchestration = std::make_shared<Orchestration>();
    // Lets the test see the destruction without keeping the orchestration alive itself.
    const std::weak_ptr<Orchestration> watched = orchestration;
    auto sink = std::make_shared<RecordingSink>();
    std::mutex held_mutex;
    std::shared_ptr<Orchestration> held = orchestration;
    sink->set_hook([&](const std::string&) {
        // Declared outside the locked block, so the reference is let go after the mutex is
        // released and the destructor does not run under the lock. On a later call held is already
        // empty and nothing happens.
        std::shared_ptr<Orchestration> last;
        {
            std::lock_guard lock(held_mutex);
            last.swap(held);
        }
    });
    orchestration->add_event_sink(L"client", sink);
    orchestration->broadcast_transport_control_play();
    orchestration->broadcast_transport_control_next();
    // Gives up the test's own reference, so that the one in held no longer has company from this
    // thread.
    orchestration.reset();
    // Polled, because the destruction may happen on the proxy thread at a moment the test cannot
    // know.
    EXPECT_TRUE(testsupport::eventually([&] { return watched.expired(); }));
    // The sink records the event after its hook let the orchestration go.
    EXPECT_TRUE(sink->wait_for(1));
}

} // namespace
