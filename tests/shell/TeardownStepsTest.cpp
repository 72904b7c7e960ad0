// The teardown's step loop: every step runs, in order, whatever one of them does.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/TeardownSteps.h"

namespace {

using namespace std::chrono_literals;

struct Steps {
    std::vector<std::string> order;
};

struct Logged {
    ILogger::Level level;
    std::string text;
};

class TeardownStepsTest : public testing::Test {
protected:
    Results run(std::span<const TeardownStep<Steps>> steps)
    {
        return run_teardown_steps(steps, ran, [this](ILogger::Level level, const std::string& text) {
            logged.push_back({level, text});
        });
    }

    std::vector<std::string> errors_naming(const std::string& step) const
    {
        std::vector<std::string> found;
        for (const auto& entry : logged)
            if (entry.level == ILogger::Error && entry.text.find("the " + step + " ") != std::string::npos)
                found.push_back(entry.text);
        return found;
    }

    Steps ran;
    std::vector<Logged> logged;
};

TEST_F(TeardownStepsTest, AStepPastItsBoundIsLoggedAndTheNextStillRuns)
{
    const TeardownStep<Steps> steps[] = {
        {"slow", [](Steps& r) { r.order.push_back("slow"); std::this_thread::sleep_for(30ms); }, 5ms},
        {"quick", [](Steps& r) { r.order.push_back("quick"); }, 1000ms},
    };
    EXPECT_EQ(run(steps), Completion) << "slow is not failed";
    EXPECT_EQ(ran.order, (std::vector<std::string>{"slow", "quick"}));
    const auto slow = errors_naming("slow");
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_NE(slow[0].find("past its bound of 5 ms"), std::string::npos) << slow[0];
    EXPECT_TRUE(errors_naming("quick").empty());
}

TEST_F(TeardownStepsTest, AThrowingStepFailsTheTeardownAndTheRestStillRun)
{
    const TeardownStep<Steps> steps[] = {
        {"first", [](Steps& r) { r.order.push_back("first"); throw std::runtime_error("no device"); }, 1000ms},
        {"second", [](Steps& r) { r.order.push_back("second"); throw 7; }, 1000ms},
        {"third", [](Steps& r) { r.order.push_back("third"); }, 1000ms},
    };
    EXPECT_EQ(run(steps), Failure);
    EXPECT_EQ(ran.order, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(errors_naming("first"), (std::vector<std::string>{"Teardown of the first failed: no device"}));
    EXPECT_EQ(errors_naming("second"), (std::vector<std::string>{"Teardown of the second failed"}));
    EXPECT_TRUE(errors_naming("third").empty());
}

} // namespace
