#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "EdidBuilder.h"
#include "RandrDisplayBackend.h"
#include "XvfbServer.h"

namespace {

// Sets `edid` as the EDID property of every output of the server's screen.
bool set_output_edid(const std::string& display_name, const std::vector<unsigned char>& edid)
{
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return false;
    const Window root = DefaultRootWindow(display);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    const Atom atom = XInternAtom(display, "EDID", False);
    for (int i = 0; resources && i < resources->noutput; ++i)
        XRRChangeOutputProperty(display, resources->outputs[i], atom, XA_INTEGER, 8, PropModeReplace, edid.data(),
                                static_cast<int>(edid.size()));
    const bool any = resources && resources->noutput > 0;
    if (resources)
        XRRFreeScreenResources(resources);
    XSync(display, False);
    XCloseDisplay(display);
    return any;
}

} // namespace

class X11Randr : public ::testing::Test {
protected:
    x11test::XvfbServer server{"1536x2048x24"};
    void SetUp() override { ASSERT_FALSE(server.display().empty()) << server.error(); }
};

TEST_F(X11Randr, BackendReportsTheOutputWithItsEdid)
{
    const auto edid = edidtest::EdidBuilder().name("QVT-A123456").product(0x0A0B).bytes();
    ASSERT_TRUE(set_output_edid(server.display(), edid));

    const auto displays = RandrDisplayBackend(server.display()).displays();
    ASSERT_EQ(displays.size(), 1u);
    const auto& d = displays[0];
    EXPECT_EQ(d.x, 0);
    EXPECT_EQ(d.y, 0);
    EXPECT_EQ(d.width, 1536);
    EXPECT_EQ(d.height, 2048);
    EXPECT_EQ(d.pixels_wide, 1536);
    EXPECT_EQ(d.pixels_high, 2048);
    EXPECT_EQ(d.rotation, 0);
    EXPECT_EQ(d.bits_per_pixel, 32u); // depth 24 is stored in 32-bit pixels
    EXPECT_EQ(d.edid, edid);
}

TEST_F(X11Randr, NoDisplayServerIsReported)
{
    std::vector<RawDisplay> found(1);
    EXPECT_FALSE(RandrDisplayBackend(":4093").list(found));
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(RandrDisplayBackend(server.display()).list(found));
    EXPECT_EQ(found.size(), 1u);
}
