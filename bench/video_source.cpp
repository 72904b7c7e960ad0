// Frames per second out of the video source (get_frame on a clock far ahead) for a 1920 x 1080
// h264 file and a 4096 x 4096 quilt video, beside the ffmpeg command-line tool decoding the same
// file with the same thread count; and Hap1 4096 x 4096 frames parsed and uploaded as DXT1
// textures, beside FFmpeg's CPU decode of that file; and a 10-bit HEVC file's narrowing to 8 bits
// beside its decode, each frame's two steps timed in turn. Fixtures are made by ffmpeg at start.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ClientRendererRig.h"
#include "media/FrameNarrowing.h"
#include "media/FrameSource.h"
#include "gpu/Clock.h"

// Measures video decoding on files that a spawned ffmpeg process generates on first use. The
// source and Hap benchmarks share one VideoRig, whose play_through() pulls frames from a new
// FrameSource until the sink reports the end, and compare its rate with the one ffmpeg_fps() reads
// from the tool's log. The 10-bit benchmark needs no renderer: it drives libavcodec itself and
// times decoding and narrowing apart. A missing fixture, or a rig that failed to start, skips the
// benchmark with an error.
extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path& folder()
{
    static const fs::path dir = [] {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kavrin-video-bench-XXXXXX";
        const char* made = mkdtemp(pattern);
        return fs::path(made ? made : "/tmp");
    }();
    return dir;
}

struct Cleanup {
    ~Cleanup()
    {
        std::error_code ignored;
        // When mkdtemp fails, folder() is /tmp itself, which must not be removed with everyone's
        // files in it.
        if (folder() != "/tmp")
            fs::remove_all(folder(), ignored);
    }
} cleanup;

// Runs ffmpeg; its standard error in `errors`. True on exit 0.
bool ffmpeg(std::vector<std::string> args, std::string& errors)
{
    // The arguments are taken by value, so the caller's list stays as it was. -nostdin keeps
    // ffmpeg from reading the terminal, and -y overwrites an existing output without asking.
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-y"});
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The spawn call finds the end of the list by this null. The pointers before it point into the
    // strings of args, which must not change until the process has started.
    argv.push_back(nullptr);
    const std::string log = (folder() / "ffmpeg.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Truncated on each run, so the text read back belongs to this run alone.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const bool started = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (started)
        waitpid(pid, &status, 0);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    errors = text.str();
    // A process ended by a signal has no exit code, so WIFEXITED is checked before the code is
    // read.
    return started && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Made once; "" when ffmpeg cannot make it.
std::string fixture(const std::string& name, const std::vector<std::string>& args)
{
    // Keyed by name alone: a second call with the same name and other arguments gets the first
    // file. Failures are kept too, as "", so a fixture that cannot be made is tried and reported
    // once.
    static std::map<std::string, std::string> made;
    if (auto found = made.find(name); found != made.end())
        return found->second;
    const std::string path = (folder() / name).string();
    auto full = args;
    full.insert(full.begin(), {"-loglevel", "error"});
    // ffmpeg takes the trailing argument as its output, so the path goes in last.
    full.push_back(path);
    std::string errors;
    made[name] = ffmpeg(full, errors) ? path : "";
    if (made[name].empty())
        std::fprintf(stderr, "fixture %s: %s\n", name.c_str(), errors.c_str());
    return made[name];
}

std::vector<std::string> pattern(const std::string& size, int frames)
{
    // At 30 frames a second, 120 frames make a 4 second video. Callers that work out rates repeat
    // the frame count by hand, so the two must change together.
    return {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30", "-frames:v", std::to_string(frames)};
}

std::string h264_1080p()
{
    auto args = pattern("1920x1080", 120);
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
    return fixture("h264-1080p.mp4", args);
}

std::string h264_quilt()
{
    auto args = pattern("4096x4096", 30);
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    return fixture("quilt_qs8x6a0.75.mp4", args);
}

std::string hap1_quilt()
{
    auto args = pattern("4096x4096", 30);
    args.insert(args.end(), {"-c:v", "hap", "-format", "hap", "-chunks", "8"});
    return fixture("hap1-quilt.mov", args);
}

std::string hevc10_1080p()
{
    auto args = pattern("1920x1080", 60);
    args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-x265-params",
                             "log-level=error"});
    return fixture("hevc10-1080p.mp4", args);
}

// The ffmpeg tool's decoding speed on `file`: frames over its own real time.
double ffmpeg_fps(const std::string& file, int threads, int frames)
{
    std::string errors;
    std::vector<std::string> args = {"-benchmark"};
    // A negative count leaves the option out, and ffmpeg then picks its own default. The option
    // stands before -i because there it applies to the input's decoder.
    if (threads >= 0)
        args.insert(args.end(), {"-threads", std::to_string(threads)});
    args.insert(args.end(), {"-i", file, "-f", "null", "-"});
    if (!ffmpeg(args, errors))
        return 0.0;
    // -benchmark prints its timing near the end of the log, hence the search from the back. The 6
    // skips "rtime=" and atof stops at the unit: "rtime=0.500s" with 120 frames gives 240 frames a
    // second.
    const auto at = errors.rfind("rtime=");
    if (at == std::string::npos)
        return 0.0;
    const double seconds = std::atof(errors.c_str() + at + 6);
    return seconds > 0.0 ? frames / seconds : 0.0;
}

// Ends the loop in play_through(): only the exhausted event matters there, so the other two do
// nothing.
class ExhaustedFlag : public IFrameSourceEventSink {
public:
    void on_dropped_frame() override {}
    void on_frames_exhausted() override { ended = true; }
    void on_playlist_advance() override {}
    bool ended = false;
};

// A client-driven OpenGL renderer whose frame-counted clock is far ahead of any video.
struct VideoRig {
    VideoRig()
    {
        // Set before SDL starts its video system, since the driver is chosen then; offscreen needs
        // no desktop.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            error = SDL_GetError();
            return;
        }
        // The lambda keeps its own reference to the service, so GPU releases can still be posted
        // until the destructor replaces the poster.
        SetGpuReleasePoster([s = service](CommandQueue::Function f) { s->post_destructor_to_renderer(f); });
        view = OpenGLView::create(0, 0, 64, 64, OpenGLView::PixelFormat{});
        if (!view) {
            error = "no OpenGL window";
            return;
        }
        renderer =
            std::make_shared<benchrig::BenchRenderer>(dependencies, std::make_shared<benchrig::NoWindowEvents>(), true);
        auto init = std::make_shared<Initialization>();
        init->threaded = false;
        init->gl_context = view->openGLContext();
        init->width = 64;
        init->height = 64;
        init->clock = clock;
        if (renderer->Initialize(init) != Completion)
            error = "the renderer did not initialise";
        // Reports a time a year ahead and never sleeps, so the ticks below need not wait for real
        // time to pass.
        struct NoSleep : Clock::TimeSource {
            Clock::time_point now() override { return std::chrono::steady_clock::now() + std::chrono::hours(24 * 365); }
            void sleep_for(std::chrono::milliseconds) override {}
        } no_sleep;
        for (int i = 0; i < 100000; ++i) // 100000 s of play time
            Clock::complete_tick({clock}, no_sleep);
    }
    void finish()
    {
        // Reading a pixel back makes the CPU wait for GL, which brings queued work inside the
        // caller's timing.
        unsigned char pixel[4];
        renderer->ReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    }
    ~VideoRig()
    {
        if (renderer) {
            // Drained once for what is already waiting and again for what Uninitialize() may post.
            // The renderer must still exist for both, and the view goes after it because it owns
            // the GL context.
            service->execute_destructors_in_render_thread(renderer);
            renderer->Uninitialize();
            service->execute_destructors_in_render_thread(renderer);
            renderer.reset();
        }
        view.reset();
        SetGpuReleasePoster({});
    }

    // Pulls every frame of a fresh source on `file`, handing each to `use`; the frame count.
    // `seconds` grows by the time from the open file to the end (the tool's figure leaves out
    // its opening too).
    template <typename Use>
    int64_t play_through(const std::string& file, int threads, double& seconds, Use&& use)
    {
        FrameSource source(file);
        // The thread count and the sink are set before final_construct(), so they are in place
        // when the source is set up.
        source.set_decoder_thread_count(threads);
        auto sink = std::make_shared<ExhaustedFlag>();
        source.set_frame_source_event_sink(sink);
        if (source.final_construct(nullptr) != Completion)
            return 0;
        const auto start = std::chrono::steady_clock::now();
        int64_t frames = 0;
        std::shared_ptr<Frame> last;
        while (!sink->ended) {
            std::shared_ptr<Frame> frame;
            source.get_frame(renderer, frame);
            // The source may hand back the same frame again, which counts once. Holding `last` as
            // a shared_ptr keeps that frame alive, so a new frame cannot reuse its address and be
            // taken for the old one.
            if (frame && frame != last) {
                ++frames;
                use(*frame);
                last = frame;
            }
        }
        finish(); // the GPU's work is part of the frames' cost
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return frames;
    }

    std::string error;
    std::shared_ptr<benchrig::QueueService> service = std::make_shared<benchrig::QueueService>();
    // Members are initialised in declaration order, and this one takes `service`, so it has to
    // stay below it.
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, nullptr, std::make_shared<benchrig::SilentLogger>());
    std::shared_ptr<Clock> clock = std::make_shared<Clock>(1.0f, ClockType_Fixed);
    std::shared_ptr<OpenGLView> view;
    std::shared_ptr<benchrig::BenchRenderer> renderer;
};

VideoRig& rig()
{
    // Built on first use and shared by later benchmarks; an error from its constructor stays set
    // for all of them.
    static VideoRig instance;
    return instance;
}

void source_fps(benchmark::State& state, std::string (*make)(), int frames_in_file)
{
    const std::string file = make();
    // The file is tested first, so the rig is not started when there is nothing to play.
    if (file.empty() || !rig().error.empty()) {
        state.SkipWithError(file.empty() ? "ffmpeg could not make the fixture" : rig().error.c_str());
        return;
    }
    const int threads = int(state.range(0));
    int64_t frames = 0;
    double seconds = 0.0, tool_rates = 0.0;
    for (auto _ : state) {
        // The tool on the same file and thread count, taken turn about with the source so that
        // both see the same load on the machine.
        tool_rates += ffmpeg_fps(file, threads, frames_in_file);
        frames += rig().play_through(file, threads, seconds,
                                     [](Frame& f) { benchmark::DoNotOptimize(f.planes[0].get()); });
    }
    const double tool = tool_rates / double(state.iterations());
    // Total frames over total seconds, while the tool's figure is the mean of its rates per pass.
    // With 480 frames in 2 s this is 240, and against a tool rate of 200 the ratio is 1.2.
    const double ours = seconds > 0.0 ? frames / seconds : 0.0;
    state.counters["source_fps"] = ours;
    state.counters["ffmpeg_fps"] = tool;
    state.counters["ratio"] = tool > 0.0 ? ours / tool : 0.0;
}

void BM_SourceFps_H264_1080p(benchmark::State& state) { source_fps(state, h264_1080p, 120); }
void BM_SourceFps_H264_Quilt4096(benchmark::State& state) { source_fps(state, h264_quilt, 30); }

// Hap1: each frame's DXT1 plane uploaded into one compressed texture, beside FFmpeg's CPU decode.
void BM_Hap1_ParseAndUpload_Quilt4096(benchmark::State& state)
{
    const std::string file = hap1_quilt();
    if (file.empty() || !rig().error.empty()) {
        state.SkipWithError(file.empty() ? "ffmpeg could not make the fixture" : rig().error.c_str());
        return;
    }
    double tool_rates = 0.0;
    // One texture serves every frame, so its creation is not timed. Its size has to match the one
    // in hap1_quilt().
    auto texture = rig().renderer->CreateTexture(4096, 4096, PF_DXT1, 1, 1, 1.0f, ORGANIZATION_FRAME);
    if (!texture) {
        state.SkipWithError("no DXT1 texture");
        return;
    }
    int64_t frames = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        // -1 leaves the thread count to the tool, and 30 is the number of frames hap1_quilt()
        // writes.
        tool_rates += ffmpeg_fps(file, -1, 30);
        frames += rig().play_through(file, 0, seconds, [&](Frame& f) {
            Image& plane = *f.planes[FRAME_PLANE_HAP_COLOR];
            texture->Update(0, 0, plane.Width(), plane.Height(), plane.Pitch(), PF_DXT1, plane.ImageData(), 1, 1,
                            1.0f, ORGANIZATION_FRAME);
        });
    }
    const double tool = tool_rates / double(state.iterations());
    const double ours = seconds > 0.0 ? frames / seconds : 0.0;
    state.counters["upload_fps"] = ours;
    state.counters["ffmpeg_cpu_decode_fps"] = tool;
    state.counters["ratio"] = tool > 0.0 ? ours / tool : 0.0;
}

// Seconds spent decoding and narrowing every frame of `file` with `threads` decoding threads;
// false when the file does not decode to frames that narrow.
bool decode_and_narrow(const std::string& file, int threads, double& decoding, double& narrowing, int64_t& frames)
{
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0)
        return false;
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    // Without a video stream the context stays null. That makes `ok` false before the negative
    // index could reach format->streams.
    AVCodecContext* context = stream >= 0 ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* decoded = av_frame_alloc();
    bool ok = context && packet && decoded &&
              avcodec_parameters_to_context(context, format->streams[stream]->codecpar) >= 0;
    if (ok) {
        // Has to be set before avcodec_open2, which sets up the decoding threads; 0 lets the
        // library choose the count.
        context->thread_count = threads;
        ok = avcodec_open2(context, codec, nullptr) >= 0;
    }
    FrameNarrowing narrower;
    using clock = std::chrono::steady_clock;
    const auto seconds = [](clock::time_point since) {
        return std::chrono::duration<double>(clock::now() - since).count();
    };
    bool draining = false;
    while (ok) {
        auto start = clock::now();
        if (!draining) {
            const int read = av_read_frame(format, packet);
            // Packets of other streams are dropped, and the time spent reading them is not
            // counted, as the clock restarts at the top of the loop.
            if (read >= 0 && packet->stream_index != stream) {
                av_packet_unref(packet);
                continue;
            }
            draining = read < 0;
            // A null packet tells the decoder that no more input follows, so it gives out the
            // frames it still holds back for reordering or threading.
            avcodec_send_packet(context, draining ? nullptr : packet);
            av_packet_unref(packet);
        }
        int received = 0;
        // One packet can yield no frame or several. Receiving until the decoder asks for more
        // leaves it ready to accept the next packet.
        while ((received = avcodec_receive_frame(context, decoded)) >= 0) {
            decoding += seconds(start);
            start = clock::now();
            ok = narrower.narrow(*decoded) != nullptr;
            narrowing += seconds(start);
            ++frames;
            av_frame_unref(decoded);
            // Restarted after the unref, so releasing the frame counts neither as decoding nor as
            // narrowing.
            start = clock::now();
        }
        decoding += seconds(start);
        if (draining && received == AVERROR_EOF)
            break;
    }
    // These calls accept null, so this one exit serves whichever allocations succeeded.
    av_frame_free(&decoded);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&format);
    return ok && frames > 0;
}

// A 10-bit picture narrowed to 8 bits on the decoder thread beside its decode; ratio is the
// narrowing's time over the decoding's.
void BM_TenBitNarrowingBesideDecode_HEVC10_1080p(benchmark::State& state)
{
    const std::string file = hevc10_1080p();
    if (file.empty()) {
        state.SkipWithError("ffmpeg could not make the fixture");
        return;
    }
    double decoding = 0.0, narrowing = 0.0;
    int64_t frames = 0;
    for (auto _ : state)
        if (!decode_and_narrow(file, int(state.range(0)), decoding, narrowing, frames)) {
            state.SkipWithError("the file did not decode and narrow");
            return;
        }
    // frames is above zero here, because decode_and_narrow() returns true only then. Four passes
    // over 60 frames make 240, so 1.2 s of decoding gives 5 ms per frame.
    state.counters["decode_ms_per_frame"] = 1000.0 * decoding / double(frames);
    state.counters["narrow_ms_per_frame"] = 1000.0 * narrowing / double(frames);
    state.counters["ratio"] = decoding > 0.0 ? narrowing / decoding : 0.0;
}

} // namespace

// Arg is the thread count: 1 for a single thread, 0 for automatic. The time printed per iteration
// includes the tool's own run, so the counters are the figures to compare.
BENCHMARK(BM_SourceFps_H264_1080p)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_SourceFps_H264_Quilt4096)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_Hap1_ParseAndUpload_Quilt4096)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TenBitNarrowingBesideDecode_HEVC10_1080p)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(4);
