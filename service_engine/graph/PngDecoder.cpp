// PNG by libpng, decoded in one pass straight into the image.
#include <png.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "graph/StillDecoders.h"

namespace stills {
// Named, as the files of this folder are built as one.
namespace png_reading {

// The most an ancillary chunk (text, tables, profiles) may hold; real files stay far below it.
constexpr uint32_t kMaxPngAncillaryChunk = uint32_t(8) << 20;

// Every chunk must fit in the file, and an ancillary one (lower-case first letter) in the limit.
// libpng allocates and clears a declared chunk before it finds the file too short for it: a
// 57-byte file could cost a gigabyte and seconds. The walk reads 8 bytes a chunk.
bool png_chunks_allowed(const Input& input)
{
    for (uint64_t at = 8;;) {
        unsigned char head[8];
        if (!input.read(at, head, sizeof head))
            return false; // ends without IEND, which libpng refuses too
        const uint32_t length = be32(head);
        if (length > PNG_UINT_31_MAX || uint64_t(length) + 4 > input.size - at - sizeof head)
            return false;
        if ((head[4] & 0x20) != 0 && length > kMaxPngAncillaryChunk)
            return false;
        if (std::memcmp(head + 4, "IEND", 4) == 0)
            return true;
        at += sizeof head + length + 4;
    }
}

// Deflate packs at most 1032 bytes into one, and every row carries a filter byte.
bool png_allowed(const Input& input)
{
    unsigned char head[29];
    if (!input.read(0, head, sizeof head) || std::memcmp(head + 12, "IHDR", 4) != 0)
        return false;
    const uint64_t w = be32(head + 16), h = be32(head + 20);
    if (!within_budget(w, h))
        return false;
    static const unsigned channels[] = {1, 0, 3, 1, 2, 0, 4};
    const unsigned colour = head[25];
    const uint64_t bits = uint64_t(head[24]) * (colour < 7 ? std::max(channels[colour], 1u) : 1u);
    return can_hold(input.size, h * (1 + (w * bits + 7) / 8), 1032);
}

// libpng reads through the same random access as the header checks.
struct PngReading {
    const Input* input;
    uint64_t offset;
};

void png_read_input(png_structp png, png_bytep out, png_size_t length)
{
    auto* reading = static_cast<PngReading*>(png_get_io_ptr(png));
    if (!reading->input->read(reading->offset, out, length))
        png_error(png, "truncated");
    reading->offset += length;
}

void png_read_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_read_ignore(png_structp, png_const_charp) {}

// Chunks of text, profiles and tables the loader has no use for: skipped unread rather than
// inflated and kept (a 2 MB file of them used to cost 2 GB).
constexpr png_byte kIgnoredChunks[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0pCAL\0sCAL\0hIST\0eXIf\0";

// The header and the transforms to 8-bit RGBA; false when the file is no PNG it can take. Holds
// nothing that a jump out of libpng would have to release.
bool png_read_header(png_structp png, png_infop info, png_uint_32& width, png_uint_32& height)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_user_limits(png, Image::kMaxSide, Image::kMaxSide);
    // Bounds what compressed chunks may inflate to, and how many of them are kept.
    png_set_chunk_malloc_max(png, kMaxPngAncillaryChunk);
    png_set_chunk_cache_max(png, 32);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks, int(sizeof kIgnoredChunks / 5));
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    const int colour = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (colour == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (transparency)
        png_set_tRNS_to_alpha(png);
    if (depth == 16)
        png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    if (!(colour & PNG_COLOR_MASK_ALPHA) && !transparency)
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    // A file gamma applies against a 2.2 screen whatever the colour type, palettes included.
    if (double gamma = 0; png_get_gAMA(png, info, &gamma))
        png_set_gamma(png, 2.2, gamma);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return width > 0 && height > 0 && png_get_rowbytes(png, info) == png_size_t(width) * 4;
}

bool png_read_rows(png_structp png, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

struct PngReadDeleter {
    png_structp png;
    png_infop info;
    ~PngReadDeleter() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

} // namespace png_reading

// Palettes, grey and transparency expanded, 16 bits cut to their high byte.
std::shared_ptr<Image> decode_png(const Input& input, bool top_first)
{
    using namespace png_reading;
    unsigned char signature[8];
    if (!input.read(0, signature, sizeof signature) || png_sig_cmp(signature, 0, sizeof signature) != 0 ||
        !png_allowed(input) || !png_chunks_allowed(input))
        return {};
    PngReadDeleter reader{png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_read_fail, png_read_ignore),
                          nullptr};
    if (!reader.png || !(reader.info = png_create_info_struct(reader.png)))
        return {};
    PngReading reading{&input, 0};
    png_set_read_fn(reader.png, &reading, png_read_input);
    png_uint_32 width = 0, height = 0;
    if (!png_read_header(reader.png, reader.info, width, height))
        return {};
    auto image = new_picture(width, height);
    if (!image)
        return {};
    unsigned char* data = image->ImageData();
    std::vector<png_bytep> rows(height);
    for (png_uint_32 r = 0; r < height; ++r)
        rows[r] = data + size_t(top_first ? r : height - 1 - r) * width * 4;
    return png_read_rows(reader.png, rows.data()) ? image : nullptr;
}

} // namespace stills
