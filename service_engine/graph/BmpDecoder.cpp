// BMP by a reader of our own: a header, a palette or channel masks, and rows, stored whole or
// run-length coded (8 and 4 bits). Every write is bounded by the picture; a file too short for
// what it claims is refused before its pixels are allocated.
#include <array>
#include <bit>
#include <vector>

#include "graph/StillDecoders.h"

namespace stills {
// Named, as the files of this folder are built as one.
namespace bmp_reading {

enum Compression : uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6 };

// One channel of a 16 or 32-bit pixel, scaled to 8 bits.
struct Channel {
    // 0 marks a channel the pixels do not have.
    uint32_t mask = 0;
    unsigned shift = 0;

    // The shift is the number of zero bits below the mask, 10 for 0x7C00; an empty mask gets 0, as
    // countr_zero would give 32, too far to shift a 32-bit value.
    explicit Channel(uint32_t m = 0) : mask(m), shift(m ? unsigned(std::countr_zero(m)) : 0) {}
    unsigned char from(uint32_t pixel) const
    {
        if (!mask)
            return 0;
        // The mask moved down is the channel's largest value, so a 5-bit 31 gives 255 and 16 gives
        // 16 * 255 / 31 = 131. The product is taken in 64 bits because a wide mask times 255
        // overflows 32.
        return static_cast<unsigned char>(uint64_t((pixel & mask) >> shift) * 255 / (mask >> shift));
    }
};

// What the decoders need from either header form; the palette is filled for up to 8 bits per
// pixel, the channels for more.
struct Header {
    uint64_t width = 0, height = 0;
    bool top_down = false;
    unsigned bits = 0;
    uint32_t compression = kRgb;
    // Counted from the start of the file, as the file states it.
    uint64_t pixels_at = 0;
    std::array<Channel, 4> channels; // red, green, blue, alpha
    std::vector<std::array<unsigned char, 3>> palette; // R, G, B
};

// Entries are 3 bytes after the 12-byte header and 4 after the longer ones, where the fourth byte
// is ignored.
bool read_palette(const Input& input, uint64_t at, unsigned entry_bytes, uint64_t count, Header& header)
{
    // A count of 0 means the full palette, 16 entries for 4 bits. The cap of 256 keeps a false
    // count from causing a large allocation.
    count = std::min<uint64_t>(count ? count : 1ull << header.bits, 256);
    std::vector<unsigned char> bytes(size_t(count) * entry_bytes);
    if (!input.read(at, bytes.data(), bytes.size()))
        return false;
    header.palette.resize(size_t(count));
    for (size_t i = 0; i < header.palette.size(); ++i) {
        const unsigned char* entry = bytes.data() + i * entry_bytes;
        // The file stores blue first.
        header.palette[i] = {entry[2], entry[1], entry[0]};
    }
    return true;
}

bool read_masks(const Input& input, uint32_t info_size, Header& header)
{
    if (header.compression == kRgb) {
        // Without masks in the file, 16-bit pixels are 5-5-5 with no alpha, and 32-bit ones have
        // alpha in the top byte.
        header.channels = header.bits == 16
                              ? std::array{Channel(0x7C00), Channel(0x03E0), Channel(0x001F), Channel()}
                              : std::array{Channel(0xFF0000), Channel(0xFF00), Channel(0xFF), Channel(0xFF000000u)};
        return true;
    }
    // Masks follow a 40-byte header, or sit inside a longer one.
    const unsigned count = header.compression == kAlphaBitfields || info_size >= 56 ? 4 : 3;
    unsigned char masks[16];
    // The same offset serves both cases: 14 bytes of file header and 40 of info header come first.
    if (!input.read(14 + 40, masks, count * 4))
        return false;
    for (unsigned c = 0; c < count; ++c)
        header.channels[c] = Channel(le32(masks + c * 4));
    return true;
}

bool read_header(const Input& input, Header& header)
{
    unsigned char head[14 + 40];
    // Only 18 bytes are asked for at first, enough to reach the info header's size, since the
    // short form ends at byte 26.
    if (!input.read(0, head, 18) || head[0] != 'B' || head[1] != 'M')
        return false;
    const uint32_t info_size = le32(head + 14);
    header.pixels_at = le32(head + 10);
    // The short form has unsigned 16-bit sizes and no compression field, so its rows run bottom-up
    // and uncompressed.
    if (info_size == 12) {
        if (!input.read(0, head, 26))
            return false;
        header.width = le16(head + 18);
        header.height = le16(head + 20);
        header.bits = le16(head + 24);
        return header.bits <= 8 ? read_palette(input, 14 + 12, 3, 0, header) : read_masks(input, 12, header);
    }
    if (info_size < 40 || info_size > 124 || !input.read(0, head, sizeof head))
        return false;
    const int32_t w = int32_t(le32(head + 18)), h = int32_t(le32(head + 22));
    // A negative height means the top row is stored first: -480 is 480 rows, top down. INT32_MIN
    // has no positive 32-bit counterpart and is refused.
    if (w <= 0 || h == 0 || h == INT32_MIN)
        return false;
    header.width = uint64_t(w);
    header.top_down = h < 0;
    header.height = uint64_t(h < 0 ? -int64_t(h) : h);
    header.bits = le16(head + 28);
    header.compression = le32(head + 30);
    const uint32_t used = le32(head + 46);
    switch (header.compression) {
    case kRgb: break;
    case kRle8: if (header.bits != 8 || header.top_down) return false; break;
    case kRle4: if (header.bits != 4 || header.top_down) return false; break;
    case kBitfields:
    case kAlphaBitfields: if (header.bits != 16 && header.bits != 32) return false; break;
    default: return false; // embedded JPEG or PNG, and the rest
    }
    const uint64_t masks = info_size == 40 ? (header.compression == kBitfields       ? 12
                                              : header.compression == kAlphaBitfields ? 16
                                                                                       : 0)
                                           : 0;
    if (header.bits <= 8)
        return read_palette(input, 14 + info_size + masks, 4, used, header);
    return read_masks(input, info_size, header);
}

class Pixels {
public:
    Pixels(Image& image, const Header& header, bool top_first)
        : data_(image.ImageData()), width_(image.Width()), height_(image.Height()),
          same_order_(header.top_down == top_first)
    {
    }
    // Row `stored` of the file, counted as the file stores them.
    unsigned char* row(uint64_t stored) const
    {
        // With the orders opposed, stored row 0 of a 3-row picture lands in image row 2. The row
        // length assumes 4 bytes per pixel with no padding.
        return data_ + size_t(same_order_ ? stored : height_ - 1 - stored) * width_ * 4;
    }

private:
    unsigned char* data_;
    uint64_t width_, height_;
    bool same_order_; // the file's first row is the image's first row
};

// An index beyond the palette gives opaque black, so a short palette is never read past its end.
void put_indexed(const Header& header, unsigned index, unsigned char* target)
{
    if (index < header.palette.size()) {
        target[0] = header.palette[index][0];
        target[1] = header.palette[index][1];
        target[2] = header.palette[index][2];
    } else {
        target[0] = target[1] = target[2] = 0;
    }
    target[3] = 255;
}

void convert_row(const Header& header, const unsigned char* source, unsigned char* target)
{
    for (uint64_t x = 0; x < header.width; ++x, target += 4) {
        switch (header.bits) {
        case 1:
        case 2:
        case 4:
        case 8: {
            const uint64_t bit = x * header.bits;
            // The leftmost pixel sits in the highest bits: with 4 bits, x = 2 starts at bit 8 and
            // takes the upper half of byte 1 (shift 4), x = 3 the lower half (shift 0).
            const unsigned shift = 8 - header.bits - unsigned(bit % 8);
            put_indexed(header, (source[bit / 8] >> shift) & ((1u << header.bits) - 1), target);
            break;
        }
        case 24:
            target[0] = source[x * 3 + 2];
            target[1] = source[x * 3 + 1];
            target[2] = source[x * 3];
            target[3] = 255;
            break;
        // Only 16 and 32 bits arrive here, as decode_bmp refuses other depths first.
        default: {
            const uint32_t pixel = header.bits == 16 ? le16(source + x * 2) : le32(source + x * 4);
            for (int c = 0; c < 3; ++c)
                target[c] = header.channels[size_t(c)].from(pixel);
            target[3] = header.channels[3].mask ? header.channels[3].from(pixel) : 255;
        }
        }
    }
}

bool decode_rows(const Input& input, const Header& header, Image& image, bool top_first)
{
    // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, stored in 12 bytes.
    const uint64_t stride = (header.width * header.bits + 31) / 32 * 4;
    std::vector<unsigned char> row(static_cast<size_t>(stride));
    const Pixels pixels(image, header, top_first);
    bool any_alpha = false;
    for (uint64_t y = 0; y < header.height; ++y) {
        if (!input.read(header.pixels_at + y * stride, row.data(), row.size()))
            return false;
        unsigned char* target = pixels.row(y);
        convert_row(header, row.data(), target);
        // Stops at the first nonzero alpha, which for pixels without an alpha channel is the very
        // first, as they are written with 255.
        for (uint64_t x = 0; x < header.width && !any_alpha; ++x)
            any_alpha = target[x * 4 + 3] != 0;
    }
    // Many writers leave the fourth byte of 32-bit pixels 0: such a picture is opaque.
    if (!any_alpha) {
        for (uint64_t i = 3; i < image.ByteSize(); i += 4)
            image.ImageData()[i] = 255;
    }
    return true;
}

// Runs of 8 or 4-bit indices, with escapes for line ends, the end and jumps. Pixels a file never
// sets keep the palette's first colour.
bool decode_runs(const Input& input, const Header& header, Image& image, bool top_first)
{
    const Pixels pixels(image, header, top_first);
    // Filled beforehand because jumps and early ends leave pixels unwritten.
    for (uint64_t y = 0; y < header.height; ++y)
        for (uint64_t x = 0; x < header.width; ++x)
            put_indexed(header, 0, pixels.row(y) + x * 4);
    Cursor cursor(input, header.pixels_at);
    const bool four = header.compression == kRle4;
    uint64_t x = 0, y = 0;
    const auto put = [&](unsigned index) {
        // A jump can leave x beyond the row, so each write is tested here, while x advances
        // regardless.
        if (x < header.width && y < header.height)
            put_indexed(header, index, pixels.row(y) + x * 4);
        ++x;
    };
    unsigned char count = 0, value = 0;
    // Running out of bytes ends the loop but not the decoding: the rows read so far are kept.
    while (y < header.height && cursor.next(count) && cursor.next(value)) {
        if (count > 0) {
            // A run too long for its row is cut at the edge and does not wrap. In 4-bit form the
            // two halves of the value alternate: count 5 with 0x12 gives 1, 2, 1, 2, 1.
            for (unsigned i = 0; i < count && x < header.width; ++i)
                put(four ? (i % 2 ? value & 15 : value >> 4) : value);
            continue;
        }
        if (value == 0) { // end of line
            x = 0;
            ++y;
        } else if (value == 1) { // end of picture
            break;
        } else if (value == 2) {
            unsigned char dx = 0, dy = 0;
            if (!cursor.next(dx) || !cursor.next(dy))
                break;
            // Jumps only go forward, in the order rows are stored; one past the last row ends the
            // loop.
            x += dx;
            y += dy;
        } else { // `value` indices stored as they are, padded to 16 bits
            const unsigned bytes = four ? (value + 1u) / 2 : value;
            // Five 4-bit indices take 3 bytes, and a fourth is read as padding; leaving it unread
            // would put the next pair out of step.
            for (unsigned i = 0; i < bytes + bytes % 2; ++i) {
                unsigned char byte = 0;
                if (!cursor.next(byte))
                    return true;
                if (i >= bytes)
                    continue;
                if (four) {
                    put(byte >> 4);
                    // An odd count leaves the last low half unused: for 5 indices, byte 2 would
                    // hold index 5, which does not exist.
                    if (2 * i + 1 < value)
                        put(byte & 15);
                } else {
                    put(byte);
                }
            }
        }
    }
    return true;
}

} // namespace bmp_reading

std::shared_ptr<Image> decode_bmp(const Input& input, bool top_first)
{
    using namespace bmp_reading;
    Header header;
    // The offset test also keeps the subtraction below from wrapping.
    if (!read_header(input, header) || !within_budget(header.width, header.height) ||
        header.pixels_at >= input.size)
        return {};
    const uint64_t stored = input.size - header.pixels_at;
    const bool runs = header.compression == kRle8 || header.compression == kRle4;
    // The run-length forms need no test here, as read_header already tied them to 8 or 4 bits.
    if (!runs && header.bits != 1 && header.bits != 2 && header.bits != 4 && header.bits != 8 && header.bits != 16 &&
        header.bits != 24 && header.bits != 32)
        return {};
    // Stored rows are there whole; a two-byte run covers at most 255 pixels.
    const uint64_t stride = (header.width * header.bits + 31) / 32 * 4;
    if (runs ? !can_hold(stored, header.width * header.height, 128) : stored < stride * header.height)
        return {};
    auto image = new_picture(unsigned(header.width), unsigned(header.height));
    if (!image)
        return {};
    const bool decoded =
        runs ? decode_runs(input, header, *image, top_first) : decode_rows(input, header, *image, top_first);
    // A failed row read discards the picture, whereas decode_runs reports success even for a
    // stream that ends early.
    return decoded ? image : nullptr;
}

} // namespace stills
