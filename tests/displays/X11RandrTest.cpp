/*
 * Runs the RandR listing against a private Xvfb server, so no real screen is involved. Each test
 * gets its own server with a single output of fixed size, whose EDID it can replace. The checks go
 * from the backend's raw values, through a whole snapshot built on them, to the lock that keeps a
 * listing from connecting during the desktop's start-up.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "EdidBuilder.h"
#include "TempDir.h"
#include "XvfbServer.h"
#include "base64/base64.h"
#include "displays/Calibration.h"
#include "displays/Monitors.h"
#include "linux/RandrDisplayBackend.h"
#include "linux/XConnectionOrder.h"

class X11Randr : public ::testing::Test {
protected:
    x11test::XvfbServer server{"1536x2048x24"};
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without a server.
    void SetUp() override { ASSERT_FALSE(server.display().empty()) << server.error(); }
};

TEST_F(X11Randr, BackendReportsTheOutputWithItsEdid)
{
    const auto edid = edidtest::EdidBuilder().name("QVT-A123456").product(0x0A0B).bytes();
    ASSERT_TRUE(server.set_output_edid(edid));

    const auto displays = RandrDisplayBackend(server.display()).displays();
    ASSERT_EQ(displays.size(), 1u);
    const auto& d = displays[0];
    EXPECT_EQ(d.x, 0);
    EXPECT_EQ(d.y, 0);
    EXPECT_EQ(d.width, 1536);
    EXPECT_EQ(d.height, 2048);
    EXPECT_EQ(d.pixels_wide, 1536);
    EXPECT_EQ(d.pixels_high, 2048);
    EXPECT_EQ(d.rotation, 0);
    EXPECT_EQ(d.bits_per_pixel, 32u); // depth 24 is stored in 32-bit pixels
    EXPECT_EQ(d.edid, edid);
}

TEST_F(X11Randr, NoDisplayServerIsReported)
{
    // The list starts with one entry, so finding it empty proves that a failed listing clears it.
    std::vector<RawDisplay> found(1);
    EXPECT_FALSE(RandrDisplayBackend(":4093").list(found));
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(RandrDisplayBackend(server.display()).list(found));
    EXPECT_EQ(found.size(), 1u);
}

TEST_F(X11Randr, MakerDisplayFoundThroughRandrAndEdid)
{
    testsupport::TempDir no_drives;
    Calibration::set_usb_mount_roots(std::vector<std::string>{no_drives.str() + "/"});
    const float pitch = 47.25f, slope = -6.75f, center = 0.125f;
    unsigned char values[8];
    std::memcpy(values, &pitch, 4);
    std::memcpy(values + 4, &slope, 4);
    const auto edid = edidtest::EdidBuilder()
                          .name("QVT-A042042")
                          .serial_text(base64_encode(values, 8))
                          .serial_number_float(center)
                          .product(0x1A2B)
                          .bytes();
    ASSERT_TRUE(server.set_output_edid(edid));

    RandrDisplayBackend backend(server.display());
    const Monitors m(backend, {});
    // Reset before the checks, because a failing ASSERT leaves the test at once and the roots
    // would stay set for later tests.
    Calibration::set_usb_mount_roots(std::nullopt);

    ASSERT_EQ(m.count, 1u);
    EXPECT_TRUE(m.maker_flags[0]);
    EXPECT_EQ(m.names[0], "QVT-A042042");
    // The product code in decimal: 0x1A2B is 6699.
    EXPECT_EQ(m.product_ids[0], "6699");
    EXPECT_EQ(m.hw_versions[0], brisko_gen2);
    EXPECT_EQ(m.rects[0], RECT(0, 0, 2048, 1536));
    EXPECT_EQ(m.orientations[0], MonitorOrientation0);
    EXPECT_EQ(m.bit_depths[0], 32u);
    EXPECT_FLOAT_EQ(m.scales[0].x, 1.0f);
    ASSERT_TRUE(m.calibrations[0]);
    EXPECT_EQ(m.calibrations[0]->Serial(), "QVT-A042042");
    EXPECT_EQ(m.calibrations[0]->FilePitch(), pitch);
    EXPECT_EQ(m.calibrations[0]->FileSlope(), slope);
    EXPECT_EQ(m.calibrations[0]->Center(), center);
}

// GTK's start-up grabs the server and then sets an error handler, which needs Xlib's process
// lock; a listing connecting meanwhile held that lock while it waited for the grabbed server, and
// the process (and every other client of the server) stalled for good.
TEST_F(X11Randr, AListingWaitsForTheDesktopsStartUpInsteadOfStallingIt)
{
    Display* desktop = XOpenDisplay(server.display().c_str());
    ASSERT_TRUE(desktop);
    // Taken before the grab, as the start-up does, so the listing has to wait here and not inside
    // Xlib.
    std::unique_lock start_up(x_connection_mutex());
    XGrabServer(desktop);
    // Xlib buffers requests; the sync makes sure the server has the grab before the lister starts.
    XSync(desktop, False);

    std::vector<RawDisplay> found;
    std::atomic<bool> listed{false}, ok{false};
    std::thread lister([&] {
        ok = RandrDisplayBackend(server.display()).list(found);
        listed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Puts the current handler straight back, since only the lock it needs matters. On its own
    // thread, a stall shows as a time-out after 3 s and does not hang the test here.
    auto handler_set = std::async(std::launch::async, [] { XSetErrorHandler(XSetErrorHandler(nullptr)); });
    const bool free = handler_set.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    EXPECT_TRUE(free) << "Xlib's process lock was held by a connection waiting for the grabbed server";
    EXPECT_FALSE(listed) << "the listing connected during the start-up";

    // The grab ends before the mutex is released, otherwise the lister would connect to a server
    // that is still grabbed. `found` is not atomic, so it is read only after the join.
    XUngrabServer(desktop);
    XSync(desktop, False);
    start_up.unlock();
    lister.join();
    handler_set.wait();
    EXPECT_TRUE(ok);
    EXPECT_EQ(found.size(), 1u);
    XCloseDisplay(desktop);
}
