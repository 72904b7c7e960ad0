// The slot that holds a process-wide object for the layers below the composition root.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/ProcessSlot.h"

namespace {

using namespace std::chrono_literals;

struct Thing {
    int serial = 0;
};

TEST(ProcessSlotTest, ConcurrentFirstUsesMakeOneObject)
{
    std::atomic<int> made{0};
    ProcessSlot<Thing> slot([&] {
        std::this_thread::sleep_for(5ms); // widens the window in which a second making could start
        auto thing = std::make_shared<Thing>();
        thing->serial = ++made;
        return thing;
    });
    EXPECT_FALSE(slot.get()) << "asking without making makes nothing";
    std::vector<std::shared_ptr<Thing>> seen(8);
    std::vector<std::thread> threads;
    for (auto& each : seen)
        threads.emplace_back([&slot, &each] { each = slot.instance(); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(made, 1);
    for (const auto& each : seen)
        EXPECT_EQ(each, seen.front());
    EXPECT_EQ(slot.get(), seen.front());
}

TEST(ProcessSlotTest, AMakingThatGaveNothingIsTriedAgainAndNoMakerGivesNothing)
{
    int asked = 0;
    ProcessSlot<Thing> slot([&]() -> std::shared_ptr<Thing> { return ++asked < 2 ? nullptr : std::make_shared<Thing>(); });
    EXPECT_FALSE(slot.instance());
    EXPECT_TRUE(slot.instance());
    EXPECT_EQ(asked, 2);

    ProcessSlot<Thing> bare;
    EXPECT_FALSE(bare.instance());
    bare.set_maker([] { return std::make_shared<Thing>(); });
    EXPECT_TRUE(bare.instance());
}

// Its destructor asks the slot from another thread and waits (bounded) for the answer, as an
// object joining a thread that uses the slot does.
struct AsksOnRelease {
    ProcessSlot<AsksOnRelease>* slot = nullptr;
    std::atomic<bool>* answered = nullptr;
    ~AsksOnRelease()
    {
        auto done = std::make_shared<std::promise<void>>();
        auto answer = done->get_future();
        std::thread([slot = slot, done] {
            slot->get();
            done->set_value();
        }).detach();
        *answered = answer.wait_for(5s) == std::future_status::ready;
    }
};

TEST(ProcessSlotTest, TheObjectReplacedIsReleasedAfterTheLock)
{
    // Lives to the end: the asking thread may outlast the test when the slot is at fault.
    static auto* slot = new ProcessSlot<AsksOnRelease>;
    static std::atomic<bool> answered{false};
    auto first = std::make_shared<AsksOnRelease>();
    first->slot = slot;
    first->answered = &answered;
    slot->set(std::move(first));
    slot->set(nullptr);
    EXPECT_TRUE(answered) << "released under the lock, its thread could not reach the slot";
}

} // namespace
