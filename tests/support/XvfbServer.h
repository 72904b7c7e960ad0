#pragma once
// A private Xvfb for X11 tests that need a particular screen: started on a free display number
// (chosen by Xvfb itself through -displayfd) and stopped on destruction. Waits are bounded.
#include <string>
#include <vector>
#include <sys/types.h>

namespace x11test {

class XvfbServer {
public:
    explicit XvfbServer(const std::string& screen = "1536x2048x24");
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N", or empty when the server did not come up (the reason is in error()).
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }
    // Sets (or, with no bytes, deletes) the EDID property of every output: false without one.
    bool set_output_edid(const std::vector<unsigned char>& edid) const;
    // Ends the server now (its clients lose their connection); the destructor then does nothing.
    void stop();

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

// Sets (or, with no bytes, deletes) the EDID property of every RandR output of the display's
// screen, or only of the one named `output`. False when the display does not open or has no
// such output.
bool change_output_edid(const std::string& display_name, const std::vector<unsigned char>& edid,
                        const std::string& output = {});

// The root window's pixels in that area (what the screen shows there) as RGBA bytes, top row
// first; empty when the display does not open or the area is off the screen.
std::vector<unsigned char> screen_area_rgba(const std::string& display_name, int x, int y, int width, int height);

} // namespace x11test
