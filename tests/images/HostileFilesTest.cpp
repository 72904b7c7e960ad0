// Pictures from outside: the six still formats each go to a decoder that holds them to the pixel
// budget, and nothing else is decoded. Hostile files (written here, byte by byte) are refused
// from their headers at once and without the memory they claim; beside them, small sound files
// of each format load to their exact pixels, from a file and from memory with detection.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "HostileIcon.h"
#include "PngChunks.h"
#include "ProcessFigures.h"
#include "TempDir.h"
#include "gpu/Image.h"

// Named, and the tests inside it: the files of this folder are built as one.
namespace hostile_files {

using namespace testsupport;

// Low byte first: 0x1234 becomes 34 12. The braces build the string from two characters, so a zero
// byte is kept, and bits above the sixteenth are dropped.
std::string le16(unsigned v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += char(v);
    return out;
}

struct Rgba {
    int r, g, b, a = 255;
};
const Rgba R{255, 0, 0}, G{0, 255, 0}, B{0, 0, 255}, W{255, 255, 255}, K{0, 0, 0};

// ---- TIFF: one strip, little-endian ----
std::string tiff(uint32_t w, uint32_t h, uint16_t bits, uint16_t samples, uint16_t compression,
                 const std::string& data, uint32_t declared_count)
{
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const bool alpha = samples == 4;
    // Has to match the rows of the table below, since the offsets rest on it: 8 bytes of header, 2
    // for the count, 12 per entry and 4 for the next directory put the extra data at 134 for 10
    // entries and at 146 for 11.
    const uint32_t entries = alpha ? 11 : 10;
    const uint32_t extra_at = 8 + 2 + entries * 12 + 4;
    std::string extra;
    uint32_t bits_value = bits;
    // Three or four 16-bit depths do not fit the four value bytes, so the entry then holds the
    // offset of a list; a single depth stays in the entry. For RGB the list takes 6 bytes and the
    // pixels start at 140.
    if (samples > 1) {
        bits_value = extra_at;
        for (int s = 0; s < samples; ++s)
            extra += le16(bits);
    }
    const uint32_t data_at = extra_at + uint32_t(extra.size());
    // Tags have to rise through the directory, which is why 338 can simply be appended. The strip
    // length is the caller's declared_count and not data.size(), so a test can claim more bytes
    // than it supplies.
    std::vector<Entry> table = {
        {256, 4, 1, w},           {257, 4, 1, h},
        {258, 3, samples, bits_value}, {259, 3, 1, compression},
        {262, 3, 1, samples >= 3 ? 2u : 1u}, {273, 4, 1, data_at},
        {277, 3, 1, samples},     {278, 4, 1, h},
        {279, 4, 1, declared_count}, {284, 3, 1, 1},
    };
    if (alpha)
        table.push_back({338, 3, 1, 2}); // unassociated alpha
    std::string out = "II*" + std::string(1, '\0') + le32(8) + le16(entries);
    for (const auto& e : table)
        out += le16(e.tag) + le16(e.type) + le32(e.count) + le32(e.value);
    return out + le32(0) + extra + data;
}

// ---- GIF: 4 colours, codes kept at 3 bits by a clear code every two pixels ----
std::string gif_codes(const std::vector<int>& indices)
{
    std::string packed;
    uint32_t acc = 0;
    int filled = 0;
    // Packs codes from the low bit up. At most 7 bits wait between calls, so acc never holds more
    // than 10. For pixels 0, 1, 2, 3 the codes are 4 0 1 4 2 3 5, 21 bits in three bytes, the
    // first of them 0x44.
    const auto put = [&](int code) {
        acc |= uint32_t(code) << filled;
        for (filled += 3; filled >= 8; filled -= 8, acc >>= 8)
            packed += char(acc & 0xFF);
    };
    // Code 4 clears the decoder's table and 5 ends the data. Without the regular clears the table
    // would grow until codes need 4 bits.
    for (size_t i = 0; i < indices.size(); ++i) {
        if (i % 2 == 0)
            put(4);
        put(indices[i]);
    }
    put(5);
    if (filled > 0)
        packed += char(acc & 0xFF);
    std::string blocks;
    for (size_t at = 0; at < packed.size(); at += 255) {
        const std::string block = packed.substr(at, 255);
        blocks += char(block.size()) + block;
    }
    return blocks + '\0';
}

std::string gif(unsigned w, unsigned h, const std::vector<int>& indices, int transparent = -1)
{
    std::string out = "GIF89a" + le16(w) + le16(h) + bytes({0x81, 0, 0});
    out += bytes({255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}); // R G B W
    if (transparent >= 0)
        out += bytes({0x21, 0xF9, 4, 1, 0, 0, transparent, 0});
    // The final 2 is the minimum code size: colours are 0 to 3, clear is 4 and end is 5, read at 3
    // bits, as gif_codes writes them.
    out += ',' + le16(0) + le16(0) + le16(w) + le16(h) + '\0' + '\2';
    return out + gif_codes(indices) + ';';
}

// ---- BMP: 40-byte header, then masks or palette, then pixels ----
std::string bmp(int32_t w, int32_t h, unsigned bits, uint32_t compression, const std::string& extra,
                uint32_t colours, const std::string& pixels)
{
    // Pixels follow the two headers and the masks or palette: a 16-byte palette puts them at 70. A
    // negative height keeps its bits through the cast and means top row first.
    const uint32_t offset = 14 + 40 + uint32_t(extra.size());
    const std::string info = le32(40) + le32(uint32_t(w)) + le32(uint32_t(h)) + le16(1) + le16(bits) +
                             le32(compression) + le32(uint32_t(pixels.size())) + le32(2835) + le32(2835) +
                             le32(colours) + le32(0);
    return "BM" + le32(offset + uint32_t(pixels.size())) + le32(0) + le32(offset) + info + extra + pixels;
}
// B, G, R, 0 entries.
const std::string kBmpPalette = bytes({0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0}); // R G B W

// ---- TGA ----
std::string tga(unsigned type, unsigned w, unsigned h, unsigned depth, unsigned descriptor, const std::string& map,
                unsigned map_depth, const std::string& data)
{
    // Map entries are counted in whole bytes per colour: 6 bytes at depth 24 are two entries. An
    // empty map has to skip the division, because its depth of 0 would make the divisor zero.
    const unsigned entries = map.empty() ? 0 : unsigned(map.size() / ((map_depth + 7) / 8));
    return bytes({0, map.empty() ? 0 : 1, int(type)}) + le16(0) + le16(entries) + char(map_depth) + le16(0) +
           le16(0) + le16(w) + le16(h) + char(depth) + char(descriptor) + map + data;
}

std::string zlib_of(const std::string& data)
{
    uLongf size = compressBound(uLong(data.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              uLong(data.size()), 9);
    packed.resize(size);
    return packed;
}

// 1 x 1, with 250 compressed text and profile chunks that each inflate to just under 8 MiB.
std::string png_with_many_text_chunks()
{
    // Packed once and used 250 times, so a small file stands for nearly 2000 MiB of text. The
    // explicit lengths below keep the zero bytes: 9 covers a 7-letter keyword, its terminator and
    // the compression method, and 12 adds the compressed flag and two empty strings of iTXt.
    const std::string packed = zlib_of(std::string((8u << 20) - 64, 'x'));
    std::string chunks;
    for (int i = 0; i < 250; ++i) {
        if (i % 3 == 0)
            chunks += png_chunk("zTXt", std::string("Comment\0\0", 9) + packed);
        else if (i % 3 == 1)
            chunks += png_chunk("iTXt", std::string("Comment\0\1\0\0\0", 12) + packed);
        else
            chunks += png_chunk("iCCP", std::string("profile\0\0", 9) + packed);
    }
    return kPngSignature + png_header(1, 1, 2) + chunks + png_pixels(std::string("\0\x10\x20\x30", 4)) + png_end();
}

// The height is not stored: it is the pixel count divided by width, so pixels must fill whole
// rows.
struct Sound {
    const char* name; // the extension gives the format
    std::string file;
    unsigned width;
    std::vector<Rgba> pixels; // top row first
    int tolerance = 0;
};

// Each picture is small enough to check by hand. In mono.bmp 0xA0 is 101 in its top bits, giving
// entries 1, 0, 1 and so G, R, G. In runs.tga 0x84 repeats red five times, across the end of a
// three-pixel row, and 0x00 adds one blue pixel.
std::vector<Sound> sound_files()
{
    // In runs4.bmp the pair 4, 0x12 alternates entries 1 and 2 for the bottom row; on the top row
    // 0, 3 announces three stored entries, 3, 0 and 1, and a run of one 2 completes it.
    return {
        {"grey8.tif", tiff(3, 2, 8, 1, 1, bytes({0, 128, 255, 255, 64, 0}), 6), 3,
         {K, {128, 128, 128}, W, W, {64, 64, 64}, K}},
        {"rgb16.tif", tiff(2, 1, 16, 3, 1, bytes({0xFF, 0xFF, 0, 0, 0x40, 0x40, 0, 0, 0x80, 0x80, 0xFF, 0xFF}), 12), 2,
         {{255, 0, 64}, {0, 128, 255}}},
        {"alpha.tif", tiff(2, 1, 8, 4, 1, bytes({200, 100, 50, 255, 200, 100, 50, 128}), 8), 2,
         {{200, 100, 50, 255}, {200, 100, 50, 128}}, 2},
        {"four.gif", gif(2, 2, {0, 1, 2, 3}), 2, {R, G, B, W}},
        {"clear.gif", gif(3, 1, {3, 1, 3}, 1), 3, {W, {0, 255, 0, 0}, W}},
        // Rows stored bottom first, each padded to four bytes.
        {"rgb24.bmp", bmp(2, 2, 24, 0, "", 0, bytes({0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0})), 2,
         {B, W, R, G}},
        {"topdown.bmp", bmp(2, -2, 24, 0, "", 0, bytes({0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0})),
         2, {R, G, B, W}},
        {"mono.bmp", bmp(3, 1, 1, 0, kBmpPalette.substr(0, 8), 2, bytes({0xA0, 0, 0, 0})), 3, {G, R, G}},
        {"rgb555.bmp", bmp(2, 1, 16, 0, "", 0, le16(0x7C00) + le16(0x7FFF)), 2, {R, W}},
        {"rgb565.bmp", bmp(2, 1, 16, 3, le32(0xF800) + le32(0x07E0) + le32(0x001F), 0, le16(0x07E0) + le16(0x001F)), 2,
         {G, B}},
        {"alpha.bmp",
         bmp(2, 1, 32, 6, le32(0xFF0000) + le32(0xFF00) + le32(0xFF) + le32(0xFF000000u), 0,
             bytes({0, 0, 255, 255, 255, 0, 0, 128})),
         2, {R, {0, 0, 255, 128}}},
        // Bottom row: two of 1, a jump over one pixel, one of 2; top row stored as it is.
        {"runs8.bmp",
         bmp(4, 2, 8, 1, kBmpPalette, 4, bytes({2, 1, 0, 2, 1, 0, 1, 2, 0, 0, 0, 4, 2, 1, 0, 2, 0, 1})), 4,
         {B, G, R, B, G, G, R, B}},
        {"runs4.bmp", bmp(4, 2, 4, 2, kBmpPalette, 4, bytes({4, 0x12, 0, 0, 0, 3, 0x30, 0x10, 1, 0x20, 0, 1})), 4,
         {W, R, G, B, G, B, G, B}},
        {"rgb24.tga", tga(2, 2, 2, 24, 0, "", 0, bytes({255, 0, 0, 255, 255, 255, 0, 0, 255, 0, 255, 0})), 2,
         {R, G, B, W}},
        // Runs across rows, top row stored first.
        {"runs.tga", tga(10, 3, 2, 24, 0x20, "", 0, bytes({0x84, 0, 0, 255, 0x00, 255, 0, 0})), 3, {R, R, R, R, R, B}},
        {"mapped.tga", tga(1, 2, 1, 8, 0, bytes({0, 0, 255, 0, 255, 0}), 24, bytes({1, 0})), 2, {G, R}},
        {"grey.tga", tga(11, 2, 1, 8, 0, "", 0, bytes({0x81, 0x40})), 2, {{64, 64, 64}, {64, 64, 64}}},
        // Right to left, top row first.
        {"rgb16.tga", tga(2, 2, 1, 16, 0x30, "", 0, le16(0x7C00) + le16(0x001F)), 2, {B, R}},
        {"alpha.tga", tga(2, 1, 1, 32, 0x28, "", 0, bytes({0, 255, 0, 100})), 1, {{0, 255, 0, 100}}},
        {"rgb.png", kPngSignature + png_header(2, 1, 2) + png_pixels(bytes({0, 255, 0, 0, 0, 0, 255})) + png_end(), 2,
         {R, B}},
        {"texts.png", png_with_many_text_chunks(), 1, {{16, 32, 48}}},
    };
}

// CPU time of the calling thread only, so a busy machine does not fail the limits; time spent in
// other threads would not show.
double thread_cpu_ms()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Expects four tightly packed bytes per pixel. In a 3 x 2 picture, pixel 4 is row 1, column 1: it
// is read at byte 16 when the top row comes first and at byte 4 when the bottom row does.
void expect_pixels(const std::shared_ptr<Image>& image, const Sound& sound, bool top_first)
{
    ASSERT_NE(image, nullptr);
    const unsigned height = unsigned(sound.pixels.size() / sound.width);
    // A wrong size has to end the check here, before the loop indexes the image by the expected
    // one.
    ASSERT_EQ(image->Width(), sound.width);
    ASSERT_EQ(image->Height(), height);
    for (size_t i = 0; i < sound.pixels.size(); ++i) {
        const size_t row = i / sound.width, column = i % sound.width;
        const unsigned char* p = image->ImageData() + ((top_first ? row : height - 1 - row) * sound.width + column) * 4;
        const Rgba& want = sound.pixels[i];
        const int got[4] = {p[0], p[1], p[2], p[3]}, wanted[4] = {want.r, want.g, want.b, want.a};
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(got[c], wanted[c], sound.tolerance) << "pixel " << i << " channel " << c;
    }
}

const unsigned char* data_of(const std::string& bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

TEST(StillFormats, EachSoundFileLoadsToItsPixelsFromAFileAndFromMemory)
{
    TempDir folder;
    for (const auto& sound : sound_files()) {
        SCOPED_TRACE(sound.name);
        const FileImageFormat format = GetImageFormat(sound.name);
        expect_pixels(Image::LoadImage(folder.write(sound.name, sound.file).string(), true), sound, true);
        expect_pixels(Image::LoadImage(format, data_of(sound.file), sound.file.size(), false), sound, false);
        // Detection keeps the loader's old row order: BMP, JPEG and PNG arrive top row first.
        const bool top_first = format == FILE_IMAGE_BMP || format == FILE_IMAGE_PNG;
        expect_pixels(Image::LoadImage(FILE_IMAGE_UNKNOWN, data_of(sound.file), sound.file.size(), false), sound,
                      top_first);
        EXPECT_EQ(DetectImageFormat(data_of(sound.file), sound.file.size()), format);
    }
}

// Each used to decode into a picture of up to 20000² (1 to 4 GB), or to overflow a heap buffer.
TEST(StillFormats, HostileFilesAreRefusedAtOnceWithoutTheMemoryTheyClaim)
{
    const std::string mng_png = png_header(20000, 20000, 6) + png_pixels(std::string(64, '\0')) + png_end();
    // An icon counts its mask rows in the height, so 16384 means 8192 rows of colour: 8192 x 8192
    // x 4 bytes is 256 MiB, claimed by a 40-byte header with nothing behind it.
    const std::string bmp_in_icon = le32(40) + le32(8192) + le32(16384) + le16(1) + le16(32) + std::string(24, '\0');
    const std::string png_in_icon = kPngSignature + png_header(16384, 16384, 6) + png_pixels(std::string(64, '\0'));
    // Directory of one entry: 14 bytes, then the size and the offset 22, just past those two
    // numbers. Width and height 0 stand for 256, far less than the pictures inside claim.
    const auto icon = [](const std::string& picture) {
        return std::string("\0\0\1\0\1\0\0\0\0\0\1\0\x20\0", 14) + le32(uint32_t(picture.size())) + le32(22) + picture;
    };
    std::string truncated_lzw = "GIF89a" + le16(16384) + le16(16384) + bytes({0x81, 0, 0}) + std::string(12, '\x7f') +
                                ',' + le16(0) + le16(0) + le16(16384) + le16(16384) + '\0' + '\2';
    for (int i = 0; i < 130; ++i)
        truncated_lzw += char(255) + std::string(255, '\x24');
    std::string runs8 = bmp(16384, 16384, 8, 1, kBmpPalette, 4, "");
    std::string runs4 = bmp(16384, 16384, 4, 2, kBmpPalette, 4, "");
    // Appended after the header was made, so its size fields do not count these bytes. 250 runs of
    // 255 give 63750 pixels of the 268435456 claimed.
    for (int i = 0; i < 250; ++i) {
        runs8 += bytes({255, 1});
        runs4 += bytes({255, 0x12});
    }
    // Claims against what is there: huge8.tif declares a strip of 268435456 bytes and brings 16,
    // runs.tga has 200 packets of 128 pixels for 16384 rows of 16384, and gigabyte_chunk.png
    // announces 2^30 bytes with 16 behind the chunk name.
    const std::pair<const char*, std::string> hostile[] = {
        {"huge8.tif", tiff(16384, 16384, 8, 1, 1, std::string(16, '\0'), 16384u * 16384u)},
        {"huge16.tif", tiff(16384, 16384, 16, 3, 5, std::string(16, '\0'), 16)},
        {"truncated.gif", truncated_lzw},
        {"runs8.bmp", runs8},
        {"runs4.bmp", runs4},
        {"runs.tga", tga(10, 16384, 16384, 32, 8, "", 0, std::string(1000, '\xFF'))},
        {"bmp_entry.ico", icon(bmp_in_icon)},
        {"png_entry.ico", icon(png_in_icon)},
        {"overflow.ico", overflowing_icon()},
        {"wrapped.mng",
         std::string("\x8aMNG\r\n\x1a\n", 8) + png_chunk("MHDR", le32(0) + std::string(24, '\0')) + mng_png},
        {"wrapped.jng", std::string("\x8bJNG\r\n\x1a\n", 8) + png_chunk("JHDR", std::string(16, '\x40'))},
        {"layers.psd",
         "8BPS" + bytes({0, 1}) + std::string(6, '\0') + bytes({0, 3, 0, 0, 0x40, 0, 0, 0, 0x40, 0, 0, 8, 0, 3})},
        {"gigabyte_chunk.png", kPngSignature + png_header(1, 1, 2) + png_be32(1u << 30) + "zTXt" +
                                   std::string("Title\0", 6) + std::string(10, 'x')},
    };
    EXPECT_EQ(overflowing_icon().size(), 126u);
    TempDir folder;
    for (const auto& [name, file] : hostile) {
        SCOPED_TRACE(name);
        const std::string path = folder.write(name, file).string();
        // Reset per file, after it is built and written, so that neither that work nor the peak of
        // the file before counts. The limit then spans all three loads.
        reset_peak_rss(getpid());
        const double before = process_figures(getpid()).rss_mb;
        for (const FileImageFormat type : {FILE_IMAGE_UNKNOWN, GetImageFormat(name)}) {
            const double started = thread_cpu_ms();
            EXPECT_EQ(Image::LoadImage(type, data_of(file), file.size(), false), nullptr);
            EXPECT_LT(thread_cpu_ms() - started, 100.0) << "ms of CPU time to refuse it from memory";
        }
        const double started = thread_cpu_ms();
        EXPECT_EQ(Image::LoadImage(path, true), nullptr);
        EXPECT_LT(thread_cpu_ms() - started, 100.0) << "ms of CPU time to refuse the file";
        EXPECT_LT(peak_rss_mb(getpid()) - before, 64.0) << "MB more at the peak";
    }
}

// The memory the many text chunks would take when kept is not taken.
TEST(StillFormats, TextChunksAreSkippedNotKept)
{
    const std::string png = png_with_many_text_chunks();
    // Gives the limits below their meaning: the file itself stays small, so a high peak would have
    // to come from inflated text.
    ASSERT_LT(png.size(), size_t(4) << 20);
    reset_peak_rss(getpid());
    const double before = process_figures(getpid()).rss_mb;
    const double started = thread_cpu_ms();
    EXPECT_NE(Image::LoadImage(FILE_IMAGE_UNKNOWN, data_of(png), png.size(), false), nullptr);
    EXPECT_LT(thread_cpu_ms() - started, 500.0) << "ms of CPU time";
    EXPECT_LT(peak_rss_mb(getpid()) - before, 64.0) << "MB more at the peak";
}

TEST(StillFormats, DetectionNamesOnlyTheStillFormats)
{
    TempDir folder;
    // BM alone is a signature with no header behind it, and MM with 0 and * is the big-endian form
    // of TIFF.
    const std::pair<std::string, FileImageFormat> cases[] = {
        {overflowing_icon(), FILE_IMAGE_UNKNOWN},
        {std::string("\x8aMNG\r\n\x1a\n", 8) + std::string(24, '\0'), FILE_IMAGE_UNKNOWN},
        {"8BPS" + std::string(40, '\1'), FILE_IMAGE_UNKNOWN},
        {"This is not a picture, only some text.\n", FILE_IMAGE_UNKNOWN},
        {"BM", FILE_IMAGE_UNKNOWN},
        {std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, '\0'), FILE_IMAGE_JPEG},
        {"MM" + std::string("\0*", 2) + std::string(20, '\0'), FILE_IMAGE_TIFF},
    };
    for (const auto& [file, format] : cases) {
        SCOPED_TRACE(file.substr(0, 8));
        EXPECT_EQ(DetectImageFormat(data_of(file), file.size()), format);
        // Written as x.png whatever it holds, so the bytes have to decide and not the name.
        EXPECT_EQ(DetectImageFileFormat(folder.write("x.png", file).string()), format);
    }
    EXPECT_EQ(DetectImageFileFormat((folder.path() / "absent.png").string()), FILE_IMAGE_UNKNOWN);
    // A file too large to load is still told by its first bytes.
    const std::string large = folder.write("large.png", kPngSignature + std::string(24, '\0')).string();
    // Extending with truncate leaves a hole, so one byte past the limit costs hardly any disk
    // space and the signature stays in front.
    ASSERT_EQ(::truncate(large.c_str(), off_t(Image::kMaxInputBytes + 1)), 0);
    EXPECT_EQ(DetectImageFileFormat(large), FILE_IMAGE_PNG);
}

} // namespace hostile_files
