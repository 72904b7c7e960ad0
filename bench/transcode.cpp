// Transcode throughput: a 1536 x 2048 quilt "video" (a new GPU frame every pass, two textures in
// turn) written to h264 through the renderer's encoder net on llvmpipe, frame cycle included,
// beside the FFmpeg baseline: the very pictures that net hands its sink, encoded with the same
// settings straight into a LibAVFrameSink. Each iteration is one whole clip, from opening its
// file to the written trailer; the files go into a temporary folder and are removed.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/log.h>
}

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ClientRendererRig.h"
#include "media/FrameSinkFactory.h"
#include "media/FrameSinkInitialization.h"
#include "media/IFrameSink.h"
#include "media/LibAVFrameSink.h"

using benchrig::FrameTurns;
using benchrig::QuietOrchestration;
using benchrig::Rig;

namespace {

// The quilt textures, the rig and both kinds of video sink use this one size, so a picture the net
// hands over fits the direct encoder as it is.
constexpr unsigned kWidth = 1536, kHeight = 2048;
// An even number, so each of the two pictures is encoded equally often.
constexpr int kFramesPerClip = 10;
const std::wstring kOwner = L"bench-orchestration", kClipName = L"Bench clip";
// Compared whole with the message the owner last received. The wording has to match the renderer's
// exactly, or clips that completed would be reported as failed. It is built from kClipName, which
// therefore has to be defined above it.
const std::wstring kCompleted = L"completed lenticular encoding of: \"" + kClipName + L"\"";

// Owns one folder for the length of a benchmark. A failed mkdtemp leaves the path empty, which
// made() reports and the destructor respects.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kavrin-transcode-XXXXXX").string();
        // mkdtemp puts the real name into the string's own buffer, so the pattern holds the
        // folder's path afterwards.
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~TempFolder()
    {
        // With an error code the removal does not throw for file system errors, which a destructor
        // must not let out.
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the folder while the first owner still uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    bool made() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Used for the renderer's sink and the direct one alike, so the comparison is between the ways the
// frames arrive and not between encoder settings.
std::shared_ptr<FrameSinkInitialization> clip_settings(const std::string& path)
{
    auto init = std::make_shared<FrameSinkInitialization>();
    init->destination_path = path;
    init->encoder = "h264";
    init->fps = 30.0f;
    init->width = kWidth;
    init->height = kHeight;
    init->pixel_format = "yuv420p";
    return init;
}

// Keeps a copy of every picture it is given.
class KeepingSink : public IFrameSink {
public:
    uint32_t width() override { return kWidth; }
    uint32_t height() override { return kHeight; }
    Results final_construct() override { return Completion; }
    Results encode(std::shared_ptr<Image>& image) override
    {
        if (!image || !image->ImageData())
            return ErrorInParams;
        // A copy of the pixels and not of the pointer, so the kept picture stays as it is whatever
        // the caller does with its buffer next.
        auto copy = std::make_shared<Image>(image->Width(), image->Height(), image->Format(), ORGANIZATION_FRAME, 1,
                                            1, 1.0f);
        // Width, height and format are the same on both sides, so the source's byte count fits the
        // copy.
        std::memcpy(copy->ImageData(), image->ImageData(), image->ByteSize());
        pictures.push_back(std::move(copy));
        return Completion;
    }
    Results close() override { return Completion; }
    std::vector<std::shared_ptr<Image>> pictures;
};

// A renderer playing two quilt textures in turn, and the orchestration its transcodes report to.
struct Transcoding {
    // A failure is left in rig.error with source still null, so callers have to check the error
    // before they call clip.
    Transcoding()
    {
        if (!rig.error.empty())
            return;
        std::vector<std::shared_ptr<Frame>> frames;
        for (unsigned seed = 0; seed < 2; ++seed) {
            // The seeds are 0 and 7919, so the two pictures differ. The quilt is 4 x 4 tiles, and
            // 0.75 is 1536 / 2048.
            auto quilt = rig.quilt_texture(kWidth, kHeight, 4, 4, 0.75f, seed * 7919u);
            if (!quilt) {
                rig.error = "a quilt texture could not be made";
                return;
            }
            frames.push_back(std::make_shared<Frame>(quilt));
        }
        source = std::make_shared<FrameTurns>(std::move(frames));
        // clip passes the same key to Transcode, which is how the end of a clip gets back to this
        // owner.
        rig.renderer->registry[kOwner] = owner;
    }
    ~Transcoding()
    {
        // The source is null when the constructor gave up early.
        if (source)
            source->set_frame_source_event_sink(nullptr); // it may hold the renderer
    }
    // One whole clip of `frames` frames into `sink`; empty when it completed, else what went wrong.
    std::string clip(std::shared_ptr<IFrameSink> sink, int frames)
    {
        // Without this the message of the clip before would end the loop below at once and pass
        // for a completed one.
        owner->last_end.clear();
        // Sets how many frames the source gives before it ends, so it has to come before the
        // transcode starts.
        source->run_for(frames);
        if (rig.renderer->Transcode(source, std::move(sink), kClipName, kOwner) != Completion)
            return "the renderer refused the transcode";
        // One frame a pass, and one more pass for the end of the clip.
        for (int pass = 0; pass < frames + 3 && owner->last_end.empty(); ++pass)
            rig.renderer->pass();
        // The loop stops at the first message or when its passes run out, 13 of them for 10
        // frames. No message by then means the clip did not end, and another text than the
        // expected one means it failed.
        if (owner->last_end != kCompleted)
            return owner->last_end.empty() ? "the transcode did not end" : "the transcode failed";
        return {};
    }

    // Declared first and so destroyed last: the source and its textures go while the renderer's
    // rig still stands.
    Rig rig{kWidth, kHeight};
    std::shared_ptr<FrameTurns> source;
    std::shared_ptr<QuietOrchestration> owner = std::make_shared<QuietOrchestration>();
};

// What the encoder net hands its sink for the two quilts (the warm-up of a renderer too).
std::string renderer_pictures(Transcoding& transcoding, std::vector<std::shared_ptr<Image>>& pictures)
{
    // Two frames are enough, since the source takes its two quilts in turn.
    auto keeping = std::make_shared<KeepingSink>();
    if (auto failed = transcoding.clip(keeping, 2); !failed.empty())
        return failed;
    if (keeping->pictures.size() != 2)
        return "the encoder net handed over " + std::to_string(keeping->pictures.size()) + " pictures, not 2";
    // The pointers are shared, so the pictures outlive both the sink and the renderer that made
    // them.
    pictures = keeping->pictures;
    return {};
}

void report_rate(benchmark::State& state, uint64_t frames)
{
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// Per-clip file lines from FFmpeg would drown the table.
void quiet_ffmpeg() { av_log_set_level(AV_LOG_ERROR); }

} // namespace

static void BM_TranscodeThroughRenderer(benchmark::State& state)
{
    quiet_ffmpeg();
    TempFolder folder;
    // Declared after the folder, so it is destroyed first and the folder is removed last.
    Transcoding transcoding;
    std::vector<std::shared_ptr<Image>> warm_up;
    std::string error = !folder.made() ? "no temporary folder" : transcoding.rig.error;
    // Runs before the loop, so the renderer's first-use costs are not measured. The pictures
    // themselves are not needed here.
    if (error.empty())
        error = renderer_pictures(transcoding, warm_up);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    uint64_t frames = 0;
    int clip = 0;
    for (auto _ : state) {
        // The rising number gives each clip a file of its own.
        const std::string path = folder.file("through-renderer-" + std::to_string(clip++) + ".mp4");
        std::shared_ptr<IFrameSink> sink;
        // Opening the file lies inside the loop, because a whole clip is what is measured.
        if (FrameSinkFactory::instance(clip_settings(path), sink) != Completion || sink->final_construct() != Completion) {
            state.SkipWithError("the video file sink could not be opened");
            break;
        }
        // The source's count runs on from clip to clip, the warm-up included, so only the
        // difference belongs to this one.
        const uint64_t before = transcoding.source->answered();
        if (auto failed = transcoding.clip(sink, kFramesPerClip); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            break;
        }
        frames += transcoding.source->answered() - before;
        std::error_code ignored;
        if (std::filesystem::file_size(path, ignored) == 0) {
            state.SkipWithError("the transcode wrote an empty file");
            break;
        }
        // Removed at once, so the folder holds no more than one clip at a time.
        std::filesystem::remove(path, ignored);
    }
    report_rate(state, frames);
}
BENCHMARK(BM_TranscodeThroughRenderer)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_EncodeDirect(benchmark::State& state)
{
    quiet_ffmpeg();
    TempFolder folder;
    std::vector<std::shared_ptr<Image>> pictures;
    std::string error = !folder.made() ? "no temporary folder" : "";
    if (error.empty()) {
        // The inner scope ends the renderer before the loop, so it takes no processor time or
        // memory from the encoder. The pictures live on in the vector outside.
        Transcoding transcoding; // only to make the pictures; gone before the clock runs
        error = transcoding.rig.error.empty() ? renderer_pictures(transcoding, pictures) : transcoding.rig.error;
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    uint64_t frames = 0;
    int clip = 0;
    for (auto _ : state) {
        const std::string path = folder.file("direct-" + std::to_string(clip++) + ".mp4");
        auto sink = LibAVFrameSink::instance(clip_settings(path));
        if (sink->final_construct() != Completion) {
            state.SkipWithError("the video file sink could not be opened");
            break;
        }
        bool encoded = true;
        // With two pictures, i % 2 gives 0, 1, 0, 1, the same turns as the renderer's source
        // takes. The first refusal stops the loop.
        for (int i = 0; i < kFramesPerClip && encoded; ++i)
            encoded = sink->encode(pictures[i % pictures.size()]) == Completion;
        // Closed inside the measured time, so finishing the file counts. This is done after a
        // refusal too, before the error is reported.
        sink->close();
        if (!encoded) {
            state.SkipWithError("the sink refused a picture");
            break;
        }
        frames += kFramesPerClip;
        std::error_code ignored;
        if (std::filesystem::file_size(path, ignored) == 0) {
            state.SkipWithError("the sink wrote an empty file");
            break;
        }
        std::filesystem::remove(path, ignored);
    }
    report_rate(state, frames);
}
BENCHMARK(BM_EncodeDirect)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// Both in one run, clip by clip, and the ratio of their rates (the goal is at least 0.8).
static void BM_TranscodeAgainstDirect(benchmark::State& state)
{
    quiet_ffmpeg();
    TempFolder folder;
    Transcoding transcoding;
    std::vector<std::shared_ptr<Image>> pictures;
    std::string error = !folder.made() ? "no temporary folder" : transcoding.rig.error;
    if (error.empty())
        error = renderer_pictures(transcoding, pictures);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Twice the usual length, 20 frames, so the fixed cost of each clip weighs less in the ratio.
    constexpr int kFrames = 2 * kFramesPerClip;
    // The halves are timed by hand, because the library's own clock covers both together. The sums
    // run over all iterations.
    double through_seconds = 0.0, direct_seconds = 0.0;
    uint64_t through_frames = 0, direct_frames = 0;
    int clip = 0;
    for (auto _ : state) {
        const std::string through = folder.file("against-renderer-" + std::to_string(clip) + ".mp4");
        // Only the second name raises the number, so the two files of a pair share it.
        const std::string direct = folder.file("against-direct-" + std::to_string(clip++) + ".mp4");
        std::shared_ptr<IFrameSink> sink;
        if (FrameSinkFactory::instance(clip_settings(through), sink) != Completion ||
            sink->final_construct() != Completion) {
            state.SkipWithError("the video file sink could not be opened");
            break;
        }
        auto start = std::chrono::steady_clock::now();
        const uint64_t before = transcoding.source->answered();
        if (auto failed = transcoding.clip(sink, kFrames); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            break;
        }
        through_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Added only after the clip completed, so time and frames stay in step.
        through_frames += transcoding.source->answered() - before;

        start = std::chrono::steady_clock::now();
        auto plain = LibAVFrameSink::instance(clip_settings(direct));
        bool encoded = plain->final_construct() == Completion;
        for (int i = 0; i < kFrames && encoded; ++i)
            encoded = plain->encode(pictures[i % pictures.size()]) == Completion;
        // Closed before the clock is read, so frames the encoder still holds are written within
        // the measured time.
        plain->close();
        direct_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        direct_frames += kFrames;
        if (!encoded) {
            state.SkipWithError("the sink refused a picture");
            break;
        }
        std::error_code ignored;
        std::filesystem::remove(through, ignored);
        std::filesystem::remove(direct, ignored);
    }
    // Both are zero when the first iteration failed early; the test keeps that from becoming a
    // division by zero.
    if (through_seconds > 0 && direct_seconds > 0) {
        const double through_rate = double(through_frames) / through_seconds;
        const double direct_rate = double(direct_frames) / direct_seconds;
        state.counters["transcode_fps"] = through_rate;
        state.counters["direct_fps"] = direct_rate;
        // Above 1 the renderer's way is the faster one. 24 frames a second through it and 30
        // direct give 0.8.
        state.counters["transcode_per_direct"] = through_rate / direct_rate;
    }
}
// The time shown for this benchmark covers both clips of a pair; the separate rates are in its
// counters.
BENCHMARK(BM_TranscodeAgainstDirect)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
