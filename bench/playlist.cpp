// What a playlist costs. The pass in which a looping playlist of two 4096 x 4096 JPEG quilt
// stills moves to the next one (decode, upload, conversion for the display) against a steady
// pass of the same still, through a client-driven renderer on llvmpipe; and a frame request
// through a playlist against the same request made of its item directly (the lock, the lookup
// and the yield); and the render thread's CPU while a looping one-item playlist's video does not
// load, against the same passes showing a still.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <string>

#include <unistd.h>

#include "ClientRendererRig.h"
#include "media/FrameSource.h"
#include "media/IPlaylist.h"
#include "media/StillFrameSource.h"
#include "gpu/Clock.h"

using benchrig::Rig;

namespace {

constexpr unsigned kQuilt = 4096, kOutWidth = 1920, kOutHeight = 1080;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A folder of its own under the temp folder, removed afterwards.
struct Folder {
    Folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kavrin-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path = pattern;
    }
    ~Folder()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// Two quilt stills in a looping playlist, shown by the renderer.
struct QuiltShow {
    QuiltShow()
    {
        if (!rig.error.empty())
            return;
        if (folder.path.empty()) {
            rig.error = "no temporary folder";
            return;
        }
        // A still is a frame per display refresh: the window's clock gives the rate.
        std::shared_ptr<Initialization> init;
        rig.renderer->GetInitialization(init);
        init->clock = std::make_shared<Clock>(60.0f, ClockType_RealTime);
        auto pattern = Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, kQuilt, kQuilt);
        IPlaylist::instance(PlaylistType_Playlist, nullptr, playlist);
        for (const char* name : {"a_qs5x9a0.75.jpg", "b_qs5x9a0.75.jpg"}) {
            const auto file = (folder.path / name).string();
            std::shared_ptr<IFrameSource> still;
            if (!pattern || pattern->SaveImage(file, true) != Completion ||
                StillFrameSource::instance(file, still) != Completion) {
                rig.error = "the quilt stills could not be made";
                return;
            }
            auto forever = std::make_shared<ParameterMap>();
            (*forever)[L"durationMS"] = Variant(1000000000, L"durationMS");
            still->SetParameters(forever);
            playlist->push_back(still);
        }
        playlist->set_loop(true);
        rig.renderer->SetFrameSource(playlist, nullptr);
        for (int i = 0; i < 3; ++i)
            rig.renderer->pass();
        rig.finish_gpu();
        std::shared_ptr<Frame> frame;
        playlist->get_frame(rig.renderer, frame);
        if (!frame)
            rig.error = "the still gave no frame";
        else if (!frame->prelenticular_texture)
            rig.error = "the still was not converted for the display";
    }
    ~QuiltShow()
    {
        if (playlist) {
            playlist->stop(rig.renderer);
            playlist->set_frame_source_event_sink(nullptr); // it holds the renderer
        }
    }
    Rig rig{kOutWidth, kOutHeight};
    Folder folder;
    std::shared_ptr<IPlaylist> playlist;
};

// Hands out the same frame at every request.
class SameFrame : public benchrig::FrameTurns {
public:
    SameFrame() : FrameTurns({std::make_shared<Frame>(0, 0, 1000)}) {}
};

} // namespace

static void BM_PlaylistMovesToTheNextQuiltStill(benchmark::State& state)
{
    QuiltShow show;
    if (!show.rig.error.empty()) {
        state.SkipWithError(show.rig.error.c_str());
        return;
    }
    double steady_seconds = 0.0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        show.playlist->next(); // prepares and loads the next still
        show.rig.renderer->pass();
        show.rig.finish_gpu();
        state.SetIterationTime(seconds_since(start));
        // The steady pass of the same still, right after.
        start = std::chrono::steady_clock::now();
        show.rig.renderer->pass();
        show.rig.finish_gpu();
        steady_seconds += seconds_since(start);
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0)
        state.counters["steady_pass_ms"] = steady_seconds / n * 1e3;
}
BENCHMARK(BM_PlaylistMovesToTheNextQuiltStill)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

static void BM_FrameRequestThroughAPlaylist(benchmark::State& state)
{
    auto item = std::make_shared<SameFrame>();
    std::shared_ptr<IPlaylist> playlist;
    IPlaylist::instance(PlaylistType_Playlist, nullptr, playlist);
    playlist->push_back(item);
    playlist->play(nullptr);
    constexpr int kRequests = 1000;
    double playlist_seconds = 0.0, item_seconds = 0.0;
    for (auto _ : state) {
        std::shared_ptr<Frame> frame;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i)
            playlist->get_frame(nullptr, frame);
        const double through = seconds_since(start);
        state.SetIterationTime(through);
        playlist_seconds += through;
        benchmark::DoNotOptimize(frame);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i)
            item->get_frame(nullptr, frame);
        item_seconds += seconds_since(start);
        benchmark::DoNotOptimize(frame);
    }
    const double requests = static_cast<double>(state.iterations()) * kRequests;
    if (requests > 0) {
        state.counters["playlist_ns"] = playlist_seconds / requests * 1e9;
        state.counters["item_alone_ns"] = item_seconds / requests * 1e9;
    }
}
BENCHMARK(BM_FrameRequestThroughAPlaylist)->UseManualTime()->Unit(benchmark::kMicrosecond);

namespace {

double thread_cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// A looping one-item playlist on a 60 Hz real-time clock: its share of a core over `seconds` of
// passes, each paced to its frame period as the render loop does.
double share_of_a_core(Rig& rig, const std::shared_ptr<IFrameSource>& item, double seconds)
{
    std::shared_ptr<IPlaylist> playlist;
    IPlaylist::instance(PlaylistType_Playlist, nullptr, playlist);
    playlist->push_back(item);
    playlist->set_loop(true);
    rig.renderer->SetFrameSource(playlist, nullptr);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    for (int pass = 0; seconds_since(start) < seconds; ++pass) {
        rig.renderer->pass();
        std::this_thread::sleep_until(start + std::chrono::microseconds(16667) * (pass + 1));
    }
    const double share = (thread_cpu_seconds() - cpu_start) / seconds_since(start);
    playlist->stop(rig.renderer);
    playlist->set_frame_source_event_sink(nullptr);
    rig.renderer->ClearPlaylistFrameSource();
    rig.renderer->pass();
    return share;
}

} // namespace

static void BM_RenderThreadCpuWhileALoopingVideoDoesNotLoad(benchmark::State& state)
{
    Rig rig{kOutWidth / 4, kOutHeight / 4};
    Folder folder;
    if (!rig.error.empty() || folder.path.empty()) {
        state.SkipWithError(rig.error.empty() ? "no temporary folder" : rig.error.c_str());
        return;
    }
    std::shared_ptr<Initialization> init;
    rig.renderer->GetInitialization(init);
    init->clock = std::make_shared<Clock>(60.0f, ClockType_RealTime);
    const auto garbage = (folder.path / "broken.mp4").string();
    std::ofstream(garbage, std::ios::binary) << std::string(2 << 20, '\x5a');
    const auto picture = (folder.path / "still.png").string();
    std::shared_ptr<IFrameSource> still;
    if (Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 64, 64)->SaveImage(picture, true) != Completion ||
        StillFrameSource::instance(picture, still) != Completion) {
        state.SkipWithError("the still could not be made");
        return;
    }
    double broken_share = 0.0, still_share = 0.0;
    for (auto _ : state) {
        broken_share += share_of_a_core(rig, std::make_shared<FrameSource>(garbage), 2.0);
        still_share += share_of_a_core(rig, still, 2.0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["broken_video_cpu_percent"] = broken_share / n * 100.0;
    state.counters["still_cpu_percent"] = still_share / n * 100.0;
}
BENCHMARK(BM_RenderThreadCpuWhileALoopingVideoDoesNotLoad)->Iterations(2)->Unit(benchmark::kSecond);
