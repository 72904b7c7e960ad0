// Stills decoded on the decode worker: the asker polls and is never held, a decode whose owner
// let go is skipped or dropped, and a still source stopped or let go meanwhile is left clean.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "Eventually.h"
#include "Gate.h"
#include "TempDir.h"
#include "gpu/Image.h"
#include "media/StillDecode.h"
#include "media/StillFrameSource.h"

namespace stilldecodetest {
namespace {

using namespace std::chrono_literals;

// Makes a new picture on each call and keeps no reference to it, so a weak pointer to the result
// expires as soon as the decode and its owner have let go.
std::shared_ptr<Image> small_picture()
{
    return std::make_shared<Image>(4, 2, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
}

// Holds the worker in a decode of its own until the gate opens, so that what is queued next
// waits for its turn.
std::shared_ptr<StillDecode> hold_worker(testsupport::Gate& gate)
{
    // The gate is borrowed by reference, so it must outlive the work, and a caller has to open it
    // before waiting for the worker to go idle.
    auto held = StillDecode::start([&gate](Results& code) {
        gate.enter();
        code = FileNotFound;
        return std::shared_ptr<Image>();
    });
    // Returning only once the worker is inside the gate makes the order certain: whatever is
    // started afterwards queues behind this decode.
    EXPECT_TRUE(gate.wait_entered());
    return held;
}

class StillDecodeTest : public testing::Test {
protected:
    // The count of decodes is shared by the whole process, so work left over from one test would
    // upset the next one, such as the check for exactly two under way.
    void TearDown() override { EXPECT_TRUE(StillDecode::wait_until_none_under_way(10s)); }
};

TEST_F(StillDecodeTest, IsPendingUntilItsWorkHasRunAndHandsItsResultOutOnce)
{
    struct Case {
        bool decodes;
        Results code;
    };
    for (const Case c : {Case{true, Completion}, Case{false, FileNotFound}}) {
        SCOPED_TRACE(c.decodes);
        testsupport::Gate gate;
        const auto decode = StillDecode::start([&](Results& code) {
            gate.enter();
            // Set in both cases on purpose. When a picture is returned, take must still report
            // Completion, so the picture outweighs the code; without one, the code comes through
            // unchanged.
            code = FileNotFound;
            return c.decodes ? small_picture() : nullptr;
        });
        ASSERT_TRUE(gate.wait_entered());
        // The worker is known to be held at the gate, so this does not depend on timing.
        EXPECT_FALSE(decode->done()) << "the asker does not wait for the work";
        EXPECT_FALSE(decode->wait(20ms)) << "a wait is bounded";
        gate.open();
        ASSERT_TRUE(decode->wait(10s));
        Results code = Aborted;
        EXPECT_EQ(decode->take(code) != nullptr, c.decodes);
        EXPECT_EQ(code, c.code);
        EXPECT_FALSE(decode->take(code));
        // After a picture has been taken, a second take gives Failure. A decode that made none
        // keeps answering with its own code, FileNotFound.
        EXPECT_EQ(code, c.decodes ? Failure : c.code) << "a picture is handed out once";
    }
}

TEST_F(StillDecodeTest, OneLetGoBeforeItsTurnIsSkippedAndOneLetGoWhileItRunsDropsItsPicture)
{
    testsupport::Gate gate;
    std::weak_ptr<Image> made;
    auto running = StillDecode::start([&](Results&) {
        gate.enter();
        auto picture = small_picture();
        made = picture;
        return picture;
    });
    ASSERT_TRUE(gate.wait_entered());
    std::atomic<bool> ran{false};
    auto queued = StillDecode::start([&](Results&) {
        ran = true;
        return small_picture();
    });
    EXPECT_EQ(StillDecode::under_way(), 2u);
    // Both are let go while the worker is still held, so the queued one has not begun and the
    // running one has not yet made its picture. Opening the gate first would leave the outcome to
    // chance.
    queued.reset();
    running.reset();
    gate.open();
    ASSERT_TRUE(StillDecode::wait_until_none_under_way(10s));
    EXPECT_FALSE(ran) << "nobody wanted it";
    EXPECT_TRUE(made.expired()) << "the picture nobody took was kept";
}

class StillSourceDecodeTest : public StillDecodeTest {
protected:
    std::shared_ptr<IFrameSource> still()
    {
        // A real file is written, 8 by 6 pixels, so the source goes through actual decoding; the
        // width of 8 is what the tests look for later.
        const auto path = (dir.path() / "still.png").string();
        EXPECT_EQ(Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 8, 6)->SaveImage(path, true), Completion);
        std::shared_ptr<IFrameSource> source;
        EXPECT_EQ(StillFrameSource::instance(path, source), Completion);
        return source;
    }
    testsupport::TempDir dir;
};

TEST_F(StillSourceDecodeTest, APreparationPollsTheWorkerAndTakesThePictureOnceItIsThere)
{
    testsupport::Gate gate;
    const auto held = hold_worker(gate);
    const auto source = still();
    EXPECT_EQ(source->prepare_without_waiting(nullptr), Pending);
    EXPECT_EQ(source->prepare_without_waiting(nullptr), Pending) << "asked again, it does not wait either";
    // Starts at 1 so that the 0 expected next has to come from the source.
    uint32_t width = 1;
    source->width(width);
    EXPECT_EQ(width, 0u) << "no size before the picture";
    gate.open();
    // Polling is also what takes the picture: the call that stops answering Pending is the one
    // that finishes the preparation. The next call therefore finds the source prepared and answers
    // Aborted.
    EXPECT_TRUE(testsupport::eventually([&] { return source->prepare_without_waiting(nullptr) != Pending; }, 10s));
    source->width(width);
    EXPECT_EQ(width, 8u);
    EXPECT_EQ(source->prepare_without_waiting(nullptr), Aborted) << "prepared";
}

// A playlist stops and deconstructs the item it leaves, and lets go of the items it drops.
TEST_F(StillSourceDecodeTest, AStillStoppedOrLetGoWhileItsPictureIsDecodedIsLeftClean)
{
    for (const bool released : {false, true}) {
        SCOPED_TRACE(released);
        testsupport::Gate gate;
        const auto held = hold_worker(gate);
        auto source = still();
        ASSERT_EQ(source->prepare_without_waiting(nullptr), Pending);
        // The source is stopped while its decode is still queued behind the held one, so the
        // request is given up before the worker can reach it.
        source->stop(nullptr);
        source->deconstruct();
        if (released)
            source.reset();
        gate.open();
        // Waiting for the worker to go idle gives a late picture every chance to arrive before the
        // width is checked.
        ASSERT_TRUE(StillDecode::wait_until_none_under_way(10s));
        // The released source no longer exists, so for that pass the check is only that the worker
        // finishes.
        if (released)
            continue;
        uint32_t width = 1;
        source->width(width);
        EXPECT_EQ(width, 0u) << "the dropped decode's picture was taken";
        EXPECT_EQ(source->final_construct(nullptr), Completion) << "the next showing reads its file again";
    }
}

} // namespace
} // namespace stilldecodetest
