// A renderer reaches the orchestrations of the process registry by GUID: the one that started a
// transcode gets its progress, the one holding a cleared playlist hears of it, and a GUID that
// names none is refused.
#include <gtest/gtest.h>

#include "../framecycle/FrameCycleFakes.h"
#include "../renderer/RendererFakes.h"
#include "OrchestrationFakes.h"
#include "gpu/Initialization.h"

using namespace orchtest;

namespace {

class RendererLookupTest : public RegistryTest {
protected:
    void SetUp() override
    {
        auto init = std::make_shared<Initialization>();
        init->threaded = false; // this thread runs the passes
        init->width = 4;
        init->height = 3;
        ASSERT_EQ(renderer->Initialize(init), Completion);
        ASSERT_EQ(studio->add_event_sink(L"client", events), Completion);
    }
    void TearDown() override
    {
        // As a client does at the end: the dependencies list the renderer until then.
        renderer->Uninitialize();
        renderer.reset();
        RegistryTest::TearDown();
    }

    std::shared_ptr<renderertest::FakeService> service = std::make_shared<renderertest::FakeService>();
    std::shared_ptr<renderertest::FakeRenderer> renderer = std::make_shared<renderertest::FakeRenderer>(
        std::make_shared<InterRendererDependencies>(service, nullptr, std::make_shared<testsupport::RecordingLogger>()),
        std::make_shared<renderertest::NullSink>(), true);
    std::shared_ptr<Orchestration> studio = enter(L"studio");
    std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
};

TEST_F(RendererLookupTest, ClearingAPlaylistTellsTheOrchestrationHoldingIt)
{
    auto playlist = std::make_shared<FakePlaylist>();
    ASSERT_EQ(studio->add_playlist(L"lobby", playlist), Completion);
    renderer->SetFrameSource(playlist, nullptr);
    renderer->PreRender();
    ASSERT_EQ(renderer->ClearPlaylistFrameSource(), Completion);
    ASSERT_TRUE(drain(*studio));
    const auto ends = events->texts_of("Progress Completion");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NE(ends[0].find("User cleared playlist: lobby"), std::string::npos) << ends[0];
}

TEST_F(RendererLookupTest, TranscodesAreStartedAndCancelledByTheirOrchestrationsGuid)
{
    auto source = std::make_shared<framecycletest::IdleSource>();
    auto sink = std::make_shared<framecycletest::FakeSink>();
    EXPECT_EQ(renderer->Transcode(source, sink, L"Clip", L"no-such-guid"), UnknownOrchestration);
    EXPECT_EQ(renderer->TranscodeCancel(L"no-such-guid", [] {}), UnknownOrchestration);
    ASSERT_EQ(renderer->Transcode(source, sink, L"Clip", studio->GUID()), Completion);
    ASSERT_TRUE(drain(*studio));
    const auto starts = events->texts_of("Progress Start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].find(R"(Started lenticular encoding of: \"Clip\")"), std::string::npos) << starts[0];

    auto other = enter(L"other");
    EXPECT_EQ(renderer->TranscodeCancel(other->GUID(), [] {}), Aborted) << "only the owner cancels";
    EXPECT_EQ(renderer->TranscodeCancel(studio->GUID(), [] {}), Completion);
}

} // namespace
