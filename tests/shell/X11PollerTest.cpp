// The hardware poller's pass over the real display enumeration: RandR on a private Xvfb whose
// output shows the maker's EDID, then none, then the EDID again.
#include <gtest/gtest.h>

#include "EdidBuilder.h"
#include "ShellFakes.h"
#include "TempDir.h"
#include "XvfbServer.h"
#include "displays/Calibration.h"
#include "linux/SystemInformation.h"

namespace {

using namespace shelltest;

using x11test::change_output_edid;

class X11PollerTest : public ShellTest {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(server.display().empty()) << server.error();
        env.set("DISPLAY", server.display());
        // Points the search for calibration drives at a temporary directory that this fixture
        // leaves empty, so drives mounted on the machine play no part.
        Calibration::set_usb_mount_roots(std::vector<std::string>{no_drives.str() + "/"});
        ShellTest::SetUp();
        // Follows the base SetUp so that the real enumeration is the one left in place.
        ClassFactory::set_system_information(std::make_shared<SystemInformation>());
    }
    void TearDown() override
    {
        ShellTest::TearDown();
        // The roots are static state; nullopt drops the override for later tests.
        Calibration::set_usb_mount_roots(std::nullopt);
    }

    x11test::XvfbServer server{"1536x2048x24"};
    testsupport::ScopedEnv env;
    testsupport::TempDir no_drives;
};

TEST_F(X11PollerTest, TheWindowIsParkedWhileTheOutputLosesTheMakersEdidAndReturnsAfter)
{
    const auto edid = edidtest::EdidBuilder().name("QVT-A042042").product(0x1A2B).bytes();
    ASSERT_TRUE(change_output_edid(server.display(), edid));
    ClassFactory::hardware_poll_pass();
    ASSERT_TRUE(ClassFactory::instance_window(-1, nullptr));
    ASSERT_EQ(made_count(), 1u);
    // Shown once here and never again by the test, so a later showing state comes from the poll
    // passes alone.
    made[0]->show(true);

    // Key 0 is expected in exactly one of the two maps: registered with the EDID, parked without
    // it. Every row looks at the same made[0], so the last one proves that the original window is
    // shown again.
    struct Step {
        bool maker_edid;
        bool registered, parked, showing;
    } steps[] = {{true, true, false, true}, {false, false, true, false}, {true, true, false, true}};
    for (const auto& step : steps) {
        ASSERT_TRUE(change_output_edid(server.display(), step.maker_edid ? edid : std::vector<unsigned char>{}));
        ClassFactory::hardware_poll_pass();
        EXPECT_EQ(ClassFactory::registered_windows().count(0), step.registered ? 1u : 0u);
        EXPECT_EQ(ClassFactory::parked_windows().count(0), step.parked ? 1u : 0u);
        EXPECT_EQ(made[0]->showing(), step.showing);
    }
}

} // namespace
