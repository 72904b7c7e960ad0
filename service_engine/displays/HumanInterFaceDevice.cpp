/*
 * Fetches a display's calibration text from its USB controller and turns it into a calibration
 * object. The query opens the first device with the controller's ids, reads the text page by page,
 * parses it and marks whether its screen size is a known panel resolution. Pages are requested in
 * order from 0, because page 0 tells the length that decides when to stop. A missing device, an
 * incomplete read or a broken text leaves the caller with no calibration.
 */
#include "displays/HumanInterFaceDevice.h"

#include <array>
#include <cstdint>

#include "core/ILogger.h"
#include "displays/Calibration.h"
#include "displays/DeviceTables.h"

namespace {

constexpr size_t kReportLength = 68;
constexpr size_t kSplitLength = 64; // some devices deliver a report as 64 + 4 bytes
constexpr int kPageTimeoutMs = 150;
constexpr size_t kFirstPageTextStart = 8;
constexpr size_t kLaterPageTextStart = 4;
constexpr unsigned kNoCalibration = 0xFFFF;

// One page reply, whole or not at all.
bool read_report(IHidDevice& device, std::array<unsigned char, kReportLength>& reply)
{
    int got = device.read_timeout(reply.data(), reply.size(), kPageTimeoutMs);
    // Exactly 64 bytes means a split report, so the rest is read in behind them: 64 + 4 = 68
    // passes, while a time-out, an error or a short second part fails the page.
    if (got == static_cast<int>(kSplitLength)) {
        const size_t rest = kReportLength - kSplitLength;
        const int more = device.read_timeout(reply.data() + kSplitLength, rest, kPageTimeoutMs);
        got = more == static_cast<int>(rest) ? static_cast<int>(kReportLength) : more;
    }
    return got == static_cast<int>(kReportLength);
}

bool is_dropped(unsigned char byte)
{
    return byte == ' ' || byte == '\n' || byte == '\t';
}

} // namespace

std::optional<std::string> read_calibration_text(IHidDevice& device)
{
    device.set_nonblocking(true);
    std::string text;
    unsigned length = 0;
    unsigned count = 0;
    for (unsigned page = 0;; ++page) {
        std::array<unsigned char, kReportLength> request{};
        // The page number has one byte; the length limit checked on page 0 keeps it from wrapping
        // past 255.
        request[3] = static_cast<unsigned char>(page);
        device.send_feature_report(request.data(), request.size());

        std::array<unsigned char, kReportLength> reply{};
        if (!read_report(device, reply))
            return std::nullopt;

        size_t start = kLaterPageTextStart;
        if (page == 0) {
            // Big-endian: bytes 0x01 and 0x2C announce 300 bytes, which arrive as 60 on page 0, 64
            // on each of pages 1 to 3 and 48 on page 4.
            length = (unsigned{reply[6]} << 8) | reply[7];
            if (length == kNoCalibration || length > kMaxHidCalibrationLength)
                return std::nullopt;
            start = kFirstPageTextStart;
        }
        // The announced length includes the dropped bytes, so count advances for them too;
        // comparing the size of text instead would request pages past the end.
        for (size_t i = start; i < kReportLength && count < length; ++i, ++count)
            if (!is_dropped(reply[i]))
                text.push_back(static_cast<char>(reply[i]));
        // A length of 0 ends here on page 0 with an empty text, which GetCalibration then turns
        // away when it does not parse.
        if (count == length)
            return text;
    }
}

std::shared_ptr<ICalibration> GetCalibration(IHidDevice& device, const std::string& path)
{
    const auto text = read_calibration_text(device);
    if (!text)
        return nullptr;
    auto calibration = std::make_shared<Calibration>(*text, path);
    // An empty or broken text would hand the lenticular pass a calibration of zeros.
    if (calibration->parse_failed())
        return nullptr;
    bool unusual = true;
    // Both sides are compared in 64 bits, so a negative size cannot equal a large unsigned one.
    // Width and height must match in this order.
    for (const auto& [width, height] : QVTHWResolutions)
        if (int64_t{calibration->ScreenW()} == width && int64_t{calibration->ScreenH()} == height) {
            unusual = false;
            break;
        }
    calibration->set_unusual_size(unusual);
    if (unusual)
        if (auto logger = Calibration::logger())
            logger->log_message(ILogger::Debug, "Non-standard calibration detected.");
    return calibration;
}

HumanInterFaceDevice::HumanInterFaceDevice(std::shared_ptr<IHidApi> hid) : hid_(std::move(hid)) {}

int HumanInterFaceDevice::query_calibration_from_joystick(std::shared_ptr<ICalibration>& out)
{
    // Cleared first, so a failed query does not leave an earlier calibration in place.
    out.reset();
    const auto devices = hid_->enumerate(kCalibrationVendorId, kCalibrationProductId);
    if (!devices.empty())
        if (auto device = hid_->open_path(devices.front().path))
            out = GetCalibration(*device, devices.front().path);
    return out ? 0 : 2;
}
