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
    const auto daemon = spawn_reporting_daemon(
        {"Xvfb", "-displayfd", "{fd}", "-screen", "0", screen, "+extension", "RANDR", "-nolisten", "tcp", "-noreset"},
        kStartTimeoutMs);
    pid_ = daemon.pid;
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

bool change_output_edid(const std::string& display_name, const std::vector<unsigned char>& edid)
{
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return false;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
    const Atom atom = XInternAtom(display, "EDID", False);
    for (int i = 0; resources && i < resources->noutput; ++i) {
        if (edid.empty())
            XRRDeleteOutputProperty(display, resources->outputs[i], atom);
        else
            XRRChangeOutputProperty(display, resources->outputs[i], atom, XA_INTEGER, 8, PropModeReplace,
                                    edid.data(), static_cast<int>(edid.size()));
    }
    const bool any = resources && resources->noutput > 0;
    if (resources)
        XRRFreeScreenResources(resources);
    XSync(display, False);
    XCloseDisplay(display);
    return any;
}

} // namespace x11test
