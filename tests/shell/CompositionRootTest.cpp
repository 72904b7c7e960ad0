// The composition root: the window registry, transports and the IPC poller, teardown.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "RecordingLogger.h"
#include "ShellFakes.h"
#include "core/Helpers.h"
#include "core/ProcessEnding.h"
#include "core/ProcessLogger.h"
#include "core/ProcessSettings.h"
#include "core/ProcessUsageTracker.h"
#include "displays/IMonitorGeometry.h"
#include "displays/ProcessSystemInformation.h"
#include "gpu/GpuRelease.h"
#include "linux/Logger.h"
#include "media/ProcessFileCache.h"
#include "orchestration/Orchestration.h"
#include "orchestration/ProcessOrchestrations.h"
#include "orchestration/ProcessVerbAtlas.h"
#include "orchestration/ProcessWindows.h"
#include "renderer/IFrameCycleEvents.h"
#include "renderer/ProcessOrchestrationEvents.h"
#include "renderer/IWindow.h"
#include "renderer/InterRendererDependencies.h"
#include "renderer/ProcessInterRendererDependencies.h"
#include "renderer/ProcessService.h"

namespace {

using namespace std::chrono_literals;
using namespace shelltest;
using testsupport::eventually;
using testsupport::FakeWindow;

// Drives ClassFactory through the ShellTest fixture: a test asks it for windows, transports or
// services, then reads its registries and the counters kept by the fakes. What it holds is
// process-wide, so a test that replaces the service or a maker puts the former one back before it
// ends. A teardown in mid-test also releases the system information, and a test that needs
// displays afterwards installs it again. The later tests reach the same objects through the
// process_ accessors and compare pointers, so a copy would fail them.
class CompositionRootTest : public ShellTest {};

// A null window gives -100, which is neither a display index nor the -2 of an offscreen window, so
// a refused request and a wrong head show up in the same comparison.
int head_of(const std::shared_ptr<IWindow>& window)
{
    int head = -100;
    if (window)
        window->get_head_index(head);
    return head;
}

TEST_F(CompositionRootTest, WindowLookUpTable)
{
    // Displays 0, 2 and 3 are the maker's. Display 1 exists without being one, and nothing exists
    // at 4 or above.
    information->set_makers({true, false, true, true});
    ASSERT_TRUE(ClassFactory::instance_window(2, nullptr));
    ASSERT_TRUE(ClassFactory::instance_window(3, nullptr));
    // -1 is the lowest registered head, not the first maker display (0).
    EXPECT_EQ(head_of(ClassFactory::instance_window(-1, nullptr)), 2);
    // The request for -1 found the window of head 2, so the count stays at the two made above.
    EXPECT_EQ(made_count(), 2u);

    // Making checks only that the display exists (1 is not the maker's, yet gets a window).
    struct Case {
        int head;
        int expected; // -100: none
    } cases[] = {{5, -100}, {-2, -100}, {3, 3}, {1, 1}};
    // Of the four cases, 5 and -2 make nothing, 3 is found in the registry and 1 is made, which
    // takes the count from 2 to 3.
    for (const auto& c : cases) {
        EXPECT_EQ(head_of(ClassFactory::instance_window(c.head, nullptr)), c.expected) << c.head;
        std::shared_ptr<IWindow> found;
        // get_window looks up without making. It is asked after instance_window, so for head 1 it
        // must find the window that the line above just registered.
        EXPECT_EQ(ClassFactory::get_window(found, c.head), c.expected == -100 ? Failure : Completion) << c.head;
    }
    EXPECT_EQ(made_count(), 3u);
    // Heads 2 and 3 were handed out twice, yet each window is subscribed once: subscribing belongs
    // to the making and not to the look-up.
    for (auto& window : made)
        EXPECT_EQ(window->subscriptions(), 1);
}

TEST_F(CompositionRootTest, MinusOneMakesTheWindowOfTheFirstMakerDisplay)
{
    information->set_makers({false, true});
    // With nothing registered, -1 falls through to the first maker display. Display 0 exists but
    // is not one, so the answer is 1 and not 0.
    EXPECT_EQ(head_of(ClassFactory::instance_window(-1, nullptr)), 1);
    information->set_makers({false, false});
    // The window of head 1 would still answer a request for -1, so the registry has to be emptied
    // first. The teardown also lets go of the system information, hence the line after it.
    ClassFactory::teardown_process();
    ClassFactory::set_system_information(information);
    // Neither a registered window nor a maker display is left to choose from: the result is null,
    // and nothing is registered on the way.
    EXPECT_FALSE(ClassFactory::instance_window(-1, nullptr));
    EXPECT_TRUE(ClassFactory::registered_windows().empty());
}

TEST_F(CompositionRootTest, AWindowWhoseConstructionFailedIsTornDownAndNotRegistered)
{
    // The maker does return a window, but one built with Failure, so the factory has an object in
    // hand that it must dispose of and not give out.
    make_window = [](int head) { return std::make_shared<FakeWindow>(head, Failure); };
    EXPECT_FALSE(ClassFactory::instance_window(0, nullptr));
    EXPECT_FALSE(ClassFactory::instance_offscreen_window(64, 64, nullptr, 0, 0, nullptr));
    EXPECT_TRUE(ClassFactory::registered_windows().empty());
    // One window came from each of the two requests. The fixture's list still holds both, which is
    // why their teardowns can be counted after the factory has dropped them.
    ASSERT_EQ(made_count(), 2u);
    for (const auto& window : made)
        EXPECT_EQ(window->teardowns(), 1) << "its renderer may hold it: only a teardown lets both go";
}

TEST_F(CompositionRootTest, MakingTheServiceInstallsTheGpuReleasePoster)
{
    // The service and the poster are both cleared first, so a poster found further down can have
    // come from nothing but instance_service.
    ClassFactory::set_service(nullptr);
    SetGpuReleasePoster({});
    const auto made_service = ClassFactory::instance_service(0, nullptr, true);
    ASSERT_TRUE(made_service);
    // The dropped count belongs to the process and may already be above zero, so the test compares
    // against this starting value.
    const uint64_t dropped = DroppedGpuReleases();
    EXPECT_TRUE(PostGpuRelease({nullptr, [](OpenGLEncapsulation&) {}})) << "posted to the service's list";
    EXPECT_EQ(DroppedGpuReleases(), dropped);
    // Runs what was posted while its service is still at hand, before the poster is taken away for
    // the second half of the test.
    made_service->execute_destructors_in_render_thread(nullptr);
    SetGpuReleasePoster({});
    EXPECT_FALSE(PostGpuRelease({nullptr, [](OpenGLEncapsulation&) {}}));
    EXPECT_EQ(DroppedGpuReleases(), dropped + 1) << "a release with no poster is counted";
    // Puts the fixture's own service back in place of the one made here.
    ClassFactory::set_service(service);
}

TEST_F(CompositionRootTest, AParkedWindowIsHandedOutAsItIs)
{
    ASSERT_TRUE(ClassFactory::instance_window(1, nullptr));
    // Display 1 stops being a maker display. The poll pass is run by hand, so the window is parked
    // by the time the call returns and the test need not wait for a timer.
    information->set_makers({true, false, false});
    ClassFactory::hardware_poll_pass();
    ASSERT_EQ(ClassFactory::parked_windows().count(1), 1u);
    EXPECT_EQ(ClassFactory::instance_window(1, nullptr), made[0]);
    // Display 0 is a maker display without a window, yet -1 gives the parked window of head 1: a
    // window that exists, even a parked one, comes before making a new one.
    EXPECT_EQ(ClassFactory::instance_window(-1, nullptr), made[0]) << "no window registered: the first parked";
    EXPECT_EQ(made_count(), 1u);
    // Being handed out twice has not taken the window out of the parked list. That happens in the
    // poll pass below, once its display is back.
    EXPECT_EQ(ClassFactory::parked_windows().count(1), 1u);
    information->set_makers({true, true, false});
    ClassFactory::hardware_poll_pass();
    EXPECT_TRUE(ClassFactory::parked_windows().empty());
}

TEST_F(CompositionRootTest, TwoThreadsAskingForOneHeadGetOneWindow)
{
    std::shared_ptr<IWindow> first, second;
    // Each thread raises this after storing its result. The two pointers are read after the joins,
    // which is what makes reading them from this thread well defined.
    std::atomic<int> done{0};
    std::thread a([&] { first = ClassFactory::instance_window(0, nullptr); ++done; });
    std::thread b([&] { second = ClassFactory::instance_window(0, nullptr); ++done; });
    // This thread keeps running main-thread work while it waits, since a request from another
    // thread may depend on it. Joining first would stop that work and could leave all three
    // threads waiting.
    EXPECT_TRUE(eventually([&] {
        service->do_main_thread_work();
        return done == 2;
    }, 10s));
    a.join();
    b.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    // Equal pointers alone would not show a second window that was made and then thrown away; the
    // count does.
    EXPECT_EQ(made_count(), 1u);
}

TEST_F(CompositionRootTest, OffscreenWindowsAreNotRegistered)
{
    // Both requests have the same arguments and must still give two windows: there is no look-up
    // by size, and the shared head index of -2 is not a key.
    auto one = ClassFactory::instance_offscreen_window(64, 32, nullptr, 0, 0, nullptr);
    auto two = ClassFactory::instance_offscreen_window(64, 32, nullptr, 0, 0, nullptr);
    ASSERT_TRUE(one && two);
    EXPECT_NE(one, two);
    EXPECT_EQ(head_of(one), -2);
    EXPECT_TRUE(ClassFactory::registered_windows().empty());
}

TEST_F(CompositionRootTest, AnUnknownKindStartsNothingAndTheFirstTransportStartsTheIpcPollerOnce)
{
    // Both fakes are built with NotImplemented, an answer that must not end the polling: the wait
    // below needs at least three polls of each.
    auto nng = std::make_shared<FakeTransport>(NotImplemented);
    auto http = std::make_shared<FakeTransport>(NotImplemented);
    ClassFactory::set_transport_maker(NNGTransport, [&] { return nng; });
    ClassFactory::set_transport_maker(HTTPTransport, [&] { return http; });
    // Two ways to get null: 7 is not a known kind, while WebSocketEventTransport is a known one
    // for which no maker has been set.
    EXPECT_FALSE(ClassFactory::instance_extraprocess_communication(static_cast<ExtraProcessCommunications>(7)));
    EXPECT_FALSE(ClassFactory::instance_extraprocess_communication(WebSocketEventTransport)) << "no maker";
    EXPECT_EQ(ClassFactory::instance_extraprocess_communication(NNGTransport), nng);
    // Asking again gives the transport already made. A poller started again here would show as a
    // second thread in the counts below.
    EXPECT_EQ(ClassFactory::instance_extraprocess_communication(NNGTransport), nng);
    EXPECT_EQ(ClassFactory::instance_extraprocess_communication(HTTPTransport), http);
    // Several passes are awaited before the threads are counted, so that a second poller would
    // have had time to show itself.
    ASSERT_TRUE(eventually([&] { return nng->polls >= 3 && http->polls >= 3; }));
    // One poller thread polls both.
    EXPECT_EQ(nng->poller_threads(), 1u);
    EXPECT_EQ(http->poller_threads(), 1u);
    EXPECT_EQ(ClassFactory::teardown_process(), Completion);
    // NNG was asked for twice but is one object in the registry, so it is torn down once, like
    // HTTP.
    EXPECT_EQ(nng->teardowns, 1);
    EXPECT_EQ(http->teardowns, 1);
    // The count is taken after the teardown has returned. A poller still running would raise it
    // during the sleep that follows.
    const int after = nng->polls;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(nng->polls, after) << "the IPC poller outlived the teardown";
}

TEST_F(CompositionRootTest, ATransportAnsweringInTeardownEndsTheIpcPoller)
{
    auto nng = std::make_shared<FakeTransport>(InTeardown);
    auto http = std::make_shared<FakeTransport>(NotImplemented);
    ClassFactory::set_transport_maker(NNGTransport, [&] { return nng; });
    ClassFactory::set_transport_maker(HTTPTransport, [&] { return http; });
    // NNG is alone when the poller starts. The wait makes sure that its InTeardown answer has been
    // given before HTTP is added.
    ClassFactory::instance_extraprocess_communication(NNGTransport);
    ASSERT_TRUE(eventually([&] { return nng->polls >= 1; }));
    ClassFactory::instance_extraprocess_communication(HTTPTransport);
    // Gives a poller that was still running, or one newly started by the second transport, time to
    // poll. Both counts must stand still: 1 for NNG and 0 for HTTP.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(nng->polls, 1);
    EXPECT_EQ(http->polls, 0) << "a pass stops at the transport that answered 9";
}

TEST_F(CompositionRootTest, ServiceStartCreatesTheFourServersThroughTheTransports)
{
    auto nng = std::make_shared<FakeTransport>();
    auto http = std::make_shared<FakeTransport>();
    auto events = std::make_shared<FakeTransport>();
    ClassFactory::set_transport_maker(NNGTransport, [&] { return nng; });
    ClassFactory::set_transport_maker(HTTPTransport, [&] { return http; });
    ClassFactory::set_transport_maker(WebSocketEventTransport, [&] { return events; });
    // Passing true means in-process. The same service is then constructed again with false, and
    // the exact lists below also show that this first call created nothing on the other two
    // transports.
    service->final_construct(true);
    EXPECT_TRUE(nng->endpoints.empty()) << "in-process: no servers";
    service->final_construct(false);
    // Two of the four servers go through the NNG transport, one through HTTP and one through the
    // event transport. Vectors are compared, so the order of the two NNG endpoints matters as
    // well.
    EXPECT_EQ(nng->endpoints, (std::vector<std::string>{"ws://127.0.0.1:11222/driver", "ipc:///tmp/lumastra-driver.ipc"}));
    EXPECT_EQ(http->endpoints, (std::vector<std::string>{"http://127.0.0.1:33334"}));
    EXPECT_EQ(events->endpoints, (std::vector<std::string>{"^/event_source/?$:9724"}));
}

TEST_F(CompositionRootTest, TeardownTearsDownRegisteredWindowsOnceAndAConcurrentOneIsRefused)
{
    ASSERT_TRUE(ClassFactory::instance_window(0, nullptr));
    ASSERT_TRUE(ClassFactory::instance_window(1, nullptr));
    information->set_makers({true, false, false});
    // From here head 0 is registered and head 1 parked, so the teardown below has to cover both
    // lists.
    ClassFactory::hardware_poll_pass(); // head 1 parked: it stays
    // A window whose teardown starts another teardown sees it refused.
    Results nested = Completion;
    // The outer teardown cannot finish before this window's teardown returns. The nested call must
    // therefore be refused at once; if it waited its turn, neither would end.
    struct NestingWindow : FakeWindow {
        Results* nested;
        NestingWindow(Results* n) : FakeWindow(0), nested(n) {}
        Results teardown_process() override
        {
            *nested = ClassFactory::teardown_process();
            // The base is still called, so the window counts as torn down like an ordinary fake.
            return FakeWindow::teardown_process();
        }
    };
    make_window = [&](int) { return std::make_shared<NestingWindow>(&nested); };
    // Display 2 becomes a maker display while display 1 stays away. No poll pass follows, so head
    // 1 remains parked.
    information->set_makers({true, false, true});
    ASSERT_TRUE(ClassFactory::instance_window(2, nullptr));
    EXPECT_EQ(ClassFactory::teardown_process(), Completion);
    EXPECT_EQ(nested, Aborted);
    EXPECT_EQ(made[0]->teardowns(), 1);
    EXPECT_EQ(made[1]->teardowns(), 1) << "the parked window is torn down too";
    EXPECT_TRUE(ClassFactory::parked_windows().empty()) << "and is no longer handed out";
    // The refusal lasts while a teardown is running and no longer. This later call completes, and
    // since the windows are no longer held, their counts stay at 1.
    EXPECT_EQ(ClassFactory::teardown_process(), Completion) << "a second teardown runs again";
    EXPECT_EQ(made[0]->teardowns(), 1);
    EXPECT_EQ(made[1]->teardowns(), 1);
    EXPECT_TRUE(ClassFactory::registered_windows().empty());
}

// As the HTTP server's teardown joins a worker that is inside a verb waiting for the main thread,
// while the main thread no longer pumps (it waits on this teardown, or runs it).
TEST_F(CompositionRootTest, TeardownEndsWhileATransportsThreadLoopsOnSendsToTheMainThread)
{
    struct JoiningTransport : FakeTransport {
        std::thread worker;
        Results teardown_process() override
        {
            // Once joined, the thread is no longer joinable and a second join would throw, so a
            // repeated teardown skips it.
            if (worker.joinable())
                worker.join();
            return FakeTransport::teardown_process();
        }
    };
    auto http = std::make_shared<JoiningTransport>();
    ClassFactory::set_transport_maker(HTTPTransport, [&] { return http; });
    ASSERT_TRUE(ClassFactory::instance_extraprocess_communication(HTTPTransport));
    std::atomic<int> sent{0}, ran{0}, refused{0};
    // Each of the 200 sends ends in one of two counters: ran if the main thread took the work,
    // refused if MainThreadClosed was thrown.
    http->worker = std::thread([&] {
        for (int i = 0; i < 200; ++i) { // a client looping a verb that waits for the main thread
            ++sent;
            try {
                service->send_work_to_main_thread([&] { ++ran; });
            } catch (const MainThreadClosed&) {
                ++refused;
            }
        }
    });
    // Nobody runs main-thread work here, so the worker blocks in its first send and the count
    // cannot pass 1. The teardown thus starts with one send already waiting and 199 still to come.
    ASSERT_TRUE(eventually([&] { return sent == 1; }));
    // Run on a thread of its own so that this one can time it. It joins the worker, so it returns
    // only if the waiting send is released and the later ones are turned away.
    auto teardown = std::async(std::launch::async, [] { return ClassFactory::teardown_process(); });
    // An expectation and not an assertion: on a hang the test must go on to the loop below,
    // because the destructor of a future from std::async would block.
    EXPECT_EQ(teardown.wait_for(5s), std::future_status::ready) << "teardown waits for a thread waiting on the main thread";
    // Released by hand when it hung, so that the test still ends.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (teardown.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up)
        service->do_main_thread_work();
    ASSERT_EQ(teardown.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(teardown.get(), Completion);
    EXPECT_EQ(http->teardowns, 1);
    // The one send that was waiting and the 199 that followed were all refused: 1 + 199 = 200.
    EXPECT_EQ(refused, 200);
    // Runs whatever may still be queued. A refused item left behind would raise the other counter
    // now, long after its sender had been told it would not run.
    service->do_main_thread_work();
    EXPECT_EQ(ran, 0) << "refused work ran after its sender had gone";
}

TEST_F(CompositionRootTest, AThrowingStepIsReportedAndTheLaterStepsStillRun)
{
    struct ThrowingWindow : FakeWindow {
        using FakeWindow::FakeWindow;
        // Throws without calling the base, so an exception comes out of a teardown step where a
        // result was expected.
        Results teardown_process() override { throw std::runtime_error("window teardown"); }
    };
    make_window = [](int head) { return std::make_shared<ThrowingWindow>(head); };
    ASSERT_TRUE(ClassFactory::instance_window(0, nullptr));
    // The exception is turned into a result: it does not reach the caller, but the teardown as a
    // whole reports Failure.
    EXPECT_EQ(ClassFactory::teardown_process(), Failure);
    EXPECT_FALSE(ClassFactory::instance_system_information()) << "the system information is still released";
}

// The teardown's deadline is counted from when the end was asked for, not from its own start:
// reached 4 s after the ask it has the 1 s left, reached after 6 s it is overdue at once. A
// window whose teardown outlasts that measures when the Error naming it comes.
TEST_F(CompositionRootTest, TheTeardownGetsWhatIsLeftOfFiveSecondsFromTheAsk)
{
    // Five seconds less the time since the ask gives the wait: 5000 - 4000 = 1000 ms, accepted
    // from 850 to 1300, and 5000 - 6000 is below zero, so the Error must come within 250 ms.
    struct Case {
        std::chrono::milliseconds asked_ago;
        std::chrono::milliseconds earliest, latest; // the Error, after the teardown's start
    } cases[] = {{4000ms, 850ms, 1300ms}, {6000ms, 0ms, 250ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked_ago.count());
        // Each case has a new logger, so the count of Errors at its end is that case's alone.
        const auto logger = std::make_shared<testsupport::RecordingLogger>();
        ClassFactory::set_logger(logger);
        // The teardown in the previous case released the system information, and without displays
        // no window could be made for this one.
        ClassFactory::set_system_information(information);
        const auto overdue = [&] { return logger->has_prefix(ILogger::Error, L"Teardown passed its deadline; not ended: windows"); };
        // Both are written or read from inside the teardown, through the references that the
        // window's callback holds, so they have to outlive the call.
        std::chrono::steady_clock::time_point began;
        std::chrono::steady_clock::duration error_after{};
        struct WaitingWindow : FakeWindow {
            std::function<void()> wait;
            WaitingWindow(std::function<void()> w) : FakeWindow(0), wait(std::move(w)) {}
            Results teardown_process() override
            {
                // Holds the teardown open until the Error is logged or 3 s have gone by, well
                // beyond the latest 1300 ms accepted, so a late Error is still measured.
                wait();
                return FakeWindow::teardown_process();
            }
        };
        make_window = [&](int) {
            return std::make_shared<WaitingWindow>([&] {
                if (eventually(overdue, 3s))
                    error_after = std::chrono::steady_clock::now() - began;
            });
        };
        ASSERT_TRUE(ClassFactory::instance_window(0, nullptr));
        began = std::chrono::steady_clock::now();
        // Moves the ask into the past. It is set after the window is made and just before the
        // teardown, so both spans are measured from the same instant.
        set_process_ending_since(began - c.asked_ago);
        // Passing the deadline is logged but does not change the result: the window did end, so
        // the teardown still completes.
        EXPECT_EQ(ClassFactory::teardown_process(), Completion);
        // Needed beside the two limits: with no Error at all the measured time would stay 0, which
        // the second case would accept.
        EXPECT_TRUE(overdue()) << "no Error named the windows";
        EXPECT_GE(error_after, c.earliest);
        EXPECT_LE(error_after, c.latest);
        EXPECT_EQ(logger->count(ILogger::Error), 1u);
        EXPECT_FALSE(process_ending()) << "a teardown outside the program's end clears it";
        // Takes this case's logger out of the process before the next one installs its own.
        ClassFactory::set_logger(nullptr);
    }
}

} // namespace

namespace {

TEST_F(CompositionRootTest, RendererDependenciesSeeTheDisplaysWithoutKeepingThemAlive)
{
    const auto dependencies = ClassFactory::instance_inter_renderer_dependencies();
    ASSERT_TRUE(dependencies);
    // A second request gives the same object, so the renderers share one set of dependencies and,
    // through it, one service.
    EXPECT_EQ(ClassFactory::instance_inter_renderer_dependencies(), dependencies);
    EXPECT_EQ(&dependencies->service(), service.get());
    ASSERT_TRUE(dependencies->monitors());
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    EXPECT_EQ(dependencies->monitors()->monitor_rect(1, x, y, width, height, false), Completion);
    EXPECT_EQ(x, 100);
    // The fixture and the factory both hold the information. Both have to let go before the weak
    // pointer can tell whether the dependencies kept a reference too.
    std::weak_ptr<FakeSystemInformation> watch = information;
    ClassFactory::set_system_information(nullptr);
    information.reset();
    EXPECT_TRUE(watch.expired());
    // The monitors object outlives the displays it asks. With them gone it answers ErrorInParams,
    // so a caller must check the result and not rely on the rectangle.
    EXPECT_EQ(dependencies->monitors()->monitor_rect(1, x, y, width, height, false), ErrorInParams);
}

// The layers below reach the very objects the composition root holds, not copies of their own.
TEST_F(CompositionRootTest, TheLowerLayersReachWhatTheCompositionRootHolds)
{
    EXPECT_EQ(process_service(), service);
    EXPECT_EQ(process_system_information(), information);
    EXPECT_EQ(process_inter_renderer_dependencies(), ClassFactory::instance_inter_renderer_dependencies());
    EXPECT_EQ(process_verb_atlas(), ClassFactory::instance_verb_atlas());
    EXPECT_EQ(process_usage_tracker(), ClassFactory::instance_usage_tracker());

    // Made through the lower interface, then found both through the factory and from below: there
    // is one registry behind the two ways in.
    const auto window = process_windows()->instance_window(1, nullptr);
    ASSERT_TRUE(window);
    std::shared_ptr<IWindow> registered;
    EXPECT_EQ(ClassFactory::get_window(registered, 1), Completion);
    EXPECT_EQ(registered, window);
    std::shared_ptr<IWindow> found;
    EXPECT_EQ(process_windows()->get_window(found, 1), Completion);
    EXPECT_EQ(found, window);
    EXPECT_EQ(head_of(process_windows()->instance_offscreen_window(8, 8, nullptr, 0, 0, nullptr)), -2);

    // Entered by name from below, found by GUID from above, then removed from below and gone
    // above.
    const auto entered = process_orchestration(L"lower", OrchestrationByName);
    EXPECT_EQ(ClassFactory::instance_orchestration(entered->GUID(), OrchestrationByGUID), entered);
    EXPECT_EQ(remove_process_orchestration(entered->GUID(), OrchestrationByGUID), Completion);
    EXPECT_FALSE(ClassFactory::instance_orchestration(entered->GUID(), OrchestrationByGUID));

    // What the composition root replaces or releases, the layers below see at once.
    const auto other = std::make_shared<BaseService>();
    ClassFactory::set_service(other);
    EXPECT_EQ(process_service(), other);
    ClassFactory::set_service(service);
    // Kept alive across the teardown on purpose: while it is held, a new object cannot get the
    // same address, so the comparison at the end is reliable.
    const auto dependencies = process_inter_renderer_dependencies();
    ClassFactory::teardown_process();
    EXPECT_FALSE(process_system_information());
    // Still holds the window found earlier, so this passes only if the look-up fails and also
    // clears its output.
    EXPECT_FALSE(process_windows()->get_window(found, 1) == Completion || found);
    EXPECT_NE(process_inter_renderer_dependencies(), dependencies) << "released by the teardown, made anew";
}

// The composition root's maker serialises its making under a lock of its own and puts the
// service in place from there: run under the slot's lock, the two would wait for each other.
TEST_F(CompositionRootTest, TheServiceMakerRunsOutsideTheSlotsLock)
{
    ClassFactory::set_service(nullptr);
    EXPECT_FALSE(process_service()) << "asking never makes one";
    const auto made = std::make_shared<BaseService>();
    std::atomic<bool> placed{false};
    // The maker places the service from a second thread and waits for it. Under the slot's lock
    // that thread would block, the 5 s would run out and the flag would stay false.
    set_process_service_maker([&] {
        auto done = std::make_shared<std::promise<void>>();
        auto answer = done->get_future();
        // Detached, because joining a blocked thread would hang the test. It owns the service and
        // the promise through shared pointers and refers to no local variable, so it may outlast
        // the maker.
        std::thread([made, done] {
            set_process_service(made);
            done->set_value();
        }).detach();
        placed = answer.wait_for(5s) == std::future_status::ready;
        return process_service();
    });
    EXPECT_EQ(made_process_service(), made);
    EXPECT_TRUE(placed);
    // Puts the factory's own maker back. The slot is already filled, so the next call returns what
    // is there without running it.
    set_process_service_maker([] { return ClassFactory::instance_service(); });
    EXPECT_EQ(made_process_service(), made) << "one in place is not made again";
    ClassFactory::set_service(service);
}

TEST(ProcessWindowsTest, WithoutTheCompositionRootsLookUpsThereAreNoWindows)
{
    // Kept so that the real look-ups can be put back at the end; later tests in the same process
    // depend on them.
    const auto installed = process_windows();
    set_process_windows(nullptr);
    // Clearing the look-ups does not lead to a null pointer but to an object that refuses each
    // request, so callers need no check of their own.
    const auto none = process_windows();
    ASSERT_TRUE(none);
    EXPECT_NE(none, installed);
    EXPECT_FALSE(none->instance_window(-1, nullptr));
    EXPECT_FALSE(none->instance_offscreen_window(8, 8, nullptr, 0, 0, nullptr));
    auto window = std::make_shared<testsupport::FakeWindow>(0);
    // Filled in beforehand, so the null expected below shows that a failed look-up clears its
    // output.
    std::shared_ptr<IWindow> found = window;
    EXPECT_EQ(none->get_window(found, 0), Failure);
    EXPECT_FALSE(found);
    set_process_windows(installed);
}

// The lower layers reach the process services through accessors of their own: they must get
// the objects the composition root holds, and a logger a test installs must be the one they use.
TEST(ProcessServicesTest, TheLowerAccessorsGiveWhatTheCompositionRootHolds)
{
    const auto logger = std::make_shared<testsupport::RecordingLogger>();
    ClassFactory::set_logger(logger);
    EXPECT_EQ(process_logger(), logger);
    EXPECT_EQ(ClassFactory::instance_logger(), logger);
    // Logged as narrow text and found as wide text: the logger receives the message converted.
    process_logger()->log_message(ILogger::Warning, "from below");
    EXPECT_TRUE(logger->has(ILogger::Warning, L"from below"));
    ClassFactory::release_logger();
    // The test still holds its logger, so a different pointer here means a different logger and
    // not a reused address.
    EXPECT_NE(process_logger(), logger);
    EXPECT_EQ(process_logger(), ClassFactory::instance_logger());
    ClassFactory::release_logger();

    // Asked from below first, so the cache that this call gives is also the one the factory must
    // return.
    const auto cache = process_file_cache();
    ASSERT_TRUE(cache);
    EXPECT_EQ(ClassFactory::instance_file_cache(), cache);
    EXPECT_EQ(process_file_cache(), cache);
    EXPECT_EQ(ClassFactory::instance_settings(), process_settings());
}

// The renderer reports to an orchestration it finds by GUID below the registry: it must find the
// registered one, and none once it is removed.
TEST(ProcessServicesTest, TheFrameCycleFindsRegisteredOrchestrationsByGUID)
{
    const auto orchestration = ClassFactory::instance_orchestration(L"ProcessServicesTest", OrchestrationByName);
    ASSERT_TRUE(orchestration);
    // A copy, taken while the orchestration is registered, since the last look-up needs the GUID
    // after the removal.
    const std::wstring guid = orchestration->GUID();
    // Converted to the interface first, so that pointers of the same type are compared.
    EXPECT_EQ(process_orchestration_events(guid), std::shared_ptr<IFrameCycleEvents>(orchestration));
    EXPECT_FALSE(process_orchestration_events(L"{not-an-orchestration}"));
    ASSERT_EQ(ClassFactory::remove_orchestration(L"ProcessServicesTest", OrchestrationByName), Completion);
    // The orchestration itself is still alive in this test, so the look-up fails because of the
    // removal and not because the object has gone.
    EXPECT_FALSE(process_orchestration_events(guid));
}

TEST(ClassFactoryVersionTest, TheLibraryVersionDiffersFromTheProductVersion)
{
    unsigned major = 0, minor = 0, build = 0;
    std::wstring text;
    // The numbers give 2.4.4 for the library, while the product's version is 2.4.10. The text is
    // the build ID with a space in front, ready to be put after the numbers.
    ClassFactory::get_kavrin_version(major, minor, build, text);
    EXPECT_EQ(major, 2u);
    EXPECT_EQ(minor, 4u);
    EXPECT_EQ(build, 4u);
    EXPECT_EQ(text, L" " + utf8_to_wide_lossy(KAVRIN_BUILD_ID_FOR_TEST));
    EXPECT_EQ(VeyraKavrinVersion(), "2.4.10");
}

} // namespace
