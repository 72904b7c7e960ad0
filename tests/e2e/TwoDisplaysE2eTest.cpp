// The program on one X server with two of the maker's displays side by side (Xorg's dummy
// driver, outputs DUMMY0 and DUMMY1, each with its own EDID serial and its own drive's
// calibration), driven over HTTP as a user with two displays drives it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "MakerDisplay.h"
#include "PlaylistCycles.h"
#include "ProgramRig.h"
#include "ScreenCompare.h"
#include "base64/base64.h"
#include "displays/Calibration.h"
#include "gpu/Image.h"

namespace twodisplays {

using namespace e2etest;
using nlohmann::json;

constexpr int kPanelW = 1536, kPanelH = 2048;
// The edge fade's band, which the reference leaves out, grows with the panel.
constexpr int kBorder = 32;

struct Placed {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
};

// The viewable top-level windows of the screen, with their places.
std::vector<Placed> viewable_windows(const std::string& display_name)
{
    std::vector<Placed> found;
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return found;
    // The program's windows come and go while this looks at them.
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            Placed placed;
            Window child = 0;
            XTranslateCoordinates(display, children[i], root, 0, 0, &placed.x, &placed.y, &child);
            placed.width = static_cast<unsigned>(attributes.width);
            placed.height = static_cast<unsigned>(attributes.height);
            found.push_back(placed);
        }
    }
    if (children)
        XFree(children);
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return found;
}

bool covered_by_window(const std::vector<Placed>& windows, int x, int y)
{
    for (const auto& w : windows)
        if (w.x == x && w.y == y && w.width == unsigned(kPanelW) && w.height == unsigned(kPanelH))
            return true;
    return false;
}

std::string describe(const std::vector<Placed>& windows)
{
    std::string text = std::to_string(windows.size()) + " viewable windows:";
    for (const auto& w : windows)
        text += " " + std::to_string(w.width) + "x" + std::to_string(w.height) + "+" + std::to_string(w.x) + "+" +
                std::to_string(w.y);
    return text;
}

// A quilt of 2 x 2 views of 32 x 32, each view its own colour, saved as a PNG.
struct Quilt {
    std::string path;
    testsupport::RGBA8Image views;
};

Quilt make_quilt(const fs::path& folder, const std::string& name, std::array<std::uint8_t, 3> base)
{
    Quilt quilt;
    quilt.path = (folder / (name + ".png")).string();
    std::vector<std::array<std::uint8_t, 4>> colours;
    for (int k = 0; k < 4; ++k)
        colours.push_back({std::uint8_t(base[0] + 40 * k), std::uint8_t(base[1] + 25 * (3 - k)),
                           std::uint8_t(base[2] + 30 * (k % 2)), 255});
    quilt.views = testsupport::solid_quilt(2, 2, 32, 32, colours);
    Image file(64, 64, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    for (int y = 0; y < 64; ++y)
        std::memcpy(file.ImageData() + size_t(y) * 64 * 4, quilt.views.at(0, y), 64 * 4);
    EXPECT_EQ(file.SaveImage(quilt.path, true), Completion);
    return quilt;
}

class E2eTwoDisplaysTest : public EnteredProgramTest {
protected:
    void SetUp() override
    {
        if (!displays.server.error().empty())
            GTEST_SKIP() << "two maker displays need Xorg with the dummy video driver: " << displays.error;
        ASSERT_TRUE(displays.error.empty()) << displays.error;
        // Mesa tells every GL error on the standard error, wherever the program looked or not.
        auto environment = displays.environment();
        environment["MESA_DEBUG"] = "context";
        stderr_file = home.path("stderr.txt");
        stderr_fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(stderr_fd, 0);
        start_and_enter(environment, "two", stderr_fd);
    }
    void TearDown() override
    {
        EnteredProgramTest::TearDown();
        if (stderr_fd >= 0)
            ::close(stderr_fd);
    }

    json devices()
    {
        const auto [status, reply] = client->put("/available_output_devices", {{"orchestration", client->guid()}});
        return status == 200 && reply.is_object() ? reply.value("/payload/value"_json_pointer, json::object())
                                                  : json::object();
    }
    // The reply of a route of the orchestration, null when it gave none.
    json ask(const std::string& path, json body)
    {
        body["orchestration"] = client->guid();
        return client->put(path, body).second;
    }
    // Builds the playlist `name` of that one quilt and plays it on `head`: the reply of the play.
    json play(int head, const std::string& name, const Quilt& quilt)
    {
        std::string failed;
        EXPECT_TRUE(client->build(name, {{quilt.path, 2, 2, double(kPanelW) / kPanelH}}, true, failed)) << failed;
        return ask("/play_playlist", {{"name", name}, {"head_index", head}});
    }
    // What display `serial` (0 or 1, as the rig made them) shows for that quilt.
    std::shared_ptr<testsupport::ReferencePicture> expected(int serial, const Quilt& quilt) const
    {
        const auto u = testsupport::calibration_uniforms(Calibration(displays.calibration(serial), ""), kPanelW,
                                                         kPanelH, 2, 2, 2);
        return std::make_shared<testsupport::ReferencePicture>(quilt.views, u, kPanelW, kPanelH);
    }
    // The head's readback as RGBA, top row first; empty when it failed.
    std::vector<unsigned char> readback(int head)
    {
        const json reply = ask("/readback", {{"head_index", head}});
        const std::string png = base64_decode(reply.value("/payload/value/readback/value"_json_pointer, ""));
        const auto picture = Image::LoadImage(FILE_IMAGE_PNG, reinterpret_cast<const unsigned char*>(png.data()),
                                              static_cast<unsigned long>(png.size()), true);
        if (!picture || picture->Width() != unsigned(kPanelW) || picture->Height() != unsigned(kPanelH))
            return {};
        std::vector<unsigned char> rgba(size_t(kPanelW) * kPanelH * 4);
        for (int y = 0; y < kPanelH; ++y)
            std::memcpy(rgba.data() + size_t(y) * kPanelW * 4, picture->ImageData() + size_t(y) * picture->Pitch(),
                        size_t(kPanelW) * 4);
        return rgba;
    }
    std::vector<unsigned char> screen(int x)
    {
        return x11test::screen_area_rgba(displays.server.display(), x, 0, kPanelW, kPanelH);
    }
    // Within 20 s, the head's readback and the screen at `x` both show `picture`; else the reason.
    std::string shows(int head, int x, const testsupport::ReferencePicture& picture)
    {
        std::string last;
        const bool matched = testsupport::eventually([&] {
            std::this_thread::sleep_for(100ms);
            for (const auto& [what, rgba] : {std::pair{"readback", readback(head)}, std::pair{"screen", screen(x)}}) {
                if (rgba.empty()) {
                    last = std::string(what) + ": none";
                    return false;
                }
                const auto compared = picture.compare(rgba.data(), kBorder);
                if (compared.mismatches != 0 || compared.compared < kPanelW * kPanelH / 2) {
                    last = std::string(what) + ": " + std::to_string(compared.mismatches) + " of " +
                           std::to_string(compared.compared) + " pixels differ; first " + compared.first;
                    return false;
                }
            }
            return true;
        }, 20s);
        return matched ? std::string() : "head " + std::to_string(head) + " at x " + std::to_string(x) + ": " + last;
    }
    // The GL errors the program logged or Mesa told.
    std::string gl_errors() const
    {
        std::string errors;
        std::istringstream lines(home.log_text() + testsupport::read_file(stderr_file));
        for (std::string line; std::getline(lines, line);)
            if (line.find("[Error] GL_") != std::string::npos || line.find("Mesa: User error") != std::string::npos)
                errors += line + "\n";
        return errors;
    }

    TwoMakerDisplays displays{kPanelW, kPanelH};
    TempDir media;
    fs::path stderr_file;
    int stderr_fd = -1;
};

TEST_F(E2eTwoDisplaysTest, BothDisplaysAreListedWithTheirOwnCalibrationEachPlaysInItsWindowAndNoOtherHeadExists)
{
    json listed;
    ASSERT_TRUE(testsupport::eventually([&] {
        std::this_thread::sleep_for(50ms);
        listed = devices();
        return listed.size() == 2;
    }, 20s)) << listed.dump();
    for (int k = 0; k < 2; ++k) {
        const json& device = listed[std::to_string(k)]["value"];
        EXPECT_EQ(device["hwid"]["value"], displays.serials[k]) << listed.dump();
        const json calibration = json::parse(device["calibration"]["value"].get<std::string>(), nullptr, false);
        EXPECT_EQ(calibration.value("/center/value"_json_pointer, 0.0), std::stod(displays.centers[k]));
    }
    const Quilt quilt = make_quilt(media.path(), "q", {40, 60, 80});
    for (int head = 0; head < 2; ++head)
        EXPECT_EQ(play(head, "p" + std::to_string(head), quilt).value("/status/value"_json_pointer, ""), "Completion");
    std::vector<Placed> windows;
    EXPECT_TRUE(testsupport::eventually([&] {
        std::this_thread::sleep_for(50ms);
        windows = viewable_windows(displays.server.display());
        return covered_by_window(windows, 0, 0) && covered_by_window(windows, kPanelW, 0);
    }, 20s)) << describe(windows);

    // A head past the last one is neither display.
    for (const int head : {2, 3}) {
        const std::string expected = "invalid head_index " + std::to_string(head) + ": there are 2 displays";
        for (const json& reply : {ask("/readback", {{"head_index", head}}), play(head, "past", quilt)}) {
            EXPECT_EQ(reply.value("/status/value"_json_pointer, ""), "Failure") << reply.dump().substr(0, 300);
            EXPECT_EQ(reply.value("/payload/value/message/value"_json_pointer, ""), expected);
            EXPECT_FALSE(reply.contains("/payload/value/readback"_json_pointer));
        }
    }
}

// Each head in turn gets a new playlist while the other one shows its own: after each, both
// show their own picture, read back and on the screen.
TEST_F(E2eTwoDisplaysTest, ANewPlaylistOnEitherHeadShowsThereWhileTheOtherKeepsItsOwn)
{
    std::array<std::shared_ptr<testsupport::ReferencePicture>, 2> showing;
    int made = 0;
    const auto play_new = [&](int head) {
        const Quilt quilt = make_quilt(media.path(), "q" + std::to_string(made),
                                       {std::uint8_t(20 + 30 * made), std::uint8_t(150 - 20 * made), 60});
        const std::string name = "p" + std::to_string(made++);
        EXPECT_EQ(play(head, name, quilt).value("/status/value"_json_pointer, ""), "Completion") << name;
        showing[head] = expected(head, quilt);
    };
    play_new(0);
    play_new(1);
    for (int round = 0; round < 2; ++round)
        for (int head = 0; head < 2; ++head) {
            SCOPED_TRACE("round " + std::to_string(round) + ", new on head " + std::to_string(head));
            play_new(head);
            for (int k = 0; k < 2; ++k)
                EXPECT_EQ(shows(k, k * kPanelW, *showing[k]), "");
        }
    EXPECT_EQ(gl_errors(), "");
}

// A display unplugged as a desktop unplugs it (its output loses its mode, the other one moves
// to (0,0) and becomes head 0): the one left shows its own picture and its window follows it,
// the gone one's window is not viewable; plugged back, each shows its own again.
TEST_F(E2eTwoDisplaysTest, EachWindowFollowsItsOwnDisplayWhenTheOtherIsUnpluggedAndBack)
{
    std::array<std::shared_ptr<testsupport::ReferencePicture>, 2> own;
    for (int k = 0; k < 2; ++k) {
        const Quilt quilt = make_quilt(media.path(), "own" + std::to_string(k), {std::uint8_t(30 + 90 * k), 70, 140});
        ASSERT_EQ(play(k, "own" + std::to_string(k), quilt).value("/status/value"_json_pointer, ""), "Completion");
        own[k] = expected(k, quilt);
    }
    for (int k = 0; k < 2; ++k)
        ASSERT_EQ(shows(k, k * kPanelW, *own[k]), "");
    for (int gone = 0; gone < 2; ++gone) {
        SCOPED_TRACE("display " + std::to_string(gone) + " unplugged");
        const int left = 1 - gone;
        ASSERT_TRUE(displays.unplug(gone));
        EXPECT_EQ(shows(0, 0, *own[left]), "");
        std::vector<Placed> windows;
        EXPECT_TRUE(testsupport::eventually([&] {
            std::this_thread::sleep_for(50ms);
            windows = viewable_windows(displays.server.display());
            return windows.size() == 1 && covered_by_window(windows, 0, 0);
        }, 10s)) << "only the display left has its window: " << describe(windows);

        ASSERT_TRUE(displays.plug_both());
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(shows(k, k * kPanelW, *own[k]), "");
    }
    EXPECT_EQ(gl_errors(), "");
}

} // namespace twodisplays
