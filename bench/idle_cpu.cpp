// What the service costs while nothing changes: the built program, in a home of its own, left
// alone for 30 s, its CPU time (user and system, every thread) beside that of a process that only
// sleeps through the same 30 s. Three cases:
// - no display (no X server: the program runs headless);
// - a shown window with nothing playing, on a private Xvfb whose output shows the maker's EDID
//   (its drive a temporary folder), shown over HTTP;
// - the same window showing a still quilt from the autostart playlist, shown for its default
//   time (its playlist loops, loading it again, within the 30 s) and for longer than the 30 s.
// The figures are per cent of one core. A second baseline is a process whose two threads only
// wake every 33 ms, as the main loop and the IPC poller must: what those two periods cost on this
// machine at the least. Goal beside it (service_to_wakers): at most 1.5 with no display and with
// a shown window with nothing playing, at most 2 with a still shown. Each case also prints its
// threads' shares.
#include <benchmark/benchmark.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "EdidBuilder.h"
#include "PrivateDbus.h"
#include "ProcessFigures.h"
#include "ProgramRig.h"
#include "XvfbServer.h"
#include "gpu/Image.h"

namespace {

using namespace e2etest;
using nlohmann::json;

constexpr int kScreenW = 1536, kScreenH = 2048;
constexpr auto kMeasured = 30s;
constexpr auto kSettle = 5s; // start-up work (loading, the first passes) is not idle

using testsupport::cpu_seconds; // of the process and all its threads, dead ones included
using testsupport::thread_cpu_seconds;

// A child that only sleeps, or whose `wakers` threads each wake every 33 ms and do nothing else.
pid_t start_baseline(int wakers)
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    if (wakers == 0) {
        execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::mutex lock;
    std::condition_variable never;
    std::vector<std::thread> threads;
    for (int i = 0; i < wakers; ++i)
        threads.emplace_back([&] {
            std::unique_lock held(lock);
            for (;;)
                never.wait_for(held, 33ms);
        });
    for (;;)
        pause(); // ended by SIGKILL
}

void stop_baseline(pid_t child)
{
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Where the time went: each thread that used any, by thread id (perf's --tid names what it
// ran), the busiest first.
void print_threads(const std::string& name, const std::map<pid_t, double>& before,
                   const std::map<pid_t, double>& after, double seconds)
{
    std::vector<std::pair<double, pid_t>> used;
    for (const auto& [tid, total] : after) {
        const auto earlier = before.find(tid);
        const double spent = total - (earlier == before.end() ? 0.0 : earlier->second);
        if (spent > 0)
            used.emplace_back(spent / seconds * 100.0, tid);
    }
    std::sort(used.rbegin(), used.rend());
    std::printf("%s per thread (%% of a core):", name.c_str());
    for (const auto& [pct, tid] : used)
        std::printf(" %d=%.2f", static_cast<int>(tid), pct);
    std::printf("\n");
    std::fflush(stdout);
}

// The maker's display with its drive, and the program's home with free ports.
struct MakerSetup {
    explicit MakerSetup(bool display)
    {
        if (display) {
            server = std::make_unique<x11test::XvfbServer>(std::to_string(kScreenW) + "x" + std::to_string(kScreenH) +
                                                           "x24");
            if (server->display().empty()) {
                error = server->error();
                return;
            }
            if (!server->set_output_edid(edidtest::EdidBuilder().name("QVT-A042042").product(0x1A2B).bytes())) {
                error = "no EDID on the output";
                return;
            }
            bus = std::make_unique<x11test::PrivateDbus>();
            if (bus->address().empty()) {
                error = bus->error();
                return;
            }
            fs::create_directories(drive / "KAVRIN/QVT_calibration");
            std::ofstream(drive / "KAVRIN/QVT_calibration/visual.json") << visual_json("QVT-A042042", kScreenW, kScreenH);
        }
        rest_port = free_port();
    }
    void write_settings(const json& autostart) const
    {
        std::ofstream(home.settings_file())
            << json{{"autostart_playlists", autostart}, {"enable_utilization_telemetry", false},
                    {"legacy_tcp_port", free_port()}, {"legacy_websocket_port", free_port()},
                    {"rest_port", rest_port}, {"websocket_port", free_port()}}
                   .dump();
    }
    std::unique_ptr<Program> start() const
    {
        std::map<std::string, std::string> extra;
        if (server) {
            extra = {{"DISPLAY", server->display()},
                     {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                     {"NO_AT_BRIDGE", "1"},
                     {"KAVRIN_DRIVE_ROOTS", drive.string()}};
        }
        auto program = std::make_unique<Program>(home, std::vector<std::string>{}, false, "notify", extra);
        if (!program->wait_ready())
            return nullptr;
        return program;
    }
    // A PUT of a verb; its reply, null when there was none.
    json put(const std::string& path, const json& body) const
    {
        httplib::Client client("127.0.0.1", static_cast<int>(rest_port));
        client.set_read_timeout(30, 0);
        const auto reply = client.Put(path, body.dump(), "application/json");
        if (!reply || reply->status != 200 || reply->body.empty())
            return nullptr;
        return json::parse(reply->body, nullptr, false);
    }

    std::unique_ptr<x11test::XvfbServer> server;
    std::unique_ptr<x11test::PrivateDbus> bus;
    Home home;
    fs::path drive = home.path("drive");
    unsigned rest_port = 0;
    std::string error;
};

// The program's CPU over the measured time beside a sleeping process's over the same time.
void measure(benchmark::State& state, const std::function<std::unique_ptr<Program>(MakerSetup&)>& started,
             bool display, const std::string& label)
{
    for (auto _ : state) {
        MakerSetup setup(display);
        if (!setup.error.empty()) {
            state.SkipWithError(setup.error.c_str());
            return;
        }
        auto program = started(setup);
        if (!program) {
            state.SkipWithError(("the program did not start: " + setup.home.log_text()).c_str());
            return;
        }
        std::this_thread::sleep_for(kSettle);
        const pid_t sleeper = start_baseline(0);
        const pid_t wakers = start_baseline(2);
        std::this_thread::sleep_for(200ms); // their start is not their sleep
        const auto loads = [&] { return count_of(setup.home.log_text(), "Loading "); };
        const size_t loads_before = loads();
        const auto begin = std::chrono::steady_clock::now();
        const auto threads_before = thread_cpu_seconds(program->pid());
        const double program_before = cpu_seconds(program->pid());
        const double sleeper_before = cpu_seconds(sleeper);
        const double wakers_before = cpu_seconds(wakers);
        std::this_thread::sleep_for(kMeasured);
        const double program_after = cpu_seconds(program->pid());
        const auto threads_after = thread_cpu_seconds(program->pid());
        const double sleeper_after = cpu_seconds(sleeper);
        const double wakers_after = cpu_seconds(wakers);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        stop_baseline(sleeper);
        stop_baseline(wakers);
        state.SetIterationTime(seconds);
        state.counters["service_pct_of_core"] = (program_after - program_before) / seconds * 100.0;
        state.counters["sleeper_pct_of_core"] = (sleeper_after - sleeper_before) / seconds * 100.0;
        state.counters["two_33ms_wakers_pct_of_core"] = (wakers_after - wakers_before) / seconds * 100.0;
        state.counters["service_to_wakers"] =
            (program_after - program_before) / std::max(wakers_after - wakers_before, 1e-6);
        print_threads(label, threads_before, threads_after, seconds);
        // A still shown again (its showing time ran out and the playlist looped) is loaded and
        // drawn again: that is a change, not idling.
        state.counters["stills_loaded"] = double(loads() - loads_before);
        program->signal(SIGTERM);
        program->wait_exit(30s);
    }
}

void BM_IdleNoDisplay(benchmark::State& state)
{
    measure(
        state,
        [](MakerSetup& setup) {
            setup.write_settings(json::array());
            return setup.start();
        },
        false, "no display");
}

void BM_IdleShownWindowNothingPlaying(benchmark::State& state)
{
    measure(
        state,
        [](MakerSetup& setup) -> std::unique_ptr<Program> {
            setup.write_settings(json::array());
            auto program = setup.start();
            if (!program)
                return nullptr;
            const json entered = setup.put("/enter_orchestration", {{"name", "idle"}});
            if (!entered.is_object() || !entered["payload"].is_object())
                return nullptr;
            const json shown = setup.put("/show_window", {{"orchestration", entered["payload"]["value"]},
                                                          {"head_index", -1},
                                                          {"show_window", true}});
            if (!shown.is_object())
                return nullptr;
            return program;
        },
        true, "shown window, nothing playing");
}

// Argument: the still's showing time in seconds; 0 for the default (20 s, so the one-item
// playlist loops and loads it again within the measured time).
void BM_IdleStillShown(benchmark::State& state)
{
    const auto showing = state.range(0);
    measure(
        state,
        [showing](MakerSetup& setup) -> std::unique_ptr<Program> {
            // A 5 x 9 quilt of the panel's aspect, as the display's stills are.
            const fs::path still = setup.home.path("still_qs5x9a0.75.png");
            Image quilt(2560, 2560, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
            for (unsigned i = 0; i < quilt.Width() * quilt.Height(); ++i) {
                unsigned char* p = quilt.ImageData() + 4 * i;
                p[0] = static_cast<unsigned char>(i % 251);
                p[1] = 90;
                p[2] = static_cast<unsigned char>(i / 2560 % 251);
                p[3] = 255;
            }
            if (quilt.SaveImage(still.string(), true) != Completion)
                return nullptr;
            if (showing > 0)
                std::ofstream(still.string() + ".json")
                    << json{{"movie", false},
                            {"mediaType", "quilt"},
                            {"quilt_settings",
                             {{"viewX", 5}, {"viewY", 9}, {"viewTotal", 45}, {"invertViews", false}, {"aspect", 0.75}}},
                            {"depthiness", 0.0},
                            {"depthInversion", false},
                            {"chromaDepth", false},
                            {"depthPosition", "right"},
                            {"focus", 0.0},
                            {"viewOrderReversed", false},
                            {"zoom", 1.0},
                            {"position_x", 0.0},
                            {"position_y", 0.0},
                            {"duration", showing}}
                           .dump();
            const fs::path m3u = setup.home.path("still.m3u");
            std::ofstream(m3u) << still.string() << "\n";
            setup.write_settings(json::array({{{"head_index", 0}, {"name", "idle"}, {"playlist", m3u.string()}}}));
            return setup.start();
        },
        true, "still shown for " + (showing > 0 ? std::to_string(showing) + " s" : std::string("its default time")));
}

BENCHMARK(BM_IdleNoDisplay)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleShownWindowNothingPlaying)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleStillShown)->Arg(0)->Arg(120)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
