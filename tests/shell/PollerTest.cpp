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
