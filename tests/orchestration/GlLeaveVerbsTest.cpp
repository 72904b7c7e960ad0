// Leaving an orchestration while its playlist is on the maker display's real renderer: the
// picture stays, and what stays ends once the renderer lets it go.
#include <atomic>

#include "SyncFixture.h"

namespace {

using namespace synctest;

// A window that hands what it is told to show to its renderer, as the display window does.
class ShowingWindow : public testsupport::RendererWindow {
public:
    using RendererWindow::RendererWindow;
    Results show_source(std::wstring name, std::shared_ptr<Orchestration> orchestration) override
    {
        const Results shown = FakeWindow::show_source(std::move(name), orchestration);
        std::shared_ptr<IFrameSource> source;
        if (shown == Completion && get_active_source(source) == Completion)
            renderer->SetFrameSource(source, orchestration);
        return shown;
    }
};

class GlLeaveVerbs : public SyncTest {
protected:
    void SetUp() override
    {
        SyncTest::SetUp();
        ClassFactory::set_window_maker([this](int head, int, int, unsigned width, unsigned height,
                                              std::shared_ptr<WindowShareParams>, std::shared_ptr<ICalibration>)
                                           -> std::shared_ptr<IWindow> {
            if (!rig.make_window(head, width, height))
                return nullptr;
            return std::make_shared<ShowingWindow>(head, rig.renderer);
        });
    }
    VerbCall play(const std::wstring& name)
    {
        return run(L"play_playlist", Bag().w(L"orchestration", guid).w(L"name", name).i(L"head_index", -1));
    }
    // Enters `name` as a client would; the fixture's orchestration becomes that one.
    void enter(const std::wstring& name)
    {
        const VerbCall call = run(L"enter_orchestration", Bag().w(L"name", name));
        guid = call.out.at(L"payload").wstring_value;
        orchestration = ClassFactory::instance_orchestration(guid, OrchestrationByGUID);
    }
};

TEST_F(GlLeaveVerbs, AShownPlaylistOutlivesItsClientAndEndsWhenAnotherReplacesIt)
{
    auto shown = hold(L"shown", {"shown.png"}, true);
    auto idle = hold(L"idle", {"idle.png"});
    std::atomic<int> idle_cancelled{0};
    auto idle_work = std::make_shared<WorkEngineVerbs>();
    idle_work->on_cancel = [&idle_cancelled] { ++idle_cancelled; };
    orchestration->track_work(idle, idle_work);
    ASSERT_EQ(status_of(play(L"shown")), L"Completion");
    ASSERT_TRUE(pump_until([&] { return rig.renderer->PlayingSource() == shown; }));

    const std::weak_ptr<Orchestration> left = orchestration;
    const std::weak_ptr<IPlaylist> left_shown = shown, left_idle = idle;
    orchestration.reset();
    const VerbCall exit = run(L"exit_orchestration", Bag().w(L"orchestration", guid));
    ASSERT_EQ(status_of(exit), L"Completion");
    EXPECT_TRUE(pump_until([&] { return idle_cancelled == 1; })) << "a playlist nothing showed did not end";
    pump(10);
    EXPECT_EQ(rig.renderer->PlayingSource(), shown) << "the display let the picture go with its client";
    EXPECT_FALSE(left.expired()) << "what the display shows keeps its orchestration";

    // Another client's play takes the display: the left playlist ends, and nothing keeps it
    // (its tracked play, its orchestration) any more.
    enter(L"next");
    ASSERT_TRUE(orchestration);
    const auto other = hold(L"other", {"other.png"}, true);
    ASSERT_EQ(status_of(play(L"other")), L"Completion");
    ASSERT_TRUE(pump_until([&] { return rig.renderer->PlayingSource() == other; }));
    shown.reset();
    idle.reset();
    EXPECT_TRUE(pump_until([&] { return left_shown.expired() && left_idle.expired() && left.expired(); }))
        << "the replaced playlist " << (left_shown.expired() ? "went" : "stayed") << ", its orchestration "
        << (left.expired() ? "went" : "stayed");
    // The last client leaves too: what it left on the display ends with the display's renderer.
    EXPECT_EQ(status_of(run(L"exit_orchestration", Bag().w(L"orchestration", guid))), L"Completion");
}

} // namespace
