// A plain-C application against the library: the one built with the project, and one compiled
// with cc against the installed header and pkg-config file. Each runs with its own home on a
// private Xvfb whose output shows the maker's EDID, with the display's drive in a temporary
// folder, and draws its own quilt texture through the lenticular pass: the screen it grabbed
// and saved must be what the reference interleaver makes of that quilt.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "MakerDisplay.h"
#include "ScreenCompare.h"
#include "displays/Calibration.h"
#include "gpu/Image.h"

namespace {

using namespace inproctest;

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

// The client's quilt (see kavrin_client.c): 2 x 2 views of 32 x 32, each its own colour.
const testsupport::RGBA8Image& client_quilt()
{
    static const auto quilt = testsupport::solid_quilt(
        2, 2, 32, 32, {{250, 20, 20, 255}, {20, 240, 30, 255}, {30, 40, 230, 255}, {200, 190, 60, 255}});
    return quilt;
}

// The saved screen against the reference interleaver under the drive's calibration; the
// interop pass filters in its default mode.
void expect_reference_screen(const std::string& path)
{
    const auto image = Image::LoadImage(path, false);
    ASSERT_TRUE(image) << path;
    ASSERT_EQ(image->Width(), unsigned(kScreenW));
    ASSERT_EQ(image->Height(), unsigned(kScreenH));
    ASSERT_EQ(image->Format(), PF_RGBA);
    const auto u = testsupport::calibration_uniforms(Calibration(kVisualJson, ""), kScreenW, kScreenH, 2, 2, 2);
    constexpr int kBorder = 16;
    const auto [compared, mismatches, first] =
        testsupport::compare_with_reference(image->ImageData(), kScreenW, kScreenH, client_quilt(), u, kBorder);
    EXPECT_EQ(mismatches, 0) << mismatches << " of " << compared << " pixels differ; first " << first;
    EXPECT_GE(compared, (kScreenW - 2 * kBorder) * (kScreenH - 2 * kBorder) * 3 / 4);
}

// The sanitizer settings of this run (suppressions included), for the client built with them.
std::string sanitizer_options()
{
    std::string out;
    for (const char* name : {"LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            out += std::string(" ") + name + "=" + quoted(value);
    return out;
}

class E2eInprocClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(maker.problem(), "");
        std::filesystem::create_directories(home.path() / "home");
    }

    // The client's environment: its display, its own home, the drive.
    std::string environment(const std::string& extra = "") const
    {
        const std::string h = (home.path() / "home").string();
        return "env -i PATH=/usr/bin:/bin DISPLAY=" + maker.server.display() + " HOME=" + quoted(h) +
               " XDG_CONFIG_HOME=" + quoted(h + "/.config") + " XDG_STATE_HOME=" + quoted(h + "/.state") +
               " XDG_CACHE_HOME=" + quoted(h + "/.cache") + " KAVRIN_DRIVE_ROOTS=" + quoted(maker.drive_roots()) +
               sanitizer_options() + " " + extra + " ";
    }

    void expect_drawn(const std::string& command, const std::string& png, const std::string& api = "egl")
    {
        SCOPED_TRACE(command + " " + api);
        const auto [out, status] = run(command + " " + quoted(png) + " " + api + " 2>&1");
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
        expect_reference_screen(png);
    }

    MakerDisplay maker;
    testsupport::TempDir home;
    testsupport::TempDir out;
};

TEST_F(E2eInprocClient, BuiltAndInstalledClientsDrawTheirTextureOnTheMakersDisplay)
{
    expect_drawn(environment() + quoted(KAVRIN_C_CLIENT_PATH), out.str() + "/built.png");
    expect_drawn(environment() + quoted(KAVRIN_C_CLIENT_PATH), out.str() + "/built-glx.png", "glx");

    const std::string prefix = out.str() + "/prefix";
    for (const char* component : {"inproc", "inproc_dev"}) {
        const auto [installed, install_status] = run("cmake --install " + quoted(KAVRIN_BUILD_DIR) + " --prefix " +
                                                     quoted(prefix) + " --component " + component + " 2>&1");
        ASSERT_EQ(install_status, 0) << installed;
    }
    ASSERT_TRUE(std::filesystem::exists(prefix + "/include/kavrin_inproc.h"));
    const std::string libdir = prefix + "/" KAVRIN_INSTALL_LIBDIR;
    const std::string pkgconfig = "PKG_CONFIG_PATH=" + quoted(libdir + "/pkgconfig");
    const std::string client = out.str() + "/client";
    const auto [compiled, compile_status] =
        run("cc -std=c11 -Wall -Wextra -Werror -pedantic " KAVRIN_C_SANITIZE " " + quoted(KAVRIN_C_CLIENT_SOURCE) +
            " -o " + quoted(client) + " $(" + pkgconfig + " pkg-config --cflags --libs kavrin_inproc) -lEGL -lGLX -lX11 2>&1");
    ASSERT_EQ(compile_status, 0) << compiled;
    expect_drawn(environment("LD_LIBRARY_PATH=" + quoted(libdir)) + quoted(client), out.str() + "/installed.png");
}

} // namespace
