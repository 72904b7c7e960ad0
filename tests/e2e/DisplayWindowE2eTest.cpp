// The program on a private X server whose one output shows the maker's EDID: its window covers
// the output and shows the autostart still, draws it again once uncovered, escape through XTest
// hides it, and the server going away ends the program with status 0.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "EdidBuilder.h"
#include "PrivateDbus.h"
#include "TempDir.h"
#include "XvfbServer.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks `done` every 50 ms until it holds or `timeout` passed.
bool within(std::chrono::milliseconds timeout, const std::function<bool()>& done)
{
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class Child {
public:
    Child(std::vector<std::string> args, const std::map<std::string, std::string>& env)
    {
        std::vector<std::string> env_text;
        for (const auto& [key, value] : env)
            env_text.push_back(key + "=" + value);
        std::vector<char*> argv, envp;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (auto& entry : env_text)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    }
    ~Child()
    {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status (-1 for a signal) once it ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout)
    {
        within(timeout, [&] { return ended(); });
        return status_;
    }
    bool ended()
    {
        int status = 0;
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_.has_value();
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::vector<Atom> atoms_of(Display* display, Window window, const char* property)
{
    std::vector<Atom> atoms;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 64, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success && data && format == 32)
        atoms.assign(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
    if (data)
        XFree(data);
    return atoms;
}

bool has_atom(Display* display, const std::vector<Atom>& atoms, const char* name)
{
    return std::find(atoms.begin(), atoms.end(), XInternAtom(display, name, False)) != atoms.end();
}

// The decorations field of _MOTIF_WM_HINTS; -1 when the window has none.
long motif_decorations(Display* display, Window window)
{
    const Atom hints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long decorations = -1;
    if (XGetWindowProperty(display, window, hints, 0, 5, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success && data && format == 32 && count >= 3)
        decorations = reinterpret_cast<long*>(data)[2];
    if (data)
        XFree(data);
    return decorations;
}

struct Placed {
    Window window = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
};

// The viewable top-level window of that size, if any.
std::optional<Placed> viewable_of_size(Display* display, unsigned width, unsigned height)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<Placed> found;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return found;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        Placed placed;
        placed.window = children[i];
        Window child = 0;
        XTranslateCoordinates(display, children[i], root, 0, 0, &placed.x, &placed.y, &child);
        placed.width = static_cast<unsigned>(attributes.width);
        placed.height = static_cast<unsigned>(attributes.height);
        if (placed.width == width && placed.height == height)
            found = placed;
    }
    if (children)
        XFree(children);
    return found;
}

// The pixel at the middle of the window, as 0xRRGGBB.
std::optional<unsigned long> middle_pixel(Display* display, const Placed& placed)
{
    XImage* image = XGetImage(display, placed.window, static_cast<int>(placed.width / 2),
                              static_cast<int>(placed.height / 2), 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return std::nullopt;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

bool near_colour(unsigned long pixel, unsigned long expected)
{
    for (int shift : {0, 8, 16}) {
        const int a = static_cast<int>((pixel >> shift) & 0xFF);
        const int b = static_cast<int>((expected >> shift) & 0xFF);
        if (std::abs(a - b) > 12)
            return false;
    }
    return true;
}

std::string all_logs(const fs::path& state)
{
    std::string text;
    if (fs::exists(state))
        for (const auto& entry : fs::recursive_directory_iterator(state))
            if (entry.is_regular_file())
                text += testsupport::read_file(entry.path());
    return text;
}

TEST(E2eDisplayWindowTest, TheWindowCoversTheMakersOutputShowsTheStillDrawsItAgainUncoveredObeysEscapeAndEndsWithTheServer)
{
    x11test::XvfbServer server("1536x2048x24");
    ASSERT_FALSE(server.display().empty()) << server.error();
    ASSERT_TRUE(server.set_output_edid(edidtest::EdidBuilder().name("QVT-A042042").product(0x1A2B).bytes()));
    x11test::PrivateDbus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();

    testsupport::TempDir temp;
    const fs::path home = temp.path() / "home";
    const fs::path settings_folder = home / ".config/Veyra/Kavrin";
    fs::create_directories(settings_folder);
    fs::create_directories(temp.path() / "drives");
    fs::create_directories(temp.path() / "run");
    fs::permissions(temp.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    // A solid still of the output's aspect, so no letterbox bar crosses the middle.
    const fs::path still = temp.path() / "still.png";
    const unsigned long colour = 0xD03010;
    Child ffmpeg({"/usr/bin/ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0xD03010:s=384x512",
                  "-frames:v", "1", still.string()},
                 {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(ffmpeg.wait_exit(30s), std::optional<int>(0));
    const fs::path m3u = temp.path() / "one.m3u";
    std::ofstream(m3u) << still.string() << "\n";
    const std::string settings = "{\n    \"autostart_playlists\": [{\"head_index\": 0, \"name\": \"e2e\", \"playlist\": \"" +
                                 m3u.string() + "\"}],\n    \"enable_utilization_telemetry\": false\n}";
    std::ofstream(settings_folder / "settings.json", std::ios::binary) << settings;

    std::map<std::string, std::string> env{
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_STATE_HOME", (home / ".local/state").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_RUNTIME_DIR", (temp.path() / "run").string()},
        {"PATH", "/usr/bin:/bin"},
        {"DISPLAY", server.display()},
        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
        {"NO_AT_BRIDGE", "1"},
        {"KAVRIN_DRIVE_ROOTS", (temp.path() / "drives").string()},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            env[name] = value;
    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_TRUE(display);
    // The program's windows come and go while this looks at them; every call's answer is
    // checked, and Xlib's own handler would end this process over a BadWindow (leaving the X
    // server to run until the test times out).
    const auto xlib_handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // SDL writes the borderless hint only when the server knows the atom (a window manager
    // would have made it); without it there is nothing to read.
    XInternAtom(display, "_MOTIF_WM_HINTS", False);
    XSync(display, False);
    Child program({KAVRIN_PROGRAM_PATH}, env);
    const fs::path state = home / ".local/state";

    std::optional<Placed> placed;
    ASSERT_TRUE(within(60s, [&] { return (placed = viewable_of_size(display, 1536, 2048)).has_value() || program.ended(); }) &&
                placed)
        << all_logs(state);
    EXPECT_EQ(std::pair(placed->x, placed->y), std::pair(0, 0));
    EXPECT_EQ(motif_decorations(display, placed->window), 0) << "borderless";
    const auto states = atoms_of(display, placed->window, "_NET_WM_STATE");
    EXPECT_TRUE(has_atom(display, states, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(has_atom(display, states, "_NET_WM_STATE_SKIP_TASKBAR"));

    std::optional<unsigned long> pixel;
    EXPECT_TRUE(within(60s, [&] { return (pixel = middle_pixel(display, *placed)) && near_colour(*pixel, colour); }))
        << std::hex << (pixel ? *pixel : 0) << std::dec << "\n" << all_logs(state);

    // Left alone the window is not drawn again, but uncovered it draws its still again. The still
    // shows for 20 s, so its next showing (drawn anyway) is well after the bound below.
    {
        const Window root = DefaultRootWindow(display);
        const auto at_middle = [&] {
            return middle_pixel(display, Placed{root, 0, 0, static_cast<unsigned>(DisplayWidth(display, 0)),
                                                static_cast<unsigned>(DisplayHeight(display, 0))});
        };
        XSetWindowAttributes over{};
        over.override_redirect = True;
        over.background_pixel = 0x20E020;
        const Window cover = XCreateWindow(display, root, 0, 0, 1536, 2048, 0, CopyFromParent, InputOutput,
                                           CopyFromParent, CWOverrideRedirect | CWBackPixel, &over);
        XMapRaised(display, cover);
        XSync(display, False);
        EXPECT_TRUE(within(5s, [&] { return (pixel = at_middle()) && near_colour(*pixel, 0x20E020); }))
            << std::hex << (pixel ? *pixel : 0) << std::dec;
        XDestroyWindow(display, cover);
        XSync(display, False);
        EXPECT_TRUE(within(5s, [&] { return (pixel = at_middle()) && near_colour(*pixel, colour); }))
            << "uncovered, the window shows " << std::hex << (pixel ? *pixel : 0) << std::dec << "\n"
            << all_logs(state);
    }

    // Xvfb has no window manager: the key goes where the focus is put.
    XSetInputFocus(display, placed->window, RevertToParent, CurrentTime);
    const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    XTestFakeKeyEvent(display, escape, True, 0);
    XTestFakeKeyEvent(display, escape, False, 0);
    XFlush(display);
    // A window the program has already destroyed is no more viewable than a hidden one.
    EXPECT_TRUE(within(20s, [&] {
        XWindowAttributes attributes;
        return !XGetWindowAttributes(display, placed->window, &attributes) || attributes.map_state != IsViewable;
    })) << all_logs(state);
    XCloseDisplay(display);
    XSetErrorHandler(xlib_handler);

    const std::string settings_before = testsupport::read_file(settings_folder / "settings.json");
    EXPECT_NE(settings_before.find(m3u.string()), std::string::npos) << settings_before;
    server.stop();
    EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << all_logs(state);
    const std::string log = all_logs(state);
    EXPECT_NE(log.find("[Critical] The connection to the X server was lost"), std::string::npos) << log;
    EXPECT_EQ(testsupport::read_file(settings_folder / "settings.json"), settings_before);
}

} // namespace
