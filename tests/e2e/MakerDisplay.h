#pragma once
// The maker's display for a run of the program: its EDID on every output of a private Xvfb and
// its calibration on the drive folder the program is pointed at.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "EdidBuilder.h"
#include "ProgramRig.h"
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

} // namespace e2etest
