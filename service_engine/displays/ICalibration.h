#pragma once
// One display's calibration: the lens values of its visual.json (or HID page, template or plain
// numbers) and the shader values derived from them. Built on one thread, then shared read-only
// through shared_ptr by the polling, render and verb threads; only the firmware text changes later.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/Results.h"

// One cell of the panel's subpixel pattern. Pixels in a file; fractions of the panel (x / width,
// y / height) when read back from a calibration. Passed to library clients as six packed floats.
struct SubpixelCell {
    float ROffsetX = 0.0f;
    float ROffsetY = 0.0f;
    float GOffsetX = 0.0f;
    float GOffsetY = 0.0f;
    float BOffsetX = 0.0f;
    float BOffsetY = 0.0f;
};
static_assert(sizeof(SubpixelCell) == 6 * sizeof(float));

// No virtual destructor: always owned through a shared_ptr made from the concrete Calibration.
class ICalibration {
public:
    virtual float Center() = 0;
    virtual float Pitch() = 0;
    virtual float Slope() = 0;
    virtual float DPI() = 0;
    virtual std::string Serial() = 0;
    virtual std::string FirmwareVersion() = 0;
    virtual void SetFirmwareVersion(std::string version) = 0;
    // The parsed document (an object with sorted members), for the verbs that report it.
    virtual const nlohmann::json* native_handle() = 0;
    // A new calibration from the visual.json on the USB drive of `serial`, or empty. Does not
    // consult the object it is called on.
    virtual std::shared_ptr<ICalibration> CheckFileCalibration(const std::string& serial) = 0;
    virtual float FileSlope() = 0;
    virtual int ScreenW() = 0;
    virtual int ScreenH() = 0;
    // Six zeros when index is out of range.
    virtual SubpixelCell GetSubpixelCell(int index) = 0;
    virtual int SubpixelCellCount() = 0;
    virtual int CellPatternMode() = 0;
    virtual float FilePitch() = 0;
    virtual std::wstring CalibrationPath() = 0;
    virtual float FlipX() = 0;
    virtual void SubpixelCells(std::vector<SubpixelCell>& out) = 0;

    // Empty when no file is at `path`; otherwise the calibration of its text, failed parse or not.
    static std::shared_ptr<ICalibration> instance(const std::string& path);
    // `cells` is read only when count > 0; cells are given in pixels.
    static std::shared_ptr<ICalibration> instance(float center, float pitch, float slope, int screenW, int screenH,
                                                  float DPI, float flipX, int CellPatternMode, int count,
                                                  const SubpixelCell* cells);
    // Logs every current calibration at Info when the list changed; 4 when both lists are empty.
    static Results log_calibration_changes(std::vector<std::shared_ptr<ICalibration>> previous,
                                           std::vector<std::shared_ptr<ICalibration>> current);

protected:
    ~ICalibration() = default;
};
