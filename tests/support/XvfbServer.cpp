/*
 * Runs a private Xvfb and offers two helpers that work on a display by its name: one changes the
 * EDID property of outputs, the other reads pixels back from the root window. The server's
 * constructor keeps the reported number as the display name, which set_output_edid() passes to the
 * first helper. Each helper opens a connection of its own and closes it before returning, so no X
 * state is kept between calls.
 */
#include "XvfbServer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "SpawnedDaemon.h"

namespace x11test {

namespace {

constexpr int kStartTimeoutMs = 15000;

} // namespace

XvfbServer::XvfbServer(const std::string& screen)
{
    // -noreset keeps the server's state, such as a changed EDID, when the helper that set it
    // disconnects as the last client.
    const auto daemon = spawn_reporting_daemon(
        {"Xvfb", "-displayfd", "{fd}", "-screen", "0", screen, "+extension", "RANDR", "-nolisten", "tcp", "-noreset"},
        kStartTimeoutMs);
    pid_ = daemon.pid;
    // The pid is checked first, as a missing line means a timeout only if there is a process. Such
    // a silent server is not ended here but by stop() or the destructor.
    if (pid_ <= 0)
        error_ = "Xvfb could not be started";
    else if (daemon.line.empty())
        error_ = "Xvfb did not report a display number in time";
    else
        display_ = ":" + daemon.line;
}

XvfbServer::~XvfbServer()
{
    stop();
}

void XvfbServer::stop()
{
    end_daemon(pid_);
    pid_ = -1;
}

bool XvfbServer::set_output_edid(const std::vector<unsigned char>& edid) const
{
    return change_output_edid(display_, edid);
}

bool change_output_edid(const std::string& display_name, const std::vector<unsigned char>& edid,
                        const std::string& output)
{
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return false;
    // The Current variant answers from what the server already knows and starts no probe.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
    const Atom atom = XInternAtom(display, "EDID", False);
    bool any = false;
    for (int i = 0; resources && i < resources->noutput; ++i) {
        // An empty name skips this filter, so the change goes to every output.
        if (!output.empty()) {
            XRROutputInfo* info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
            const bool named = info && output == info->name;
            if (info)
                XRRFreeOutputInfo(info);
            if (!named)
                continue;
        }
        // Records that an output matched, not that the server accepted the change.
        any = true;
        if (edid.empty())
            XRRDeleteOutputProperty(display, resources->outputs[i], atom);
        else
            XRRChangeOutputProperty(display, resources->outputs[i], atom, XA_INTEGER, 8, PropModeReplace,
                                    edid.data(), static_cast<int>(edid.size()));
    }
    if (resources)
        XRRFreeScreenResources(resources);
    // Waits until the server has handled the requests, so a client that looks after this call
    // finds the new property.
    XSync(display, False);
    XCloseDisplay(display);
    return any;
}

std::vector<unsigned char> screen_area_rgba(const std::string& display_name, int x, int y, int width, int height)
{
    std::vector<unsigned char> rgba;
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return rgba;
    // A BadMatch for an area off the screen would end this process through Xlib's own handler.
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // Gives null when the server refuses the area, which leaves rgba empty.
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image) {
        rgba.resize(size_t(width) * size_t(height) * 4);
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column) {
                // A pixel of 0x112233 becomes the bytes 11, 22, 33 and an alpha of 255. In an area
                // 10 wide, row 2, column 3 starts at byte (2 * 10 + 3) * 4 = 92.
                const unsigned long pixel = XGetPixel(image, column, row);
                unsigned char* out = rgba.data() + (size_t(row) * size_t(width) + size_t(column)) * 4;
                out[0] = static_cast<unsigned char>(pixel >> 16);
                out[1] = static_cast<unsigned char>(pixel >> 8);
                out[2] = static_cast<unsigned char>(pixel);
                out[3] = 255;
            }
        XDestroyImage(image);
    }
    XSync(display, False);
    // The handler is one for the whole process, so the old one comes back only after the sync has
    // brought in any late error.
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return rgba;
}

} // namespace x11test
