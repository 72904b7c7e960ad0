/*
 * Asks a display for its firmware version over HID: it starts the library, opens the first fitting
 * interface, sends one JSON command as a feature report and cuts the version out of the reply.
 * Finding no interface, failing to open it or getting no usable reply all give the same empty
 * text. A call can hold its thread for about five seconds while it waits for the reply.
 */
#include "displays/HID.h"

#include <array>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

constexpr unsigned short kConsumerUsagePage = 12;
constexpr size_t kCommandReportLength = 65;
constexpr size_t kReplyLength = 64;
constexpr int kReplyTimeoutMs = 5000;

// 0x07, the JSON command, 0x0D: 24 bytes each.
constexpr std::string_view kFirmwareCommand = "\x07{\"cmd\":\"FVER\",\"rid\":1}\x0D";
constexpr std::string_view kFirmwareCommandIvrel = "\x07{\"cmd\":\"VERG\",\"rid\":1}\x0D";
constexpr std::string_view kVersionMarker = "val\":\"";

std::string exchange(IHidDevice* device, std::string_view command)
{
    if (!device)
        return {};
    device->set_nonblocking(true);

    std::array<unsigned char, kCommandReportLength> request{};
    request[0] = 0x45;
    request[1] = 0x05;
    // Both commands are 24 bytes, so checking the first covers the copy of either; this must stay
    // true if one is changed.
    static_assert(2 + kFirmwareCommand.size() <= kCommandReportLength);
    std::memcpy(request.data() + 2, command.data(), command.size());
    device->send_feature_report(request.data(), request.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::array<unsigned char, kReplyLength> reply{};
    const int got = device->read_timeout(reply.data(), reply.size(), kReplyTimeoutMs);
    // Covers the time-out (0) and the error (-1), and also a one-byte reply, for which length - 2
    // below would wrap round to a huge size.
    if (got < 2)
        return {};
    const size_t length = std::min(static_cast<size_t>(got), reply.size());
    const std::string text(reinterpret_cast<const char*>(reply.data()) + 2, length - 2);
    // The version runs from behind the marker to the next quote, so {"val":"1.2"} gives 1.2. A
    // reply cut off before the closing quote gives nothing rather than part of a version.
    const size_t marker = text.find(kVersionMarker);
    if (marker == std::string::npos)
        return {};
    const size_t begin = marker + kVersionMarker.size();
    const size_t end = text.find('"', begin);
    if (end == std::string::npos)
        return {};
    return text.substr(begin, end - begin);
}

} // namespace

std::unique_ptr<IHidDevice> hid_open_ignore_consumer_controls(IHidApi& hid, unsigned short vendor_id,
                                                              unsigned short product_id, const wchar_t* serial)
{
    for (const auto& info : hid.enumerate(vendor_id, product_id)) {
        // hidapi takes an id of 0 as a wildcard when enumerating, so both ids are compared again
        // here.
        if (info.vendor_id != vendor_id || info.product_id != product_id || info.usage_page == kConsumerUsagePage)
            continue;
        if (serial && (!info.serial_number || *info.serial_number != serial))
            continue;
        // Only the first match is tried; if it does not open, later ones are not.
        return hid.open_path(info.path);
    }
    return nullptr;
}

std::string GetFirmwareVersion(IHidDevice* device)
{
    return exchange(device, kFirmwareCommand);
}

std::string GetFirmwareVersionIvrel(IHidDevice* device)
{
    return exchange(device, kFirmwareCommandIvrel);
}

std::string HID::GetFirmwareVersion(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial,
                                    bool ivrel)
{
    return GetFirmwareVersion(*hidapi_instance(), vendor_id, product_id, serial, ivrel);
}

std::string HID::GetFirmwareVersion(IHidApi& hid, unsigned short vendor_id, unsigned short product_id,
                                    const wchar_t* serial, bool ivrel)
{
    hid.init();
    std::string version;
    if (auto device = hid_open_ignore_consumer_controls(hid, vendor_id, product_id, serial)) {
        // The :: is needed because the member functions hide the free function of the same name.
        version = ivrel ? GetFirmwareVersionIvrel(device.get()) : ::GetFirmwareVersion(device.get());
        device.reset(); // closed before hidapi shuts down
    }
    // Also reached when no interface was opened, to pair with the init above.
    hid.exit();
    return version;
}
