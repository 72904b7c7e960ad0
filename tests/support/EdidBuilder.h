#pragma once
// Builds EDID base blocks for tests: a header, a product code and serial number, and up to
// four descriptors (a detailed timing fills the slots without one).
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace edidtest {

class EdidBuilder {
public:
    EdidBuilder()
    {
        const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
        std::memcpy(bytes_.data(), header, sizeof header);
        bytes_[18] = 1;
        bytes_[19] = 3;
        for (size_t slot = 0; slot < 4; ++slot)
            bytes_[54 + slot * 18] = 0x01; // pixel clock: a detailed timing, not a descriptor
    }
    EdidBuilder& product(uint16_t code)
    {
        bytes_[10] = code & 0xFF;
        bytes_[11] = code >> 8;
        return *this;
    }
    EdidBuilder& serial_number(uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes_[12 + i] = static_cast<unsigned char>(value >> (8 * i));
        return *this;
    }
    EdidBuilder& serial_number_float(float value)
    {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return serial_number(bits);
    }
    // Text as EDID writes it: up to 13 bytes, ended by a line feed and padded with blanks.
    EdidBuilder& name(const std::string& text, size_t slot = 1) { return descriptor(slot, 0xFC, padded(text)); }
    EdidBuilder& serial_text(const std::string& text, size_t slot = 2) { return descriptor(slot, 0xFF, padded(text)); }
    // Exactly these 13 bytes.
    EdidBuilder& descriptor(size_t slot, unsigned char tag, const std::string& raw13)
    {
        unsigned char* d = bytes_.data() + 54 + slot * 18;
        std::memset(d, 0, 18);
        d[3] = tag;
        std::memcpy(d + 5, raw13.data(), std::min<size_t>(raw13.size(), 13));
        return *this;
    }
    std::vector<unsigned char> bytes() const { return {bytes_.begin(), bytes_.end()}; }

    static std::string padded(const std::string& text)
    {
        std::string out = text.substr(0, 13);
        if (out.size() < 13)
            out.push_back('\n');
        out.resize(13, ' ');
        return out;
    }

private:
    std::array<unsigned char, 128> bytes_{};
};

} // namespace edidtest
