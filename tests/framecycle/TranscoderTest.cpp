// The transcode state: which sink gets which item, who may cancel, and how a transcode ends.
#include <gtest/gtest.h>

#include <mutex>

#include "FrameCycleFakes.h"
#include "graph/FilterNet.h"
#include "gpu/Image.h"
#include "renderer/EncoderNet.h"
#include "gpu/RenderTarget.h"
#include "renderer/Transcoder.h"

using namespace framecycletest;

namespace {

// Runs a Transcoder against recording fakes to check how its sinks, owner and ending hang
// together. A request only prepares the transcode; install_pending() makes it the running one,
// after which pictures go to the sink of the net built last, report_progress() tells the owner,
// and advance() moves on to the next sink. end() or an accepted cancel() followed by
// run_cancellation() finishes it. The fixture's callbacks record the played sources and the sink
// of each built net, so the tests can follow these steps without a renderer.
class TranscoderTest : public ::testing::Test {
protected:
    // Members are constructed in declaration order, so the lock and the containers used by the
    // callbacks stand before transcoder.
    std::recursive_mutex list_lock;
    std::map<std::wstring, std::shared_ptr<RecordingOrchestration>> orchestrations{
        {L"owner", std::make_shared<RecordingOrchestration>()},
        {L"other", std::make_shared<RecordingOrchestration>()}};
    std::vector<std::shared_ptr<IFrameSource>> played;
    std::vector<std::shared_ptr<IFrameSink>> built_for; // the sink each built net writes into
    Transcoder transcoder{
        list_lock,
        [this](const std::wstring& guid) -> std::shared_ptr<IFrameCycleEvents> {
            // An unknown guid gives null, which the transcoder answers with UnknownOrchestration.
            const auto found = orchestrations.find(guid);
            return found == orchestrations.end() ? nullptr : found->second;
        },
        [this](std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameSink> sink) {
            // The sink is copied here before it is moved into the net, so built_for.back() is the
            // sink of the newest net.
            built_for.push_back(sink);
            return build_encoder_net(std::move(source), std::move(sink), nullptr);
        },
        [this](std::shared_ptr<IFrameSource> source) { played.push_back(std::move(source)); }};
    std::shared_ptr<IFrameSource> playlist = std::make_shared<IdleSource>();
    std::vector<std::shared_ptr<FakeSink>> sinks{std::make_shared<FakeSink>(), std::make_shared<FakeSink>(),
                                                 std::make_shared<FakeSink>()};

    std::vector<std::shared_ptr<IFrameSink>> all_sinks() const { return {sinks.begin(), sinks.end()}; }
    RecordingOrchestration& owner() { return *orchestrations[L"owner"]; }
    // What the net built last writes into gets one picture, as a run of that net would give it.
    void encode_one_picture()
    {
        auto image = std::make_shared<Image>(8, 8, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
        // Writes straight into the sink; the net itself is not run.
        built_for.back()->encode(image);
    }
    // Close counts in sink order, so one comparison shows both that a sink was closed and that it
    // was not closed twice.
    std::vector<int> closes() const
    {
        std::vector<int> out;
        for (const auto& s : sinks)
            out.push_back(s->closed);
        return out;
    }
};

TEST_F(TranscoderTest, WritesItemIOfThePlaylistIntoSinkI)
{
    ASSERT_EQ(transcoder.transcode_playlist(playlist, all_sinks(), L"Show", L"owner"), Completion);
    EXPECT_EQ(played, std::vector<std::shared_ptr<IFrameSource>>{playlist});
    EXPECT_EQ(owner().texts(L"start"), std::vector<std::wstring>{L"Started lenticular encoding of: \"Show\""});
    EXPECT_FALSE(transcoder.running()) << "the next pass installs it";
    // transcode_playlist() has built the net and sent the start event, but running() turns true
    // only here.
    transcoder.install_pending();
    ASSERT_TRUE(transcoder.running());

    for (size_t item = 0; item < sinks.size(); ++item) {
        encode_one_picture();
        EXPECT_EQ(sinks[item]->encoded, 1) << "item " << item;
        EXPECT_TRUE(transcoder.report_progress());
        // The last item has no successor, so nothing advances after it and its sink stays open
        // until end().
        if (item + 1 < sinks.size()) {
            transcoder.advance(playlist);
            transcoder.install_pending();
        }
        std::vector<int> expected(sinks.size(), 0);
        // With three sinks the closed count after items 0, 1 and 2 is 1, 2 and 2: advancing closes
        // the sink just left, and the third stays open.
        const size_t finished = item + 1 < sinks.size() ? item + 1 : item; // the last waits for the end
        for (size_t done = 0; done < finished; ++done)
            expected[done] = 1;
        EXPECT_EQ(closes(), expected) << "after item " << item;
    }
    transcoder.end(playlist, Transcoder::Ending::Completed);
    EXPECT_EQ(closes(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(owner().texts(L"end"), std::vector<std::wstring>{L"completed lenticular encoding of: \"Show\""});
    // One update for each of the three report_progress() calls in the loop; neither advance() nor
    // end() adds one.
    EXPECT_EQ(owner().texts(L"update").size(), 3u);
    for (const auto& e : owner().events)
        if (e.what == L"update") {
            EXPECT_EQ(e.kind, L"Sync Progress");
            EXPECT_EQ(e.text, L"frame update");
            EXPECT_FLOAT_EQ(e.interval, 0.25f);
        }
    EXPECT_FALSE(transcoder.running());
    EXPECT_EQ(transcoder.remaining_sinks(), 0u);
    // With nothing running there is no one to tell, so the call returns false.
    EXPECT_FALSE(transcoder.report_progress());
}

TEST_F(TranscoderTest, StaysBoundToItsOwnPlaylist)
{
    ASSERT_EQ(transcoder.transcode_playlist(playlist, all_sinks(), L"Show", L"owner"), Completion);
    transcoder.install_pending();
    // A playlist that is not being transcoded may also advance or end; both calls are compared
    // with the bound playlist and ignored.
    auto shown_instead = std::make_shared<IdleSource>();
    transcoder.advance(shown_instead);
    transcoder.end(shown_instead, Transcoder::Ending::Completed);
    EXPECT_TRUE(transcoder.running());
    EXPECT_EQ(closes(), (std::vector<int>{0, 0, 0}));
    // The first sink belongs to the running net and is no longer counted, so two of the three are
    // still waiting.
    EXPECT_EQ(transcoder.remaining_sinks(), 2u);
    EXPECT_TRUE(owner().texts(L"end").empty());
}

TEST_F(TranscoderTest, RefusesBadRequestsWithoutTouchingARunningTranscode)
{
    EXPECT_EQ(transcoder.transcode_playlist(playlist, {}, L"Show", L"owner"), ErrorInParams);
    EXPECT_EQ(transcoder.transcode_playlist(playlist, all_sinks(), L"Show", L"nobody"), UnknownOrchestration);
    // Both requests are turned down before the playlist is played, so a refusal does not change
    // what is shown.
    EXPECT_TRUE(played.empty());
    EXPECT_EQ(transcoder.cancel(L"owner", [] {}), Aborted) << "nothing runs";

    ASSERT_EQ(transcoder.transcode(playlist, sinks[0], L"First", L"owner"), Completion);
    transcoder.install_pending();
    // Only one transcode can run at a time: a valid second request gets Failure, whoever asks.
    EXPECT_EQ(transcoder.transcode(std::make_shared<IdleSource>(), sinks[1], L"Second", L"other"), Failure);
    // The owner is looked up before the busy check, so an unknown guid is reported as such even
    // while a transcode runs.
    EXPECT_EQ(transcoder.transcode(playlist, sinks[1], L"Second", L"nobody"), UnknownOrchestration);
    // The refused caller must not get a start event, as no end event would ever follow it.
    EXPECT_TRUE(orchestrations[L"other"]->events.empty());
    EXPECT_EQ(sinks[0]->closed, 0) << "the running file is not taken over";
    EXPECT_TRUE(transcoder.report_progress());
    EXPECT_EQ(owner().texts(L"update").size(), 1u) << "the owner still gets its progress";
}

struct CancelCase {
    const char* name;
    const wchar_t* by;
    Results result;
};

// Printed in test names and failure messages as what it is, not as its bytes.
[[maybe_unused]] void PrintTo(const CancelCase& c, std::ostream* os)
{
    *os << c.name;
}

// Takes the fixture unchanged and adds the caller as parameter.
class TranscodeCancelTest : public TranscoderTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(TranscodeCancelTest, OnlyTheOwnerCancels)
{
    const CancelCase c = GetParam();
    ASSERT_EQ(transcoder.transcode_playlist(playlist, all_sinks(), L"Show", L"owner"), Completion);
    transcoder.install_pending();
    int done = 0;
    // The answer comes at once, but the effects are checked only after run_cancellation(), which
    // carries out an accepted request and does nothing for a refused one.
    EXPECT_EQ(transcoder.cancel(c.by, [&] { ++done; }), c.result);
    transcoder.run_cancellation();
    const bool cancelled = c.result == Completion;
    EXPECT_EQ(done, cancelled ? 1 : 0);
    EXPECT_EQ(transcoder.running(), !cancelled);
    // Only the sink in use is closed. The two waiting ones are dropped from the list, so the
    // remaining count falls from 2 to 0.
    EXPECT_EQ(sinks[0]->closed, cancelled ? 1 : 0);
    EXPECT_EQ(transcoder.remaining_sinks(), cancelled ? 0u : 2u);
    EXPECT_EQ(transcoder.report_progress(), !cancelled) << "progress keeps going to the owner";
    EXPECT_EQ(owner().texts(L"update").size(), cancelled ? 0u : 1u);
    if (cancelled) {
        // The first cancellation left nothing to cancel, so even the owner is refused now and the
        // new callback never runs: done stays 1.
        EXPECT_EQ(transcoder.cancel(L"owner", [&] { ++done; }), Aborted);
        transcoder.run_cancellation();
        EXPECT_EQ(done, 1);
    }
}

// The first name becomes part of the test name, so it holds only letters.
INSTANTIATE_TEST_SUITE_P(Callers, TranscodeCancelTest,
                         ::testing::Values(CancelCase{"Owner", L"owner", Completion},
                                           CancelCase{"OtherOrchestration", L"other", Aborted},
                                           CancelCase{"UnknownGuid", L"nobody", UnknownOrchestration}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TranscoderTest, DeletingThePlaylistReportsItCancelled)
{
    ASSERT_EQ(transcoder.transcode_playlist(playlist, all_sinks(), L"Show", L"owner"), Completion);
    transcoder.install_pending();
    transcoder.end(playlist, Transcoder::Ending::Cancelled);
    EXPECT_EQ(owner().texts(L"end"), std::vector<std::wstring>{L"cancelled lenticular encoding of: \"Show\""});
    // The two sinks that were never reached are let go without a close; only the one being written
    // is finished.
    EXPECT_EQ(closes(), (std::vector<int>{1, 0, 0}));
    EXPECT_FALSE(transcoder.running());
}

TEST_F(TranscoderTest, ASinkThatCannotWriteFailsItsTranscode)
{
    // Has to be set before the picture is encoded, since the sink's answer is what marks the
    // transcode as failed.
    sinks[0]->answer = Failure;
    ASSERT_EQ(transcoder.transcode(playlist, sinks[0], L"Show", L"owner"), Completion);
    transcoder.install_pending();
    encode_one_picture();
    // Still true, because there was something to tell: this call finds the failure, sends the end
    // event in place of an update and closes the sink.
    EXPECT_TRUE(transcoder.report_progress());
    EXPECT_EQ(owner().texts(L"end"), std::vector<std::wstring>{L"failed lenticular encoding of: \"Show\""});
    EXPECT_TRUE(owner().texts(L"update").empty());
    EXPECT_FALSE(transcoder.running());
    EXPECT_EQ(sinks[0]->closed, 1);
    // The playlist may still reach its end afterwards. By then no transcode is bound to it, so the
    // owner gets one end event, not two.
    transcoder.end(playlist, Transcoder::Ending::Completed);
    EXPECT_EQ(owner().texts(L"end").size(), 1u) << "no completion follows the failure";
}

} // namespace
