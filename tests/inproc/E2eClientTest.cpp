// A plain-C application against the library: the one built with the project, and one compiled
// with cc against the installed header and pkg-config file. Each runs with its own home on a
// private Xvfb whose output shows the maker's EDID, with the display's drive in a temporary
// folder, and draws its own texture through the lenticular pass.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "EdidBuilder.h"
#include "TempDir.h"
#include "XvfbServer.h"
#include "graph/Image.h"

namespace {

constexpr int kScreenW = 320, kScreenH = 240;

const char* kVisualJson = R"({
    "configVersion": "3.0", "serial": "QVT-A042042",
    "pitch": {"value": 50.0}, "slope": {"value": -7.0}, "center": {"value": 0.25},
    "fringe": {"value": 0.0}, "viewCone": {"value": 40.0}, "invView": {"value": 1.0},
    "verticalAngle": {"value": 0.0}, "DPI": {"value": 283.0},
    "screenW": {"value": 320.0}, "screenH": {"value": 240.0},
    "flipImageX": {"value": 0.0}, "flipImageY": {"value": 0.0}, "flipSubp": {"value": 0.0}
})";

bool set_output_edid(const std::string& name, const std::vector<unsigned char>& edid)
{
    Display* display = XOpenDisplay(name.c_str());
    if (!display)
        return false;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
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

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a fixed command line of this test and returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {"", -1};
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    const int status = pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::map<std::string, std::string> key_values(const std::string& text)
{
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        if (const auto equals = line.find('='); equals != std::string::npos)
            out[line.substr(0, equals)] = line.substr(equals + 1);
        start = end + 1;
    }
    return out;
}

// The share of the saved screen's pixels within 2 of the client's colour.
double share_showing(const std::string& path, std::array<int, 3> rgb)
{
    const auto image = Image::LoadImage(path, false);
    if (!image || image->Width() != unsigned(kScreenW) || image->Height() != unsigned(kScreenH))
        return 0;
    const unsigned char* pixels = image->ImageData();
    const size_t stride = image->Format() == PF_RGB ? 3 : 4;
    long matching = 0;
    for (size_t i = 0; i < size_t(kScreenW) * kScreenH; ++i) {
        bool same = true;
        for (size_t c = 0; c < 3; ++c) {
            // A BGRA image keeps blue first.
            const size_t channel = image->Format() == PF_BGRA ? 2 - c : c;
            same = same && std::abs(int(pixels[i * stride + channel]) - rgb[c]) <= 2;
        }
        matching += same;
    }
    return double(matching) / (kScreenW * kScreenH);
}

class E2eInprocClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(server.display().empty()) << server.error();
        ASSERT_TRUE(set_output_edid(server.display(), edidtest::EdidBuilder().name("QVT-A042042").product(0x1A2B).bytes()));
        drive.write("KAVRIN/QVT_calibration/visual.json", kVisualJson);
        std::filesystem::create_directories(home.path() / "home");
    }

    // The client's environment: its display, its own home, the drive.
    std::string environment(const std::string& extra = "") const
    {
        const std::string h = (home.path() / "home").string();
        return "env -i PATH=/usr/bin:/bin DISPLAY=" + server.display() + " HOME=" + quoted(h) +
               " XDG_CONFIG_HOME=" + quoted(h + "/.config") + " XDG_STATE_HOME=" + quoted(h + "/.state") +
               " XDG_CACHE_HOME=" + quoted(h + "/.cache") + " KAVRIN_DRIVE_ROOTS=" + quoted(drive.str() + "/") +
               (std::getenv("LSAN_OPTIONS") ? " LSAN_OPTIONS=" + quoted(std::getenv("LSAN_OPTIONS")) : "") + " " +
               extra + " ";
    }

    void expect_drawn(const std::string& command, const std::string& png)
    {
        const auto [out, status] = run(command + " " + quoted(png) + " 2>&1");
        ASSERT_EQ(status, 0) << out;
        const auto values = key_values(out);
        EXPECT_EQ(values.at("version"), "2.4.4");
        EXPECT_EQ(values.at("handle"), "1");
        EXPECT_EQ(values.at("context_current"), "1");
        EXPECT_EQ(values.at("name"), "Veyra Brisko");
        EXPECT_EQ(values.at("serial"), "QVT-A042042");
        EXPECT_EQ(values.count("quilt"), 1u);
        EXPECT_EQ(values.at("calibration").substr(0, 10), "0.25 50 -7") << "visual.json of the drive";
        EXPECT_EQ(values.at("context_current_after_draw"), "1");
        EXPECT_EQ(values.at("done"), "1");
        EXPECT_GT(share_showing(png, {200, 40, 90}), 0.4) << "the screen shows the client's texture";
    }

    x11test::XvfbServer server{std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24"};
    testsupport::TempDir drive;
    testsupport::TempDir home;
    testsupport::TempDir out;
};

TEST_F(E2eInprocClient, BuiltAndInstalledClientsDrawTheirTextureOnTheMakersDisplay)
{
    expect_drawn(environment() + quoted(KAVRIN_C_CLIENT_PATH), out.str() + "/built.png");

    const std::string prefix = out.str() + "/prefix";
    const auto [installed, install_status] =
        run("cmake --install " + quoted(KAVRIN_BUILD_DIR) + " --prefix " + quoted(prefix) + " --component inproc 2>&1");
    ASSERT_EQ(install_status, 0) << installed;
    ASSERT_TRUE(std::filesystem::exists(prefix + "/include/kavrin_inproc.h"));
    const std::string pkgconfig = "PKG_CONFIG_PATH=" + quoted(prefix + "/lib/pkgconfig");
    const std::string client = out.str() + "/client";
    const auto [compiled, compile_status] =
        run("cc -std=c11 -Wall -Wextra -Werror -pedantic " KAVRIN_C_SANITIZE " " + quoted(KAVRIN_C_CLIENT_SOURCE) +
            " -o " + quoted(client) + " $(" + pkgconfig + " pkg-config --cflags --libs kavrin_inproc) -lEGL -lX11 2>&1");
    ASSERT_EQ(compile_status, 0) << compiled;
    expect_drawn(environment("LD_LIBRARY_PATH=" + quoted(prefix + "/lib")) + quoted(client), out.str() + "/installed.png");
}

} // namespace
