// Which files open and what the source says when they do not: stream choice, files without
// video, missing and file:// paths, cut files, and pixel formats the renderer cannot take.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TempDir.h"
#include "VideoFixtures.h"
#include "VideoPlayer.h"
#include "core/ProcessEnding.h"
#include "media/FrameSource.h"

using namespace videotest;

namespace {

// Must equal the source's own message to the letter, as the tests search the log for it.
std::string unplayable_line(const std::string& path)
{
    return "Unable to instance software decoder for: " + path + " unsupported codec?";
}

// The first `fraction` of `file`, in a new file.
std::string cut(const std::string& file, double fraction)
{
    // The byte count is rounded down, so 0.6 of 1001 bytes keeps 600. The original stays
    // untouched, which matters because fixtures are shared between tests.
    const std::string bytes = testsupport::read_file(file);
    const std::string out = scratch_path("cut-" + std::filesystem::path(file).filename().string());
    std::ofstream(out, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() * fraction));
    return out;
}

// The extra options come after the codec's and before the output path that fixture() appends, so
// they apply to the output file.
std::vector<std::string> h264(int frames, std::initializer_list<std::string> more = {})
{
    auto args = pattern(frames);
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    args.insert(args.end(), more);
    return args;
}

// The mapping puts audio in as stream 0 and video as stream 1, so a source that simply took the
// first stream would fail. Frames start every 33.3 ms and the last one before 0.33 s is at 0.3 s,
// which makes ten.
TEST(VideoOpening, AFileWhoseFirstStreamIsAudioPlaysItsSecond)
{
    const std::string file = fixture(
        "audio-first.mp4", {"-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i",
                            "testsrc=size=64x48:rate=30:duration=0.33", "-map", "0:a", "-map", "1:v", "-c:a",
                            "aac", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    ASSERT_FALSE(file.empty());
    Player player;
    std::shared_ptr<IFrameSource> source;
    ASSERT_EQ(FrameSource::instance(file, source), Completion);
    uint32_t w = 0;
    source->width(w);
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(player.all_frames(*source).size(), 10u);
}

TEST(VideoOpening, FilesWithoutPlayableVideoAreRefusedWithTheirLine)
{
    process_log();
    testsupport::TempDir dir;
    const std::string audio_only =
        fixture("audio-only.m4a", {"-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "aac"});
    ASSERT_FALSE(audio_only.empty());
    const std::string not_media = dir.write("notes.mp4", "these are words, not pictures").string();
    for (const std::string& path : {audio_only, not_media}) {
        SCOPED_TRACE(path);
        // The pointer starts out filled, so finding it empty afterwards shows that a failed open
        // clears it rather than leaving the old source in place.
        std::shared_ptr<IFrameSource> source = std::make_shared<FrameSource>("placeholder");
        EXPECT_EQ(FrameSource::instance(path, source), Failure);
        EXPECT_FALSE(source);
        EXPECT_NE(process_log().find("[Error] " + unplayable_line(path)), std::string::npos);
    }
}

// The process's ending interrupts the demuxer's reads: no video opens until it is over.
TEST(VideoOpening, NoVideoOpensWhileTheProcessIsEnding)
{
    const std::string file = fixture("small.mp4", h264(3));
    ASSERT_FALSE(file.empty());
    std::shared_ptr<IFrameSource> source;
    set_process_ending(true);
    // EXPECT rather than ASSERT: leaving the test here would keep the ending flag set for every
    // later test of the program.
    EXPECT_EQ(FrameSource::instance(file, source), Failure);
    set_process_ending(false);
    EXPECT_EQ(FrameSource::instance(file, source), Completion);
}

TEST(VideoOpening, MissingAndFileSchemePathsAreNotFound)
{
    testsupport::TempDir dir;
    const std::string file = fixture("small.mp4", h264(3));
    ASSERT_FALSE(file.empty());
    for (const std::string& path : {(dir.path() / "absent.mp4").string(), "file://" + file}) {
        SCOPED_TRACE(path);
        std::shared_ptr<IFrameSource> source;
        EXPECT_EQ(FrameSource::instance(path, source), FileNotFound);
        EXPECT_FALSE(source);
        // The same answer must come from a source constructed directly, not just through
        // instance().
        FrameSource direct(path);
        EXPECT_EQ(direct.final_construct(nullptr), FileNotFound);
    }
}

TEST(VideoOpening, AFaststartFileCutInItsMediaPlaysTheFramesBeforeTheCutThenEnds)
{
    // Faststart moves the index in front of the media, so the cut loses only frames and the file
    // still opens. With every frame a key frame, those before the cut need none of the lost ones.
    const std::string whole = fixture("faststart.mp4", h264(30, {"-g", "1", "-movflags", "+faststart"}));
    ASSERT_FALSE(whole.empty());
    const std::string part = cut(whole, 0.6);
    Player player;
    std::shared_ptr<IFrameSource> source;
    ASSERT_EQ(FrameSource::instance(part, source), Completion);
    const auto frames = player.all_frames(*source);
    // The limits are wide because 60 percent of the bytes is not 60 percent of the frames: the
    // index takes its share and frames differ in size.
    EXPECT_GT(frames.size(), 5u);
    EXPECT_LT(frames.size(), 30u);
    for (size_t k = 0; k < frames.size(); ++k)
        EXPECT_EQ(frames[k]->index, k);
    std::shared_ptr<Frame> f;
    EXPECT_EQ(source->get_frame(player.renderer, f), Failure);
}

TEST(VideoOpening, AFileCutBeforeItsIndexIsRefused)
{
    // Without faststart the muxer writes the index after the media, so the same cut removes it and
    // nothing can be located.
    const std::string whole = fixture("index-last.mp4", h264(30, {"-g", "1"}));
    ASSERT_FALSE(whole.empty());
    const std::string part = cut(whole, 0.6);
    process_log();
    std::shared_ptr<IFrameSource> source;
    EXPECT_EQ(FrameSource::instance(part, source), Failure);
    EXPECT_NE(process_log().find(unplayable_line(part)), std::string::npos);
}

TEST(VideoOpening, AStreamOfUnknownLengthPlaysWithDuration0)
{
    // A raw H.264 stream has no container around it to state a length.
    const std::string file = fixture("raw.h264", h264(5, {"-f", "h264"}));
    ASSERT_FALSE(file.empty());
    Player player;
    std::shared_ptr<IFrameSource> source;
    ASSERT_EQ(FrameSource::instance(file, source), Completion);
    // Starts at -1, so a 0 afterwards shows that the call wrote the value even though it answers
    // Failure.
    long long duration = -1;
    EXPECT_EQ(source->duration_ms(duration), Failure); // unknown, not negative
    EXPECT_EQ(duration, 0);
    const auto frames = player.all_frames(*source);
    ASSERT_EQ(frames.size(), 5u);
    for (const auto& f : frames)
        EXPECT_EQ(f->duration_ms, 0);
}

// Frames nothing here converts, or tagged with what the display has no picture for.
TEST(VideoOpening, AVideoOfFramesTheRendererCannotTakeFailsItsShowingWithOneWarning)
{
    // A file that opens but whose frames are refused, with the reason as the warning words it.
    struct Case {
        const char* file;
        std::vector<std::string> args;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"gray.mkv", {"-c:v", "ffv1", "-pix_fmt", "gray"}, "pixel format gray is not supported"},
        {"pq.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p10le", "-color_trc", "smpte2084"},
         "colour transfer smpte2084 is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = fixture(c.file, [&] {
            auto args = pattern(5);
            args.insert(args.end(), c.args.begin(), c.args.end());
            return args;
        }());
        ASSERT_FALSE(file.empty());
        // Releases the logger before the part under test, as process_log requires.
        process_log();
        Player player;
        std::shared_ptr<IFrameSource> source;
        ASSERT_EQ(FrameSource::instance(file, source), Completion) << "it opens: the decoded frames are refused";
        auto& video = static_cast<FrameSource&>(*source);
        const std::string warning = "[Warning] Unable to show " + file + ": " + c.why + "; it counts as shown";
        // The same source is shown twice: the failures must count up to 1 and then 2, while the
        // warning may appear in the log only once for both.
        for (int showing = 0; showing < 2; ++showing) {
            SCOPED_TRACE(showing);
            EXPECT_TRUE(player.all_frames(*source).empty());
            // all_frames installed a sink of its own, which took the first notice of the end. A
            // fresh one shows that the next request reports it again, exactly once.
            auto sink = std::make_shared<RecordingSink>();
            source->set_frame_source_event_sink(sink);
            std::shared_ptr<Frame> end;
            EXPECT_EQ(source->get_frame(player.renderer, end), Failure);
            EXPECT_EQ(sink->exhausted.load(), 1) << "it ends as if played to its end";
            EXPECT_EQ(video.failed_loads(), uint64_t(showing + 1));
            // Reopening needs the source taken down first; the second round then starts from a
            // newly opened file.
            source->deconstruct();
            EXPECT_EQ(source->final_construct(nullptr), Completion) << "a new showing opens it again";
        }
        const std::string log = process_log();
        size_t warnings = 0;
        // Each search resumes one character after the last match, so every occurrence is counted
        // and the loop ends at npos.
        for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1))
            ++warnings;
        EXPECT_EQ(warnings, 1u) << "one Warning a minute\n" << log;
    }
}

} // namespace
