/*
 * Picks names, serial texts and numeric identifiers out of a raw EDID block and tests monitor
 * names against fixed prefixes. Every reader of the raw bytes first checks for a full base block,
 * and that one check keeps the fixed offsets in range. The functions share no mutable state.
 */
#include "Edid.h"

#include <cstring>
#include <string_view>

namespace {

// Descriptors are 18 bytes apart, and the last ends at 108 + 18 = 126, inside the base block.
constexpr size_t kDescriptorOffsets[] = {54, 72, 90, 108};
constexpr size_t kDescriptorTextOffset = 5;
constexpr size_t kDescriptorTextLength = 13;
constexpr unsigned char kNameTag = 0xFC;
constexpr unsigned char kSerialTag = 0xFF;

// isprint in the "C" locale, whatever locale the process runs in.
bool is_printable(unsigned char byte)
{
    return byte >= 0x20 && byte < 0x7F;
}

void take_text(const unsigned char* descriptor, std::array<char, 14>& buffer)
{
    buffer.fill(0);
    std::memcpy(buffer.data(), descriptor + kDescriptorTextOffset, kDescriptorTextLength);
    // Byte 0 is kept as it is. In "ABC", 0x0A, spaces, the 0x0A becomes zero, so the text reads as
    // "ABC" although the spaces stay in the buffer behind it.
    for (size_t i = 1; i < kDescriptorTextLength; ++i)
        if (!is_printable(static_cast<unsigned char>(buffer[i])))
            buffer[i] = 0;
}

bool starts_with(const char* name, std::string_view prefix)
{
    return std::strncmp(name, prefix.data(), prefix.size()) == 0;
}

} // namespace

EdidDescriptors read_edid_descriptors(const std::vector<unsigned char>& edid)
{
    EdidDescriptors found;
    if (edid.size() < kEdidBaseBlockLength)
        return found;
    for (size_t offset : kDescriptorOffsets) {
        const unsigned char* d = edid.data() + offset;
        if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[4] != 0)
            continue; // a detailed timing, not a display descriptor
        if (d[3] == kNameTag) {
            take_text(d, found.name);
            found.described = true;
        } else if (d[3] == kSerialTag) {
            take_text(d, found.serial);
            found.described = true;
        }
    }
    return found;
}

std::string edid_product_id(const std::vector<unsigned char>& edid)
{
    if (edid.size() < kEdidBaseBlockLength)
        return {};
    return std::to_string(unsigned{edid[10]} | (unsigned{edid[11]} << 8));
}

uint32_t edid_serial_number(const std::vector<unsigned char>& edid)
{
    if (edid.size() < kEdidBaseBlockLength)
        return 0;
    // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of int: 01 02
    // 00 80 gives 0x80000201.
    return uint32_t{edid[12]} | (uint32_t{edid[13]} << 8) | (uint32_t{edid[14]} << 16) | (uint32_t{edid[15]} << 24);
}

bool is_maker_display_name(const char* name)
{
    // Must come before the "QVT" test, which would accept these names too: "QVT_1" gives false,
    // "QVT1" gives true.
    if (starts_with(name, "QVT_"))
        return false;
    return starts_with(name, "QVT") || starts_with(name, "qvt") || starts_with(name, "VEYRA") ||
           starts_with(name, "DELL UP3218K") || starts_with(name, "LQ079");
}
