#pragma once
// Identity of a display read from its EDID base block (VESA EDID 1.3), and the name rules of
// the maker's displays. Stateless; any thread.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "displays/QVTHWVersion.h"

class ICalibration;

constexpr size_t kEdidBaseBlockLength = 128;

// The texts of the name (0xFC) and serial-number (0xFF) display descriptors, each 13 bytes in a
// zeroed 14-byte buffer with non-printable bytes after the first turned to zero.
struct EdidDescriptors {
    std::array<char, 14> name{};
    std::array<char, 14> serial{};
    bool described = false; // a name or a serial descriptor was present

    std::string name_text() const { return name.data(); }
    std::string serial_text() const { return serial.data(); }
};

// Descriptors of an EDID; nothing described when it is shorter than the base block.
EdidDescriptors read_edid_descriptors(const std::vector<unsigned char>& edid);
// Bytes 10 and 11 (product code, little-endian) as unsigned decimal; empty for a short EDID.
std::string edid_product_id(const std::vector<unsigned char>& edid);
// Bytes 12 to 15, little-endian; 0 for a short EDID.
uint32_t edid_serial_number(const std::vector<unsigned char>& edid);

// The maker test on a monitor name buffer (at least 14 bytes, zero-terminated).
bool is_maker_display_name(const char* name);

// The hardware version a maker's display name tells; 7 when it tells none.
QVTHWVersion hardware_version_from_name(const char* name);
// True when the model code after "QVT-" says the display carries its calibration in the EDID.
bool passes_letter_test(const char* name);
// Versions whose displays may carry calibration values in the EDID.
bool HasEdidCalibration(QVTHWVersion version);

// A calibration from a model's template with the values read from the display: pitch, slope
// and center replaced, `serial_suffix` appended to the template's serial prefix. Null when the
// template does not parse (the models without a template).
std::shared_ptr<ICalibration> NewCalFromTemplate(std::string template_json, std::string serial_suffix,
                                                 bool apply_values, float pitch, float slope, float center);

// The calibration a maker's display carries in its EDID: pitch and slope as base64 in the serial
// text, center as the bits of the 32-bit serial number. Null when the version or model code
// carries none, the unit's suffix begins with 'X', or the serial text is not 8 bytes of base64.
std::shared_ptr<ICalibration> edid_calibration(QVTHWVersion version, const EdidDescriptors& descriptors,
                                               uint32_t serial_number);
