// The platform-free half of a display window, over a recording renderer without a GPU and
// scripted displays.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../renderer/RendererFakes.h"
#include "IdleSource.h"
#include "ShellFakes.h"
#include "core/EventDispatcher.h"
#include "core/Events.h"
#include "displays/DeviceTables.h"
#include "shell/BaseWindow.h"
#include "shell/ClassFactory.h"

namespace {

using renderertest::FakeRenderer;

// Records what the renderer does with it.
class PlayedSource : public testsupport::IdleSourceOf<IFrameSource> {
public:
    Results play(std::shared_ptr<IFrameSourceRenderer> renderer) override
    {
        // A dynamic_cast, so a renderer of another kind would be recorded as null and fail the
        // comparison in the tests.
        played_by.push_back(dynamic_cast<Renderer*>(renderer.get()));
        return Completion;
    }
    // One entry per play() call, in order. The raw pointers are only for comparing and keep no
    // renderer alive.
    std::vector<Renderer*> played_by;
};

// The smallest concrete window: it answers the platform's part with fixed values, so what the
// tests observe comes from BaseWindow.
class TestWindow : public BaseWindow {
public:
    // The head is given directly. Nothing checks it against the displays, so tests can use heads
    // that do not exist, such as 5 or -2.
    explicit TestWindow(int head) { head_index_ = head; }
    Results update_window_position(int, int, unsigned, unsigned) override { return Completion; }
    Results show(bool) override { return Completion; }
    Results get_showing(bool& showing) override
    {
        showing = false;
        return Completion;
    }
    Results get_head_index(int& head) override
    {
        head = head_index_;
        return Completion;
    }
    Results final_constuct_log_message(std::wstring& text) override
    {
        text = log_text;
        return log_result;
    }
    // Overriding this overload hides the base's event_sink() that hands out the renderer's sink,
    // so the using declaration below brings that one back.
    void event_sink(std::shared_ptr<Event> event) override { events.push_back(event); }
    using BaseWindow::event_sink;
    using BaseWindow::set_renderer;

    std::wstring log_text = L"window of head 0";
    // Set to Failure by a test to make the description step of the construction fail.
    Results log_result = Completion;
    std::vector<std::shared_ptr<Event>> events;
};

// Displays whose model and monitor name the test sets; a failed query when unset.
class ScriptedDisplays : public shelltest::FakeSystemInformation {
public:
    ScriptedDisplays() : FakeSystemInformation({true, true}) {}
    // Fails for a head past the end of versions: with one model set, head 0 is known and head 1 is
    // not.
    Results monitor_hw(unsigned index, QVTHWVersion& version) override
    {
        if (index >= versions.size())
            return ErrorInParams;
        version = versions[index];
        return Completion;
    }
    Results monitor_name(unsigned index, std::string& name, bool) override
    {
        // The names have their own length, so a head can have a model and still no name.
        if (index >= names.size())
            return Failure;
        name = names[index];
        return Completion;
    }
    // Indexed by head, like names below. Both start empty, so every query fails until a test fills
    // them.
    std::vector<QVTHWVersion> versions;
    std::vector<std::string> names;
};

class BaseWindowTest : public ::testing::Test {
protected:
    // The displays are installed in ClassFactory, outside the fixture, so TearDown has to take
    // them out again.
    void SetUp() override { ClassFactory::set_system_information(displays); }
    void TearDown() override
    {
        // The renderers are shut down while the displays are still installed.
        for (auto& r : renderers_)
            r->Uninitialize();
        ClassFactory::set_system_information(nullptr);
    }

    // A client-driven renderer: set up on this thread, so its work runs here at once; a rate of
    // 0 runs its passes unpaced.
    std::shared_ptr<FakeRenderer> started_renderer(float rate = 30.0f)
    {
        auto r = std::make_shared<FakeRenderer>(dependencies, sink, true);
        auto init = std::make_shared<Initialization>();
        // No render thread is started: passes run only when a test calls render_loop().
        init->threaded = false;
        init->width = 1536;
        init->height = 2048;
        init->clock = std::make_shared<Clock>(rate, ClockType_RealTime);
        EXPECT_EQ(r->Initialize(init), Completion);
        // Kept so that TearDown can shut it down. A test that checks the renderer's lifetime has
        // to empty this list, or the renderer stays alive through it.
        renderers_.push_back(r);
        return r;
    }

    std::shared_ptr<ScriptedDisplays> displays = std::make_shared<ScriptedDisplays>();
    std::shared_ptr<renderertest::FakeService> service = std::make_shared<renderertest::FakeService>();
    // Built from service, which therefore has to stay declared above it: members are initialized
    // in the order of their declaration.
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, nullptr, std::make_shared<testsupport::RecordingLogger>());
    std::shared_ptr<renderertest::NullSink> sink = std::make_shared<renderertest::NullSink>();
    std::vector<std::shared_ptr<FakeRenderer>> renderers_;
};

TEST_F(BaseWindowTest, QueueAndShowHandTheSourceOfThatNameToTheRenderer)
{
    auto window = std::make_shared<TestWindow>(0);
    auto renderer = started_renderer();
    window->set_renderer(renderer);
    auto first = std::make_shared<PlayedSource>();
    auto second = std::make_shared<PlayedSource>();

    std::shared_ptr<IFrameSource> active;
    EXPECT_EQ(window->get_active_source(active), Failure);
    EXPECT_EQ(window->show_source(L"a", nullptr), ErrorInParams) << "nothing queued under that name";
    // The failed show has not made anything active.
    EXPECT_EQ(window->get_active_source(active), Failure);

    EXPECT_EQ(window->queue_source(L"a", first), Completion);
    EXPECT_EQ(window->queue_source(L"a", second), Completion) << "replaces under one name";
    auto orchestration = ClassFactory::instance_orchestration(L"BaseWindowTest", OrchestrationByName);
    EXPECT_EQ(window->show_source(L"a", orchestration), Completion);
    // Replaced in the queue before any show, so it never reaches the renderer.
    EXPECT_TRUE(first->played_by.empty());
    // The play has already happened when show_source() returns, because this thread is the one the
    // renderer was set up on.
    ASSERT_EQ(second->played_by.size(), 1u);
    EXPECT_EQ(second->played_by[0], renderer.get());
    ASSERT_EQ(window->get_active_source(active), Completion);
    EXPECT_EQ(active.get(), second.get());

    // Shown stays queued: showing it again hands it over again, an empty orchestration included.
    EXPECT_EQ(window->show_source(L"a", nullptr), Completion);
    EXPECT_EQ(second->played_by.size(), 2u);
    EXPECT_EQ(window->show_source(L"b", nullptr), ErrorInParams);
    ASSERT_EQ(window->get_active_source(active), Completion);
    EXPECT_EQ(active.get(), second.get()) << "an unknown name leaves the active source";
    // The orchestration is registered by name outside the fixture, so it is removed here.
    ClassFactory::remove_orchestration(L"BaseWindowTest", OrchestrationByName);
}

// Two shows of different sources at once (a play verb on the render thread, autostart on the
// main thread): the source the window reports active is the one its renderer shows.
TEST_F(BaseWindowTest, TwoShowsAtOnceLeaveActiveTheSourceTheRendererShows)
{
    auto window = std::make_shared<TestWindow>(0);
    // Unpaced because of the number of passes: 500 rounds of two make 1000, which at 30 a second
    // would take over half a minute.
    auto renderer = started_renderer(0.0f);
    window->set_renderer(renderer);
    const std::array<std::wstring, 2> names{L"a", L"b"};
    for (const auto& name : names)
        ASSERT_EQ(window->queue_source(name, std::make_shared<PlayedSource>()), Completion);
    int mismatches = 0;
    // Whether the two calls really interleave is a matter of chance in any one round, hence the
    // many rounds.
    for (int round = 0; round < 500; ++round) {
        std::atomic<int> ready{0};
        // A starting gate: each thread counts itself in and spins until both are there, so that
        // the two show_source() calls begin as close together as possible.
        const auto show = [&](const std::wstring& name) {
            ++ready;
            while (ready.load() < 2)
                std::this_thread::yield();
            window->show_source(name, nullptr);
        };
        // The names swap each round: in round 0 the first thread shows a and the second b, in
        // round 1 the other way round. A head start of the first thread thus does not always
        // favour the same source.
        std::thread first(show, names[round % 2]);
        std::thread second(show, names[1 - round % 2]);
        first.join();
        second.join();
        // Shows from other threads reach this client-driven renderer in its next pass; the
        // source becomes current in the pass after.
        renderer->render_loop(renderer);
        renderer->render_loop(renderer);
        std::shared_ptr<IFrameSource> active;
        ASSERT_EQ(window->get_active_source(active), Completion);
        // Either source may win the race; it only matters that the window and the renderer agree
        // on which.
        if (active != renderer->PlayingSource())
            ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(BaseWindowTest, SubscriptionIsOncePerDispatcherAndGoesWithTheWindow)
{
    auto dispatcher = std::make_shared<EventDispatcher>();
    auto window = std::make_shared<TestWindow>(0);
    EXPECT_EQ(window->subscribe_to_events(nullptr), ErrorInParams);
    EXPECT_EQ(window->subscribe_to_events(dispatcher), Completion);
    EXPECT_EQ(window->subscribe_to_events(dispatcher), Aborted);
    // dispatch() answers true when a listener took the event. The count of events is what tells
    // one subscription from two.
    EXPECT_TRUE(dispatcher->dispatch(Event::create(Event::KEYDOWN, nullptr, 0)));
    EXPECT_EQ(window->events.size(), 1u) << "one listener, not two";
    EXPECT_TRUE(dispatcher->dispatch(Event::create(Event::UPDATE, nullptr, 0)));
    EXPECT_EQ(window->events.size(), 2u) << "and one for updates";

    // The dispatcher outlives the window here. It must not own the window, or this reset would not
    // destroy it and the listeners would remain.
    window.reset();
    EXPECT_FALSE(dispatcher->hasListener(Event::KEYDOWN));
    EXPECT_FALSE(dispatcher->hasListener(Event::UPDATE));
    EXPECT_FALSE(dispatcher->dispatch(Event::create(Event::KEYDOWN, nullptr, 0)));
}

TEST_F(BaseWindowTest, TeardownReleasesTheRendererAndAnswersInTeardownEachTime)
{
    auto window = std::make_shared<TestWindow>(0);
    auto renderer = started_renderer();
    window->set_renderer(renderer);
    std::shared_ptr<IFrameSourceEventSink> sink;
    window->event_sink(sink);
    // The cast makes both sides pointers to the same base class, as the address of a base within
    // the renderer may differ from that of the renderer itself.
    EXPECT_EQ(sink.get(), static_cast<IFrameSourceEventSink*>(renderer.get()));
    // The sink shares ownership of the renderer, so keeping it would stop the weak pointer below
    // from expiring.
    sink.reset();
    unsigned width = 0, height = 0;
    EXPECT_EQ(window->window_dimensions(width, height), Completion);
    EXPECT_EQ(std::pair(width, height), std::pair(1536u, 2048u));
    EXPECT_TRUE(window->renderer_initialized());

    const std::weak_ptr<Renderer> weak = renderer;
    // With the fixture's list and the local pointer gone, the window is the last owner in the
    // test. The expiry after the teardown then shows that the window let go.
    renderers_.clear();
    renderer.reset();
    EXPECT_EQ(window->teardown_process(), InTeardown);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(window->teardown_process(), InTeardown);
    // The sink is empty going in and has to stay so, since no renderer is left to provide one.
    window->event_sink(sink);
    EXPECT_FALSE(sink);
}

TEST_F(BaseWindowTest, EveryForwardWithoutARendererAnswersFailure)
{
    auto window = std::make_shared<TestWindow>(0);
    // Recognizable start values: a forward that wrote to its outputs before failing would change
    // the 7 or the 9.
    unsigned a = 7, b = 9;
    float f = 0;
    int i = 0;
    SubpixelCell cell{};
    char path[] = "x.png";
    void* out = nullptr;
    // One call per forwarding operation, each labelled for the failure message. The typed null
    // pointers in the first two choose between the overloads of transcode.
    const std::vector<std::pair<const char*, std::function<Results()>>> cases = {
        {"transcode", [&] { return window->transcode(std::shared_ptr<IFrameSource>(), nullptr, L"n", L"g"); }},
        {"transcode playlist", [&] { return window->transcode(std::shared_ptr<IPlaylist>(), {}, L"n", L"g"); }},
        {"transcode_cancel", [&] { return window->transcode_cancel(L"g", [] {}); }},
        {"window_dimensions", [&] { return window->window_dimensions(a, b); }},
        {"max_texture_size", [&] { return window->max_texture_size(a); }},
        {"set_interop", [&] { return window->set_interop_quilt_texture(1, PixelFormats(0), 1, 1, 1, 1, 1, 0); }},
        {"draw_interop", [&] { return window->draw_interop_quilt_texture(1, PixelFormats(0), 1, 1, 1, 1, 1, 0); }},
        {"quiltify", [&] { return window->quiltify_rgbd(1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, L"i", L"o"); }},
        {"save_texture", [&] { return window->save_texture_to_file(1, "x.png", PixelFormats(0), 1, 1); }},
        {"save_image", [&] { return window->save_image_to_file("x.png", &a, PixelFormats(0), 1, 1); }},
        {"release_metal", [&] { return window->release_metal_texture(nullptr); }},
        {"create_metal", [&] { return window->create_metal_texture_with_iosurface(nullptr, &out); }},
        {"copy_metal", [&] { return window->copy_metal_texture(nullptr, nullptr); }},
        {"save_metal", [&] { return window->save_metal_texture_to_file(path, nullptr, PixelFormats(0), 1, 1); }},
        {"draw_metal", [&] { return window->draw_interop_quilt_texture_metal(nullptr, 1, 1, 1, 0); }},
        {"get_calibration", [&] { return window->get_calibration(&f, &f, &f, &i, &i, &f, &f, &i, &i, &cell); }},
        {"set_calibration", [&] { return window->set_calibration(0, 1, 0, 1, 1, 1, 0, 0, 1, &cell); }},
    };
    // An EXPECT rather than an ASSERT, so one wrong answer does not hide the others.
    for (const auto& [name, call] : cases)
        EXPECT_EQ(call(), Failure) << name;
    EXPECT_EQ(std::pair(a, b), std::pair(7u, 9u)) << "outputs untouched";
    EXPECT_FALSE(window->renderer_initialized());
    window->LockInteropMutex(); // does nothing, and does not crash
    window->UnlockInteropMutex();
}

TEST_F(BaseWindowTest, OperationsTheRendererLacksAnswerNotImplementedWithARenderer)
{
    auto window = std::make_shared<TestWindow>(0);
    // A renderer that is set changes the answer: the same calls give Failure without one, so a
    // caller can tell a missing renderer from a missing operation.
    window->set_renderer(started_renderer());
    char path[] = "x.png";
    void* out = nullptr;
    EXPECT_EQ(window->draw_interop_quilt_texture(1, PixelFormats(0), 1, 1, 1, 1, 1, 0), NotImplemented);
    EXPECT_EQ(window->quiltify_rgbd(1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, L"i", L"o"), NotImplemented);
    EXPECT_EQ(window->save_texture_to_file(1, "x.png", PixelFormats(0), 1, 1), NotImplemented);
    EXPECT_EQ(window->release_metal_texture(nullptr), NotImplemented);
    EXPECT_EQ(window->create_metal_texture_with_iosurface(nullptr, &out), NotImplemented);
    EXPECT_EQ(window->copy_metal_texture(nullptr, nullptr), NotImplemented);
    EXPECT_EQ(window->save_metal_texture_to_file(path, nullptr, PixelFormats(0), 1, 1), NotImplemented);
    EXPECT_EQ(window->draw_interop_quilt_texture_metal(nullptr, 1, 1, 1, 0), NotImplemented);
    EXPECT_EQ(window->set_interop_quilt_texture(1, PixelFormats(0), 1, 1, 1, 1, 1, 0), NotImplemented)
        << "not an OpenGL renderer";
}

TEST_F(BaseWindowTest, CalibrationCellsStopAtTheCallersCount)
{
    auto window = std::make_shared<TestWindow>(0);
    window->set_renderer(started_renderer());
    std::array<SubpixelCell, 3> given{};
    // The cells carry 1, 2 and 3, so a copied cell can be told from its neighbours and from an
    // untouched one.
    for (int k = 0; k < 3; ++k)
        given[k].ROffsetX = static_cast<float>(k + 1);
    ASSERT_EQ(window->set_calibration(0.5f, 40, -0.1f, 1536, 2048, 300, 0, 1, 3, given.data()), Completion);

    std::array<SubpixelCell, 3> taken{};
    // A marker in the slot just past the capacity of 2 that is passed below.
    taken[2].ROffsetX = -99;
    float center = 0, pitch = 0, slope = 0, dpi = 0, flip = 0;
    // count goes in as the capacity of the caller's array and comes back as the number of cells
    // there are: 2 in, 3 out.
    int w = 0, h = 0, mode = 0, count = 2;
    // Incomplete still delivers what fits: cells 1 and 2 and the other calibration values are
    // written, and only the third cell is left out.
    EXPECT_EQ(window->get_calibration(&center, &pitch, &slope, &w, &h, &dpi, &flip, &mode, &count, taken.data()),
              Incomplete);
    EXPECT_EQ(count, 3) << "the full count";
    EXPECT_EQ(taken[1].ROffsetX, 2.0f);
    EXPECT_EQ(taken[2].ROffsetX, -99.0f) << "nothing past the capacity";
    EXPECT_EQ(std::tuple(center, w, h), std::tuple(0.5f, 1536, 2048));
}

TEST_F(BaseWindowTest, DeviceNameFollowsTheLengthThenBufferProtocol)
{
    // Only head 0 is described, so the window on head 5 further down has neither model nor name.
    displays->versions = {pellin};
    displays->names = {"QVT-A1234567"};
    auto window = std::make_shared<TestWindow>(0);
    const std::wstring model = utf8_to_wide_lossy(QVTHWVersionNamesLong[pellin]);
    // The short buffer below takes 2 characters, so the text has to be longer for the cut to show.
    ASSERT_GT(model.size(), 2u);

    EXPECT_EQ(window->get_device_name(nullptr, nullptr), Failure);
    int length = 0;
    // Without a buffer the call only reports the length needed, which the caller then passes back
    // as the capacity.
    EXPECT_EQ(window->get_device_name(&length, nullptr), Completion);
    EXPECT_EQ(length, static_cast<int>(model.size()));

    // One place more than the text needs, filled with a marker: a terminator written after the
    // text would overwrite it.
    std::vector<wchar_t> exact(model.size() + 1, L'#');
    EXPECT_EQ(window->get_device_name(&length, exact.data()), Completion);
    EXPECT_EQ(std::wstring(exact.data(), model.size()), model);
    EXPECT_EQ(exact.back(), L'#') << "no terminator";

    // A short buffer on the heap, so that an overrun shows under the address sanitizer.
    const int capacity = 2;
    auto short_buffer = std::make_unique<wchar_t[]>(capacity);
    length = capacity;
    EXPECT_EQ(window->get_device_name(&length, short_buffer.get()), Incomplete);
    // The length reported is that of the whole text, not the 2 characters copied, so a caller can
    // allocate enough and ask again.
    EXPECT_EQ(length, static_cast<int>(model.size()));
    EXPECT_EQ(std::wstring(short_buffer.get(), capacity), model.substr(0, capacity));

    length = 0;
    EXPECT_EQ(window->get_device_serial(&length, nullptr), Completion);
    // The serial is the monitor name as it stands: QVT- and eight more characters make 12.
    EXPECT_EQ(length, 12);
    std::vector<wchar_t> serial(12);
    EXPECT_EQ(window->get_device_serial(&length, serial.data()), Completion);
    EXPECT_EQ(std::wstring(serial.data(), 12), L"QVT-A1234567");

    // Head 5 lies past the end of both lists, so both queries fail.
    auto unknown = std::make_shared<TestWindow>(5);
    length = 3;
    EXPECT_EQ(unknown->get_device_serial(&length, serial.data()), Completion);
    EXPECT_EQ(length, 0) << "a failed query is an empty text";
    EXPECT_EQ(unknown->get_device_name(&length, nullptr), Completion);
    // An unknown model is not an empty text, unlike the serial: it is named as a third-party
    // display.
    EXPECT_EQ(length, static_cast<int>(utf8_to_wide_lossy(QVTHWVersionNamesLong[thirdparty]).size()));
}

TEST_F(BaseWindowTest, DefaultQuiltSettingsComeFromTheDisplayModel)
{
    displays->versions = {pellin, thirdparty};
    // Heads 0 and 1 have a model in versions, the other two have none. Every head but 0 answers
    // Completion with zeros, so a caller has to look at the values, not at the result.
    const struct {
        int head;
        float aspect;
        std::array<int, 4> ints;
    } cases[] = {
        {0, 0.75f, {3360, 3360, 8, 6}},
        {1, 0.0f, {0, 0, 0, 0}},  // another maker's display
        {-2, 0.0f, {0, 0, 0, 0}}, // off-screen: no display
        {7, 0.0f, {0, 0, 0, 0}},  // a head the list does not know
    };
    for (const auto& c : cases) {
        auto window = std::make_shared<TestWindow>(c.head);
        // Starts at -1 so that the expected zeros can only have been written by the call.
        float aspect = -1;
        std::array<int, 4> ints{-1, -1, -1, -1};
        EXPECT_EQ(window->get_default_quilt_settings(&aspect, &ints[0], &ints[1], &ints[2], &ints[3]), Completion);
        EXPECT_EQ(aspect, c.aspect) << c.head;
        EXPECT_EQ(ints, c.ints) << c.head;
    }
    auto window = std::make_shared<TestWindow>(0);
    float aspect = -1;
    int x = -1;
    // One missing output is enough to refuse the call, and that is checked before any of the
    // others is written: aspect keeps its -1.
    EXPECT_EQ(window->get_default_quilt_settings(&aspect, &x, &x, &x, nullptr), Failure);
    EXPECT_EQ(aspect, -1.0f) << "nothing written";
}

TEST_F(BaseWindowTest, ConstructionLogsTheDescriptionOnlyWhenItWasMade)
{
    auto window = std::make_shared<TestWindow>(0);
    // Named with its class, so that the base's own step runs even if a derived window overrides
    // it.
    EXPECT_EQ(window->BaseWindow::final_construct(), Completion);
    window->log_result = Failure;
    // The result of the description step becomes the result of the construction.
    EXPECT_EQ(window->BaseWindow::final_construct(), Failure);
}

TEST_F(BaseWindowTest, InputCallbacksGoToTheProcessDispatcherForThisWindow)
{
    // Static because the callback captures nothing: the lambda can reach the variable only if it
    // does not live on the stack.
    static int heard = 0;
    // A static keeps its value when the test is repeated in one process, so it starts from 0 here.
    heard = 0;
    auto window = std::make_shared<TestWindow>(0);
    const IWindow::InputCallback callback = [](int a, int b, unsigned long user) {
        heard = a + b + static_cast<int>(user);
    };
    EXPECT_EQ(window->register_keydown_callback(nullptr, 1), Failure);
    EXPECT_EQ(window->register_keydown_callback(callback, 100), Completion);
    auto dispatcher = ClassFactory::instance_dispatcher();
    EXPECT_TRUE(dispatcher->trigger_external_keydown_callbacks(window, 1, 2));
    // 1 + 2 + 100: the two values of the trigger, then the user value given at registration, which
    // comes back as the third argument.
    EXPECT_EQ(heard, 103);
    EXPECT_FALSE(dispatcher->trigger_external_keyup_callbacks(window, 1, 2)) << "only its own kind";
    // The callback and the user value are the same as at registration. The second attempt fails
    // because nothing is left to remove.
    EXPECT_EQ(window->unregister_keydown_callback(callback, 100), Completion);
    EXPECT_EQ(window->unregister_keydown_callback(callback, 100), Failure);
    EXPECT_FALSE(dispatcher->trigger_external_keydown_callbacks(window, 1, 2));
}

} // namespace
