#pragma once
// The maker's display for the program: a private Xvfb whose one output carries the maker's
// EDID, and a drive folder holding the display's visual.json.
#include <map>
#include <string>

#include "EdidBuilder.h"
#include "ProgramRig.h"
#include "XvfbServer.h"

namespace e2etest {

class MakerDisplay {
public:
    MakerDisplay(int width, int height, const std::string& serial = "QVT-A123456")
        : xvfb(std::to_string(width) + "x" + std::to_string(height) + "x24")
    {
        if (xvfb.display().empty()) {
            error = xvfb.error();
            return;
        }
        if (!xvfb.set_output_edid(edidtest::EdidBuilder().name(serial).product(0x1A2B).bytes()))
            error = "the output took no EDID";
        fs::create_directories(drive_root / "KAVRIN/QVT_calibration");
        std::ofstream(drive_root / "KAVRIN/QVT_calibration/visual.json") << visual_json(serial, width, height);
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
