/*
 * Runs the hidapi wrapper from several threads to check that its calls take turns on one
 * process-wide lock. The first test holds that lock itself, the second mixes start-up, shutdown
 * and enumeration.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "linux/HidApi.h"

// Every hidapi call waits for the process lock, so hid_exit on one thread cannot interleave
// with an enumeration on another.
TEST(HidApiLock, CallsWaitForTheProcessLock)
{
    HidApi hid;
    std::atomic<bool> done{false};
    std::thread caller;
    {
        std::unique_lock held(hidapi_process_lock());
        caller = std::thread([&] {
            hid.enumerate(0x04D8, 0xEF7E);
            hid.exit();
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(done);
    }
    // Joined after the block has released the lock; joining inside it would wait forever for a
    // caller that is itself waiting.
    caller.join();
    EXPECT_TRUE(done);
}

TEST(HidApiLock, ConcurrentQueriesAndShutdowns)
{
    HidApi hid;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Odd threads start and stop the library while even ones enumerate.
                if (t % 2) {
                    hid.init();
                    hid.exit();
                } else {
                    hid.enumerate(0x05DF, 0x16C0);
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(hid.init(), 0);
    hid.exit();
}
