/*
 * Lists the monitors an X server is showing: each call opens its own connection, walks the RandR
 * outputs and copies geometry, depth and EDID into plain records. The connection's deleter closes
 * it on every return path. Opening and closing take the shared connection mutex, while the queries
 * between them run without it.
 */
#include "linux/RandrDisplayBackend.h"

#include <algorithm>
#include <memory>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h> // XESetError; it also defines min and max
#include <X11/extensions/Xrandr.h>
#undef min
#undef max

#include "linux/XConnectionOrder.h"

namespace {

// Enough for a base block with 255 extension blocks; the property length counts 32-bit units.
constexpr long kMaxEdidLongs = 256 * 128 / 4;

struct DisplayCloser {
    void operator()(Display* display) const
    {
        std::lock_guard order(x_connection_mutex());
        XCloseDisplay(display);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// An output may vanish between listing and query while displays are plugged; Xlib's default
// handler would end the process for the BadRROutput that follows. The hook belongs to this
// connection alone: the process-wide handler is GTK's and SDL's, set and restored on their thread.
int ignore_x_error(Display*, xError*, XExtCodes*, int*)
{
    // A nonzero result tells Xlib the error is dealt with; the failed request then returns null or
    // a failure status to its caller.
    return True;
}

DisplayPtr open_display(const std::string& name)
{
    std::lock_guard order(x_connection_mutex());
    DisplayPtr display(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
    if (display)
        if (XExtCodes* codes = XAddExtension(display.get()))
            XESetError(display.get(), codes->extension, ignore_x_error);
    return display;
}

// The mask drops the reflection bits that share this value: RR_Rotate_90 with RR_Reflect_X is 2 |
// 16 = 18, and 18 & 15 = 2 gives 90. Unmasked, 18 would match no case and report 0.
double rotation_degrees(Rotation rotation)
{
    switch (rotation & (RR_Rotate_0 | RR_Rotate_90 | RR_Rotate_180 | RR_Rotate_270)) {
    case RR_Rotate_90: return 90;
    case RR_Rotate_180: return 180;
    case RR_Rotate_270: return 270;
    default: return 0;
    }
}

// Depth counts significant bits, the pixmap format the bits a stored pixel takes: depth 24 listed
// with 32 bits per pixel gives 32. With no matching format the depth itself is returned.
unsigned framebuffer_bits_per_pixel(Display* display)
{
    const int depth = DefaultDepth(display, DefaultScreen(display));
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    unsigned bits = static_cast<unsigned>(depth);
    for (int i = 0; i < count; ++i)
        if (formats[i].depth == depth)
            bits = static_cast<unsigned>(formats[i].bits_per_pixel);
    if (formats)
        XFree(formats);
    return bits;
}

std::vector<unsigned char> output_edid(Display* display, RROutput output, Atom edid_atom)
{
    std::vector<unsigned char> edid;
    if (edid_atom == None)
        return edid;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units, so at most 8192 * 4 = 32768 bytes arrive. Format 8 is
    // required below because only then does items count bytes.
    const int status = XRRGetOutputProperty(display, output, edid_atom, 0, kMaxEdidLongs, False, False,
                                            AnyPropertyType, &type, &format, &items, &after, &data);
    if (status == Success && data && format == 8 && type == XA_INTEGER)
        edid.assign(data, data + items);
    if (data)
        XFree(data);
    return edid;
}

} // namespace

RandrDisplayBackend::RandrDisplayBackend(std::string display_name) : display_name_(std::move(display_name)) {}

// Drops the status of list, so a failed connection and a server with no active output both give an
// empty vector; call list to tell them apart.
std::vector<RawDisplay> RandrDisplayBackend::displays()
{
    std::vector<RawDisplay> found;
    list(found);
    return found;
}

bool RandrDisplayBackend::list(std::vector<RawDisplay>& found)
{
    found.clear();
    auto display = open_display(display_name_);
    int event_base = 0, error_base = 0;
    if (!display || !XRRQueryExtension(display.get(), &event_base, &error_base))
        return false;
    Display* dpy = display.get();

    const Window root = DefaultRootWindow(dpy);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(dpy, root);
    if (resources) {
        const RROutput primary = XRRGetOutputPrimary(dpy, root);
        std::vector<RROutput> outputs(resources->outputs, resources->outputs + resources->noutput);
        // Puts the primary first and keeps the others in their order: 7, 8, 9 with primary 9
        // becomes 9, 7, 8. With no primary nothing moves.
        std::stable_partition(outputs.begin(), outputs.end(), [&](RROutput o) { return o == primary; });

        const Atom edid_atom = XInternAtom(dpy, "EDID", True);
        const unsigned bits = framebuffer_bits_per_pixel(dpy);
        for (RROutput output : outputs) {
            XRROutputInfo* info = XRRGetOutputInfo(dpy, resources, output);
            if (!info)
                continue;
            // A connected monitor that is switched off has no CRTC, hence no geometry to report.
            if (info->connection == RR_Connected && info->crtc != None) {
                if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, resources, info->crtc)) {
                    RawDisplay raw;
                    raw.x = crtc->x;
                    raw.y = crtc->y;
                    raw.width = raw.pixels_wide = crtc->width;
                    raw.height = raw.pixels_high = crtc->height;
                    raw.rotation = rotation_degrees(crtc->rotation);
                    raw.bits_per_pixel = bits;
                    raw.edid = output_edid(dpy, output, edid_atom);
                    found.push_back(std::move(raw));
                    XRRFreeCrtcInfo(crtc);
                }
            }
            XRRFreeOutputInfo(info);
        }
        XRRFreeScreenResources(resources);
    }
    XSync(dpy, False);
    // Also true when no resources came back: the status covers the connection and RandR, not the
    // number of displays.
    return true;
}
