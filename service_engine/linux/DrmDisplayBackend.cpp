/*
 * Turns the kernel's connector folders into a list of displays, reading everything afresh on each
 * call. A folder must look like a connector, report itself connected and offer a readable first
 * mode; otherwise it is skipped. Those that pass get their size from that mode and their position
 * from the widths before them.
 */
#include "linux/DrmDisplayBackend.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// The kernel lists no framebuffer format per connector; desktops run 32 bits per pixel.
constexpr unsigned kAssumedBitsPerPixel = 32;
// sysfs "edid" holds the base block and its extensions, at most 256 blocks.
constexpr std::streamsize kMaxEdidBytes = 256 * 128;

std::string read_text(const fs::path& path, std::streamsize limit)
{
    // A file that cannot be opened yields an empty string, since gcount is then 0; callers see it
    // as not connected, no mode or no EDID.
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<size_t>(limit), '\0');
    in.read(text.data(), limit);
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

struct Mode {
    unsigned width = 0, height = 0;
};

// The first line of "modes" ("1920x1080", possibly followed by a suffix such as 'i').
std::optional<Mode> first_mode(const std::string& modes)
{
    const std::string_view line = std::string_view(modes).substr(0, modes.find('\n'));
    const size_t cross = line.find('x');
    if (cross == std::string_view::npos)
        return std::nullopt;
    Mode mode;
    const auto [w_end, w_error] = std::from_chars(line.data(), line.data() + cross, mode.width);
    const auto [h_end, h_error] = std::from_chars(line.data() + cross + 1, line.data() + line.size(), mode.height);
    // The width must run right up to the 'x', while the height may be followed by other text:
    // "1920x1080i" gives 1920 by 1080. A zero size is refused.
    if (w_error != std::errc{} || h_error != std::errc{} || w_end != line.data() + cross || mode.width == 0 ||
        mode.height == 0)
        return std::nullopt;
    return mode;
}

bool is_connector(const fs::path& entry)
{
    const std::string name = entry.filename().string();
    return name.rfind("card", 0) == 0 && name.find('-') != std::string::npos;
}

} // namespace

DrmDisplayBackend::DrmDisplayBackend(std::string root) : root_(std::move(root)) {}

std::vector<RawDisplay> DrmDisplayBackend::displays()
{
    std::vector<fs::path> connectors;
    std::error_code error;
    // A missing root sets the error and gives an empty list; an error midway ends the walk with
    // the connectors found so far.
    for (fs::directory_iterator it(root_, error), end; !error && it != end; it.increment(error))
        if (is_connector(it->path()))
            connectors.push_back(it->path());
    // Directory order is unspecified; sorting by path keeps each display's position the same from
    // call to call.
    std::sort(connectors.begin(), connectors.end());

    // No desktop layout without a display server: the displays are placed side by side.
    std::vector<RawDisplay> found;
    double next_x = 0;
    for (const auto& connector : connectors) {
        const std::string status = read_text(connector / "status", 64);
        // Matched at the start only, because "disconnected" contains the same word.
        if (status.rfind("connected", 0) != 0)
            continue;
        const auto mode = first_mode(read_text(connector / "modes", 256));
        if (!mode)
            continue;
        RawDisplay raw;
        raw.x = next_x;
        raw.width = raw.pixels_wide = mode->width;
        raw.height = raw.pixels_high = mode->height;
        raw.bits_per_pixel = kAssumedBitsPerPixel;
        const std::string edid = read_text(connector / "edid", kMaxEdidBytes);
        raw.edid.assign(edid.begin(), edid.end());
        // Widths of 1920 and 2560 give x = 0 and 1920; skipped connectors leave no gap.
        next_x += raw.width;
        found.push_back(std::move(raw));
    }
    return found;
}
