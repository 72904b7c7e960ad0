// The mode plug-in: loaded from a file, reached only through teardown-safe holders, closed by
// teardown.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <thread>

#include "RecordingLogger.h"
#include "ShellFakes.h"
#include "displays/Calibration.h"
#include "displays/ITarselMode.h"

namespace {

using namespace std::chrono_literals;
using namespace shelltest;

class TmodeTest : public ShellTest {};

TEST_F(TmodeTest, TheOverrideIsUsedThroughAHolderAndTeardownClosesThePlugin)
{
    EXPECT_FALSE(ClassFactory::instance_tmode()) << "nothing loaded";
    EXPECT_EQ(ClassFactory::load_tmode("/no/such/libtmode.so"), FileNotFound);
    ASSERT_EQ(ClassFactory::load_tmode(KAVRIN_TEST_TMODE), Completion);
    // Our own handle keeps the library mapped after teardown closes the service's.
    void* library = dlopen(KAVRIN_TEST_TMODE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(library);
    auto set_override = reinterpret_cast<void (*)(std::shared_ptr<ICalibration>*)>(dlsym(library, "test_tmode_set_override"));
    auto teardowns = reinterpret_cast<int (*)()>(dlsym(library, "test_tmode_teardowns"));
    ASSERT_TRUE(set_override && teardowns);
    std::shared_ptr<ICalibration> calibration = std::make_shared<Calibration>();
    set_override(&calibration);

    {
        auto tmode = ClassFactory::instance_tmode();
        ASSERT_TRUE(tmode);
        std::shared_ptr<ICalibration> out;
        tmode->get_override_calibration("TESTMON", out);
        EXPECT_EQ(out, calibration);
        out.reset();
        tmode->get_override_calibration("OTHER", out);
        EXPECT_FALSE(out);
    }
    // A holder on another thread delays teardown until it is gone.
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        auto tmode = ClassFactory::instance_tmode();
        holding = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(testsupport::eventually([&] { return holding.load(); }));
    std::atomic<bool> torn_down{false};
    std::thread teardown([&] {
        ClassFactory::teardown_process();
        torn_down = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(torn_down) << "teardown closed the plug-in while a holder used it";
    // A holder asked for while teardown waits gives up instead of waiting for it.
    EXPECT_FALSE(ClassFactory::instance_tmode());
    release = true;
    holder.join();
    teardown.join();
    EXPECT_EQ(teardowns(), 1);
    EXPECT_FALSE(ClassFactory::instance_tmode());
    std::shared_ptr<ICalibration> none;
    set_override(&none);
    dlclose(library);
}

// A holder that never lets go holds the teardown no longer than its bound: the plug-in stays
// loaded (it is in use), the rest is torn down, an Error says so; a later teardown closes it.
TEST_F(TmodeTest, AHolderThatDoesNotLetGoIsLeftBehindPastTheBound)
{
    ASSERT_EQ(ClassFactory::load_tmode(KAVRIN_TEST_TMODE), Completion);
    void* library = dlopen(KAVRIN_TEST_TMODE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(library);
    auto teardowns = reinterpret_cast<int (*)()>(dlsym(library, "test_tmode_teardowns"));
    ASSERT_TRUE(teardowns);
    const int before = teardowns();
    auto logger = std::make_shared<testsupport::RecordingLogger>();
    ClassFactory::set_logger(logger);
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        auto tmode = ClassFactory::instance_tmode();
        holding = true;
        for (int i = 0; i < 10000 && !release; ++i)
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(testsupport::eventually([&] { return holding.load(); }));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(ClassFactory::teardown_process(), Completion);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(logger->has(ILogger::Error,
                            L"Teardown: a holder of the mode plug-in did not let go within 2 s; teardown goes on"));
    EXPECT_EQ(teardowns(), before) << "not torn down under its holder";
    release = true;
    holder.join();
    EXPECT_EQ(ClassFactory::teardown_process(), Completion);
    EXPECT_EQ(teardowns(), before + 1);
    EXPECT_FALSE(ClassFactory::instance_tmode());
    dlclose(library);
}

TEST(TmodeDeathTest, ALibraryWithoutTheFactoryEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ClassFactory::load_tmode(KAVRIN_TEST_TMODE_NOFACTORY), testing::KilledBySignal(SIGABRT), "");
}

} // namespace
