/*
 * Checks that queries keep answering while another thread polls, and that polls, broadcasts and
 * queries can overlap on one object. The first two tests use a Gate to hold a poll at a chosen
 * step: the test waits until the poll has entered, queries, then opens the gate and joins. The
 * stress test has no gate and relies on many overlapping passes instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "Gate.h"
#include "SysinfoFakes.h"

using namespace sysfake;
using testsupport::Gate;
using namespace std::chrono_literals;

namespace {

// Holds the polling thread inside the HID read until the test opens the gate, then delivers a
// page. The gate is public so that the test thread can reach it.
class HeldHidDevice : public IHumanInterfaceDevice {
public:
    int query_calibration_from_joystick(std::shared_ptr<ICalibration>& out) override
    {
        gate.enter();
        out = calibration(1440, 2560, "QVT-E000123");
        return 0;
    }
    Gate gate;
};

class PollAndQueries : public SysinfoTest {
protected:
    // The rectangle of display 0, asked on another thread; nullopt when it did not answer in time.
    std::optional<int> left_of_display_0(ISystemInformation& info)
    {
        // The async policy forces a separate thread; a deferred task would never report ready from
        // wait_for.
        auto query = std::async(std::launch::async, [&] {
            int x = 0, y = 0;
            unsigned w = 0, h = 0;
            info.monitor_rect(0, x, y, w, h, false);
            std::shared_ptr<ICalibration> calibration;
            // Covers the calibration path as well as the geometry. Its result is not checked,
            // since only the answering counts here.
            info.monitor_read_calibration(0, calibration, false);
            return x;
        });
        if (query.wait_for(5s) != std::future_status::ready)
            return std::nullopt;
        return query.get();
    }
};

} // namespace

TEST_F(PollAndQueries, QueriesAnswerFromTheOldSnapshotWhileANewOneIsBuilt)
{
    auto gate = std::make_shared<Gate>();
    // Stays false while the constructor takes the first snapshot, which would otherwise block this
    // thread at the gate. It is atomic because the poll thread reads it.
    std::atomic<bool> hold{false};
    SystemInformationParts<Monitors> parts = rig.parts();
    parts.build_snapshot = [&, gate](auto previous) {
        if (hold)
            gate->enter();
        return rig.scene->build(std::move(previous));
    };
    rig.scene->set({maker("QVT-A123456", brisko_gen2, rect_at(100, 0, 1536, 2048))});
    SystemInfo info(parts);

    // The scene already says 200 when the poll starts, so an answer of 100 can only come from the
    // old snapshot.
    rig.scene->set({maker("QVT-A123456", brisko_gen2, rect_at(200, 0, 1536, 2048))});
    hold = true;
    std::thread poll([&] { info.poll_monitors(); });
    ASSERT_TRUE(gate->wait_entered());
    const std::optional<int> during = left_of_display_0(info);
    gate->open();
    poll.join();
    EXPECT_EQ(during, 100);
    EXPECT_EQ(left_of_display_0(info), 200);
}

TEST_F(PollAndQueries, QueriesDoNotWaitForTheHidRead)
{
    // Each poll gets the device set before it starts (thread start orders the write).
    std::shared_ptr<HeldHidDevice> device = std::make_shared<HeldHidDevice>();
    SystemInformationParts<Monitors> parts = rig.parts();
    parts.hid_device = [&device] { return device; };
    rig.joysticks->set({"Lumastra Controller"});
    Display display = maker("QVT-E000123", ivrel_p, rect_at(300, 0, 1440, 2560));
    display.calibration = nullptr;
    rig.scene->set({display});
    std::unique_ptr<SystemInfo> info;
    // The constructor polls and therefore blocks in the HID read, so it needs its own thread while
    // this one opens the gate. The join must come before info is used.
    std::thread construct([&] { info = std::make_unique<SystemInfo>(parts); });
    ASSERT_TRUE(device->gate.wait_entered());
    device->gate.open();
    construct.join();

    // The next poll reads the page again; queries meanwhile answer from the first poll's.
    device = std::make_shared<HeldHidDevice>();
    std::thread poll([&] { info->poll_monitors(); });
    ASSERT_TRUE(device->gate.wait_entered());
    const std::optional<int> during = left_of_display_0(*info);
    device->gate.open();
    poll.join();
    EXPECT_EQ(during, 300);
}

// Run under ThreadSanitizer: the poll, two broadcasts and four query threads on one object, over
// scenes that add, remove, move and resize displays. Bounded by pass counts.
TEST_F(PollAndQueries, StressPollBroadcastsAndQueries)
{
    const std::vector<std::vector<Display>> scenes = {
        {maker("QVT-A123456"), third_party("DELL U2720Q")},
        {maker("QVT-A123456", brisko_gen2, rect_at(0, 0, 768, 1024)), maker("QVT-E000123", ivrel_p)},
        {},
        {third_party("DELL U2720Q"), maker("QVT-A123456", brisko_gen2, rect_at(-1536, 0, 1536, 2048))},
    };
    rig.host->windows = {{0, std::make_shared<FakeWindow>(true)}, {1, std::make_shared<FakeWindow>(true)}};
    rig.joysticks->set({"Lumastra Controller"});
    rig.hid->set(calibration(1440, 2560, "QVT-E000123"));
    rig.tmode->set("DELL U2720Q", calibration(2560, 1440));
    // With the plug-in loaded and an override for its name, the DELL display counts as the maker's
    // too.
    rig.plugin_loaded = true;
    auto info = make(scenes[0]);

    constexpr int kBroadcasts = 300;
    constexpr int kQueries = 1500;
    // Must equal the number of threads that increment finished: 2 broadcasters and 4 query
    // threads. With a larger value the poller would run through all its 100000 passes.
    constexpr int kWorkers = 6;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int pass = 0; pass < 100000 && finished < kWorkers; ++pass) {
            rig.scene->set(scenes[static_cast<size_t>(pass) % scenes.size()]);
            info->poll_monitors();
        }
    });
    for (bool initial : {false, true})
        threads.emplace_back([&, initial] {
            // One thread passes false throughout; the other passes true on passes 0, 3, 6 and so
            // on, 100 of its 300.
            for (int pass = 0; pass < kBroadcasts; ++pass)
                info->monitor_state_broadcast_to_orchestrations(initial && pass % 3 == 0);
            ++finished;
        });
    for (int q = 0; q < 4; ++q)
        threads.emplace_back([&, q] {
            for (int pass = 0; pass < kQueries; ++pass) {
                // No scene has more than two displays, so index 2 is always out of range, and the
                // empty scene makes 0 and 1 so at times. The index repeats every 3 passes and the
                // snapshot choice every 2, so 6 passes cover each pairing.
                const unsigned index = static_cast<unsigned>(pass % 3);
                const bool from_broadcast = (pass + q) % 2 == 0;
                int x, y;
                unsigned w, h, count, depth;
                std::string name;
                std::shared_ptr<ICalibration> calibration;
                std::shared_ptr<MonitorValidation> validation;
                QVTHWVersion version;
                info->monitor_count(count);
                info->monitor_rect(index, x, y, w, h, from_broadcast);
                info->monitor_name(index, name, from_broadcast);
                info->monitor_bit_depth(index, depth, from_broadcast);
                info->monitor_hw(ISystemInformation::kFirstMakerDisplay, version);
                // Completion can come with a null calibration, so both are tested before the call.
                if (info->monitor_read_calibration(index, calibration, from_broadcast) == Completion && calibration)
                    (void)calibration->FirmwareVersion();
                info->validate_monitor(index, validation, from_broadcast);
            }
            ++finished;
        });
    for (std::thread& thread : threads)
        thread.join();

    for (const auto& orchestration : rig.host->orchestrations) {
        for (const MonitorEvent& event : orchestration->take())
            EXPECT_TRUE(event.made_by_veyra) << "third-party displays are never announced";
    }
}
