// Readback requests, their capture and delivery, test runs against known-good pictures, and the
// frame-rate window.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "FrameCycleFakes.h"
#include "TempDir.h"
#include "gpu/Image.h"
#include "renderer/FrameReadback.h"

using namespace framecycletest;

namespace {

// Drives the readback state, the test-run comparison and the frame-rate window by hand, without a
// renderer. A request or an armed test run takes the single slot, capture() fills it through a
// function that is given the place name, and deliver() hands the picture on and frees the slot.
// Pictures made here are the same colour bars apart from their first byte, which lets a test tell
// them apart or make a comparison fail. The comparison tests work on real files in a temporary
// folder.
std::shared_ptr<Image> picture(unsigned char red)
{
    auto image = Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 16, 8);
    image->ImageData()[0] = red;
    return image;
}

// Walks the slot through requested, captured and back to idle, and tries a second request in both
// busy states.
TEST(FrameReadback, AcceptsOneRequestAndDeliversItThePassAfterTheCapture)
{
    FrameReadback readback;
    int calls = 0;
    std::shared_ptr<Image> delivered;
    EXPECT_EQ(readback.request([&](std::shared_ptr<Image> image) { ++calls, delivered = image; }), Pending);
    EXPECT_EQ(readback.request([&](std::shared_ptr<Image>) { ADD_FAILURE() << "a refused request is dropped"; }),
              Failure);

    readback.deliver(nullptr); // a pass that was not drawn yet: nothing captured, nothing handed on
    EXPECT_EQ(calls, 0);
    std::wstring asked;
    auto shown = picture(1);
    readback.capture([&](const std::wstring& place) {
        asked = place;
        return shown;
    });
    // The default place, as the request named none.
    EXPECT_EQ(asked, L"RENDERER_VIEW");
    EXPECT_EQ(readback.state(), FrameReadback::Captured);
    EXPECT_EQ(readback.request([](std::shared_ptr<Image>) {}), Failure) << "still busy until delivered";
    readback.deliver(nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(delivered, shown);
    // Delivery also clears the callback, so a further pass does not call it again.
    readback.deliver(nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(readback.state(), FrameReadback::Idle);
}

TEST(FrameReadback, AWithdrawnRequestIsNeverCalledAndFreesTheSlot)
{
    // Withdrawing must work both before the capture and after it, when a picture is already
    // waiting.
    for (const bool captured : {false, true}) {
        FrameReadback readback;
        ASSERT_EQ(readback.request([](std::shared_ptr<Image>) { ADD_FAILURE() << "withdrawn"; }), Pending);
        if (captured)
            readback.capture([](const std::wstring&) { return picture(1); });
        readback.withdraw();
        EXPECT_EQ(readback.state(), FrameReadback::Idle);
        int calls = 0;
        EXPECT_EQ(readback.request([&](std::shared_ptr<Image>) { ++calls; }), Pending) << "the next one is taken";
        readback.capture([](const std::wstring&) { return picture(2); });
        readback.deliver(nullptr);
        EXPECT_EQ(calls, 1);
    }
}

// A test run takes the same slot as a request but belongs to no client, so withdraw() must leave
// it alone.
TEST(FrameReadback, WithdrawingLeavesAnArmedTestRun)
{
    FrameReadback readback;
    readback.arm_test();
    ASSERT_EQ(readback.request([](std::shared_ptr<Image>) {}), Failure) << "busy with the test run";
    readback.withdraw();
    readback.capture([](const std::wstring&) { return picture(1); });
    bool tested = false;
    // Stays false if the test function is not called or gets no picture.
    readback.deliver([&](std::shared_ptr<Image> image) { tested = image != nullptr; });
    EXPECT_TRUE(tested);
}

TEST(FrameReadback, APlaceThatIsNoRenderTargetFailsTheReadback)
{
    FrameReadback readback;
    bool called = false;
    std::shared_ptr<Image> delivered = picture(1);
    ASSERT_EQ(readback.request(
                  [&](std::shared_ptr<Image> image) {
                      called = true;
                      delivered = image;
                  },
                  L"NO_SUCH_VIEW"),
              Pending);
    // An empty result still counts as captured. Otherwise the request would hold the slot for good
    // and its caller would not hear of the failure.
    readback.capture([](const std::wstring&) { return std::shared_ptr<Image>(); });
    readback.deliver(nullptr);
    EXPECT_TRUE(called);
    EXPECT_EQ(delivered, nullptr);
    EXPECT_EQ(readback.request([](std::shared_ptr<Image>) {}), Pending) << "the next request is taken";
}

// The place outlives the request that named it: arm_test() takes none, so the run captures
// QUILT_VIEW again.
TEST(FrameReadback, ATestRunUsesThePlaceOfTheLastRequest)
{
    FrameReadback readback;
    readback.request([](std::shared_ptr<Image>) {}, L"QUILT_VIEW");
    readback.capture([](const std::wstring&) { return picture(1); });
    readback.deliver(nullptr);

    readback.arm_test();
    std::wstring asked;
    readback.capture([&](const std::wstring& place) {
        asked = place;
        return picture(2);
    });
    int tests = 0;
    readback.deliver([&](std::shared_ptr<Image> image) {
        ++tests;
        EXPECT_EQ(image->ImageData()[0], 2);
    });
    EXPECT_EQ(asked, L"QUILT_VIEW");
    EXPECT_EQ(tests, 1);
    readback.request([](std::shared_ptr<Image>) {});
    readback.capture([](const std::wstring&) { return picture(3); });
    // A test function is passed on this delivery too, but it runs only if the slot was taken by
    // arm_test().
    readback.deliver([&](std::shared_ptr<Image>) { ++tests; });
    EXPECT_EQ(tests, 1) << "an ordinary readback runs no test";
}

TEST(TestRunFiles, KeepTheDisplaySerialInsideTheFolder)
{
    // Only the last extension is removed, so the .75 in the file name stays. Dots, dashes and
    // underscores in the serial are kept as well.
    const auto files = test_run_files(L"/t", L"/media/clips/quilt_qs5x9a0.75.mp4", L"VK-12.a_b");
    EXPECT_EQ(files.known_good, L"/t/quilt_qs5x9a0.75-VK-12.a_b.png");
    EXPECT_EQ(files.test_run, L"/t/quilt_qs5x9a0.75-VK-12.a_b-testrun.png");
    // Slashes, the backslash and the space each become an underscore. The dots may stay, because
    // without a separator they cannot leave the folder.
    const auto hostile = test_run_files(L"/t", L"clip.png", L"../../etc/x y\\z");
    EXPECT_EQ(hostile.known_good, L"/t/clip-.._.._etc_x_y_z.png");
}

// files() gives the same two paths on each call within a test, so a later comparison finds what an
// earlier one wrote.
class TestRunTest : public testsupport::TempDirTest {
protected:
    RecordingOrchestration events;
    TestRunFiles files() const { return test_run_files(temp.wstr(), L"/media/clip.mp4", L"SN1"); }
};

TEST_F(TestRunTest, FirstRunMakesTheKnownGoodPictureThenIdenticalRunsPass)
{
    compare_test_run(files(), picture(10), &events);
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0].what, L"create asset");
    EXPECT_EQ(events.events[0].kind, files().known_good);
    EXPECT_EQ(events.events[0].text, L"Known good asset missing. Creating new.");
    EXPECT_TRUE(std::filesystem::exists(files().known_good));

    // The same picture as the saved one, so the difference is exactly zero.
    compare_test_run(files(), picture(10), &events);
    ASSERT_EQ(events.events.size(), 2u);
    EXPECT_EQ(events.events[1].what, L"test passed");
    EXPECT_EQ(events.events[1].text, L"Test passed!");
    EXPECT_FLOAT_EQ(events.events[1].percent, 0.0f);
    EXPECT_TRUE(std::filesystem::exists(files().test_run));

    // Only the first byte differs, 200 against 10, and that is enough to fail. The message carries
    // the path of the picture just taken.
    compare_test_run(files(), picture(200), &events);
    ASSERT_EQ(events.events.size(), 3u);
    EXPECT_EQ(events.events[2].what, L"test failed");
    EXPECT_EQ(events.events[2].text, L"Test failed! -- pixels don't match check: " + files().test_run);
    EXPECT_GT(events.events[2].percent, 0.0f);
}

TEST_F(TestRunTest, NothingCapturedSendsNothingOnceAKnownGoodExists)
{
    // Makes the known-good picture without a listener, so the event list starts empty for the call
    // that matters.
    compare_test_run(files(), picture(10), nullptr);
    compare_test_run(files(), nullptr, &events);
    EXPECT_TRUE(events.events.empty());
}

TEST(FrameRateWindow, CountsTheFramesOfEachWindowOfAtLeastOneSecond)
{
    using Time = std::chrono::steady_clock::time_point;
    FrameRateWindow<Time> window;
    const Time start{};
    window.start(start);
    // 60 passes a second, stepped by hand.
    int pass = 0;
    // Pass 59 ends at 59 * 16667 = 983353 microseconds, still short of a second, so the count
    // stays 0 throughout this loop.
    for (; pass < 60; ++pass) {
        window.frame_end(start + std::chrono::microseconds(16667 * pass));
        EXPECT_EQ(window.frames_in_last_window(), 0.0f) << "before the first full window";
    }
    // Pass 60 ends at 1000020 microseconds and closes the first window. Pass 120 closes the
    // second, another 1000020 later.
    for (; pass < 130; ++pass)
        window.frame_end(start + std::chrono::microseconds(16667 * pass));
    // The range of one allows for the frame on the boundary, which may count towards either
    // window.
    EXPECT_GE(window.frames_in_last_window(), 60.0f);
    EXPECT_LE(window.frames_in_last_window(), 61.0f);
}

} // namespace
