// PNG loading decodes with libpng straight into the image; every kind of PNG must give the pixels
// FreeImage's general path gives (palettes, grey, 16 bits, transparency, interlacing, gamma), in
// both row orders, from a file and from memory; a palette takes the file's gamma as truecolour
// does; the chunk lengths are checked before libpng reads any.
#include <gtest/gtest.h>

#include <FreeImage.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "PngChunks.h"
#include "TempDir.h"
#include "gpu/Image.h"

namespace {

// One row of the table behind the PngLoad tests. Members left out of a row keep their defaults, so
// a plain kind needs just a name, a colour type and a depth.
struct Kind {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    // A PNG_COLOR_TYPE value; make_png also uses it as an index into its channel table.
    int colour;
    int depth;
    bool interlaced = false;
    bool transparency = false; // a tRNS chunk
    double gamma = 0;          // a gAMA chunk when above 0
};

// libpng calls this for each piece of output; the pointer it gives back is the string that encode
// registered, and the pieces are appended in order.
void write_data(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

// Nothing is buffered, but the function has to exist: given a null flush function libpng falls
// back on its own, which would treat the string as a FILE.
void flush_data(png_structp) {}

// What a test file holds besides its rows.
struct Layout {
    unsigned w, h;
    int colour, depth;
    bool interlaced = false;
    std::vector<png_color> palette{};
    std::vector<png_byte> alphas{};      // of the palette's entries: a tRNS chunk
    // Not owned: what it points to must live until encode returns.
    const png_color_16* key = nullptr;   // a grey or truecolour tRNS chunk
    double gamma = 0;                    // a gAMA chunk when above 0
    bool byte_a_sample = false;          // rows of one byte a sample, packed by libpng below 8 bits
};

// Writes a complete PNG into a string. `rows` holds the h rows one after another without gaps, so
// its size must be a multiple of h and the row length is found by division: 2553 bytes over 23
// rows gives 111, which is 37 RGB pixels.
std::string encode(const Layout& layout, std::vector<png_byte>& rows)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here. The write structures are released and the
    // caller gets an empty string, which the tests check for.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, write_data, flush_data);
    png_set_IHDR(png, info, layout.w, layout.h, layout.depth, layout.colour,
                 layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (!layout.palette.empty())
        png_set_PLTE(png, info, layout.palette.data(), int(layout.palette.size()));
    // A palette file passes one alpha per entry and no key; a grey or truecolour file passes no
    // alphas and a key.
    if (!layout.alphas.empty() || layout.key)
        png_set_tRNS(png, info, layout.alphas.empty() ? nullptr : layout.alphas.data(), int(layout.alphas.size()),
                     layout.key);
    if (layout.gamma > 0)
        png_set_gAMA(png, info, layout.gamma);
    // Writes the chunks gathered in `info`, so the palette, transparency and gamma must have been
    // set before it.
    png_write_info(png, info);
    // A transformation of the rows, which libpng wants after the header is written: it packs the
    // byte-wide indices into 1, 2 or 4 bits.
    if (layout.byte_a_sample)
        png_set_packing(png);
    // png_write_image takes pointers to the whole picture's rows because an interlaced file goes
    // over them in seven passes, which it makes by itself.
    std::vector<png_bytep> starts(layout.h);
    for (unsigned r = 0; r < layout.h; ++r)
        starts[r] = &rows[r * (rows.size() / layout.h)];
    png_write_image(png, starts.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A 37 x 23 picture of the kind, every sample from a fixed noise.
std::string make_png(const Kind& kind)
{
    // Neither side is a multiple of 8, so the interlacing passes end on partial blocks and rows
    // below 8 bits end inside a byte.
    Layout layout{37, 23, kind.colour, kind.depth, kind.interlaced};
    layout.gamma = kind.gamma;
    // The palette has an entry for each value an index of this depth can take, so no noise byte
    // can name a missing one. The cap at 8 keeps the count small for 16-bit kinds, which have no
    // palette.
    const int entries = 1 << std::min(kind.depth, 8);
    if (kind.colour == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < entries; ++i) {
            // The conversion to png_byte keeps the low 8 bits: entry 7 gets red 259 - 256 = 3,
            // green 178 and blue 707 - 512 = 195.
            layout.palette.push_back({png_byte(i * 37), png_byte(255 - i * 11), png_byte(i * 101)});
            if (kind.transparency)
                layout.alphas.push_back(png_byte(i * 53));
        }
    }
    // Grey and the three colour members are all set, so that one key serves both colour types. It
    // lives until the end of the function, past the call to encode that reads it.
    png_color_16 key{};
    key.red = key.green = key.blue = key.gray = 1;
    if (kind.transparency && kind.colour != PNG_COLOR_TYPE_PALETTE)
        layout.key = &key;
    // Indexed by colour type: grey 1, RGB 3, palette 1, grey with alpha 2, RGBA 4. The zeros stand
    // at 1 and 5, which are no PNG colour types.
    static const unsigned channels[] = {1, 0, 3, 1, 2, 0, 4};
    // Rounded up to whole bytes: 37 one-bit samples take (37 + 7) / 8 = 5 bytes, with three bits
    // to spare.
    const size_t row_bytes = (size_t(layout.w) * channels[kind.colour] * kind.depth + 7) / 8;
    std::vector<png_byte> pixels(row_bytes * layout.h);
    // A fixed seed gives the same picture on each run. The top byte is taken because the low bits
    // of such a generator repeat after short periods.
    uint32_t seed = 7;
    for (auto& byte : pixels) {
        seed = seed * 1664525u + 1013904223u;
        byte = png_byte(seed >> 24);
    }
    // Some samples equal the transparency key, so that it shows.
    if (layout.key)
        for (size_t i = 0; i + 6 <= pixels.size(); i += 29)
            std::memset(&pixels[i], 0, 6), pixels[i + (kind.depth == 16 ? 1 : 0)] = 1;
    return encode(layout, pixels);
}

// FreeImage's reading of the same bytes, as RGBA rows in `top_first` order.
std::vector<unsigned char> freeimage_pixels(const std::string& bytes, bool top_first, unsigned& w, unsigned& h)
{
    std::vector<unsigned char> out;
    // The memory stream reads from the string's own buffer, so `bytes` must outlive it; the cast
    // only satisfies a parameter that is not const.
    FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())), DWORD(bytes.size()));
    FIBITMAP* loaded = FreeImage_LoadFromMemory(FIF_PNG, memory, 0);
    FIBITMAP* dib = loaded ? FreeImage_ConvertTo32Bits(loaded) : nullptr;
    // If FreeImage cannot read the bytes, the result stays empty and w and h keep the caller's
    // values; the tests notice by the size.
    if (dib) {
        w = FreeImage_GetWidth(dib);
        h = FreeImage_GetHeight(dib);
        for (unsigned r = 0; r < h; ++r) {
            // FreeImage numbers scanlines from the bottom, so top-first order reads them
            // backwards: with h = 23, row 0 comes from scanline 22.
            const BYTE* line = FreeImage_GetScanLine(dib, int(top_first ? h - 1 - r : r));
            // The order of the channels in a FreeImage pixel depends on the platform; the FI_RGBA
            // indices bring them to R, G, B, A.
            for (unsigned x = 0; x < w; ++x, line += 4)
                out.insert(out.end(), {line[FI_RGBA_RED], line[FI_RGBA_GREEN], line[FI_RGBA_BLUE], line[FI_RGBA_ALPHA]});
        }
    }
    // The converted bitmap is a separate one, so both are released. FreeImage_Unload accepts null,
    // which covers a failed load.
    FreeImage_Unload(dib);
    FreeImage_Unload(loaded);
    FreeImage_CloseMemory(memory);
    return out;
}

// PngLoadFailures takes the entry at index 1, rgba8, by position, so new kinds belong after it.
const Kind kKinds[] = {
    {"rgb8", PNG_COLOR_TYPE_RGB, 8},
    {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
    {"rgb16", PNG_COLOR_TYPE_RGB, 16},
    {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16},
    {"grey1", PNG_COLOR_TYPE_GRAY, 1},
    {"grey4", PNG_COLOR_TYPE_GRAY, 4},
    {"grey8", PNG_COLOR_TYPE_GRAY, 8},
    {"grey_alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
    {"palette2", PNG_COLOR_TYPE_PALETTE, 2},
    {"palette8", PNG_COLOR_TYPE_PALETTE, 8},
    {"palette8_transparency", PNG_COLOR_TYPE_PALETTE, 8, false, true},
    {"palette4_transparency", PNG_COLOR_TYPE_PALETTE, 4, false, true},
    {"grey8_transparency", PNG_COLOR_TYPE_GRAY, 8, false, true},
    {"rgb8_transparency", PNG_COLOR_TYPE_RGB, 8, false, true},
    {"rgb8_interlaced", PNG_COLOR_TYPE_RGB, 8, true},
    {"rgba8_interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true},
    {"rgb8_gamma", PNG_COLOR_TYPE_RGB, 8, false, false, 1.0 / 1.8},
    {"rgba8_gamma", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, 1.0},
};

class PngLoad : public testing::TestWithParam<Kind> {};

TEST_P(PngLoad, GivesTheGeneralLoadersPixels)
{
    const Kind& kind = GetParam();
    const std::string bytes = make_png(kind);
    ASSERT_FALSE(bytes.empty());
    testsupport::TempDir folder;
    const std::string path = (folder.path() / "picture.png").string();
    {
        // Binary mode keeps line-end bytes unchanged, and the file is closed before the loader
        // opens it.
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    for (bool flip : {false, true}) {
        SCOPED_TRACE(flip ? "flipped" : "not flipped");
        unsigned w = 0, h = 0;
        // A file's rows come as FreeImage keeps them unless flipped; detected memory the other way.
        const auto expected_file = freeimage_pixels(bytes, flip, w, h);
        // With flip false the file gives the bottom row first and the memory the top row first;
        // with flip true each is the reverse. Hence two expected pictures for each value of flip.
        const auto expected_memory = freeimage_pixels(bytes, !flip, w, h);
        // Also catches a failed reference reading, which would leave w and h at 0.
        ASSERT_EQ(w, 37u);
        ASSERT_EQ(h, 23u);
        const auto from_file = Image::LoadImage(path, flip);
        const auto from_memory = Image::LoadImage(FILE_IMAGE_UNKNOWN,
                                                  reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), flip);
        for (const auto& [image, expected] : {std::pair{from_file, expected_file}, std::pair{from_memory, expected_memory}}) {
            ASSERT_TRUE(image);
            ASSERT_EQ(image->Width(), w);
            ASSERT_EQ(image->Height(), h);
            ASSERT_EQ(image->Format(), PF_RGBA);
            // 37 * 23 * 4 = 3404 bytes, with no padding between rows. The sizes have to match
            // before memcmp runs over both buffers.
            ASSERT_EQ(image->ByteSize(), expected.size());
            EXPECT_EQ(std::memcmp(image->ImageData(), expected.data(), expected.size()), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PngLoad, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// One row of the table behind the PngGamma tests: how the palette file is stored, and the gamma
// both files share.
struct Stored {
    const char* name;
    int depth;         // of the palette's indices
    bool transparency; // a tRNS chunk in the palette file, alpha in the truecolour one
    double gamma;
};

const Stored kStored[] = {
    {"palette1", 1, false, 1.0},
    {"palette2_transparency", 2, true, 1.0},
    {"palette4", 4, false, 0.7},
    {"palette4_transparency", 4, true, 1.0},
    {"palette8", 8, false, 0.7},
    {"palette8_transparency", 8, true, 1.0},
};

class PngGamma : public testing::TestWithParam<Stored> {};

// One picture stored as palette indices and as truecolour samples, with the same gAMA, loads to
// the same pixels: the ones FreeImage gives for the truecolour file.
TEST_P(PngGamma, APaletteFileLoadsAsTheTruecolourFileOfItsPixels)
{
    const Stored& stored = GetParam();
    constexpr unsigned w = 19, h = 7;
    // At least 2, so the division by entries - 1 below never divides by zero.
    const int entries = 1 << stored.depth;
    Layout indexed{w, h, PNG_COLOR_TYPE_PALETTE, stored.depth};
    indexed.gamma = stored.gamma;
    // The indices below are stored one to a byte whatever the depth, so encode has libpng pack
    // them.
    indexed.byte_a_sample = true;
    for (int i = 0; i < entries; ++i) {
        // The remainders are taken before the subtraction and addition, so each channel stays
        // within 0..255. At depth 2 red runs 0, 85, 170, 255 and green starts 255, 158.
        indexed.palette.push_back(
            {png_byte(i * 255 / (entries - 1)), png_byte(255 - i * 97 % 256), png_byte(40 + i * 13 % 200)});
        // Entry 0 is opaque and the others vary: at depth 2 the alphas are 255, 44, 89 and 134.
        if (stored.transparency)
            indexed.alphas.push_back(png_byte(255 - i * 211 % 256));
    }
    Layout truecolour{w, h, stored.transparency ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, 8};
    truecolour.gamma = stored.gamma;
    std::vector<png_byte> indices, samples, raw;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            // x * 5 + y * 3 runs from 0 to 108, so the small palettes are used in full and the
            // 256-entry one in part.
            const int i = int(x * 5 + y * 3) % entries;
            const png_color colour = indexed.palette[i];
            const png_byte alpha = stored.transparency ? indexed.alphas[i] : 255;
            indices.push_back(png_byte(i));
            samples.insert(samples.end(), {colour.red, colour.green, colour.blue});
            if (stored.transparency)
                samples.push_back(alpha);
            // The colours as stored, before gamma, in the loader's RGBA order; kept for the last
            // check of the test.
            raw.insert(raw.end(), {colour.red, colour.green, colour.blue, alpha});
        }
    const std::string indexed_bytes = encode(indexed, indices);
    const std::string true_bytes = encode(truecolour, samples);
    ASSERT_FALSE(indexed_bytes.empty());
    ASSERT_FALSE(true_bytes.empty());
    testsupport::TempDir folder;
    const auto from_palette = Image::LoadImage(folder.write("indexed.png", indexed_bytes).string(), true);
    const auto from_truecolour = Image::LoadImage(folder.write("truecolour.png", true_bytes).string(), true);
    // Unflipped memory puts the top row first, as a flipped file does, so one expected picture
    // serves all three images.
    const auto from_memory = Image::LoadImage(
        FILE_IMAGE_UNKNOWN, reinterpret_cast<const unsigned char*>(indexed_bytes.data()), indexed_bytes.size(), false);
    unsigned fw = 0, fh = 0;
    const auto expected = freeimage_pixels(true_bytes, true, fw, fh);
    // 19 * 7 * 4 = 532 bytes; an empty reference from a failed FreeImage load stops the test here.
    ASSERT_EQ(expected.size(), size_t(w) * h * 4);
    for (const auto& image : {from_palette, from_truecolour, from_memory}) {
        ASSERT_TRUE(image);
        ASSERT_EQ(image->ByteSize(), expected.size());
        EXPECT_EQ(std::memcmp(image->ImageData(), expected.data(), expected.size()), 0);
    }
    // Without this the comparisons above would also hold if the gamma were ignored throughout.
    EXPECT_NE(std::memcmp(from_palette->ImageData(), raw.data(), raw.size()), 0) << "the gamma changes the colours";
}

INSTANTIATE_TEST_SUITE_P(Palettes, PngGamma, testing::ValuesIn(kStored),
                         [](const testing::TestParamInfo<Stored>& info) { return std::string(info.param.name); });

// The limit is for ancillary chunks: one of exactly 8 MiB loads, one byte more does not; image
// data may come in a larger chunk.
TEST(PngChunkLimits, AnAncillaryChunkMayHoldEightMebibytesAndImageDataMore)
{
    using namespace testsupport;
    constexpr uint32_t limit = 8u << 20;
    // One row: filter type 0, then the six bytes of two RGB pixels.
    const std::string small_rows = std::string(1, '\0') + std::string(6, '\x40');
    const auto with_text = [&](uint32_t length) {
        // The explicit length 8 keeps the zero byte that ends the keyword. Keyword, zero and
        // filling add up to exactly `length`, which must be at least 8 or the subtraction wraps
        // round.
        const std::string text = std::string("Comment\0", 8) + std::string(length - 8, 'x');
        return kPngSignature + png_header(2, 1, PNG_COLOR_TYPE_RGB) + png_chunk("tEXt", text) + png_pixels(small_rows) +
               png_end();
    };
    // 1024 x 3200 RGB rows, stored: more than 9 MiB in one image data chunk.
    std::string rows;
    // Each row is a filter byte and 3072 sample bytes, so 3200 rows make 9,833,600 bytes against 9
    // MiB = 9,437,184.
    for (unsigned y = 0; y < 3200; ++y)
        rows += std::string(1, '\0') + std::string(1024 * 3, char(y % 251));
    const std::string big_pixels =
        kPngSignature + png_header(1024, 3200, PNG_COLOR_TYPE_RGB) + png_pixels(rows, 0) + png_end();
    // If the pixels were compressed, their chunk could shrink below the limit, and loading it
    // would prove nothing about larger image data.
    ASSERT_GT(big_pixels.size(), size_t(9) << 20) << "compressed too far for the case";
    const std::pair<std::string, bool> cases[] = {
        {with_text(limit), true}, {with_text(limit + 1), false}, {big_pixels, true}};
    TempDir folder;
    for (const auto& [bytes, loads] : cases) {
        SCOPED_TRACE(bytes.size());
        const auto path = folder.write("chunks.png", bytes);
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        EXPECT_EQ(Image::LoadImage(path.string(), true) != nullptr, loads);
        EXPECT_EQ(Image::LoadImage(FILE_IMAGE_UNKNOWN, data, bytes.size(), false) != nullptr, loads);
    }
}

// Icons are not decoded at all, whatever their entry holds: 79 bytes cannot claim a gigabyte
// there, and a sound PNG inside one is refused too.
TEST(PngChunkLimits, AnIconIsRefusedWhateverItsPngEntryHolds)
{
    using namespace testsupport;
    // The highest resident memory of the process so far, in KiB, from the VmHWM line; stol skips
    // the blanks after the colon and stops at the unit.
    const auto peak_kib = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stol(line.substr(6));
        // No such line: the readings before and after are then both -1, their difference is 0, and
        // the test rests on the two refusals.
        return -1L;
    };
    // A valid start, then a chunk that announces 1 << 30 bytes and brings 16. That is 8 + 25 + 8 +
    // 16 = 57 bytes, and 22 of icon headers make the 79.
    const std::string claims_a_gigabyte = kPngSignature + png_header(1, 1, PNG_COLOR_TYPE_RGB) +
                                          png_be32(1u << 30) + "zTXt" + std::string("Title\0", 6) +
                                          std::string(10, 'x');
    const std::string sound = kPngSignature + png_header(2, 1, PNG_COLOR_TYPE_RGB) +
                              png_pixels(std::string(1, '\0') + "\x10\x20\x30\x40\x50\x60") + png_end();
    TempDir folder;
    for (const std::string& png : {claims_a_gigabyte, sound}) {
        const std::string icon = icon_of(png);
        SCOPED_TRACE(icon.size());
        const auto* data = reinterpret_cast<const unsigned char*>(icon.data());
        // Writing 5 here makes Linux reset the peak to the present use. Otherwise the peak left by
        // earlier, larger tests could hide a rise. The temporary stream is closed at the end of
        // the statement, so the reset is done before the reading below.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = peak_kib();
        const auto from_file = Image::LoadImage(folder.write("entry.ico", icon).string(), true);
        const auto from_memory = Image::LoadImage(FILE_IMAGE_UNKNOWN, data, icon.size(), false);
        // 16 * 1024 KiB is 16 MiB: room for ordinary allocations, far below the gigabyte that the
        // chunk claims.
        EXPECT_LT(peak_kib() - before, 16 * 1024) << "KiB more at the peak";
        EXPECT_EQ(from_file, nullptr);
        EXPECT_EQ(from_memory, nullptr);
    }
}

TEST(PngLoadFailures, TruncatedOrCorruptFilesGiveNoImage)
{
    const std::string whole = make_png(kKinds[1]);
    ASSERT_FALSE(whole.empty());
    std::string corrupt = whole;
    corrupt[whole.size() / 2] ^= 0x5a; // inside the pixel data: its checksum no longer holds
    // The first is cut in the middle. The second keeps the 8-byte signature, the 25 bytes of the
    // header chunk and 7 bytes more, too few for the next chunk's length and type. The third has
    // its full length and one altered byte.
    for (const std::string& bytes : {whole.substr(0, whole.size() / 2), whole.substr(0, 40), corrupt}) {
        // The format is named, so the bytes go to PNG loading without detection.
        const auto image =
            Image::LoadImage(FILE_IMAGE_PNG, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false);
        EXPECT_FALSE(image);
    }
}

} // namespace
