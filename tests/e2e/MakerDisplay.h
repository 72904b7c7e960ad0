#pragma once
// The maker's display for a run of the program: its EDID on every output of a private Xvfb and
// its calibration on the drive folder the program is pointed at.
#include <filesystem>
#include <fstream>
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

} // namespace e2etest
