#pragma once
// A private Xorg on the dummy video driver for tests that need more than one RandR output on one
// screen (Xvfb gives one output per screen): outputs DUMMY0..DUMMY15, the first `outputs` given a
// width x height mode side by side from (0,0), DUMMY0 primary. Started on a free display number
// (chosen by Xorg through -displayfd), without input devices or a console, with its own config
// and log in a temporary folder; stopped on destruction. Waits are bounded.
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "TempDir.h"

namespace x11test {

struct OutputPlace {
    int x = 0;
    int y = 0;
};

class XorgDummyServer {
public:
    XorgDummyServer(int width = 1536, int height = 2048, int outputs = 2);
    ~XorgDummyServer();
    XorgDummyServer(const XorgDummyServer&) = delete;
    XorgDummyServer& operator=(const XorgDummyServer&) = delete;

    // ":N", or empty when the server did not come up (the reason is in error()).
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }
    static std::string output_name(int output) { return "DUMMY" + std::to_string(output); }
    int width() const { return width_; }
    int height() const { return height_; }

    // Gives each output of the list its place, or turns it off (nullopt), in one RandR change as
    // a desktop makes it when a display is plugged or unplugged. False when xrandr failed.
    bool arrange(const std::vector<std::optional<OutputPlace>>& places) const;
    // Sets (or, with no bytes, deletes) the EDID property of one output.
    bool set_output_edid(int output, const std::vector<unsigned char>& edid) const;
    // The server's log so far, for a failure message.
    std::string log_text() const;
    // Ends the server now (its clients lose their connection); the destructor then does nothing.
    void stop();

private:
    bool run_xrandr(std::vector<std::string> args) const;
    bool probe_outputs() const;

    int width_;
    int height_;
    testsupport::TempDir folder_;
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

} // namespace x11test
