// The program over HTTP where a verb could wait for a thread that will not answer: the end
// signal while clients loop a verb that waits for the main thread, a readback with no window
// to answer it, and an autostart change whose settings file cannot be written.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "EdidBuilder.h"
#include "MakerDisplay.h"
#include "PlaylistCycles.h"
#include "ProgramRig.h"
#include "XvfbServer.h"

namespace {

using namespace e2etest;
using nlohmann::json;

const char* const kSerial = "QVT-A765432";

class E2eClientWaitsTest : public testing::Test {
protected:
    void SetUp() override { rest_port = write_settings_on_free_ports(home); }

    // The program, ready; with a maker display when `display` is given.
    std::unique_ptr<Program> start(const std::string& display = "", std::map<std::string, std::string> extra = {})
    {
        if (!display.empty())
            extra.insert({{"DISPLAY", display}, {"KAVRIN_DRIVE_ROOTS", drive_root.string()}});
        auto program = std::make_unique<Program>(home, std::vector<std::string>{}, false, "notify", extra);
        EXPECT_TRUE(program->wait_ready()) << home.log_text();
        return program;
    }
    // The reply body of a PUT, or null when there was no answer.
    json put(const std::string& path, const json& body)
    {
        const auto [status, reply] = CycleClient(rest_port).put(path, body);
        return status == 200 ? reply : json(nullptr);
    }
    std::string enter()
    {
        const json entered = put("/enter_orchestration", {{"name", "waits"}});
        return entered.is_object() ? entered.value("/payload/value"_json_pointer, "") : "";
    }
    static std::string status(const json& reply) { return reply.value("/status/value"_json_pointer, "<none>"); }
    static std::string message(const json& reply)
    {
        return reply.value("/payload/value/message/value"_json_pointer, "<none>");
    }

    // On the maker's display, with a seam that holds its main thread busy 8 s at each SIGUSR2:
    // the program, its orchestration in `guid` and its window shown.
    std::unique_ptr<Program> start_shown_with_stall_seam(const x11test::XvfbServer& xvfb, std::string& guid)
    {
        EXPECT_TRUE(plug_maker_display(xvfb, drive_root, kSerial, 768, 432)) << xvfb.error();
        auto program = std::make_unique<Program>(
            home, std::vector<std::string>{}, false, "notify",
            std::map<std::string, std::string>{{"DISPLAY", xvfb.display()},
                                               {"KAVRIN_DRIVE_ROOTS", drive_root.string()},
                                               {"KAVRIN_TEST_MAIN_THREAD_STALL_MS", "8000"}});
        EXPECT_TRUE(program->wait_ready()) << home.log_text();
        guid = enter();
        EXPECT_EQ(guid.size(), 36u);
        EXPECT_EQ(status(put("/show_window", {{"orchestration", guid}, {"head_index", -1}, {"show_window", true}})),
                  "Completion");
        return program;
    }
    // Holds the program's main thread busy, once the signal has surely been taken.
    static void stall_main_thread(Program& program)
    {
        program.signal(SIGUSR2);
        std::this_thread::sleep_for(300ms);
    }
    // An RGB-D picture on the drive, colour and depth of `size` side by side; empty when it could
    // not be made.
    std::string rgbd_picture(const std::string& size = "1024x768", const std::string& name = "rgbd.png")
    {
        const std::string rgbd = (drive.path() / name).string();
        return run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size, "-f", "lavfi", "-i", "gradients=size=" + size,
                           "-filter_complex", "[0][1]hstack", "-frames:v", "1", "-update", "1", rgbd})
                   ? rgbd
                   : "";
    }
    bool lists_maker_display(const std::string& guid)
    {
        const json devices = put("/available_output_devices", {{"orchestration", guid}, {"head_index", 0}});
        return devices.dump().find(kSerial) != std::string::npos;
    }
    size_t logged(const std::string& line) { return count_of(home.log_text(), line); }
    // Plays an RGB-D picture of the route's default quilt (8192 x 8192 in 5 x 9 views) as the
    // one item of playlist `name`, and runs `during` (given whether the picture is drawn yet)
    // from when its conversion begins: how long the conversion took, or zero when it did not
    // begin or end within two minutes.
    std::chrono::steady_clock::duration conversion_time(const std::string& guid, const std::string& name,
                                                        const std::function<void(const std::function<bool()>&)>& during,
                                                        const std::string& picture_size = "256x192")
    {
        const std::string rgbd = rgbd_picture(picture_size, name + ".png");
        EXPECT_FALSE(rgbd.empty());
        EXPECT_EQ(status(put("/instance_playlist", {{"orchestration", guid}, {"name", name}})), "Completion");
        EXPECT_EQ(status(put("/insert_playlist_entry", rgbd_entry(guid, name, 0, rgbd))), "Completion");
        EXPECT_EQ(status(put("/play_playlist", {{"orchestration", guid}, {"name", name}, {"head_index", -1}})),
                  "Completion");
        const std::string loading = "Loading " + rgbd, showing = "Showing " + rgbd;
        for (int i = 0; i < 200 && !logged(loading); ++i)
            std::this_thread::sleep_for(25ms);
        if (!logged(loading))
            return {};
        const auto began = std::chrono::steady_clock::now();
        const auto drawn = [&] { return logged(showing) > 0; };
        std::thread meanwhile([&] {
            if (during)
                during(drawn);
        });
        for (int i = 0; i < 2400 && !drawn(); ++i)
            std::this_thread::sleep_for(50ms);
        const auto took = drawn() ? std::chrono::steady_clock::now() - began : std::chrono::steady_clock::duration{};
        meanwhile.join();
        // Counted up to the picture's showing: an update request that comes once the picture is
        // there loads the still again, as it should, and the log is written behind the passes.
        const std::string log = home.log_text();
        const size_t loads = count_of(log.substr(0, log.find(showing)), loading);
        EXPECT_EQ(loads, 1u) << "logged again while it was drawn";
        return took;
    }
    static long long ms(std::chrono::steady_clock::duration d)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }

    Home home;
    unsigned rest_port = 0;
    TempDir drive;
    fs::path drive_root = drive.path() / "media";
};

TEST_F(E2eClientWaitsTest, TheEndSignalWhileTwoClientsLoopShowWindowEndsTheProgramWithinFiveSeconds)
{
    x11test::XvfbServer xvfb{"768x432x24"};
    ASSERT_FALSE(xvfb.display().empty()) << xvfb.error();
    ASSERT_TRUE(xvfb.set_output_edid(edidtest::EdidBuilder().name(kSerial).product(0x1A2B).bytes()));
    fs::create_directories(drive_root / "KAVRIN/QVT_calibration");
    std::ofstream(drive_root / "KAVRIN/QVT_calibration/visual.json") << visual_json(kSerial, 768, 432);
    auto program = start(xvfb.display());
    const std::string guid = enter();
    ASSERT_EQ(guid.size(), 36u);

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c)
        clients.emplace_back([&] {
            const auto give_up = std::chrono::steady_clock::now() + 30s;
            for (int i = 0; i < 2000 && !stop && std::chrono::steady_clock::now() < give_up; ++i)
                if (put("/show_window", {{"orchestration", guid}, {"head_index", -1}, {"show_window", i % 2 == 0}})
                        .is_object())
                    ++answered;
        });
    const auto looping = std::chrono::steady_clock::now() + 20s;
    while (answered < 10 && std::chrono::steady_clock::now() < looping)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(answered, 10) << "the window verbs are not served";

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(5s), std::optional<int>(0)) << home.log_text();
    stop = true;
    for (auto& client : clients)
        client.join();
}

// The main thread is busy (a seam holds it 8 s): the show is answered at its bound with the
// reason, and a client sent behind it is served right after.
TEST_F(E2eClientWaitsTest, AShowWhileTheMainThreadIsBusyFailsWithinItsBoundAndHoldsNoOneLonger)
{
    x11test::XvfbServer xvfb{"768x432x24"};
    std::string guid;
    auto program = start_shown_with_stall_seam(xvfb, guid);
    ASSERT_FALSE(HasFailure());

    stall_main_thread(*program);
    std::chrono::steady_clock::time_point version_answered;
    json version;
    std::thread second([&] {
        std::this_thread::sleep_for(500ms);
        version = put("/kavrin_version", json::object());
        version_answered = std::chrono::steady_clock::now();
    });
    const auto sent = std::chrono::steady_clock::now();
    const json hidden = put("/show_window", {{"orchestration", guid}, {"head_index", -1}, {"show_window", false}});
    const auto show_answered = std::chrono::steady_clock::now();
    second.join();
    EXPECT_LT(show_answered - sent, 3500ms);
    EXPECT_EQ(status(hidden), "Failure");
    EXPECT_EQ(message(hidden), "the service's main thread did not answer within 3 s");
    EXPECT_TRUE(version.is_object());
    EXPECT_LT(version_answered - show_answered, 1s);

    expect_clean_end(*program, home);
}

// The poller hides the window of a display that left: it must not wait for a busy main thread
// to do so, or the next changes would be seen only once the main thread is free again.
TEST_F(E2eClientWaitsTest, DisplayChangesAreSeenWithinTwoSecondsWhileTheMainThreadIsBusy)
{
    x11test::XvfbServer xvfb{"768x432x24"};
    std::string guid;
    auto program = start_shown_with_stall_seam(xvfb, guid);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(lists_maker_display(guid));

    stall_main_thread(*program);
    const auto seen_within_two_seconds = [&](bool listed) {
        const auto changed = std::chrono::steady_clock::now();
        for (int i = 0; i < 40 && std::chrono::steady_clock::now() - changed < 3s; ++i) {
            if (lists_maker_display(guid) == listed)
                return std::chrono::steady_clock::now() - changed < 2s;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE(xvfb.set_output_edid(edidtest::EdidBuilder().name("Plain 24").product(0x0101).bytes()));
    EXPECT_TRUE(seen_within_two_seconds(false)) << "unplugged";
    ASSERT_TRUE(xvfb.set_output_edid(edidtest::EdidBuilder().name(kSerial).product(0x1A2B).bytes()));
    EXPECT_TRUE(seen_within_two_seconds(true)) << "plugged in again";
    ASSERT_TRUE(xvfb.set_output_edid(edidtest::EdidBuilder().name("Plain 24").product(0x0101).bytes()));
    EXPECT_TRUE(seen_within_two_seconds(false)) << "unplugged again";

    expect_clean_end(*program, home);
}

// A readback waits on a shown window while the render thread converts an RGB-D picture; the
// display is unplugged meanwhile and its window hidden: the readback fails at once instead of
// waiting out its 5 s, so the display query behind it sees the removal in time.
TEST_F(E2eClientWaitsTest, ARemovalIsSeenWithinTwoSecondsWhileAReadbackWaitsOnTheWindowItHides)
{
    x11test::XvfbServer xvfb{"768x432x24"};
    ASSERT_TRUE(plug_maker_display(xvfb, drive_root, kSerial, 768, 432)) << xvfb.error();
    const std::string rgbd = rgbd_picture();
    ASSERT_FALSE(rgbd.empty());
    auto program = start(xvfb.display());
    const std::string guid = enter();
    ASSERT_EQ(guid.size(), 36u);
    ASSERT_EQ(status(put("/instance_playlist", {{"orchestration", guid}, {"name", "p"}})), "Completion");
    ASSERT_EQ(status(put("/insert_playlist_entry", {{"orchestration", guid}, {"name", "p"}, {"index", 0},
                                                    {"uri", rgbd}, {"rows", 1}, {"cols", 1}, {"isRGBD", 1}})),
              "Completion");
    ASSERT_EQ(status(put("/play_playlist", {{"orchestration", guid}, {"name", "p"}, {"head_index", -1}})),
              "Completion");
    std::this_thread::sleep_for(500ms); // the conversion has begun

    json readback;
    std::thread reader([&] { readback = put("/readback", {{"orchestration", guid}, {"head_index", -1}}); });
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(xvfb.set_output_edid(edidtest::EdidBuilder().name("Plain 24").product(0x0101).bytes()));
    const auto unplugged = std::chrono::steady_clock::now();
    bool gone = false;
    for (int i = 0; i < 60 && !gone && std::chrono::steady_clock::now() - unplugged < 10s; ++i)
        if (!(gone = !lists_maker_display(guid)))
            std::this_thread::sleep_for(50ms);
    const auto seen = std::chrono::steady_clock::now() - unplugged;
    reader.join();
    EXPECT_TRUE(gone);
    EXPECT_LT(seen, 2s);
    EXPECT_TRUE(readback.is_object());

    expect_clean_end(*program, home);
}

// An RGB-D picture of the route's default quilt (8192 x 8192 in 5 x 9 views) is drawn over many
// passes; meanwhile the display keeps what it shows, readbacks read that and are answered within
// a pass each, and the clients behind them are not held. The conversion is logged once.
TEST_F(E2eClientWaitsTest, ReadbacksDuringAnRgbdConversionAreAnsweredWithinTwoSecondsEach)
{
    x11test::XvfbServer xvfb{"768x432x24"};
    ASSERT_TRUE(plug_maker_display(xvfb, drive_root, kSerial, 768, 432)) << xvfb.error();
    // Small: what a pass costs is the quilt's views, and the software rasterizer samples a small
    // picture fastest.
    const std::string rgbd = rgbd_picture("256x192");
    ASSERT_FALSE(rgbd.empty());
    auto program = start(xvfb.display());
    const std::string guid = enter();
    ASSERT_EQ(guid.size(), 36u);
    ASSERT_EQ(status(put("/show_window", {{"orchestration", guid}, {"head_index", -1}, {"show_window", true}})),
              "Completion");
    ASSERT_EQ(status(put("/instance_playlist", {{"orchestration", guid}, {"name", "p"}})), "Completion");
    ASSERT_EQ(status(put("/insert_playlist_entry", rgbd_entry(guid, "p", 0, rgbd))), "Completion");
    ASSERT_EQ(status(put("/play_playlist", {{"orchestration", guid}, {"name", "p"}, {"head_index", -1}})),
              "Completion");
    const auto logged = [&](const std::string& line) { return count_of(home.log_text(), line); };
    const std::string loading = "Loading " + rgbd, showing = "Showing " + rgbd;
    for (int i = 0; i < 100 && !logged(loading); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(logged(loading), 1u) << "the conversion did not begin";
    const auto conversion_began = std::chrono::steady_clock::now();
    // Past the passes that make the quilt's two buffers, which cost more than a view's.
    std::this_thread::sleep_for(3s);

    std::atomic<bool> reading{true};
    std::chrono::steady_clock::duration slowest_version{};
    int versions = 0;
    std::thread second([&] {
        for (int i = 0; i < 200 && reading; ++i) {
            const auto sent = std::chrono::steady_clock::now();
            EXPECT_TRUE(put("/kavrin_version", json::object()).is_object());
            slowest_version = std::max(slowest_version, std::chrono::steady_clock::now() - sent);
            ++versions;
            std::this_thread::sleep_for(100ms);
        }
    });
    std::chrono::steady_clock::duration slowest_readback{};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto sent = std::chrono::steady_clock::now();
        const json reply = put("/readback", {{"orchestration", guid}, {"head_index", -1}});
        slowest_readback = std::max(slowest_readback, std::chrono::steady_clock::now() - sent);
        EXPECT_EQ(status(reply), "Completion") << message(reply);
    }
    reading = false;
    second.join();
    EXPECT_GT(versions, 0);
    // The one worker serves a probe after the readback ahead of it, which waits for the pass
    // under way: a pass of one view takes about a second on two cores. Held longer, it waited for
    // more than the one readback.
    EXPECT_LT(slowest_version, std::max<std::chrono::steady_clock::duration>(1s, slowest_readback + 500ms))
        << "a second client was held";
    EXPECT_EQ(logged(showing), 0u) << "the conversion was over before the readbacks: they tested nothing";

    for (int i = 0; i < 1200 && !logged(showing); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(logged(showing), 1u) << "the picture was not drawn";
    EXPECT_EQ(logged(loading), 1u) << "logged again while it was drawn";
    // A readback waits for the pass under way and is captured at the end of the next: 2 s where a
    // pass is fast, else three of this machine's passes (45 views and the quilt's two buffers).
    // Sanitizers slow our side of each pass unevenly: there, within the readback's own 5 s.
    const auto pass = (std::chrono::steady_clock::now() - conversion_began) / 47;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::chrono::steady_clock::duration readback_bound = 5s;
#else
    const std::chrono::steady_clock::duration readback_bound =
        std::max<std::chrono::steady_clock::duration>(2s, 3 * pass);
#endif
    EXPECT_LT(slowest_readback, readback_bound)
        << "a pass took " << std::chrono::duration_cast<std::chrono::milliseconds>(pass).count() << " ms";

    expect_clean_end(*program, home);
}

// Twenty readbacks in a row during an RGB-D conversion: each is answered within 2.5 s, another
// client's version query every 200 ms within 300 ms meanwhile, and the conversion takes less
// than twice as long as the same conversion without readbacks.
TEST_F(E2eClientWaitsTest, ReadbacksInARowNeitherHoldAnotherClientNorSlowTheConversion)
{
    x11test::XvfbServer xvfb{"768x432x24"};
    ASSERT_TRUE(plug_maker_display(xvfb, drive_root, kSerial, 768, 432)) << xvfb.error();
    // The software rasterizer as on two cores whatever this machine has: a slice then takes long
    // enough (about a third of a second) that a client held by a readback is seen.
    auto program = start(xvfb.display(), {{"LP_NUM_THREADS", "2"}});
    const std::string guid = enter();
    ASSERT_EQ(guid.size(), 36u);
    ASSERT_EQ(status(put("/show_window", {{"orchestration", guid}, {"head_index", -1}, {"show_window", true}})),
              "Completion");
    const auto alone = conversion_time(guid, "alone", nullptr, "1024x768");
    ASSERT_GT(alone, 0s) << home.log_text();

    std::vector<std::chrono::steady_clock::duration> readbacks, versions;
    int answered = 0;
    bool drawn_before_last = true;
    const auto read = conversion_time(guid, "read", [&](const std::function<bool()>& drawn) {
        std::atomic<bool> reading{true};
        std::thread second([&] {
            for (int i = 0; i < 600 && reading; ++i) {
                const auto sent = std::chrono::steady_clock::now();
                const json reply = put("/kavrin_version", json::object());
                versions.push_back(std::chrono::steady_clock::now() - sent);
                EXPECT_TRUE(reply.is_object());
                std::this_thread::sleep_for(200ms);
            }
        });
        for (int i = 0; i < 20; ++i) {
            const auto sent = std::chrono::steady_clock::now();
            const json reply = put("/readback", {{"orchestration", guid}, {"head_index", -1}});
            readbacks.push_back(std::chrono::steady_clock::now() - sent);
            answered += status(reply) == "Completion";
        }
        drawn_before_last = drawn();
        reading = false;
        second.join();
    }, "1024x768");
    ASSERT_GT(read, 0s) << "the conversion with readbacks did not end";
    EXPECT_EQ(answered, 20);
    EXPECT_FALSE(drawn_before_last) << "the conversion was over before the readbacks: they tested nothing";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const auto readback_bound = 5s, version_bound = 1s; // sanitizers slow our side unevenly
#else
    const auto readback_bound = 2500ms, version_bound = 300ms;
#endif
    ASSERT_FALSE(versions.empty());
    EXPECT_LT(ms(*std::max_element(readbacks.begin(), readbacks.end())), ms(readback_bound));
    EXPECT_LT(ms(*std::max_element(versions.begin(), versions.end())), ms(version_bound))
        << "another client waited on a readback";
    EXPECT_LT(ms(read), 2 * ms(alone)) << "alone it took " << ms(alone) << " ms";

    expect_clean_end(*program, home);
}

// An update that changes none of the values an RGB-D conversion reads leaves it running: with
// one every fifth of the conversion's own time, it ends within 1.5 times that.
TEST_F(E2eClientWaitsTest, UpdatesThatChangeNothingLeaveAnRgbdConversionRunning)
{
    x11test::XvfbServer xvfb{"768x432x24"};
    ASSERT_TRUE(plug_maker_display(xvfb, drive_root, kSerial, 768, 432)) << xvfb.error();
    auto program = start(xvfb.display());
    const std::string guid = enter();
    ASSERT_EQ(guid.size(), 36u);
    ASSERT_EQ(status(put("/show_window", {{"orchestration", guid}, {"head_index", -1}, {"show_window", true}})),
              "Completion");
    const auto alone = conversion_time(guid, "alone", nullptr);
    ASSERT_GT(alone, 0s) << home.log_text();

    int updates = 0;
    const auto updated = conversion_time(guid, "updated", [&](const std::function<bool()>& drawn) {
        for (int i = 0; i < 30 && !drawn(); ++i) {
            const auto next = std::chrono::steady_clock::now() + alone / 5;
            // The route's default focus, which the entry was inserted with.
            const json reply = put("/update_current_entry", {{"orchestration", guid}, {"name", "updated"}, {"focus", 0.0}});
            EXPECT_EQ(status(reply), "Pending");
            ++updates;
            while (!drawn() && std::chrono::steady_clock::now() < next)
                std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_GE(updates, 3);
    ASSERT_GT(updated, 0s) << "the conversion with updates did not end";
    EXPECT_LT(ms(updated), ms(alone) * 3 / 2) << "alone it took " << ms(alone) << " ms";

    expect_clean_end(*program, home);
}

// Headless no window can answer, and the verb would hold every other client while it waited.
TEST_F(E2eClientWaitsTest, AHeadlessReadbackFailsWithinOneSecond)
{
    auto program = start();
    const std::string guid = enter();
    ASSERT_EQ(guid.size(), 36u);
    // Headless there is no display 0 either.
    for (const auto& [path, body, said] :
         {std::tuple<std::string, json, std::string>{"/readback", {{"orchestration", guid}, {"head_index", -1}},
                                                     "readback failed"},
          {"/source_readback", {{"orchestration", guid}, {"head_index", 0}, {"source", "QUILT_VIEW"}},
           "invalid head_index 0: there are 0 displays"}}) {
        SCOPED_TRACE(path);
        const auto sent = std::chrono::steady_clock::now();
        const json reply = put(path, body);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
        EXPECT_EQ(status(reply), "Failure");
        EXPECT_EQ(message(reply), said);
    }
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(5s), std::optional<int>(0));
}

// Running as root, permissions stop no write: a file stands where the settings folder goes, so
// the folder cannot be made again and the save fails as it does on a read-only folder.
TEST_F(E2eClientWaitsTest, AnAutostartEntryThatCannotBeSavedIsAFailureAndIsNotStored)
{
    auto program = start();
    const std::string guid = enter();
    ASSERT_EQ(guid.size(), 36u);
    const fs::path list = home.path("list.m3u");
    std::ofstream(list) << home.path("still.png").string() << "\n";
    const fs::path folder = home.settings_file().parent_path();
    const fs::path aside = folder.string() + ".aside";
    fs::rename(folder, aside);
    std::ofstream(folder) << "not a folder";

    const json refused = put("/set_autostart_playlist", {{"orchestration", guid},
                                                         {"head_index", -1},
                                                         {"playlist_name", "L"},
                                                         {"playlist_path", list.string()}});
    EXPECT_EQ(status(refused), "Failure");
    EXPECT_NE(message(refused).find("Failed to create directory"), std::string::npos) << refused.dump();

    fs::remove(folder);
    fs::rename(aside, folder);
    const json stored = put("/get_autostart_playlist", {{"orchestration", guid}, {"head_index", -1}});
    EXPECT_EQ(status(stored), "Completion");
    EXPECT_EQ(stored.value("/payload/value/playlist_path/value"_json_pointer, "<none>"), "")
        << "the reply and what the next start plays agree";
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(5s), std::optional<int>(0));
}

} // namespace
