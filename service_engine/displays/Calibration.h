#pragma once
// The calibration of one display (see ICalibration.h). Every member is set by the constructor on
// the building thread and read-only once the object is shared, except: the firmware text, written
// by the hardware-polling thread under firmware_mutex_, and the unusual-size flag, set by the HID
// reader before it shares the object.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "displays/ICalibration.h"

class ILogger;

class Calibration final : public ICalibration {
public:
    // Nothing read: empty texts and document, no cells, every number zero. Used to call
    // CheckFileCalibration before any calibration exists.
    Calibration();
    // Parses `json_text`; never throws. A failed parse is logged at Debug and sets parse_failed();
    // what was read before the failure keeps its value and nothing is derived. A DPI or screen
    // side that is not positive, or shader values that are not finite, fail the parse too
    // (logged once as a warning).
    Calibration(const std::string& json_text, const std::string& path);
    Calibration(float center, float pitch, float slope, int screenW, int screenH, float DPI, float flipX,
                int CellPatternMode, int count, const SubpixelCell* cells);
    ~Calibration();

    float Center() override { return shader_center_; }
    float Pitch() override { return shader_pitch_; }
    float Slope() override { return shader_slope_; }
    float DPI() override { return dpi_; }
    std::string Serial() override { return serial_; }
    std::string FirmwareVersion() override;
    void SetFirmwareVersion(std::string version) override;
    const nlohmann::json* native_handle() override { return document_.get(); }
    std::shared_ptr<ICalibration> CheckFileCalibration(const std::string& serial) override;
    float FileSlope() override { return slope_; }
    int ScreenW() override { return screen_w_; }
    int ScreenH() override { return screen_h_; }
    SubpixelCell GetSubpixelCell(int index) override;
    int SubpixelCellCount() override { return static_cast<int>(cells_.size()); }
    int CellPatternMode() override { return cell_pattern_mode_; }
    float FilePitch() override { return pitch_; }
    std::wstring CalibrationPath() override;
    float FlipX() override { return flip_image_x_; }
    void SubpixelCells(std::vector<SubpixelCell>& out) override { out = cells_; }

    // Derives the shader pitch, slope, center and the fractional cells from the file values.
    // Idempotent: the cells are kept in pixels and the fractions derived from them each time.
    void initUniforms();

    bool parse_failed() const { return parse_failed_; }
    bool unusual_size() const { return unusual_size_; }
    void set_unusual_size(bool unusual) { unusual_size_ = unusual; }
    const std::string& json_text() const { return json_text_; }
    float Fringe() const { return fringe_; }
    float ViewCone() const { return view_cone_; }
    float FlipImageY() const { return flip_image_y_; }
    float FlipSubp() const { return flip_subp_; }
    int InvView() const { return inv_view_; }
    int CalVersion() const { return cal_version_; }

    // The text of the visual.json on the USB drive that belongs to `serial` (any drive's when
    // `serial` is empty) and its path; both empty when none is found. One search at a time.
    static std::string GetCalibrationFromFile(const std::string& serial, std::string& path);
    // Folders whose entries are the mounted USB drives, each ending in '/'. By default
    // "/media/$USER/" and "/run/media/$USER/"; tests point them at a temporary folder.
    static std::vector<std::string> usb_mount_roots();
    // std::nullopt restores the default roots.
    static void set_usb_mount_roots(std::optional<std::vector<std::string>> roots);
    // The logger every calibration log line goes to; empty restores the process logger.
    static void set_logger(std::shared_ptr<ILogger> logger);
    static std::shared_ptr<ILogger> logger();

private:
    void parse(const std::string& json_text);
    // Throws when a value no display can have leaves the shader values non-finite.
    void check_possible() const;

    std::string path_;
    std::string json_text_;
    std::unique_ptr<nlohmann::json> document_;
    std::string serial_;
    std::mutex firmware_mutex_; // guards firmware_version_
    std::string firmware_version_;

    float pitch_ = 0.0f;
    float slope_ = 0.0f;
    float center_ = 0.0f;
    int screen_w_ = 0;
    int screen_h_ = 0;
    int inv_view_ = 0;
    float flip_image_x_ = 0.0f;
    float flip_image_y_ = 0.0f;
    float flip_subp_ = 0.0f;
    float dpi_ = 0.0f;
    float view_cone_ = 0.0f;
    float fringe_ = 0.0f;
    int cal_version_ = 0;

    std::vector<SubpixelCell> cells_px_; // as read, in pixels
    std::vector<SubpixelCell> cells_;    // derived: fractions of the panel
    int cell_pattern_mode_ = 0;

    float shader_pitch_ = 0.0f;
    float shader_center_ = 0.0f;
    float shader_slope_ = 0.0f;

    bool parse_failed_ = false;
    bool unusual_size_ = false;
};

// The whole file as text; "" when it cannot be opened or is larger than a calibration can be.
std::string read_file_into_buffer(const std::string& path);
