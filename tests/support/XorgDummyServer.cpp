/*
 * Starts a private Xorg on the dummy driver, gives each requested output a mode and places them
 * side by side through the xrandr program. The constructor writes the config, spawns the server,
 * takes the display number from the line it reports and then arranges the outputs. A failure at
 * any of these steps does not throw but leaves a text in error_. display_ is the switch for the
 * rest: run_xrandr() refuses to work while it is empty, so it has to be set before the first mode
 * is added. Later changes go through arrange(), which runs xrandr once and then has the server
 * probe its outputs.
 */
#include "XorgDummyServer.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "SpawnedDaemon.h"
#include "XvfbServer.h"

// POSIX leaves this declaration to the program; it hands the test's own environment to xrandr.
extern char** environ;

namespace x11test {

namespace {

constexpr int kStartTimeoutMs = 20000;
constexpr auto kXrandrTimeout = std::chrono::seconds(20);

// One mode of the given size at 30 Hz (GTF timings), low enough a clock for the dummy driver.
std::string modeline(int width, int height)
{
    // For 1536x2048 the totals are 2048 and 2048 + 34 + 3 = 2085, so the clock is 2048 * 2085 * 30
    // / 1e6 = 128.1024 MHz. The divisions are integer ones, and the sync pulse runs from 1632 to
    // 1792 across and from 2049 to 2052 down.
    const int h_total = width + width / 3, v_total = height + height / 60 + 3;
    const double clock_mhz = double(h_total) * v_total * 30 / 1e6;
    return "Modeline \"" + std::to_string(width) + "x" + std::to_string(height) + "\" " + std::to_string(clock_mhz) +
           " " + std::to_string(width) + " " + std::to_string(width + width / 16) + " " +
           std::to_string(width + width / 6) + " " + std::to_string(h_total) + " " + std::to_string(height) + " " +
           std::to_string(height + 1) + " " + std::to_string(height + 4) + " " + std::to_string(v_total) +
           " -HSync +Vsync";
}

// No input devices (none is there, and hot-plugged ones would be a desktop's), room for every
// output side by side.
std::string dummy_config(int width, int height, int outputs)
{
    // This has to be the name modeline() puts in quotes, since the Modes line refers to the mode
    // by it. VideoRam counts KiB: two outputs of 1536x2048 need 24576, doubled to 49152, so the
    // floor of 65536 applies; three outputs give 73728.
    const std::string mode = std::to_string(width) + "x" + std::to_string(height);
    return "Section \"ServerFlags\"\n"
           "    Option \"AutoAddDevices\" \"false\"\n"
           "    Option \"AutoEnableDevices\" \"false\"\n"
           "    Option \"DontVTSwitch\" \"true\"\n"
           "EndSection\n"
           "Section \"Device\"\n"
           "    Identifier \"dummy\"\n"
           "    Driver \"dummy\"\n"
           "    VideoRam " + std::to_string(std::max(65536, width * height * outputs * 4 / 1024 * 2)) + "\n"
           "EndSection\n"
           "Section \"Monitor\"\n"
           "    Identifier \"monitor\"\n"
           "    HorizSync 5.0 - 1000.0\n"
           "    VertRefresh 5.0 - 200.0\n"
           "    " + modeline(width, height) + "\n"
           "EndSection\n"
           "Section \"Screen\"\n"
           "    Identifier \"screen\"\n"
           "    Device \"dummy\"\n"
           "    Monitor \"monitor\"\n"
           "    DefaultDepth 24\n"
           "    SubSection \"Display\"\n"
           "        Depth 24\n"
           "        Modes \"" + mode + "\"\n"
           "        Virtual " + std::to_string(width * outputs) + " " + std::to_string(height) + "\n"
           "    EndSubSection\n"
           "EndSection\n";
}

} // namespace

XorgDummyServer::XorgDummyServer(int width, int height, int outputs) : width_(width), height_(height)
{
    const std::string config = (folder_.path() / "xorg.conf").string();
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // Xorg reads it.
    std::ofstream(config) << dummy_config(width, height, outputs);
    // Without -noreset the server would reset when its last client leaves, and each xrandr run is
    // such a client: the added modes and the arrangement would be lost.
    const auto daemon = spawn_reporting_daemon({"Xorg", "-displayfd", "{fd}", "-config", config, "-noreset",
                                                "-nolisten", "tcp", "-logfile", (folder_.path() / "Xorg.log").string()},
                                               kStartTimeoutMs, /*quiet=*/true);
    pid_ = daemon.pid;
    if (pid_ <= 0) {
        error_ = "Xorg could not be started (packages xserver-xorg-core and xserver-xorg-video-dummy)";
        return;
    }
    if (daemon.line.empty()) {
        error_ = "Xorg with the dummy driver did not report a display number in time (it needs root without a "
                 "console); its log:\n" + log_text();
        stop();
        return;
    }
    // From here on a failure leaves the server running and display() filled, so error() alone
    // tells that the outputs are not as asked.
    display_ = ":" + daemon.line;
    const std::string mode = std::to_string(width) + "x" + std::to_string(height);
    std::vector<std::optional<OutputPlace>> side_by_side;
    for (int output = 0; output < outputs; ++output) {
        // Output 0 has the mode from the config; the others must be given it before --mode can
        // select it.
        if (output > 0 && !run_xrandr({"--addmode", output_name(output), mode})) {
            error_ = "xrandr could not give " + output_name(output) + " the mode " + mode;
            return;
        }
        // With a width of 1536 the outputs start at x 0, 1536, 3072 and so on, which fills the
        // Virtual width of the config exactly.
        side_by_side.push_back(OutputPlace{output * width, 0});
    }
    if (!arrange(side_by_side))
        error_ = "xrandr could not place the outputs side by side";
}

XorgDummyServer::~XorgDummyServer()
{
    stop();
}

void XorgDummyServer::stop()
{
    end_daemon(pid_);
    // Forgetting the pid keeps a second stop(), or the destructor, from ending a process that has
    // since been given the same number.
    pid_ = -1;
}

bool XorgDummyServer::arrange(const std::vector<std::optional<OutputPlace>>& places) const
{
    std::vector<std::string> args;
    const std::string mode = std::to_string(width_) + "x" + std::to_string(height_);
    for (size_t output = 0; output < places.size(); ++output) {
        // The index in the list is the output's number. {{0,0}, nullopt} becomes --output DUMMY0
        // --mode 1536x2048 --pos 0x0 --output DUMMY1 --off; an output past the end of the list is
        // not mentioned to xrandr.
        args.insert(args.end(), {"--output", output_name(static_cast<int>(output))});
        if (const auto& place = places[output])
            args.insert(args.end(), {"--mode", mode, "--pos", std::to_string(place->x) + "x" + std::to_string(place->y)});
        else
            args.push_back("--off");
    }
    // The primary output stays the first, so the order of the displays follows the outputs.
    args.insert(args.end(), {"--output", output_name(0), "--primary"});
    // The probe comes after the change and only if it succeeded; a failed probe makes the result
    // false as well.
    return run_xrandr(std::move(args)) && probe_outputs();
}

bool XorgDummyServer::probe_outputs() const
{
    // The dummy driver tells an output's connection only when asked to probe, which a desktop's
    // driver does itself on a plug; the cheap listing the program uses answers from the last probe.
    Display* display = XOpenDisplay(display_.c_str());
    if (!display)
        return false;
    // The call is made for its effect on the server, so the answer is freed unread.
    // XRRGetScreenResourcesCurrent would not do here, as it skips the probe.
    XRRScreenResources* resources = XRRGetScreenResources(display, DefaultRootWindow(display));
    if (resources)
        XRRFreeScreenResources(resources);
    XCloseDisplay(display);
    return resources != nullptr;
}

bool XorgDummyServer::set_output_edid(int output, const std::vector<unsigned char>& edid) const
{
    return change_output_edid(display_, edid, output_name(output));
}

std::string XorgDummyServer::log_text() const
{
    return testsupport::read_file(folder_.path() / "Xorg.log");
}

bool XorgDummyServer::run_xrandr(std::vector<std::string> args) const
{
    if (display_.empty())
        return false;
    args.insert(args.begin(), {"xrandr", "-display", display_});
    // These pointers lead into the strings of args, so args must be complete before this point and
    // stay unchanged until the spawn. The closing null ends the list for posix_spawnp.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + kXrandrTimeout;
    int status = 0;
    // WNOHANG makes waitpid return 0 while xrandr still runs, so the loop can watch the deadline.
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // The killed child is still reaped, or it would stay as a zombie for the rest of the
            // test program.
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace x11test
