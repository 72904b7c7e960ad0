// Transcoding through the OpenGL renderer on llvmpipe: the encoder net replaces what the window
// shows, item i of a playlist goes into sink i, and every transcode ends in a finished file or a
// reported failure, whether it completes, is cancelled or loses its playlist.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <filesystem>

#include "FrameCycleFakes.h"
#include "GlFrameCycleFixture.h"
#include "TempDir.h"
#include "media/FrameSinkFactory.h"
#include "media/FrameSinkInitialization.h"
#include "media/IFrameSink.h"
#include "orchestration/WorkEngine.h"

using namespace framecycletest;
using testsupport::TempDir;

namespace {

// A playlist of solid-colour items that moves to its next item, or ends, when told to inside
// the next pull, as a real playlist does from its get_frame.
class ColourPlaylist : public ScriptedPlaylist {
public:
    // The base class is built first, so colours.size() is read before the vector is moved into
    // colours_. Every item gets the same name; only its colour tells one from another.
    explicit ColourPlaylist(std::vector<std::array<unsigned char, 4>> colours)
        : ScriptedPlaylist(std::vector<std::wstring>(colours.size(), L"item.png")), colours_(std::move(colours))
    {
        // Needs at least one colour: the first item's frame is ready before any pass pulls.
        next = rgba_frame(20, 10, colours_[0]);
    }
    // The next pull moves on: to the next item, or past the last one.
    void finish_item()
    {
        // Nothing moves when finish_item returns: the step is only stored here and runs inside a
        // later pull, so a test has to call pass() after it. The lambda holds a plain this, so the
        // playlist must still be alive at that pull.
        during_pull = [this] {
            auto sink = event_sink();
            // With three colours, index goes 0 to 1 and 1 to 2; at 2 the test 3 < 3 fails and the
            // list reports its end instead.
            if (index + 1 < colours_.size()) {
                // The index and the new frame are set before the sink is told, so whatever the
                // sink does in on_playlist_advance already finds the next item. The playlist moves
                // on even when no sink is attached.
                ++index;
                next = rgba_frame(20, 10, colours_[index]);
                if (sink)
                    sink->on_playlist_advance();
            } else if (sink) {
                // Here index and next stay as they are, so the last item's frame is still in place
                // while the end is handled.
                sink->on_frames_exhausted();
            }
        };
    }

private:
    // One colour per item, in playing order; index points into it.
    std::vector<std::array<unsigned char, 4>> colours_;
};

// Remembers the mean colour of the first picture it was given.
class ColourSink : public FakeSink {
public:
    uint32_t width() override { return kOutWidth; }
    uint32_t height() override { return kOutHeight; }
    Results encode(std::shared_ptr<Image>& image) override
    {
        // The check stands before the call to the base class because FakeSink::encode does the
        // counting: once the first picture is counted, later ones leave first_mean alone.
        if (encoded == 0 && image) {
            long sum[3] = {0, 0, 0};
            const unsigned n = image->Width() * image->Height();
            // Walks the picture as one run of 4-byte pixels without row padding and skips the
            // fourth channel, alpha.
            for (unsigned i = 0; i < n; ++i)
                for (int c = 0; c < 3; ++c)
                    sum[c] += image->ImageData()[4 * i + c];
            // An empty picture gives -1 rather than a division by zero.
            for (int c = 0; c < 3; ++c)
                first_mean[c] = n ? static_cast<int>(sum[c] / n) : -1;
        }
        return FakeSink::encode(image);
    }
    // -1 lies outside the 0 to 255 of a real channel, so it means that no picture was measured.
    std::array<int, 3> first_mean{-1, -1, -1};
};

// Two orchestrations are registered, so a test can tell the one that asked for a transcode from
// another known one; the name "nobody" is left unregistered for the unknown case.
class GlTranscodeTest : public GlFrameCycleTest {
protected:
    void SetUp() override
    {
        GlFrameCycleTest::SetUp();
        r->registry[L"owner"] = owner;
        r->registry[L"other"] = other;
    }
    // Gives the owner's progress texts of one kind of event in the order they were recorded.
    // Comparing the result with a one-element list therefore also checks that the event came
    // exactly once.
    std::vector<std::wstring> sync_texts(const std::wstring& what) const
    {
        std::vector<std::wstring> out;
        for (const auto& e : owner->events)
            if (e.what == what && e.kind == L"Sync Progress")
                out.push_back(e.text);
        return out;
    }
    std::shared_ptr<RecordingOrchestration> owner = std::make_shared<RecordingOrchestration>();
    std::shared_ptr<RecordingOrchestration> other = std::make_shared<RecordingOrchestration>();
};

TEST_F(GlTranscodeTest, EachItemOfThePlaylistGoesIntoItsOwnSinkAndEverySinkIsClosedOnce)
{
    auto playlist = std::make_shared<ColourPlaylist>(
        std::vector<std::array<unsigned char, 4>>{{250, 0, 0, 255}, {0, 250, 0, 255}, {0, 0, 250, 255}});
    std::vector<std::shared_ptr<ColourSink>> sinks{std::make_shared<ColourSink>(), std::make_shared<ColourSink>(),
                                                   std::make_shared<ColourSink>()};
    // The braces take the iterator range and convert each ColourSink pointer to the IFrameSink
    // pointer that Transcode expects; the test keeps its own typed pointers for the checks.
    ASSERT_EQ(r->Transcode(playlist, {sinks.begin(), sinks.end()}, L"Show", L"owner"), Completion);
    EXPECT_EQ(sync_texts(L"start"), std::vector<std::wstring>{L"Started lenticular encoding of: \"Show\""});

    for (size_t item = 0; item < sinks.size(); ++item) {
        r->pass(); // installs this item's net (and, first, makes the playlist current)
        r->pass();
        // Arms the end of the item; the pass below pulls and so meets it. Each item thus takes
        // three passes, and its sink must have pictures by the end of the third.
        playlist->finish_item();
        r->pass();
        // Pictures are read back a pass or two late: the item's end hands its sink the rest.
        EXPECT_GT(sinks[item]->encoded, 0) << "item " << item;
    }
    r->pass();

    const std::array<std::array<int, 3>, 3> expected{{{250, 0, 0}, {0, 250, 0}, {0, 0, 250}}};
    for (size_t i = 0; i < sinks.size(); ++i) {
        EXPECT_EQ(sinks[i]->closed, 1) << "sink " << i;
        // The dominant channel of each sink's picture is its own item's.
        const auto& mean = sinks[i]->first_mean;
        // Compares the position of the largest channel, not exact levels: sink 1 expects {0, 250,
        // 0}, so index 1. Equal values give the first index, so an untouched {-1, -1, -1} would
        // look like red; the encoded counts checked in the loop rule that out.
        const size_t brightest = std::max_element(mean.begin(), mean.end()) - mean.begin();
        EXPECT_EQ(brightest, std::max_element(expected[i].begin(), expected[i].end()) - expected[i].begin())
            << "sink " << i;
    }
    EXPECT_EQ(sync_texts(L"end"), std::vector<std::wstring>{L"completed lenticular encoding of: \"Show\""});
    EXPECT_FALSE(sync_texts(L"update").empty());
    EXPECT_EQ(r->TranscodeCancel(L"owner", [] {}), Aborted) << "nothing runs any more";
}

TEST_F(GlTranscodeTest, BadRequestsChangeNothing)
{
    auto playlist = std::make_shared<ColourPlaylist>(std::vector<std::array<unsigned char, 4>>{{9, 9, 9, 255}});
    EXPECT_EQ(r->Transcode(playlist, std::vector<std::shared_ptr<IFrameSink>>{}, L"Show", L"owner"), ErrorInParams);
    auto sink = std::make_shared<ColourSink>();
    EXPECT_EQ(r->Transcode(playlist, std::vector<std::shared_ptr<IFrameSink>>{sink}, L"Show", L"nobody"), UnknownOrchestration);
    // The cast to IFrameSource, with a single sink, selects the other Transcode overload, which
    // has to refuse an unknown orchestration too.
    EXPECT_EQ(r->Transcode(std::static_pointer_cast<IFrameSource>(playlist), sink, L"Show", L"nobody"),
              UnknownOrchestration);
    // Two passes give a wrongly accepted request the chance to install its net and show itself in
    // the checks below.
    r->pass();
    r->pass();
    EXPECT_EQ(sink->encoded, 0);
    EXPECT_EQ(r->current_source(), nullptr);
    EXPECT_TRUE(owner->events.empty());
}

// A play asked for before a sync can reach the renderer after the sync's transcode started: the
// transcode still ends with its own playlist, completes that playlist's work only, and the
// played playlist is shown afterwards.
TEST_F(GlTranscodeTest, ASourceSetAfterTheTranscodeStartedLetsItEndAndPlaysAfterwards)
{
    auto synced = std::make_shared<ColourPlaylist>(std::vector<std::array<unsigned char, 4>>{{250, 0, 0, 255}});
    auto played = std::make_shared<ColourPlaylist>(std::vector<std::array<unsigned char, 4>>{{0, 0, 250, 255}});
    auto engine = std::make_shared<WorkEngine>();
    int synced_done = 0, played_done = 0;
    // Both playlists are tracked by one engine with separate counters, so completing the wrong
    // one's work would show.
    engine->track_work(synced, std::make_shared<WorkEngineVerbs>(WorkEngineVerbs{[&] { ++synced_done; }, {}}));
    engine->track_work(played, std::make_shared<WorkEngineVerbs>(WorkEngineVerbs{[&] { ++played_done; }, {}}));
    auto sink = std::make_shared<ColourSink>();
    ASSERT_EQ(r->Transcode(synced, std::vector<std::shared_ptr<IFrameSink>>{sink}, L"Show", L"owner"), Completion);
    // Comes after Transcode but before any pass, so the transcode has been accepted and has drawn
    // nothing yet.
    r->SetFrameSource(played, other);
    r->pass();
    r->pass();
    EXPECT_EQ(played->pulls, 0) << "the encoder pulls only its own playlist";

    synced->finish_item();
    r->pass();
    EXPECT_EQ(sink->closed, 1);
    EXPECT_GT(sink->encoded, 0) << "the pictures still read back reach the sink before it closes";
    EXPECT_EQ(sync_texts(L"end"), std::vector<std::wstring>{L"completed lenticular encoding of: \"Show\""});
    EXPECT_EQ(synced_done, 1);
    EXPECT_EQ(played_done, 0);
    EXPECT_EQ(r->TranscodeCancel(L"owner", [] {}), Aborted) << "the transcode is over";

    // Taken once the transcode is over: the passes below draw the played playlist, and none of its
    // pictures may reach the old sink.
    const int encoded = sink->encoded;
    r->pass();
    r->pass();
    EXPECT_EQ(sink->encoded, encoded);
    EXPECT_EQ(r->current_source(), played);
    EXPECT_GT(played->pulls, 0);
    EXPECT_GT(pixels_near(read(L"RENDERER_VIEW"), {0, 0, 250}), 0) << "the window shows the played playlist";
    played->cancel(); // the engine lets go of it, as its orchestration's teardown would
}

// Who cancels, and what the running transcode does then.
struct CancelCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* label;
    std::wstring caller;
    // What TranscodeCancel returns at once; cancelled tells whether the callback runs and the sink
    // is closed in the passes that follow.
    Results answer;
    bool cancelled;
};

// Printed in test names and failure messages as what it is, not as its bytes.
[[maybe_unused]] void PrintTo(const CancelCase& c, std::ostream* os)
{
    *os << c.label;
}

// Takes the registered "owner" and "other" from the base fixture, so each case differs only in who
// calls.
class GlTranscodeCancelTest : public GlTranscodeTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(GlTranscodeCancelTest, OnlyTheOwnerCancels)
{
    const auto& c = GetParam();
    auto source = std::make_shared<ColourPlaylist>(std::vector<std::array<unsigned char, 4>>{{9, 9, 9, 255}});
    auto sink = std::make_shared<ColourSink>();
    ASSERT_EQ(r->Transcode(std::static_pointer_cast<IFrameSource>(source), sink, L"Clip", L"owner"), Completion);
    r->pass();
    r->pass();
    int done = 0;
    // The answer comes back immediately, but the cancellation itself is carried out in a later
    // pass; done and closed are therefore read only after the two passes below.
    EXPECT_EQ(r->TranscodeCancel(c.caller, [&] { ++done; }), c.answer);
    r->pass();
    r->pass();
    EXPECT_EQ(done, c.cancelled ? 1 : 0);
    EXPECT_EQ(sink->closed, c.cancelled ? 1 : 0);
    if (c.cancelled) {
        const int encoded = sink->encoded;
        r->pass();
        EXPECT_EQ(sink->encoded, encoded) << "the sink gets nothing after the cancellation";
        EXPECT_EQ(r->TranscodeCancel(L"owner", [&] { ++done; }), Aborted);
        EXPECT_TRUE(r->playback_net()) << "the window draws its source again";
    } else {
        // For a refused caller the transcode is still running here, with its sink open.
        EXPECT_TRUE(other->events.empty()) << "another orchestration does not take over the progress";
    }
}

// "other" is registered but does not own the transcode, so it gets Aborted; "nobody" is not
// registered at all and gets UnknownOrchestration.
INSTANTIATE_TEST_SUITE_P(GlCallers, GlTranscodeCancelTest,
                         ::testing::Values(CancelCase{"owner", L"owner", Completion, true},
                                           CancelCase{"another", L"other", Aborted, false},
                                           CancelCase{"unknown", L"nobody", UnknownOrchestration, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(GlTranscodeTest, DeletingThePlaylistBeingTranscodedCancelsIt)
{
    auto playlist = std::make_shared<ColourPlaylist>(std::vector<std::array<unsigned char, 4>>{{9, 9, 9, 255}});
    auto sink = std::make_shared<ColourSink>();
    ASSERT_EQ(r->Transcode(playlist, std::vector<std::shared_ptr<IFrameSink>>{sink}, L"Show", L"owner"), Completion);
    r->pass();
    r->pass();
    // A playlist that is not being transcoded is no error: the call answers Completion and leaves
    // the running transcode alone, while a null one is refused.
    EXPECT_EQ(r->on_orchestration_playlist_delete(std::make_shared<ColourPlaylist>(
                  std::vector<std::array<unsigned char, 4>>{{1, 1, 1, 255}})),
              Completion);
    EXPECT_EQ(sink->closed, 0) << "another playlist's deletion changes nothing";
    EXPECT_EQ(r->on_orchestration_playlist_delete(nullptr), ErrorInParams);

    // Unlike TranscodeCancel, this takes effect within the call: the checks below run without
    // another pass.
    EXPECT_EQ(r->on_orchestration_playlist_delete(playlist), Completion);
    EXPECT_EQ(sink->closed, 1);
    EXPECT_EQ(playlist->stops, 1);
    EXPECT_EQ(r->current_source(), nullptr);
    EXPECT_EQ(sync_texts(L"end"), std::vector<std::wstring>{L"cancelled lenticular encoding of: \"Show\""});
}

// Frames of a written file, or -1 when it cannot be read as video.
int video_frames(const std::string& path)
{
    AVFormatContext* input = nullptr;
    // On failure avformat_open_input leaves no context behind, so returning here has nothing to
    // free.
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    int frames = 0;
    AVPacket* packet = av_packet_alloc();
    // Only a failed open gives -1; without stream information the loop is skipped, the count stays
    // 0 and the cleanup below still runs.
    if (avformat_find_stream_info(input, nullptr) >= 0)
        while (av_read_frame(input, packet) >= 0) {
            // Adds 1 for a packet of a video stream and 0 for any other. Packets are counted
            // without being decoded.
            frames += input->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
            // The packet is reused for each read, so its data has to be released before the next
            // one.
            av_packet_unref(packet);
        }
    av_packet_free(&packet);
    avformat_close_input(&input);
    return frames;
}

// Returns a sink that is already constructed and ready for Transcode; the test of an unwritable
// file builds its sink itself because these expectations would fail there.
std::shared_ptr<IFrameSink> file_sink(const std::string& path)
{
    const auto init = file_sink_settings(path);
    std::shared_ptr<IFrameSink> sink;
    EXPECT_EQ(FrameSinkFactory::instance(init, sink), Completion);
    EXPECT_EQ(sink->final_construct(), Completion);
    return sink;
}

TEST_F(GlTranscodeTest, APlaylistBecomesOneFinishedVideoFilePerItem)
{
    TempDir dir;
    const std::string first = (dir.path() / "first.mp4").string(), second = (dir.path() / "second.mp4").string();
    auto playlist = std::make_shared<ColourPlaylist>(
        std::vector<std::array<unsigned char, 4>>{{200, 30, 30, 255}, {30, 30, 200, 255}});
    ASSERT_EQ(r->Transcode(playlist, std::vector<std::shared_ptr<IFrameSink>>{file_sink(first), file_sink(second)}, L"Show",
                           L"owner"), Completion);
    // Each item gets five passes, the last of which meets its end.
    for (int item = 0; item < 2; ++item) {
        for (int i = 0; i < 4; ++i)
            r->pass();
        playlist->finish_item();
        r->pass();
    }
    r->pass();
    // Lower bounds, since the number of pictures depends on when the net is installed and read
    // back. A file that cannot be opened counts as -1 and fails here as well.
    EXPECT_GE(video_frames(first), 3);
    EXPECT_GE(video_frames(second), 3);
    EXPECT_EQ(sync_texts(L"end"), std::vector<std::wstring>{L"completed lenticular encoding of: \"Show\""});
}

TEST_F(GlTranscodeTest, ASinkWhoseFileCannotBeWrittenFailsTheTranscode)
{
    TempDir dir;
    auto source = std::make_shared<ColourPlaylist>(std::vector<std::array<unsigned char, 4>>{{9, 9, 9, 255}});
    // The folder is never created, so the output file cannot be opened for writing.
    const auto init = file_sink_settings((dir.path() / "missing-folder" / "out.mp4").string());
    std::shared_ptr<IFrameSink> sink;
    ASSERT_EQ(FrameSinkFactory::instance(init, sink), Completion);
    // The answer is left unchecked: what matters here is how the renderer reports the failure once
    // the sink is in use.
    sink->final_construct();
    // The request itself is still accepted; the failure surfaces during the passes and ends the
    // transcode through the owner's "end" event.
    ASSERT_EQ(r->Transcode(std::static_pointer_cast<IFrameSource>(source), sink, L"Clip", L"owner"), Completion);
    for (int i = 0; i < 4; ++i)
        r->pass();
    EXPECT_EQ(sync_texts(L"end"), std::vector<std::wstring>{L"failed lenticular encoding of: \"Clip\""});
    EXPECT_EQ(r->TranscodeCancel(L"owner", [] {}), Aborted) << "the failed transcode is over";
    EXPECT_FALSE(std::filesystem::exists(init->destination_path));
}

} // namespace
