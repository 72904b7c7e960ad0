#pragma once
// A private Xvfb whose output shows the maker's EDID, and a temporary drive holding the
// display's visual.json: the maker's display as the in-process library's clients see it.
#include <string>

#include "EdidBuilder.h"
#include "TempDir.h"
#include "XvfbServer.h"

namespace inproctest {

constexpr int kScreenW = 320, kScreenH = 240;
constexpr const char* kSerial = "QVT-A042042";

inline const char* const kVisualJson = R"({
    "configVersion": "3.0", "serial": "QVT-A042042",
    "pitch": {"value": 50.0}, "slope": {"value": -7.0}, "center": {"value": 0.25},
    "fringe": {"value": 0.0}, "viewCone": {"value": 40.0}, "invView": {"value": 1.0},
    "verticalAngle": {"value": 0.0}, "DPI": {"value": 283.0},
    "screenW": {"value": 320.0}, "screenH": {"value": 240.0},
    "flipImageX": {"value": 0.0}, "flipImageY": {"value": 0.0}, "flipSubp": {"value": 0.0}
})";

inline std::vector<unsigned char> maker_edid()
{
    return edidtest::EdidBuilder().name(kSerial).product(0x1A2B).bytes();
}

struct MakerDisplay {
    MakerDisplay() { drive.write("KAVRIN/QVT_calibration/visual.json", kVisualJson); }
    // Empty when the display is ready; else why not.
    std::string problem() const
    {
        if (server.display().empty())
            return server.error();
        if (!server.set_output_edid(maker_edid()))
            return "the output's EDID could not be set";
        return "";
    }
    // The value of KAVRIN_DRIVE_ROOTS.
    std::string drive_roots() const { return drive.str() + "/"; }

    x11test::XvfbServer server{std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24"};
    testsupport::TempDir drive;
};

} // namespace inproctest
