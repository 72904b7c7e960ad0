/*
 * Runs the display backend on a made-up tree of connector folders, each with status, modes and
 * edid files, in a temporary folder. The tests fix which folders count as displays, their order
 * and how they are laid out on the desktop.
 */
#include <gtest/gtest.h>

#include "EdidBuilder.h"
#include "TempDir.h"
#include "linux/DrmDisplayBackend.h"

class DrmBackend : public testsupport::TempDirTest {
protected:
    // Without an edid argument the edid file is still written, but empty.
    void connector(const std::string& name, const std::string& status, const std::string& modes,
                   const std::vector<unsigned char>& edid = {})
    {
        temp.write(name + "/status", status);
        temp.write(name + "/modes", modes);
        temp.write(name + "/edid", std::string(edid.begin(), edid.end()));
    }
};

TEST_F(DrmBackend, ConnectedConnectorsWithAModeInNameOrder)
{
    const auto edid = edidtest::EdidBuilder().name("QVT-A123456").bytes();
    // Written before DP-1 yet expected after it: the order comes from the names. Its first mode,
    // 1536x2048, is the one used.
    connector("card1-HDMI-A-2", "connected\n", "1536x2048\n1024x768\n", edid);
    connector("card1-DP-1", "connected\n", "3840x2160\n");
    connector("card1-DP-2", "disconnected\n", "1920x1080\n");
    connector("card1-DP-3", "connected\n", ""); // no mode: not on any desktop
    connector("card1-DP-4", "connected\n", "garbage\n");
    temp.write("card1/status", "connected\n"); // the card itself, not a connector
    temp.write("card1/modes", "800x600\n");
    temp.write("version", "x");

    const auto displays = DrmDisplayBackend(temp.str()).displays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].width, 3840);
    EXPECT_EQ(displays[0].height, 2160);
    EXPECT_EQ(displays[0].x, 0);
    EXPECT_TRUE(displays[0].edid.empty());
    // The second display starts where the first one's 3840 pixels end.
    EXPECT_EQ(displays[1].x, 3840); // side by side
    EXPECT_EQ(displays[1].pixels_wide, 1536);
    EXPECT_EQ(displays[1].pixels_high, 2048);
    EXPECT_EQ(displays[1].edid, edid);
    for (const auto& d : displays) {
        EXPECT_EQ(d.bits_per_pixel, 32u);
        EXPECT_EQ(d.rotation, 0);
        EXPECT_EQ(d.y, 0);
    }
}

TEST_F(DrmBackend, MissingRootGivesNoDisplays)
{
    EXPECT_TRUE(DrmDisplayBackend((temp.path() / "absent").string()).displays().empty());
}
