// The hardware poller's passes and its thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ShellFakes.h"
#include "core/Helpers.h"
#include "linux/Logger.h"

namespace {

using namespace std::chrono_literals;
using namespace shelltest;
using testsupport::eventually;

class PollerTest : public ShellTest {};

TEST_F(PollerTest, AWindowIsParkedWhileItsDisplayIsGoneAndReturnsWithItsShowingState)
{
    information->set_makers({true, true});
    auto shown = ClassFactory::instance_window(0, nullptr);
    auto hidden = ClassFactory::instance_window(1, nullptr);
    ASSERT_TRUE(shown && hidden);
    made[0]->show(true);

    struct Step {
        std::vector<bool> makers;
        std::vector<int> registered;
        std::vector<int> parked;
        bool showing0, showing1;
    } steps[] = {
        {{true, true}, {0, 1}, {}, true, false},
        {{false, false}, {}, {0, 1}, false, false},
        {{true, false}, {0}, {1}, true, false},
        {{true, true}, {0, 1}, {}, true, false},
    };
    int broadcasts = information->broadcasts();
    for (const auto& step : steps) {
        information->set_makers(step.makers);
        ClassFactory::hardware_poll_pass();
        std::vector<int> registered, parked;
        for (const auto& [head, window] : ClassFactory::registered_windows())
            registered.push_back(head);
        for (const auto& [head, entry] : ClassFactory::parked_windows())
            parked.push_back(head);
        EXPECT_EQ(registered, step.registered);
        EXPECT_EQ(parked, step.parked);
        EXPECT_EQ(made[0]->showing(), step.showing0);
        EXPECT_EQ(made[1]->showing(), step.showing1);
        EXPECT_EQ(information->broadcasts(), ++broadcasts);
    }
    EXPECT_TRUE(information->has_polled_monitors());
}

// A window belongs to the display it was made for (told by its name), not to an index: when
// the order changes it follows its display, and a head index names the window of the display
// now there, never a parked one of another display.
TEST_F(PollerTest, AWindowFollowsItsOwnDisplayWhateverIndexItHas)
{
    information->set_named({{"A", true}, {"B", true}});
    ASSERT_TRUE(ClassFactory::instance_window(0, nullptr) && ClassFactory::instance_window(1, nullptr));
    const auto a = made[0], b = made[1];
    a->show(true);
    b->show(true);
    using Registered = std::map<int, std::shared_ptr<testsupport::FakeWindow>>;
    struct Step {
        std::vector<std::pair<std::string, bool>> displays;
        Registered registered;
        size_t parked;
        bool a_showing, b_showing;
    } steps[] = {
        {{{"B", true}}, {{0, b}}, 1, false, true},
        {{{"A", true}, {"B", true}}, {{0, a}, {1, b}}, 0, true, true},
        {{{"B", true}, {"A", true}}, {{0, b}, {1, a}}, 0, true, true},
        {{{"desk", false}, {"A", true}}, {{1, a}}, 1, true, false},
        {{{"A", true}, {"B", true}}, {{0, a}, {1, b}}, 0, true, true},
    };
    for (const auto& step : steps) {
        information->set_named(step.displays);
        ClassFactory::hardware_poll_pass();
        Registered registered;
        for (const auto& [head, window] : ClassFactory::registered_windows()) {
            registered[head] = window == a ? a : window == b ? b : nullptr;
            std::shared_ptr<IWindow> found;
            EXPECT_EQ(ClassFactory::get_window(found, head), Completion);
            EXPECT_EQ(found, window) << "head " << head;
            EXPECT_EQ(static_cast<testsupport::FakeWindow&>(*window).head(), head) << "its own index follows it";
        }
        EXPECT_EQ(registered, step.registered) << step.displays.size() << " displays, first " << step.displays[0].first;
        EXPECT_EQ(ClassFactory::parked_windows().size(), step.parked);
        EXPECT_EQ(a->showing(), step.a_showing);
        EXPECT_EQ(b->showing(), step.b_showing);
    }

    // A's display leaves and C's, without a window yet, takes its index: C gets its own.
    information->set_named({{"C", true}, {"B", true}});
    ClassFactory::hardware_poll_pass();
    const auto c = ClassFactory::instance_window(0, nullptr);
    EXPECT_NE(c, a);
    EXPECT_EQ(made_count(), 3u);
}

TEST_F(PollerTest, TeardownDuringTheSleepEndsThePollerAtOnce)
{
    ClassFactory::set_system_information(information, true);
    ASSERT_TRUE(eventually([&] { return information->polls() >= 1; }));
    std::this_thread::sleep_for(50ms); // now in its 1 s sleep
    EXPECT_EQ(ClassFactory::teardown_process(), Completion);
    const int polls = information->polls();
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(information->polls(), polls) << "the poller went on after teardown";
}

// The poller's pass hands a window's hide to the main thread without waiting for it, so a busy
// main thread (here: one that runs no work for a while) holds back no display event; the hide
// runs with the main thread's work, and the poller ends at teardown well before the 2 s bound.
TEST_F(PollerTest, APollerHandsItsHidesToTheMainThreadWithoutWaitingForIt)
{
    make_window = [](int head) { return std::make_shared<MainThreadWindow>(head); };
    ASSERT_TRUE(ClassFactory::instance_window(0, nullptr));
    auto window = std::static_pointer_cast<MainThreadWindow>(made[0]);
    window->show_entered = false;
    information->set_makers({false, true, false}); // the pass parks and hides window 0
    const int broadcasts = information->broadcasts();
    ClassFactory::set_system_information(information, true);
    ASSERT_TRUE(eventually([&] { return information->broadcasts() > broadcasts + 1; })) << "passes go on";
    EXPECT_FALSE(window->show_entered) << "not yet run: the main thread ran no work";
    ClassFactory::instance_service()->do_main_thread_work();
    ASSERT_FALSE(window->shows().empty());
    EXPECT_EQ(window->shows().back(), false) << "the hide handed on from the pass ran on the main thread";
    EXPECT_EQ(ClassFactory::teardown_process(), Completion);

    std::ifstream log(wide_to_utf8_lossy(next_timestamped_log_filename()));
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(text.str().find("did not end within 2 s"), std::string::npos) << text.str();
    // Bring the parked window back for the next test.
    ClassFactory::set_system_information(information);
    information->set_makers({true, true, false});
    ClassFactory::hardware_poll_pass();
}

} // namespace
