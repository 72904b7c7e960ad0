// The servers' listens as the start line sees them: it waits for each listen to end, at most
// its bound, and names only what is served.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/TerminalNotice.h"

namespace {

using namespace std::chrono_literals;

TEST(TerminalNoticeTest, TheLineWaitsForEachListenWithinItsBoundAndNamesOnlyWhatIsServed)
{
    listen_begun("late");
    listen_begun("stuck");
    listen_served("bound", "http://127.0.0.1:41234");
    listen_failed("refused", "no such channel"); // not told: the notices are off
    std::thread late([] {
        std::this_thread::sleep_for(100ms);
        listen_served("late", "ws://127.0.0.1:41235/driver");
    });
    const auto asked = std::chrono::steady_clock::now();
    const auto served = served_listens(400ms);
    const auto took = std::chrono::steady_clock::now() - asked;
    late.join();
    EXPECT_EQ(served, (std::map<std::string, std::string>{{"bound", "http://127.0.0.1:41234"},
                                                          {"late", "ws://127.0.0.1:41235/driver"}}));
    EXPECT_GE(took, 350ms) << "the stuck listen was not waited for";
    EXPECT_LT(took, 1s) << "the stuck listen held the line past its bound";
    listen_failed("stuck", "");
}

} // namespace
