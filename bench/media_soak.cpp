// Play-and-delete cycles of one kind of medium at a time, the built program on a private Xvfb
// showing the maker's display: the quiet resident memory after every cycle, so a holder of one
// media kind shows as a slope of its own. KAVRIN_SOAK_KIND picks the medium: "rgbd" (an RGB-D
// still converted at the route's default quilt size), "rgbd4096" (the same at 4096), "still"
// (a 3072 x 3072 quilt still) or "video" (a short quilt video); KAVRIN_SOAK_CYCLES (8) cycles.
// The baseline is the quiet figure after the first cycle; the figures are the growth to the
// last cycle and the slope per cycle over the cycles after the first.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <map>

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

struct Kind {
    Medium medium;
    nlohmann::json extra; // route parameters beyond the medium's layout
};

// An RGB-D picture of 2048 x 1024: colour on the left, a depth ramp on the right.
std::string make_rgbd(const fs::path& folder)
{
    const std::string path = (folder / "rgbd.png").string();
    const bool made = run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1024x1024", "-f", "lavfi", "-i",
                                  "gradients=size=1024x1024", "-filter_complex", "[0][1]hstack", "-frames:v", "1",
                                  path});
    return made ? path : std::string();
}

std::optional<Kind> kind_named(const std::string& name, const fs::path& folder)
{
    if (name == "rgbd" || name == "rgbd4096") {
        const auto path = make_rgbd(folder);
        if (path.empty())
            return std::nullopt;
        nlohmann::json extra{{"isRGBD", 1}, {"depth_loc", 2}};
        if (name == "rgbd4096")
            extra.update({{"quilt_size_x", 4096.0}, {"quilt_size_y", 4096.0}});
        return Kind{{path, 5, 9, 0.75}, extra};
    }
    const auto media = make_cycle_media(folder, 3072);
    if (media.size() != 2)
        return std::nullopt;
    if (name == "still")
        return Kind{media[0], nlohmann::json::object()};
    if (name == "video")
        return Kind{media[1], nlohmann::json::object()};
    return std::nullopt;
}

void BM_MediaSoak(benchmark::State& state)
{
    const char* kind_text = std::getenv("KAVRIN_SOAK_KIND");
    const std::string kind_name = kind_text ? kind_text : "rgbd";
    const char* cycles_text = std::getenv("KAVRIN_SOAK_CYCLES");
    const int cycles = std::max(2, cycles_text ? std::atoi(cycles_text) : 8);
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
        const auto kind = kind_named(kind_name, maker.drive.path());
        if (!kind) {
            state.SkipWithError("no such media kind, or ffmpeg made none");
            return;
        }
        Program program(home, {}, false, "notify",
                        maker.environment());
        if (!program.wait_ready()) {
            state.SkipWithError("the program did not start");
            return;
        }
        testsupport::wait_until_quiet(program.pid(), 30s);
        const ProcessFigures fresh = process_figures(program.pid());
        CycleClient client(rest_port);
        if (!client.enter("media-soak")) {
            state.SkipWithError("no orchestration");
            return;
        }
        std::cout << kind_name << ": fresh " << describe(fresh) << std::endl;
        std::vector<double> quiet;
        std::string failed;
        for (int i = 0; i < cycles; ++i) {
            const auto began = std::chrono::steady_clock::now();
            if (!client.cycle("m" + std::to_string(i), {kind->medium}, 3000ms, false, failed, kind->extra)) {
                state.SkipWithError(failed.c_str());
                return;
            }
            const double cycle_s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            testsupport::wait_until_quiet(program.pid(), 60s);
            const ProcessFigures now = process_figures(program.pid());
            quiet.push_back(now.rss_mb);
            std::cout << "  cycle " << i << " (" << cycle_s << " s): quiet " << describe(now) << std::endl;
        }
        client.leave();
        // Freed memory the allocator kept, told from memory still referenced: the last quiet
        // point again after the program's heap was trimmed (by gdb, which must be installed).
        if (std::getenv("KAVRIN_SOAK_TRIM")) {
            const std::string pid = std::to_string(program.pid());
            if (run_program({"/usr/bin/gdb", "-p", pid, "-batch", "-ex", "call (int)malloc_trim(0)"})) {
                const ProcessFigures trimmed = process_figures(program.pid());
                std::cout << "  trimmed: " << describe(trimmed) << " (" << quiet.back() - trimmed.rss_mb
                          << " MB given back)" << std::endl;
                state.counters["rss_trimmed_MB"] = trimmed.rss_mb;
            }
        }
        const double slope = (quiet.back() - quiet.front()) / double(quiet.size() - 1);
        std::cout << kind_name << ": first quiet point " << quiet.front() - fresh.rss_mb << " MB over fresh, growth "
                  << quiet.back() - quiet.front() << " MB over " << quiet.size() - 1 << " cycles (" << slope
                  << " MB a cycle)" << std::endl;
        state.counters["rss_fresh_MB"] = fresh.rss_mb;
        state.counters["rss_first_MB"] = quiet.front();
        state.counters["rss_last_MB"] = quiet.back();
        state.counters["MB_per_cycle"] = slope;
        program.signal(SIGTERM);
        program.wait_exit(30s);
    }
}

BENCHMARK(BM_MediaSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
