// Syncing a playlist to a maker display's drive: three 1536 x 2048 quilt stills through the
// sync verb (the reply, the transcode on llvmpipe, the encode and the copy to a temporary drive)
// beside the renderer's own transcode of the same playlist without the verb. And the hash of a
// 256 MiB drive file through the verb beside the sha256sum program on the same file.
// Thread: the benchmark's thread is the service's main thread and render thread; the verbs run
// on a thread of their own, as on the HTTP worker.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/log.h>
}

#include <SDL2/SDL.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "MakerDriveRig.h"
#include "TempDir.h"
#include "core/Helpers.h"
#include "gpu/Image.h"
#include "media/FrameSinkFactory.h"
#include "media/FrameSinkInitialization.h"
#include "media/FrameSourceFactory.h"
#include "media/IPlaylist.h"
#include "orchestration/IOrchestrationEventSink.h"
#include "orchestration/Orchestration.h"
#include "orchestration/VerbAtlas.h"
#include "gpu/GpuRelease.h"

namespace {

namespace fs = std::filesystem;

// The stills, the maker display and the transcode's sinks share this size. One still is 1536 x
// 2048 x 4 = 12,582,912 bytes.
constexpr int kWidth = 1536, kHeight = 2048;
// At the 30 frames a second of the sinks below, 200 ms is 6 frames a still.
constexpr int kStillMs = 200;
constexpr uint64_t kHashedBytes = 256ull << 20;

// Counts the events the benchmark waits for.
class CountingSink : public IOrchestrationEventSink {
public:
    // Events are told apart by searching their text, so a changed wording would leave a counter
    // still and its waiter pumping until it gives up. The tests are independent: one event may
    // raise several counters.
    Results broadcast_across_sink(const std::string& json) override
    {
        if (json.find("\"Progress Update\"") != std::string::npos)
            ++updates;
        if (json.find("\"Progress Completion\"") != std::string::npos)
            ++transcodes_ended;
        if (json.find("syncing playlist complete") != std::string::npos)
            ++syncs_completed;
        if (json.find("syncing playlist cancelled") != std::string::npos ||
            json.find("syncing playlist failed") != std::string::npos)
            ++syncs_failed;
        return Completion;
    }
    // The counters only grow. A caller notes a value before it starts work and looks for a larger
    // one after. They are atomic because verbs run on another thread than the one that waits.
    std::atomic<uint64_t> updates{0}, transcodes_ended{0}, syncs_completed{0}, syncs_failed{0};
};

void add(VariantMap& bag, const std::wstring& key, const Variant& value) { put_entry(bag, key, value); }

// The service, the maker display with its drive and window, an orchestration with a client,
// and three quilt stills: made once for the whole program.
class SyncWorld {
public:
    // A failed step leaves its reason in error and stops the set-up there, so a benchmark has to
    // look at error before it uses any other member.
    SyncWorld()
    {
        av_log_set_level(AV_LOG_QUIET);
        // The hint has to come before the video subsystem starts, which is when SDL picks its
        // driver.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            error = SDL_GetError();
            return;
        }
        env.set("TMPDIR", temporary.str());
        ClassFactory::set_service(service);
        // The poster holds its own shared pointer to the service, so the service lives at least as
        // long as the poster does.
        SetGpuReleasePoster([s = service](CommandQueue::Function f) { s->post_destructor_to_renderer(f); });
        // The calibration is written to the drive first, because the system information made from
        // it names its path.
        const auto visual =
            drive.write("KavrinCalibration/visual.json", testsupport::calibration_json(kWidth, kHeight));
        ClassFactory::set_system_information(testsupport::maker_displays(visual.string(), kWidth, kHeight));
        // Every window asked for comes from the rig, which ignores the position, share parameters
        // and calibration it is offered. This has to be set before instance_window is called
        // below.
        ClassFactory::set_window_maker([this](int head, int, int, unsigned width, unsigned height,
                                              std::shared_ptr<WindowShareParams>, std::shared_ptr<ICalibration>) {
            return rig.make_window(head, width, height);
        });
        orchestration = ClassFactory::instance_orchestration(L"bench", OrchestrationByName);
        orchestration->initialize(L"bench");
        orchestration->addref_client();
        // The sink is attached before the warm-up, which waits for an event counted there.
        orchestration->add_event_sink(L"bench", events);
        for (int i = 0; i < 3; ++i) {
            auto image = Image::CreatePattern(IMAGE_PATTERN_WHITE, kWidth, kHeight);
            // The multiplier 3, 4 or 5 makes each still different: byte 100 is 49, 149 and 249 in
            // the three. The whole picture is overwritten, so nothing of the white pattern stays.
            for (size_t b = 0; b < size_t(kWidth) * kHeight * 4; ++b)
                image->ImageData()[b] = static_cast<unsigned char>((b * (i + 3)) % 251);
            const fs::path path = media.path() / ("still" + std::to_string(i) + ".png");
            if (image->SaveImage(path.string(), true) != Completion) {
                error = "a still could not be saved";
                return;
            }
            stills.push_back(path.string());
        }
        if (!ClassFactory::instance_window(1, nullptr))
            error = "the display window could not be made";
        // Shaders, pools and the encoder's first file are made before anything is measured.
        else if (!transcode_once())
            error = "the warm-up transcode did not run";
    }
    // The rig goes first, while the orchestration still exists; the process-wide state is
    // forgotten last.
    ~SyncWorld()
    {
        rig.tear_down();
        orchestration.reset();
        testsupport::DriveDisplayRig::forget_process_world();
    }

    // A fresh playlist of the stills (a played one has nothing left), held as "stills".
    std::shared_ptr<IPlaylist> playlist()
    {
        // Returns null when a still cannot be opened. That happens before add_playlist, so the
        // orchestration is not handed a half-filled list.
        std::shared_ptr<IPlaylist> made;
        IPlaylist::instance(PlaylistType_Playlist, nullptr, made);
        for (const auto& still : stills) {
            std::shared_ptr<IFrameSource> source;
            if (FrameSourceFactory::instance(still, source) != Completion)
                return nullptr;
            VariantMap parameters;
            // The numbers have to agree with each other: 6 rows x 8 columns are 48 views, and 0.75
            // is 1536 / 2048.
            add(parameters, L"durationMS", Variant(kStillMs, L"durationMS"));
            add(parameters, L"rows", Variant(6, L"rows"));
            add(parameters, L"cols", Variant(8, L"cols"));
            add(parameters, L"view_count", Variant(48, L"view_count"));
            add(parameters, L"aspect", Variant(0.75f, L"aspect"));
            source->SetParameters(std::make_shared<ParameterMap>(parameters));
            made->push_back(source);
        }
        // The callers wait for the playlist to finish, so it must not start over.
        made->set_loop(false);
        // The sync verb is given only this name and the orchestration's GUID, and finds the list
        // through them.
        orchestration->add_playlist(L"stills", made);
        return made;
    }
    // The renderer's own transcode of a fresh playlist into files of a temporary folder.
    bool transcode_once()
    {
        auto made = playlist();
        std::vector<std::shared_ptr<IFrameSink>> sinks;
        // One sink for each still, in the same order. The codec, quality and pixel format are
        // those the sync benchmark passes to the verb, so that the two figures can be compared.
        for (int i = 0; i < 3; ++i) {
            auto setup = std::make_shared<FrameSinkInitialization>();
            setup->destination_path = (output.path() / ("clip" + std::to_string(i) + ".mp4")).string();
            setup->encoder = "h264";
            setup->crf = "20";
            setup->fps = 30.0f;
            setup->width = kWidth;
            setup->height = kHeight;
            setup->pixel_format = "yuv420p";
            std::shared_ptr<IFrameSink> sink;
            FrameSinkFactory::instance(setup, sink);
            sinks.push_back(sink);
        }
        // Noted before the transcode starts, so an end reported early is not missed.
        const uint64_t ended = events->transcodes_ended;
        // A missing playlist or a refused transcode ends the chain here, without ten minutes of
        // pumping for an event that will not come.
        const bool ran = made && rig.window->transcode(made, sinks, L"stills", orchestration->GUID()) == Completion &&
                         pump_until([&] { return events->transcodes_ended > ended; });
        // The clips are removed whether or not the transcode ran, so that the next one finds no
        // files of the same names.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(output.path()))
            fs::remove(entry.path(), ignored);
        return ran;
    }
    // Pumps until the condition holds; false after 10 minutes.
    bool pump_until(const std::function<bool()>& condition)
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        // The condition is tested before the first pump, so one that already holds costs nothing.
        // The time limit is looked at only between pumps.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            rig.pump();
        }
        return true;
    }
    // Runs the verb on its own thread while this one pumps.
    Results call(const std::wstring& verb, const VariantMap& in, VariantMap& out)
    {
        // The async policy is needed: a deferred task would not start until get, and wait_for
        // would never report it ready. The lambda uses in and out by reference, which holds
        // because get returns only after the verb has.
        auto future = std::async(std::launch::async, [&] {
            return ClassFactory::instance_verb_atlas()->execute(verb, in, out);
        });
        // A zero wait only asks whether the verb is done. Blocking here instead would stall a verb
        // that needs work done on this thread.
        pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return future.get();
    }

    // Empty when the world is ready for use.
    std::string error;
    // Members are destroyed in reverse order, so these folders outlive the rig and the
    // orchestration declared after them. The service likewise has to stand before the rig, which
    // is built from it.
    testsupport::TempDir temporary, drive, media, output;
    testsupport::ScopedEnv env;
    std::shared_ptr<BaseService> service = std::make_shared<BaseService>();
    testsupport::DriveDisplayRig rig{service};
    std::shared_ptr<Orchestration> orchestration;
    std::shared_ptr<CountingSink> events = std::make_shared<CountingSink>();
    std::vector<std::string> stills;
};

SyncWorld& world()
{
    // The first benchmark to ask builds the world, warm-up included. The benchmarks ask before
    // their loops, so this is not in their times.
    static SyncWorld* made = new SyncWorld(); // lives to process exit with the service
    return *made;
}

void report_rate(benchmark::State& state, uint64_t frames)
{
    // The library divides a rate counter by the measured time: 36 frames in 12 s show as 3.
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

} // namespace

static void BM_SyncThroughVerb(benchmark::State& state)
{
    auto& w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    uint64_t frames = 0;
    for (auto _ : state) {
        // Made anew in each iteration and inside the measured time, as it also is in
        // transcode_once.
        if (!w.playlist()) {
            state.SkipWithError("the playlist could not be made");
            break;
        }
        VariantMap in, out;
        add(in, L"orchestration", Variant(w.orchestration->GUID(), L"orchestration"));
        add(in, L"name", Variant(std::wstring(L"stills"), L"name"));
        add(in, L"head_index", Variant(-1, L"head_index"));
        add(in, L"show_window", Variant(true, L"show_window"));
        add(in, L"encoder", Variant(std::string("h264"), L"encoder"));
        add(in, L"crf", Variant(std::string("20"), L"crf"));
        add(in, L"scale_x", Variant(1.0f, L"scale_x"));
        add(in, L"scale_y", Variant(1.0f, L"scale_y"));
        add(in, L"pixel_format", Variant(std::string("yuv420p"), L"pixel_format"));
        // Both are read before the call, since events may arrive while the verb is still running.
        const uint64_t updates = w.events->updates, completed = w.events->syncs_completed;
        w.call(L"sync_overwrite_playlist", in, out);
        // The end is taken from the events and not from the verb's return. Failures are compared
        // with zero and not with an earlier value, so a single one fails the benchmark for good.
        if (!w.pump_until([&] { return w.events->syncs_completed > completed || w.events->syncs_failed > 0; }) ||
            w.events->syncs_failed > 0) {
            state.SkipWithError("the sync did not complete");
            break;
        }
        // Each progress update is counted as one frame.
        frames += w.events->updates - updates;
    }
    report_rate(state, frames);
}
BENCHMARK(BM_SyncThroughVerb)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

static void BM_TranscodeWithoutVerb(benchmark::State& state)
{
    auto& w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    uint64_t frames = 0;
    for (auto _ : state) {
        const uint64_t updates = w.events->updates;
        // The time includes making the playlist and the sinks, and removing the clips afterwards.
        if (!w.transcode_once()) {
            state.SkipWithError("the transcode did not run");
            break;
        }
        frames += w.events->updates - updates;
    }
    report_rate(state, frames);
}
BENCHMARK(BM_TranscodeWithoutVerb)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

namespace {

// The drive file both hashes read, written once.
const fs::path& hashed_file()
{
    // The static's initializer runs once, on the first call from either hash benchmark.
    static const fs::path path = [] {
        const fs::path file = world().drive.path() / "big.bin";
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 31 % 253);
        // 256 blocks of 1 MiB fill the size exactly. The stream closes as the lambda returns, so
        // the file is complete before anything reads it.
        for (uint64_t written = 0; written < kHashedBytes; written += block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        return file;
    }();
    return path;
}

} // namespace

static void BM_SyncedFileHashVerb(benchmark::State& state)
{
    auto& w = world();
    // Called for its effect: the file is written before the loop and stays out of the time. The
    // verb is given the bare name, not this path.
    hashed_file();
    VariantMap in;
    add(in, L"orchestration", Variant(w.orchestration->GUID(), L"orchestration"));
    add(in, L"filename", Variant(std::wstring(L"big.bin"), L"filename"));
    add(in, L"head_index", Variant(-1, L"head_index"));
    for (auto _ : state) {
        VariantMap out;
        // Runs on this thread with nobody pumping, unlike the sync verb.
        ClassFactory::instance_verb_atlas()->execute(L"synced_file_hash", in, out);
        if (out[L"payload"].variant_map.count(L"hash") == 0) {
            state.SkipWithError("no hash");
            break;
        }
    }
    // Gives a throughput: 3 iterations are 805,306,368 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHashedBytes));
}
BENCHMARK(BM_SyncedFileHashVerb)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

static void BM_Sha256sumProgram(benchmark::State& state)
{
    // Our own temporary path, quoted: no outside text reaches the command.
    const std::string command = "sha256sum '" + hashed_file().string() + "'";
    for (auto _ : state) {
        // A SHA-256 digest is 64 hexadecimal digits, so a shorter answer holds none. The time
        // includes starting the program.
        if (exec(command).size() < 64) {
            state.SkipWithError("sha256sum did not answer");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHashedBytes));
}
BENCHMARK(BM_Sha256sumProgram)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
