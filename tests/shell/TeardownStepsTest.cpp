// The teardown's step loop: every step runs, in order, whatever one of them does, within one
// deadline for them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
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
    Results run(std::span<const TeardownStep<Steps>> steps, TeardownTime deadline)
    {
        return run_teardown_steps(
            steps, ran, deadline,
            [this](ILogger::Level level, const std::string& text) {
                std::lock_guard lock(mutex);
                logged.push_back({level, text});
            },
            [this] {
                std::lock_guard lock(mutex);
                overdue_at.push_back(Clock::now());
            });
    }

    std::vector<std::string> errors_naming(const std::string& step)
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (const auto& entry : logged)
            if (entry.level == ILogger::Error && entry.text.find(step) != std::string::npos)
                found.push_back(entry.text);
        return found;
    }
    size_t errors()
    {
        std::lock_guard lock(mutex);
        size_t count = 0;
        for (const auto& entry : logged)
            count += entry.level == ILogger::Error ? 1 : 0;
        return count;
    }

    using Clock = std::chrono::steady_clock;
    Steps ran;
    std::mutex mutex;
    std::vector<Logged> logged;             // guarded by mutex
    std::vector<Clock::time_point> overdue_at; // guarded by mutex
};

// Steps that overrun, each waiting for what it waits for at most until what is left: the
// first takes its own time, the second what is left, the third nothing.
TEST_F(TeardownStepsTest, EachStepGetsWhatIsLeftOfTheOneDeadline)
{
    static std::vector<Clock::duration> given;
    given.clear();
    const auto waits = [](Steps& r, TeardownTime left) {
        given.push_back(left - Clock::now());
        r.order.push_back("waited");
        std::this_thread::sleep_until(std::min(Clock::now() + 300ms, left));
    };
    const TeardownStep<Steps> steps[] = {{"first", waits}, {"second", waits}, {"third", waits}};
    const auto began = Clock::now();
    EXPECT_EQ(run(steps, began + 500ms), Completion);
    const auto took = Clock::now() - began;
    EXPECT_GE(took, 490ms);
    EXPECT_LT(took, 800ms);
    ASSERT_EQ(given.size(), 3u);
    EXPECT_GT(given[0], 450ms);
    EXPECT_LT(given[1], 250ms);
    EXPECT_LE(given[2], 10ms);
}

// Steps that take longer than the deadline: one Error names the step running then and those
// after it, the overdue action runs at the deadline (in the program it ends the process), and
// without an end the remaining steps still run.
TEST_F(TeardownStepsTest, StepsNotEndedByTheDeadlineAreNamedInOneErrorAndTheOverdueActionRuns)
{
    const auto slow = [](Steps& r, TeardownTime) {
        r.order.push_back("slow");
        std::this_thread::sleep_for(300ms);
    };
    const TeardownStep<Steps> steps[] = {{"first", slow}, {"second", slow}, {"third", slow}};
    const auto deadline = Clock::now() + 400ms;
    EXPECT_EQ(run(steps, deadline), Completion);
    EXPECT_EQ(ran.order.size(), 3u);
    EXPECT_EQ(errors_naming("Teardown passed its deadline; not ended: "),
              (std::vector<std::string>{"Teardown passed its deadline; not ended: second, third"}));
    EXPECT_EQ(errors(), 1u);
    ASSERT_EQ(overdue_at.size(), 1u);
    EXPECT_GE(overdue_at[0], deadline);
    EXPECT_LT(overdue_at[0], deadline + 150ms);
}

TEST_F(TeardownStepsTest, AThrowingStepFailsTheTeardownAndTheRestStillRun)
{
    const TeardownStep<Steps> steps[] = {
        {"first", [](Steps& r, TeardownTime) { r.order.push_back("first"); throw std::runtime_error("no device"); }},
        {"second", [](Steps& r, TeardownTime) { r.order.push_back("second"); throw 7; }},
        {"third", [](Steps& r, TeardownTime) { r.order.push_back("third"); }},
    };
    EXPECT_EQ(run(steps, Clock::now() + 5s), Failure);
    EXPECT_EQ(ran.order, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(errors_naming("first"), (std::vector<std::string>{"Teardown of the first failed: no device"}));
    EXPECT_EQ(errors_naming("second"), (std::vector<std::string>{"Teardown of the second failed"}));
    EXPECT_TRUE(errors_naming("third").empty());
    EXPECT_EQ(errors(), 2u) << "ended in time";
    EXPECT_TRUE(overdue_at.empty());
}

} // namespace
