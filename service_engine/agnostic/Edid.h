#pragma once
// Identity of a display read from its EDID base block (VESA EDID 1.3), and the name rules of
// the maker's displays. Stateless; any thread.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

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
