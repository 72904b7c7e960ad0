#pragma once
// The maker's display for a run of the program: its EDID on every output of a private Xvfb and
// its calibration on the drive folder the program is pointed at.
#include <filesystem>
#include <fstream>
#include <array>
#include <map>
#include <optional>
#include <string>

#include "EdidBuilder.h"
#include "ProgramRig.h"
#include "XorgDummyServer.h"
#include "XvfbServer.h"

namespace e2etest {

// False when the Xvfb did not come up or took no EDID.
inline bool plug_maker_display(const x11test::XvfbServer& xvfb, const fs::path& drive_root, const std::string& serial,
                               int width, int height)
{
    if (xvfb.display().empty())
        return false;
    fs::create_directories(drive_root / "KAVRIN/QVT_calibration");
    std::ofstream(drive_root / "KAVRIN/QVT_calibration/visual.json") << visual_json(serial, width, height);
    return xvfb.set_output_edid(edidtest::EdidBuilder().name(serial).product(0x1A2B).bytes());
}

// A private Xvfb of its own with the maker's display plugged, and its drive.
class MakerDisplay {
public:
    MakerDisplay(int width, int height, const std::string& serial = "QVT-A123456")
        : xvfb(std::to_string(width) + "x" + std::to_string(height) + "x24")
    {
        if (!plug_maker_display(xvfb, drive_root, serial, width, height))
            error = xvfb.display().empty() ? xvfb.error() : "the output took no EDID";
    }
    // What the program is started with to find the display and its drive.
    std::map<std::string, std::string> environment() const
    {
        return {{"DISPLAY", xvfb.display()}, {"KAVRIN_DRIVE_ROOTS", drive_root.string()}};
    }

    x11test::XvfbServer xvfb;
    TempDir drive;
    const fs::path drive_root = drive.path() / "media";
    std::string error; // empty when the display is up with its EDID
};

// Two of the maker's displays side by side on one private Xorg (outputs DUMMY0 and DUMMY1, from
// (0,0)), each with its own serial in its EDID and its own calibration on its own drive.
class TwoMakerDisplays {
public:
    static constexpr int kCount = 2;

    explicit TwoMakerDisplays(int width = 1536, int height = 2048) : server(width, height, kCount)
    {
        if (!server.error().empty()) {
            error = server.error();
            return;
        }
        for (int k = 0; k < kCount && error.empty(); ++k) {
            const fs::path folder = drive_root / ("KAVRIN_" + std::to_string(k)) / "QVT_calibration";
            fs::create_directories(folder);
            std::ofstream(folder / "visual.json") << calibration(k);
            if (!server.set_output_edid(k, edidtest::EdidBuilder().name(serials[k]).product(0x1A2B).bytes()))
                error = x11test::XorgDummyServer::output_name(k) + " took no EDID";
        }
    }
    std::map<std::string, std::string> environment() const
    {
        return {{"DISPLAY", server.display()}, {"KAVRIN_DRIVE_ROOTS", drive_root.string()}};
    }
    // Display k's visual.json: the two differ in their center, so each one's picture is its own.
    std::string calibration(int k) const { return visual_json(serials[k], server.width(), server.height(), centers[k]); }
    // Unplugs display k as a desktop does: its output loses its mode and the other one moves to
    // (0,0). False when xrandr failed.
    bool unplug(int k) const
    {
        std::vector<std::optional<x11test::OutputPlace>> places(kCount, x11test::OutputPlace{0, 0});
        places[static_cast<size_t>(k)] = std::nullopt;
        return server.arrange(places);
    }
    // Both side by side again as at the start: DUMMY0 at (0,0), DUMMY1 to its right.
    bool plug_both() const { return server.arrange({x11test::OutputPlace{0, 0}, x11test::OutputPlace{server.width(), 0}}); }

    x11test::XorgDummyServer server;
    const std::array<std::string, kCount> serials{"QVT-A100001", "QVT-A200002"};
    const std::array<std::string, kCount> centers{"0.1", "0.45"};
    TempDir drive;
    const fs::path drive_root = drive.path() / "media";
    std::string error; // empty when both displays are up with their EDIDs
};

} // namespace e2etest
