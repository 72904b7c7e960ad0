#include "displays/Edid.h"

#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base64/base64.h"
#include "displays/Calibration.h"
#include "displays/DeviceTables.h"

namespace {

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
    for (size_t i = 1; i < kDescriptorTextLength; ++i)
        if (!is_printable(static_cast<unsigned char>(buffer[i])))
            buffer[i] = 0;
}

bool starts_with(const char* name, std::string_view prefix)
{
    return std::strncmp(name, prefix.data(), prefix.size()) == 0;
}

// The model code after "QVT-": byte 4, and byte 5 where two characters decide.
QVTHWVersion version_from_model_code(char code, char next)
{
    switch (code) {
    case 'P': return pellin; // "PT" too, which takes no calibration from the display
    case 'A': return brisko_gen2;
    // The template of this model carries the serial prefix "QVT-L".
    case 'L': return zandor_gen3_l;
    case '8': return next == 'K' ? dornel : zandor_gen2;
    case 'B': return zandor_gen2;
    case 'D': return quillon_gen2;
    case 'E': return ivrel_p;
    case 'F': return stallon;
    case 'G': return ivrel_l;
    case 'H': return brisko_gen3_p;
    case 'J': return brisko_gen3_l;
    case '1': return next == '6' ? brisko_gen3_l : thirdparty;
    case 'K': return zandor_gen3_p;
    case 'M': return quillon_gen2_p;
    case 'Q': return proto;
    default: return thirdparty;
    }
}

float little_endian_float(const std::string& bytes, size_t offset)
{
    uint32_t bits = 0;
    for (size_t i = 0; i < 4; ++i)
        bits |= uint32_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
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
    return uint32_t{edid[12]} | (uint32_t{edid[13]} << 8) | (uint32_t{edid[14]} << 16) | (uint32_t{edid[15]} << 24);
}

bool is_maker_display_name(const char* name)
{
    if (starts_with(name, "QVT_"))
        return false;
    return starts_with(name, "QVT") || starts_with(name, "qvt") || starts_with(name, "VEYRA") ||
           starts_with(name, "DELL UP3218K") || starts_with(name, "LQ079");
}

QVTHWVersion hardware_version_from_name(const char* name)
{
    if (name[0] == 'D')
        return dornel;
    if (name[1] == 'Q')
        return pellin;
    switch (name[3]) {
    case 'L': return name[4] == 'P' ? calvix : tesmir;
    case '-': return version_from_model_code(name[4], name[5]);
    default:
        // Each output's identity is read from the display itself here, as on the builds that ask
        // the display's own registry entry: a bare "QVT" name is the first model, not unknown.
        if (std::strcmp(name, "VEYRA") == 0 || starts_with(name, "QVT"))
            return orvane;
        return thirdparty;
    }
}

bool passes_letter_test(const char* name)
{
    if (name[4] == 'P')
        return name[5] != 'T';
    return name[4] != 0 && std::strchr("L8ABDEG", name[4]) != nullptr;
}

bool HasEdidCalibration(QVTHWVersion version)
{
    switch (version) {
    case orvane:
    case tesmir:
    case calvix:
    case dornel:
    case thirdparty: return false;
    default: return version >= orvane && version < QVTHWVersionCount;
    }
}

std::shared_ptr<ICalibration> NewCalFromTemplate(std::string template_json, std::string serial_suffix,
                                                 bool apply_values, float pitch, float slope, float center)
{
    nlohmann::json document = nlohmann::json::parse(template_json, nullptr, false);
    if (!document.is_object())
        return nullptr;
    if (apply_values)
        document.merge_patch(
            {{"pitch", {{"value", pitch}}}, {"slope", {{"value", slope}}}, {"center", {{"value", center}}}});
    const auto serial = document.find("serial");
    const std::string prefix = serial != document.end() && serial->is_string() ? serial->get<std::string>() : "";
    document["serial"] = prefix + serial_suffix;
    // The values pass through the text as doubles, which hold every float exactly, so the
    // calibration's file values equal the floats given.
    auto calibration = std::make_shared<Calibration>(document.dump(), "");
    if (calibration->parse_failed())
        return nullptr;
    return calibration;
}

std::shared_ptr<ICalibration> edid_calibration(QVTHWVersion version, const EdidDescriptors& descriptors,
                                               uint32_t serial_number)
{
    // Every version that can carry values takes them here, as on the builds that read the
    // display's own registry entry: each output's EDID is its own.
    if (!HasEdidCalibration(version) || !passes_letter_test(descriptors.name.data()))
        return nullptr;
    const std::string suffix(descriptors.name.data() + 5, strnlen(descriptors.name.data() + 5, 6));
    if (!suffix.empty() && suffix[0] == 'X')
        return nullptr;
    try {
        const std::string bytes = base64_decode_strict(descriptors.serial_text());
        if (bytes.size() < 8)
            return nullptr;
        float center;
        std::memcpy(&center, &serial_number, sizeof center);
        return NewCalFromTemplate(QVTCalTemplates[version], suffix, true, little_endian_float(bytes, 0),
                                  little_endian_float(bytes, 4), center);
    } catch (const std::exception&) {
        return nullptr;
    }
}
