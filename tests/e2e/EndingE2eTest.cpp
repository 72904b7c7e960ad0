// The program's end: bounded from the end signal whatever its main thread is doing, and at once
// on a second end signal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ProgramRig.h"

namespace {

using namespace e2etest;
using Clock = std::chrono::steady_clock;

// Runs the headless program, sends it SIGTERM and checks the exit code, the time taken and the
// log. A test starts the program and waits until it is ready, holds its main thread through
// SIGUSR2 if it needs a stall, and only then signals the end. Unstalled, the end must take under a
// second; stalled, it comes at the five-second deadline, or sooner if a second SIGTERM follows.
class E2eEndingTest : public testing::Test {
protected:
    // The headless program, ready; with `stall_ms` its main thread is held that long at each SIGUSR2.
    static std::unique_ptr<Program> start(const Home& home, int stall_ms = 0)
    {
        write_settings_on_free_ports(home);
        std::map<std::string, std::string> extra;
        if (stall_ms > 0)
            extra["KAVRIN_TEST_MAIN_THREAD_STALL_MS"] = std::to_string(stall_ms);
        auto program = std::make_unique<Program>(home, std::vector<std::string>{}, false, "notify", extra);
        EXPECT_TRUE(program->wait_ready()) << home.log_text();
        return program;
    }
    std::unique_ptr<Program> start(int stall_ms = 0) { return start(home, stall_ms); }
    // Holds the main thread busy, once the loop has surely taken the stall signal.
    static void stall(Program& program)
    {
        program.signal(SIGUSR2);
        std::this_thread::sleep_for(500ms);
    }

    Home home;
};

TEST_F(E2eEndingTest, WithTheMainThreadBusyTheEndComesFiveSecondsAfterTheSignalWithOneError)
{
    // Both stalls outlast the deadline: 500 ms are gone when SIGTERM is sent, so about 7.5 s or
    // 19.5 s remain, and an exit that waited for the main thread would miss the 5.5 s limit.
    for (const int stall_ms : {8000, 20000}) {
        SCOPED_TRACE(stall_ms);
        // Hides the fixture's home, so that the second round's log does not hold the first round's
        // error line.
        Home home;
        auto program = start(home, stall_ms);
        stall(*program);
        const auto signalled = Clock::now();
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait_exit(5500ms), std::optional<int>(0)) << home.log_text();
        const auto took = Clock::now() - signalled;
        EXPECT_GE(took, 4900ms) << "the main thread never reached the teardown";
        const std::string log = home.log_text();
        EXPECT_EQ(count_of(log, "[Error]"), 1u) << log;
        EXPECT_NE(log.find("[Error] The end passed its deadline of 5 s; not ended: the main thread"), std::string::npos)
            << log;
    }
}

TEST_F(E2eEndingTest, ASecondEndSignalWhileEndingEndsTheProgramAtOnce)
{
    auto program = start(20000);
    stall(*program);
    program->signal(SIGTERM);
    std::this_thread::sleep_for(1s);
    // A zero wait only polls. It shows that the first signal alone has not ended the program, with
    // about 4 s of its deadline left, so an exit within the next second comes from the second
    // signal.
    EXPECT_FALSE(program->wait_exit(0ms)) << "ended before the second signal";
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(1s), std::optional<int>(0)) << home.log_text();
    const std::string log = home.log_text();
    EXPECT_EQ(count_of(log, "Signal 15 received while ending: the service ends at once"), 1u) << log;
    EXPECT_EQ(log.find("[Error]"), std::string::npos) << log;
}

TEST_F(E2eEndingTest, WithoutAStallTheEndRunsTheWholeTeardownWellWithinTheDeadline)
{
    auto program = start();
    const auto signalled = Clock::now();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(5s), std::optional<int>(0)) << home.log_text();
    EXPECT_LT(Clock::now() - signalled, 1s);
    const std::string log = home.log_text();
    EXPECT_EQ(log.find("[Error]"), std::string::npos) << log;
    EXPECT_NE(log.find("Signal 15 received: the service ends"), std::string::npos) << log;
}

} // namespace
