// The long-use soak: the built program on a private Xvfb showing the maker's display, driven by
// several clients at once that build playlists of a large still and a short video, play them,
// step through them and delete them, for KAVRIN_SOAK_SECONDS (600 by default) with
// KAVRIN_SOAK_CLIENTS clients (4). The figures are the program's resident memory, threads and
// open descriptors after one warm-up cycle per client (the baseline) and once the clients have
// stopped and the program settled (goal: under 50 MB more, threads and descriptors back).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <iostream>

#include "MakerDisplay.h"
#include "PlaylistCycles.h"
#include "ProcessFigures.h"
#include "ProgramRig.h"
#include "XvfbServer.h"

namespace {

using namespace e2etest;
using testsupport::describe;
using testsupport::process_figures;
using testsupport::ProcessFigures;

int setting(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

void BM_Soak(benchmark::State& state)
{
    const int seconds = setting("KAVRIN_SOAK_SECONDS", 600);
    const int clients = setting("KAVRIN_SOAK_CLIENTS", 4);
    constexpr int kScreenW = 768, kScreenH = 432;
    const char* const serial = "QVT-A123456";
    for (auto _ : state) {
        MakerDisplay maker(kScreenW, kScreenH, serial);
        if (!maker.error.empty()) {
            state.SkipWithError(maker.error.c_str());
            return;
        }
        Home home;
        const unsigned rest_port = write_settings_on_free_ports(home);
        const auto media = make_cycle_media(maker.drive.path(), 3072);
        if (media.size() != 2) {
            state.SkipWithError("ffmpeg made no media");
            return;
        }
        const std::vector<std::vector<Medium>> playlists{{media[0]}, {media[1]}, {media[0], media[1]}};
        Program program(home, {}, false, "notify",
                        maker.environment());
        if (!program.wait_ready()) {
            state.SkipWithError("the program did not start");
            return;
        }

        std::atomic<int> warmed{0}, cycles{0}, failures{0};
        std::atomic<bool> measured{false};
        std::atomic<bool> stop{false};
        ProcessFigures start;
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                CycleClient client(rest_port);
                if (!client.enter("soak" + std::to_string(c))) {
                    ++failures;
                    ++warmed;
                    return;
                }
                std::string failed;
                for (int i = 0; !stop; ++i) {
                    const bool ok = client.cycle("c" + std::to_string(c) + "-" + std::to_string(i),
                                                 playlists[static_cast<size_t>(i + c) % playlists.size()],
                                                 std::chrono::milliseconds(400 + 150 * c), i % 2 == 1, failed);
                    ok ? ++cycles : ++failures;
                    if (!ok)
                        std::this_thread::sleep_for(100ms); // a program that went away is not hammered
                    if (i == 0)
                        ++warmed;
                    // Everyone waits while the baseline is read after each client's first cycle.
                    while (!measured && !stop)
                        std::this_thread::sleep_for(10ms);
                }
                client.leave();
            });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (warmed < clients && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // Both figures are read once the program has done what it was asked (a busy render
        // thread may still be working through requests the clients made seconds before).
        const double start_settled = testsupport::wait_until_quiet(program.pid(), 60s);
        start = process_figures(program.pid());
        measured = true;
        // A figure a minute shows the trend; a program that ended stops the run.
        auto next_sample = std::chrono::steady_clock::now() + 60s;
        bool alive = true;
        while (alive && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            if (std::chrono::steady_clock::now() < next_sample)
                continue;
            next_sample += 60s;
            const ProcessFigures now = process_figures(program.pid());
            alive = now.read;
            std::cout << "  after " << cycles << " cycles: " << (alive ? describe(now) : "the program ended")
                      << std::endl;
        }
        stop = true;
        for (auto& thread : threads)
            thread.join();
        const double end_settled = testsupport::wait_until_quiet(program.pid(), 60s);
        const ProcessFigures end = process_figures(program.pid());
        std::cout << "soak of " << seconds << " s, " << clients << " clients, " << cycles << " cycles (" << failures
                  << " failed)\n  start " << describe(start) << " (quiet after " << start_settled << " s)\n  end   "
                  << describe(end) << " (quiet " << end_settled << " s after the clients left)\n  growth "
                  << end.rss_mb - start.rss_mb << " MB, threads " << end.threads - start.threads << ", descriptors "
                  << end.descriptors - start.descriptors << std::endl;
        state.counters["rss_start_MB"] = start.rss_mb;
        state.counters["rss_end_MB"] = end.rss_mb;
        state.counters["rss_growth_MB"] = end.rss_mb - start.rss_mb;
        state.counters["threads_start"] = start.threads;
        state.counters["threads_end"] = end.threads;
        state.counters["fds_start"] = start.descriptors;
        state.counters["fds_end"] = end.descriptors;
        state.counters["quiet_after_s"] = end_settled;
        state.counters["cycles"] = cycles.load();
        state.counters["failed_cycles"] = failures.load();
        program.signal(SIGTERM);
        const auto status = program.wait_exit(30s);
        std::cout << "  exit status " << (status ? std::to_string(*status) : std::string("none")) << std::endl;
        const std::string log = home.log_text();
        size_t dropped = 0;
        for (size_t at = log.find("no destructor list"); at != std::string::npos; at = log.find("no destructor list", at + 1))
            ++dropped;
        state.counters["dropped_gpu_releases"] = static_cast<double>(dropped);
    }
}

BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
