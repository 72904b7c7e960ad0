// TGA by a reader of our own: colour-mapped, truecolour and grey pictures, stored whole or
// run-length coded. Writes are bounded by the picture; a file too short for what it claims is
// refused before its pixels are allocated.
#include <algorithm>
#include <array>
#include <vector>

#include "graph/StillDecoders.h"

namespace stills {
// Named, as the files of this folder are built as one.
namespace tga_reading {

// Turns a TGA picture into RGBA in the row order the caller asks for. decode_tga drives it:
// read_header checks and unpacks the 18-byte header and loads the colour map, then the claimed
// size is held against the budget and the bytes left before the image is allocated. Either
// decode_stored or decode_runs then feeds pixels in file order to Pixels::put, which works out the
// place and the colour of each. The header is filled once and only read afterwards.
enum Type : unsigned { kMapped = 1, kTrue = 2, kGrey = 3, kMappedRuns = 9, kTrueRuns = 10, kGreyRuns = 11 };

bool entry_depth(unsigned bits) { return bits == 15 || bits == 16 || bits == 24 || bits == 32; }

// One stored pixel or map entry of `bytes` bytes as R, G, B, A.
void to_rgba(const unsigned char* source, unsigned bytes, unsigned char* target)
{
    switch (bytes) {
    case 1:
        target[0] = target[1] = target[2] = source[0];
        target[3] = 255;
        break;
    case 2: {
        const unsigned v = le16(source);
        // Five bits stretch to the full byte: 31 gives 255 and 16 gives 16 * 255 / 31 = 131. The
        // top bit is dropped and alpha is set opaque.
        target[0] = static_cast<unsigned char>(((v >> 10) & 31) * 255 / 31);
        target[1] = static_cast<unsigned char>(((v >> 5) & 31) * 255 / 31);
        target[2] = static_cast<unsigned char>((v & 31) * 255 / 31);
        target[3] = 255;
        break;
    }
    default:
        target[0] = source[2];
        target[1] = source[1];
        target[2] = source[0];
        target[3] = bytes == 4 ? source[3] : 255;
    }
}

struct Header {
    unsigned type = 0;
    uint64_t width = 0, height = 0;
    unsigned pixel_bytes = 0;
    bool top_down = false, right_to_left = false;
    uint64_t pixels_at = 0;
    std::vector<std::array<unsigned char, 4>> map; // RGBA, from the map's first index
    unsigned map_first = 0;
};

bool read_header(const Input& input, Header& header)
{
    unsigned char head[18];
    // Plausibility comes first: it guarantees a width above zero, which Pixels::put divides by,
    // and for the mapped types a map with entries.
    if (!input.read(0, head, sizeof head) || !tga_header_plausible(head))
        return false;
    header.type = head[2];
    header.width = le16(head + 12);
    header.height = le16(head + 14);
    header.pixel_bytes = (head[16] + 7u) / 8;
    header.top_down = (head[17] & 0x20) != 0;
    header.right_to_left = (head[17] & 0x10) != 0;
    const unsigned map_length = head[1] ? le16(head + 5) : 0;
    const unsigned entry_bytes = (head[7] + 7u) / 8;
    const uint64_t map_at = 18 + uint64_t(head[0]);
    // The map's size counts even where the type ignores the map, as the pixels start after it: 10
    // bytes before the map and 256 entries of 3 bytes give 18 + 10 + 768 = 796.
    header.pixels_at = map_at + uint64_t(map_length) * entry_bytes;
    if (header.type != kMapped && header.type != kMappedRuns)
        return true;
    std::vector<unsigned char> entries(size_t(map_length) * entry_bytes);
    if (!input.read(map_at, entries.data(), entries.size()))
        return false;
    header.map_first = le16(head + 3);
    header.map.resize(map_length);
    for (size_t i = 0; i < header.map.size(); ++i)
        to_rgba(entries.data() + i * entry_bytes, entry_bytes, header.map[i].data());
    return true;
}

// Keeps a raw pointer and a reference, so the image and the header must outlive it.
class Pixels {
public:
    Pixels(Image& image, const Header& header, bool top_first)
        : data_(image.ImageData()), header_(header), top_first_(top_first)
    {
    }
    // The pixel stored `n`-th, as the file stores them.
    void put(uint64_t n, const unsigned char* source) const
    {
        uint64_t x = n % header_.width, y = n / header_.width;
        if (header_.right_to_left)
            x = header_.width - 1 - x;
        // Equal flags, both true or both false, mean the file's row order is already the wanted
        // one; otherwise the rows are mirrored.
        const bool top_row_first = header_.top_down == top_first_;
        if (!top_row_first)
            y = header_.height - 1 - y;
        unsigned char* target = data_ + (y * header_.width + x) * 4;
        if (header_.type == kMapped || header_.type == kMappedRuns) {
            const unsigned index = header_.pixel_bytes == 1 ? source[0] : le16(source);
            // The lower bound is tested before subtracting, which would wrap otherwise. A first
            // index of 16 with 32 entries covers 16 to 47; an index outside becomes opaque black.
            if (index >= header_.map_first && index - header_.map_first < header_.map.size()) {
                const auto& entry = header_.map[index - header_.map_first];
                std::copy(entry.begin(), entry.end(), target);
            } else {
                target[0] = target[1] = target[2] = 0;
                target[3] = 255;
            }
        } else {
            to_rgba(source, header_.pixel_bytes, target);
        }
    }

private:
    unsigned char* data_;
    const Header& header_;
    bool top_first_;
};

bool decode_stored(const Input& input, const Header& header, const Pixels& pixels)
{
    std::vector<unsigned char> row(size_t(header.width * header.pixel_bytes));
    for (uint64_t y = 0, n = 0; y < header.height; ++y) {
        if (!input.read(header.pixels_at + y * row.size(), row.data(), row.size()))
            return false;
        for (uint64_t x = 0; x < header.width; ++x, ++n)
            pixels.put(n, row.data() + x * header.pixel_bytes);
    }
    return true;
}

// Packets of up to 128 pixels, a repeated one or as many stored; they may run across rows.
bool decode_runs(const Input& input, const Header& header, const Pixels& pixels)
{
    Cursor cursor(input, header.pixels_at);
    const uint64_t total = header.width * header.height;
    unsigned char pixel[4];
    for (uint64_t n = 0; n < total;) {
        unsigned char packet = 0;
        if (!cursor.next(packet))
            return false;
        // The low seven bits hold the count less one: 0x83 repeats one pixel 4 times. The cut to
        // total - n keeps a last packet that overruns from writing past the picture.
        const uint64_t count = std::min<uint64_t>((packet & 0x7F) + 1u, total - n);
        const bool repeated = (packet & 0x80) != 0;
        for (uint64_t i = 0; i < count; ++i, ++n) {
            // A repeated packet reads its pixel once, at i 0, and reuses the buffer; a stored
            // packet reads a new one at every step.
            if ((i == 0 || !repeated) && cursor.take(pixel, header.pixel_bytes) != header.pixel_bytes)
                return false;
            pixels.put(n, pixel);
        }
    }
    return true;
}

} // namespace tga_reading

bool tga_header_plausible(const unsigned char* head)
{
    using namespace tga_reading;
    const unsigned map_type = head[1], type = head[2], depth = head[16], descriptor = head[17];
    if (map_type > 1 || (descriptor & 0xC0) != 0 || le16(head + 12) == 0 || le16(head + 14) == 0)
        return false;
    if (map_type == 1 && (le16(head + 5) == 0 || !entry_depth(head[7])))
        return false;
    switch (type) {
    case kMapped:
    case kMappedRuns: return map_type == 1 && (depth == 8 || depth == 16);
    case kTrue:
    case kTrueRuns: return entry_depth(depth);
    case kGrey:
    case kGreyRuns: return map_type == 0 && depth == 8;
    default: return false;
    }
}

std::shared_ptr<Image> decode_tga(const Input& input, bool top_first)
{
    using namespace tga_reading;
    Header header;
    // The last test must pass before the subtraction below, which would wrap if the pixels began
    // past the end.
    if (!read_header(input, header) || !within_budget(header.width, header.height) ||
        header.pixels_at > input.size)
        return {};
    const bool runs = header.type >= kMappedRuns;
    const uint64_t stored = input.size - header.pixels_at;
    // For 300 pixels of 3 bytes, whole storage needs 900 bytes; runs need at least 3 packets of 1
    // + 3, so 12.
    const uint64_t pixels = header.width * header.height;
    // Uncompressed pixels are all stored; a run-length packet holds at most 128 pixels.
    if (runs ? stored < (pixels + 127) / 128 * (1 + header.pixel_bytes) : stored < pixels * header.pixel_bytes)
        return {};
    auto image = new_picture(unsigned(header.width), unsigned(header.height));
    if (!image)
        return {};
    const Pixels target(*image, header, top_first);
    // A failure part-way drops the image, so the caller gets null rather than a partial picture.
    return (runs ? decode_runs(input, header, target) : decode_stored(input, header, target)) ? image : nullptr;
}

} // namespace stills
