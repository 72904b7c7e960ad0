/*
 * Saves and loads pictures through files in a temporary folder and through byte buffers, checking
 * that pixels, row order, alpha and layout come back, or that bad input gives null or Failure.
 * Helpers build a picture in memory and encode it; tests compare the bytes, or patch and cut them,
 * before loading. Loading has three roads: by file name, from memory with the type given, and from
 * memory with the type detected, and these can differ in which way up flip leaves the picture. The
 * process-ending flag is shared by the whole process, so the test that sets it also clears it.
 */
#include <gtest/gtest.h>

#include <FreeImage.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "TempDir.h"
#include "core/ProcessEnding.h"
#include "gpu/Image.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::shared_ptr<Image> make(unsigned w, unsigned h, PixelFormats format)
{
    return std::make_shared<Image>(w, h, format, ORGANIZATION_FRAME, 1, 1, 1.0f);
}

// Every byte distinct enough to catch channel swaps and row orders; alpha varies too.
std::shared_ptr<Image> gradient(unsigned w, unsigned h, bool opaque)
{
    auto image = make(w, h, PF_RGBA);
    unsigned char* p = image->ImageData();
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x, p += 4) {
            // Divides by w - 1 and h - 1, so both sides must be at least 2. At w = 37 the last
            // column gives 36 * 255 / 36 = 255.
            p[0] = static_cast<unsigned char>(x * 255 / (w - 1));
            p[1] = static_cast<unsigned char>(y * 255 / (h - 1));
            p[2] = static_cast<unsigned char>(128 + (x + y) % 64);
            // The varying alpha runs from 56 to 255: the remainder is at most 199, so the
            // subtraction cannot wrap and no pixel is fully transparent.
            p[3] = opaque ? 255 : static_cast<unsigned char>(255 - (x * 7 + y * 3) % 200);
        }
    return image;
}

// First row red, the others blue: tells where the picture's top row went.
std::shared_ptr<Image> red_top(unsigned w, unsigned h)
{
    auto image = make(w, h, PF_RGBA);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            unsigned char* p = image->ImageData() + (size_t(y) * w + x) * 4;
            // Green is not written and keeps the zero the Image constructor filled in; row_is_red
            // relies on that.
            p[0] = y == 0 ? 255 : 0;
            p[2] = y == 0 ? 0 : 255;
            p[3] = 255;
        }
    return image;
}

// Looks at the first pixel of the row only, which is enough because the test pictures paint whole
// rows in one colour. The row must lie inside the image.
bool row_is_red(Image& image, unsigned row)
{
    const unsigned char* p = image.ImageData() + size_t(row) * image.Pitch();
    return p[0] == 255 && p[1] == 0 && p[2] == 0;
}

Bytes encoded(Image& image, const std::string& extension)
{
    std::shared_ptr<unsigned char> buffer;
    size_t length = 0;
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. After a failed save
    // the result may be empty, so code that indexes into it counts on success.
    EXPECT_EQ(image.SaveImage(extension, buffer, length), Completion);
    if (!buffer)
        return {};
    return Bytes(buffer.get(), buffer.get() + length);
}

// A file that cannot be opened reads as empty, so a missing file shows up as a mismatch in the
// caller's comparison.
Bytes read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opening truncates whatever was there, and the stream is flushed and closed on return, so the
// file can be loaded straight away. Empty bytes leave a file of length zero.
void write_file(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Writes a bitmap with FreeImage itself, for inputs our saver does not make (24-bit PNG, GIF, TIFF).
void write_with_freeimage(const std::string& path, FREE_IMAGE_FORMAT format, int bpp)
{
    // 24 bits a pixel means no alpha is stored in the source; the loader has to supply it.
    FIBITMAP* dib = FreeImage_Allocate(6, 4, 24);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 6; ++x) {
            RGBQUAD colour{};
            colour.rgbRed = y == 3 ? 255 : 0; // FreeImage's row 3 is the picture's top row
            colour.rgbBlue = y == 3 ? 0 : 255;
            FreeImage_SetPixelColor(dib, x, y, &colour);
        }
    // GIF holds palette pictures, so 8 asks for a quantized copy. That copy is a second bitmap
    // with its own unload, while in the other case out is dib itself and must be released only
    // once.
    FIBITMAP* out = bpp == 8 ? FreeImage_ColorQuantize(dib, FIQ_WUQUANT) : dib;
    ASSERT_TRUE(FreeImage_Save(format, out, path.c_str(), 0));
    if (out != dib)
        FreeImage_Unload(out);
    FreeImage_Unload(dib);
}

// The bitwise CRC-32 that PNG chunks carry. Subtracting the low bit from zero gives a mask of all
// ones or all zeros, so the polynomial is mixed in only when the bit shifted out was 1.
uint32_t crc32(const unsigned char* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// High byte first, as JPEG and PNG store numbers: 16385 is 0x4001 and becomes 40 01.
void put_be16(unsigned char* p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// 65535 becomes 00 00 FF FF.
void put_be32(unsigned char* p, uint32_t v)
{
    put_be16(p, v >> 16);
    put_be16(p + 2, v & 0xFFFF);
}

// A real JPEG whose frame header claims 65535 x 16385.
Bytes oversized_jpeg()
{
    Bytes jpeg = encoded(*gradient(16, 16, true), "jpg");
    // Starts after the two-byte start marker and stops while i + 8 is still inside the data,
    // because the width is written to bytes i + 7 and i + 8. C0 marks a baseline frame and C2 a
    // progressive one; two length bytes and one precision byte come before the height.
    for (size_t i = 2; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            put_be16(&jpeg[i + 5], 16385); // height
            put_be16(&jpeg[i + 7], 65535); // width
            return jpeg;
        }
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

// A real PNG whose header claims 65535 x 16385, with its checksum mended.
Bytes oversized_png()
{
    Bytes png = encoded(*gradient(16, 16, true), "png");
    put_be32(&png[16], 65535);
    put_be32(&png[20], 16385);
    // The checksum covers the chunk type and its 13 data bytes, 17 from offset 12, so it must be
    // computed after both sizes are written. With a stale checksum a decoder could refuse the file
    // for that reason, and the size check would go untested.
    put_be32(&png[29], crc32(&png[12], 17));
    return png;
}

class ImageFiles : public testsupport::XdgHomeTest {
protected:
    // Only builds the path; nothing is created on disk, so tests can also use it to name files
    // that must not exist.
    std::string file(const std::string& name) const { return (temp.path() / name).string(); }
};

} // namespace

TEST(ImageFileFormat, ExtensionTable)
{
    // The text after the last dot decides, whatever its case: a.tar.gz is judged by gz and
    // a.png.txt by txt. A bare "png" counts as an extension, an unknown one gives -1. Later tests
    // pass these numbers to LoadImage as the type, so they must stay in step with the FILE_IMAGE_
    // values.
    const std::pair<const char*, int> cases[] = {
        {"a.bmp", 0},        {"a.ico", 1},      {"a.jpeg", 2},      {"/x/y.JPG", 2},     {"a.jng", 3},
        {"a.koa", 4},        {"a.lbm", 5},      {"a.iff", 5},       {"a.mng", 6},        {"a.pbm", 7},
        {"a.pbmraw", 8},     {"a.pcd", 9},      {"a.pcx", 10},      {"a.pgm", 11},       {"a.pgmraw", 12},
        {"a.png", 13},       {"a.ppm", 14},     {"a.ppmraw", 15},   {"a.ras", 16},       {"a.tga", 17},
        {"a.tif", 18},       {"a.TIFF", 18},    {"a.wbmp", 19},     {"a.psd", 20},       {"a.cut", 21},
        {"a.xbm", 22},       {"a.xpm", 23},     {"a.dds", 24},      {"a.gif", 25},       {"a.hdr", 26},
        {"a.g3", 27},        {"a.sgi", 28},     {"a.exr", 29},      {"a.j2k", 30},       {"a.jp2", 31},
        {"a.pfm", 32},       {"a.pct", 33},     {"a.pict", 33}, {"a.raw", 34},       {"a.webp", 35},
        {"a.jxr", 36},       {"a.tar.gz", -1},  {"png", 13},        {"noextension", -1}, {"a.png.txt", -1},
        {"", -1},
    };
    for (auto [path, value] : cases)
        EXPECT_EQ(GetImageFormat(path), value) << path;
}

TEST_F(ImageFiles, LosslessRoundTrips)
{
    for (const char* extension : {"png", "tga", "bmp"}) {
        SCOPED_TRACE(extension);
        // Alpha varies here, so a format that dropped it would fail. The unequal sides matter too:
        // PercentDifference gives 100 for images of different shape.
        auto image = gradient(37, 21, false);
        const std::string path = file(std::string("round.") + extension);
        // The true here means overwrite, while the true passed to LoadImage means flip. Loading
        // with flip puts the picture's top row first, the same order as the image that was saved.
        ASSERT_EQ(image->SaveImage(path, true), Completion);
        auto loaded = Image::LoadImage(path, true);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->Format(), PF_RGBA);
        EXPECT_FLOAT_EQ(Image::PercentDifference(image, loaded), 0.0f);
    }
}

TEST_F(ImageFiles, JpegRoundTripIsCloseAndOpaque)
{
    auto image = gradient(64, 48, true);
    const std::string path = file("round.jpg");
    ASSERT_EQ(image->SaveImage(path, true), Completion);
    auto loaded = Image::LoadImage(path, true);
    ASSERT_NE(loaded, nullptr);
    // JPEG is lossy, so a small difference is allowed. A picture loaded upside down would still
    // fail, because the green ramp runs from top to bottom.
    EXPECT_LT(Image::PercentDifference(image, loaded), 2.0f);
    for (unsigned i = 3; i < loaded->ByteSize(); i += 4)
        ASSERT_EQ(loaded->ImageData()[i], 255);
    // The same bytes through the memory loaders: the JPEG decoder when the type is given, and
    // when it is detected (which then inverts flip).
    const Bytes bytes = read_file(path);
    // With the type given, the memory load must equal the file load exactly. The detected load
    // takes flip = false to end up the same way up, and only has to come within 2 percent.
    auto given = Image::LoadImage(FILE_IMAGE_JPEG, bytes.data(), bytes.size(), true);
    auto detected = Image::LoadImage(FILE_IMAGE_UNKNOWN, bytes.data(), bytes.size(), false);
    ASSERT_NE(given, nullptr);
    ASSERT_NE(detected, nullptr);
    EXPECT_FLOAT_EQ(Image::PercentDifference(loaded, given), 0.0f);
    EXPECT_LT(Image::PercentDifference(loaded, detected), 2.0f);
}

TEST_F(ImageFiles, OrientationTable)
{
    enum Source { FromFile, MemoryGivenType, MemoryDetected };
    struct Case {
        const char* extension;
        FileImageFormat type;
        Source source;
        bool flip;
        bool top_first;
    };
    // From a file or with the type given, flip = true puts the top row first. Detection turns that
    // round for PNG but not for TGA, so the two sets of rows differ in their last pair.
    const Case cases[] = {
        {"png", FILE_IMAGE_PNG, FromFile, true, true},          {"png", FILE_IMAGE_PNG, FromFile, false, false},
        {"png", FILE_IMAGE_PNG, MemoryGivenType, true, true},   {"png", FILE_IMAGE_PNG, MemoryGivenType, false, false},
        {"png", FILE_IMAGE_PNG, MemoryDetected, true, false},   {"png", FILE_IMAGE_PNG, MemoryDetected, false, true},
        {"tga", FILE_IMAGE_TARGA, FromFile, true, true},        {"tga", FILE_IMAGE_TARGA, FromFile, false, false},
        {"tga", FILE_IMAGE_TARGA, MemoryGivenType, true, true}, {"tga", FILE_IMAGE_TARGA, MemoryGivenType, false, false},
        {"tga", FILE_IMAGE_TARGA, MemoryDetected, true, true},  {"tga", FILE_IMAGE_TARGA, MemoryDetected, false, false},
    };
    // Four rows, so row 3 checked below is the bottom one.
    auto image = red_top(5, 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.extension << " source " << c.source << " flip " << c.flip);
        const std::string path = file(std::string("orient.") + c.extension);
        ASSERT_EQ(image->SaveImage(path, true), Completion);
        const Bytes bytes = read_file(path);
        std::shared_ptr<Image> loaded;
        if (c.source == FromFile)
            loaded = Image::LoadImage(path, c.flip);
        else
            loaded = Image::LoadImage(c.source == MemoryDetected ? FILE_IMAGE_UNKNOWN : c.type, bytes.data(),
                                      bytes.size(), c.flip);
        ASSERT_NE(loaded, nullptr);
        // Both ends are checked, so a picture that is red throughout, or nowhere, fails as well as
        // one that is the wrong way up.
        EXPECT_EQ(row_is_red(*loaded, 0), c.top_first);
        EXPECT_EQ(row_is_red(*loaded, 3), !c.top_first);
    }
}

TEST_F(ImageFiles, NameTagSetsLayoutFromFilesOnly)
{
    auto image = gradient(8, 8, true);
    // The tag reads as 8 columns, 6 rows and an aspect of 0.75. The image itself was made with a
    // layout of 1 x 1, so the expected values can only come from the name.
    const std::string tagged = file("hall_qs8x6a0.75.png");
    const std::string plain = file("plain.png");
    ASSERT_EQ(image->SaveImage(tagged, true), Completion);
    ASSERT_EQ(image->SaveImage(plain, true), Completion);

    auto from_tagged = Image::LoadImage(tagged, true);
    // Goes through the wide-string overload. Copying char by char widens a path correctly only
    // when it is plain ASCII.
    auto from_plain = Image::LoadImage(std::wstring(plain.begin(), plain.end()), true);
    const Bytes bytes = read_file(tagged);
    // A buffer has no name to take a tag from, so the layout stays 1 x 1 although these are the
    // tagged file's bytes.
    auto from_memory = Image::LoadImage(FILE_IMAGE_UNKNOWN, bytes.data(), bytes.size(), false);
    ASSERT_TRUE(from_tagged && from_plain && from_memory);
    EXPECT_EQ(from_tagged->Columns(), 8u);
    EXPECT_EQ(from_tagged->Rows(), 6u);
    EXPECT_FLOAT_EQ(from_tagged->Aspect(), 0.75f);
    EXPECT_EQ(from_plain->Columns(), 5u);
    EXPECT_EQ(from_plain->Rows(), 9u);
    EXPECT_FLOAT_EQ(from_plain->Aspect(), 1.0f);
    EXPECT_EQ(from_memory->Columns(), 1u);
    EXPECT_EQ(from_memory->Rows(), 1u);
    EXPECT_FLOAT_EQ(from_memory->Aspect(), 1.0f);
}

TEST_F(ImageFiles, LoadsOtherFileKindsAsRgba)
{
    const std::pair<const char*, FREE_IMAGE_FORMAT> kinds[] = {{"flat.png", FIF_PNG}, {"flat.tif", FIF_TIFF},
                                                               {"flat.gif", FIF_GIF}};
    for (auto [name, format] : kinds) {
        SCOPED_TRACE(name);
        write_with_freeimage(file(name), format, format == FIF_GIF ? 8 : 24);
        auto loaded = Image::LoadImage(file(name), true);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->Width(), 6u);
        EXPECT_EQ(loaded->Height(), 4u);
        EXPECT_TRUE(row_is_red(*loaded, 0));
        EXPECT_FALSE(row_is_red(*loaded, 3));
        // Steps through the alpha bytes only; each must be opaque because the sources have no
        // alpha of their own.
        for (unsigned i = 3; i < loaded->ByteSize(); i += 4)
            ASSERT_EQ(loaded->ImageData()[i], 255);
    }
}

TEST_F(ImageFiles, SavesEachPixelFormat)
{
    struct Case {
        PixelFormats format;
        std::vector<unsigned char> pixel; // the bytes of one pixel in that format
        std::array<unsigned char, 4> rgba;
    };
    // One channel spreads to grey, BGRA swaps its first and third bytes, and the sRGB formats keep
    // their numbers without conversion. Formats without alpha come back as 255.
    const Case cases[] = {
        {PF_RED, {90}, {90, 90, 90, 255}},
        {PF_RGB, {10, 20, 30}, {10, 20, 30, 255}},
        {PF_SRGB, {10, 20, 30}, {10, 20, 30, 255}},
        {PF_RGBA, {10, 20, 30, 40}, {10, 20, 30, 40}},
        {PF_SRGB_ALPHA, {10, 20, 30, 40}, {10, 20, 30, 40}},
        {PF_BGRA, {10, 20, 30, 40}, {30, 20, 10, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(unsigned(c.format));
        auto image = make(7, 3, c.format); // odd width: rows of 7, 21 and 28 bytes
        // The pattern runs on across row ends, which works because rows are packed without
        // padding: 7 RGB pixels take 21 bytes, a multiple of 3, so each row starts with a whole
        // pixel.
        for (size_t i = 0; i < image->ByteSize(); ++i)
            image->ImageData()[i] = c.pixel[i % c.pixel.size()];
        const Bytes png = encoded(*image, "png");
        auto loaded = Image::LoadImage(FILE_IMAGE_PNG, png.data(), png.size(), true);
        ASSERT_NE(loaded, nullptr);
        for (size_t i = 0; i < loaded->ByteSize(); ++i)
            ASSERT_EQ(loaded->ImageData()[i], c.rgba[i % 4]) << i;
    }
}

TEST_F(ImageFiles, RefusesFormatsWithoutSavablePixels)
{
    const std::string path = file("keep.png");
    // Stands in the way of the save below: a refused save must leave these 100 bytes alone, so the
    // format has to be checked before the file is opened for writing.
    write_file(path, Bytes(100, 7));
    for (auto format : {PF_NONE, PF_HAPQ_COLOR, PF_DXT1, PF_DXT5, PF_RGTC1}) {
        auto image = make(8, 8, format);
        std::shared_ptr<unsigned char> buffer;
        // Starts at 1 so that the check for 0 proves the failing call resets it.
        size_t length = 1;
        EXPECT_EQ(image->SaveImage("png", buffer, length), Failure);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(image->SaveImage(path, true), Failure);
    }
    EXPECT_EQ(read_file(path), Bytes(100, 7));
}

TEST_F(ImageFiles, SaveArgumentsThatFail)
{
    auto image = gradient(4, 4, true);
    EXPECT_EQ(image->SaveImage(std::string(), true), Failure);
    // GetImageFormat knows webp as 35, yet saving it is refused, and no empty file may be left
    // behind.
    EXPECT_EQ(image->SaveImage(file("picture.webp"), true), Failure);
    EXPECT_FALSE(std::filesystem::exists(file("picture.webp")));
    EXPECT_EQ(image->SaveImage(file("missing/folder.png"), true), Failure);
    // The cast picks the FILE* overload, which must refuse a null stream.
    EXPECT_EQ(image->SaveImage("png", static_cast<FILE*>(nullptr)), Failure);
    // A picture of 0 x 0 has no buffer, so there is nothing to encode.
    EXPECT_EQ(make(0, 0, PF_RGBA)->SaveImage(file("empty.png"), true), Failure);
}

TEST_F(ImageFiles, ExtensionSpellingsGiveTheSameBytes)
{
    auto image = gradient(9, 5, false);
    const Bytes png = encoded(*image, "png");
    // Leading dots, however many, and letter case do not change the encoder chosen. The comparison
    // is byte for byte, so encoding the same picture twice has to give the same output.
    EXPECT_EQ(encoded(*image, ".png"), png);
    EXPECT_EQ(encoded(*image, "..PNG"), png);
    EXPECT_EQ(encoded(*image, "jpeg"), encoded(*image, "JPG"));
    ASSERT_EQ(image->SaveImage(file("UPPER.PNG"), true), Completion);
    EXPECT_EQ(read_file(file("UPPER.PNG")), png);
}

TEST_F(ImageFiles, OverwriteFalseCutsALongerFile)
{
    auto image = gradient(9, 5, false);
    const Bytes png = encoded(*image, "png");
    const std::string path = file("existing.png");
    // Three times as long as the PNG: if the old tail were left in place, the file would read back
    // with extra 0xAB bytes.
    write_file(path, Bytes(png.size() * 3, 0xAB));
    ASSERT_EQ(image->SaveImage(path, false), Completion);
    EXPECT_EQ(read_file(path), png);
    // With no file there yet, overwrite = false still creates one.
    ASSERT_EQ(image->SaveImage(file("fresh.png"), false), Completion);
    EXPECT_EQ(read_file(file("fresh.png")), png);
}

TEST_F(ImageFiles, BrokenInputFailsCleanly)
{
    auto image = gradient(64, 64, false);
    for (const char* extension : {"png", "tga", "bmp", "jpg"}) {
        SCOPED_TRACE(extension);
        const Bytes whole = encoded(*image, extension);
        // 40 bytes hold a PNG's signature and whole header chunk (33 bytes) but no full image
        // data, end a BMP inside its header, and leave a TGA 22 bytes of pixels.
        const Bytes head(whole.begin(), whole.begin() + 40);
        Bytes scrambled = whole;
        // The first 20 bytes stay intact, so the signature still leads to the right decoder. Sizes
        // do get hit: in a PNG byte 20 is the top byte of the height, turning 64 into 0x5A000040.
        for (size_t i = 20; i < scrambled.size(); i += 3)
            scrambled[i] ^= 0x5A;
        const std::string path = file(std::string("broken.") + extension);
        for (const Bytes* bytes : std::array<const Bytes*, 2>{&head, &scrambled}) {
            write_file(path, *bytes);
            // Whatever a decoder makes of it, it must neither crash nor read out of bounds.
            auto from_file = Image::LoadImage(path, true);
            auto from_memory = Image::LoadImage(FILE_IMAGE_UNKNOWN, bytes->data(), bytes->size(), false);
            // Null is an accepted answer. If a picture does come back, its buffer must fit its
            // stated size; the product is taken in 64 bits so it cannot wrap.
            for (const auto& loaded : {from_file, from_memory}) {
                if (loaded) {
                    EXPECT_EQ(loaded->ByteSize(), uint64_t(loaded->Width()) * loaded->Height() * 4);
                }
            }
        }
        // The loop above left the scrambled bytes in the file, so the cut ones are written again.
        write_file(path, head);
        if (std::string(extension) != "tga") { // TGA has no signature to tell a cut file by
            EXPECT_EQ(Image::LoadImage(path, true), nullptr);
        }
    }
}

TEST_F(ImageFiles, InputsThatGiveNothing)
{
    const Bytes garbage(200, 0x42);
    const unsigned char one = 1;
    EXPECT_EQ(Image::LoadImage(file("absent.png"), true), nullptr);
    EXPECT_EQ(Image::LoadImage(FILE_IMAGE_UNKNOWN, garbage.data(), garbage.size(), false), nullptr);
    // Null data with a length, then real data with length zero: either alone must be enough to
    // refuse.
    EXPECT_EQ(Image::LoadImage(FILE_IMAGE_PNG, nullptr, 10, false), nullptr);
    EXPECT_EQ(Image::LoadImage(FILE_IMAGE_PNG, &one, 0, false), nullptr);
    // Giving the type does not excuse the bytes from being a JPEG.
    EXPECT_EQ(Image::LoadImage(FILE_IMAGE_JPEG, garbage.data(), garbage.size(), false), nullptr);
    write_file(file("empty.jpg"), {});
    EXPECT_EQ(Image::LoadImage(file("empty.jpg"), true), nullptr);
    // On Linux fopen can open a directory for reading, so a successful open does not prove there
    // is a file to decode.
    std::filesystem::create_directory(file("folder.jpg"));
    std::filesystem::create_directory(file("folder.png"));
    EXPECT_EQ(Image::LoadImage(file("folder.jpg"), true), nullptr);
    EXPECT_EQ(Image::LoadImage(file("folder.png"), true), nullptr);
    // A whole PNG under an unknown extension: loading by path goes by the name and does not fall
    // back to detecting the content.
    const Bytes png = encoded(*gradient(4, 4, true), "png");
    write_file(file("unknown.xyz"), png);
    EXPECT_EQ(Image::LoadImage(file("unknown.xyz"), true), nullptr);
}

// Headers that claim 65535 x 16385 are refused before any buffer is sized from them.
TEST_F(ImageFiles, OversizedHeadersAreRefused)
{
    // At four bytes a pixel the claim is 4295163900 bytes, which is 196604 once wrapped to 32
    // bits. A size computed that way would look harmless.
    const std::pair<const char*, Bytes> inputs[] = {{"huge.jpg", oversized_jpeg()}, {"huge.png", oversized_png()}};
    for (const auto& [name, bytes] : inputs) {
        SCOPED_TRACE(name);
        write_file(file(name), bytes);
        EXPECT_EQ(Image::LoadImage(file(name), true), nullptr);
        EXPECT_EQ(Image::LoadImage(GetImageFormat(name), bytes.data(), bytes.size(), true), nullptr);
        EXPECT_EQ(Image::LoadImage(FILE_IMAGE_UNKNOWN, bytes.data(), bytes.size(), false), nullptr);
    }
}

namespace {

// Low byte first, as GIF, TGA and BMP store numbers; the offset and the one after it must already
// exist.
void put_le16(Bytes& b, size_t at, unsigned v)
{
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

void put_le32(Bytes& b, size_t at, uint32_t v)
{
    put_le16(b, at, v & 0xFFFF);
    put_le16(b, at + 2, v >> 16);
}

// The smallest whole GIF: 1 x 1, two colours; the screen and the frame claim w x h.
Bytes gif_claiming(unsigned w, unsigned h)
{
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0,
                 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, 0x3B};
    // Offsets 6 and 8 hold the screen's size, 24 and 26 the frame's. Only these change, so the
    // pixel data still describes a single pixel whatever is claimed.
    put_le16(gif, 6, w);
    put_le16(gif, 8, h);
    put_le16(gif, 24, w);
    put_le16(gif, 26, h);
    return gif;
}

// An uncompressed (type 2) or run-length (type 10) 32-bit TGA header and `body` bytes.
Bytes tga_claiming(unsigned type, unsigned w, unsigned h, size_t body)
{
    // Everything is filled first and the 18 header bytes cleared after. In a type 10 file 0x7F
    // starts a raw packet of 128 pixels, so the body is made of packets that take 513 bytes each.
    Bytes tga(18 + body, 0x7F);
    std::fill(tga.begin(), tga.begin() + 18, 0);
    tga[2] = static_cast<unsigned char>(type);
    put_le16(tga, 12, w);
    put_le16(tga, 14, h);
    // 32 bits a pixel, then 8 of them alpha. The origin bit stays clear, which means the bottom
    // row is stored first.
    tga[16] = 32;
    tga[17] = 8;
    return tga;
}

Bytes patched_bmp(int32_t w, int32_t h)
{
    Bytes bmp = encoded(*gradient(16, 16, true), "bmp");
    // Width and height are signed in a BMP, and a negative height means the top row comes first:
    // -16384 is stored as 00 C0 FF FF. The pixel data stays that of 16 x 16.
    put_le32(bmp, 18, uint32_t(w));
    put_le32(bmp, 22, uint32_t(h));
    return bmp;
}

Bytes jpeg_claiming(unsigned w, unsigned h)
{
    Bytes jpeg = encoded(*gradient(16, 16, true), "jpg");
    // The same search as in oversized_jpeg. If no frame header turned up, the JPEG would come back
    // unchanged, and the test expecting a refusal would fail by loading it.
    for (size_t i = 2; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            put_be16(&jpeg[i + 5], h);
            put_be16(&jpeg[i + 7], w);
            break;
        }
    return jpeg;
}

// A real PNG whose header claims w x h, with its checksum mended.
Bytes png_claiming(uint32_t w, uint32_t h)
{
    Bytes png = encoded(*gradient(16, 16, true), "png");
    put_be32(&png[16], w);
    put_be32(&png[20], h);
    put_be32(&png[29], crc32(&png[12], 17));
    return png;
}

// ru_maxrss is in KiB on Linux and is a high-water mark that does not fall, so a difference shows
// only growth past the earlier peak.
long peak_rss_kib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

// Small files whose headers claim pictures they cannot hold: each is refused from its header,
// quickly and without sizing a buffer from the claim (each used to take 1 to 20 GB).
TEST_F(ImageFiles, DecompressionBombsAreRefusedFromTheirHeaders)
{
    // A side of 16384 is within the limit, so those entries must be refused because the data is
    // too short for the claim. Even if the TGA runs were all full ones, 5 bytes for 128 pixels,
    // 135 KiB would give about 3.5 million pixels of the 268 million claimed.
    const std::pair<const char*, Bytes> bombs[] = {
        {"screen.gif", gif_claiming(65535, 65535)},
        {"patched.gif", gif_claiming(16384, 16384)},
        {"flat.tga", tga_claiming(2, 16384, 16384, 135 * 1024)},
        {"runs.tga", tga_claiming(10, 16384, 16384, 135 * 1024)},
        {"tall.bmp", patched_bmp(16384, 16384)},
        {"topdown.bmp", patched_bmp(16384, -16384)},
        {"wide.bmp", patched_bmp(65535, 1)},
        {"claims.jpg", jpeg_claiming(16384, 16384)},
        {"claims.png", png_claiming(16384, 16384)},
    };
    // Read after the inputs are built, so that making them does not count.
    const long before = peak_rss_kib();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [name, bytes] : bombs) {
        SCOPED_TRACE(name);
        write_file(file(name), bytes);
        EXPECT_EQ(Image::LoadImage(file(name), true), nullptr);
        EXPECT_EQ(Image::LoadImage(GetImageFormat(name), bytes.data(), bytes.size(), true), nullptr);
        EXPECT_EQ(Image::LoadImage(FILE_IMAGE_UNKNOWN, bytes.data(), bytes.size(), false), nullptr);
    }
    // One 16384 x 16384 RGBA buffer takes 1 GiB, four times this allowance, once its pages are
    // touched.
    EXPECT_LT(peak_rss_kib() - before, 256 * 1024) << "KiB more at the peak";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // What the bombs were made from still loads.
    const std::pair<const char*, Bytes> sound[] = {{"one.gif", gif_claiming(1, 1)},
                                                  {"small.tga", tga_claiming(2, 4, 4, 64)},
                                                  {"small.bmp", patched_bmp(16, 16)},
                                                  {"topdown16.bmp", patched_bmp(16, -16)},
                                                  {"small.jpg", jpeg_claiming(16, 16)},
                                                  {"small.png", png_claiming(16, 16)}};
    // The same builders with sizes the data can fill, which shows that the patching alone does not
    // spoil a file. The 4 x 4 TGA needs exactly its 64 body bytes.
    for (const auto& [name, bytes] : sound) {
        SCOPED_TRACE(name);
        write_file(file(name), bytes);
        EXPECT_NE(Image::LoadImage(file(name), true), nullptr);
        EXPECT_NE(Image::LoadImage(GetImageFormat(name), bytes.data(), bytes.size(), true), nullptr);
    }
    // An uncompressed file one byte short of its pixels is cut.
    Bytes cut = tga_claiming(2, 4, 4, 63);
    EXPECT_EQ(Image::LoadImage(FILE_IMAGE_TARGA, cut.data(), cut.size(), true), nullptr);
}

TEST_F(ImageFiles, AFifoIsRefusedAtOnce)
{
    // fopen on a FIFO with no writer blocks for ever.
    for (const char* name : {"x.png", "x.jpg", "x.gif"}) {
        // Nothing ever opens the other end, so the loader has to find out what kind of file this
        // is before a blocking open. Otherwise the test hangs instead of failing.
        ASSERT_EQ(mkfifo(file(name).c_str(), 0600), 0);
        EXPECT_EQ(Image::LoadImage(file(name), true), nullptr) << name;
    }
}

TEST_F(ImageFiles, DecoderMessagesStayOffStderr)
{
    write_with_freeimage(file("chatty.tif"), FIF_TIFF, 24);
    Bytes scrambled = read_file(file("chatty.tif"));
    // Skips the eight-byte TIFF header, so the damaged data is still taken for a TIFF and the
    // decoder gets far enough to complain.
    for (size_t i = 8; i < scrambled.size(); i += 7)
        scrambled[i] ^= 0x33;
    // Capture starts after the files are made, so only the two loads are heard. Their results are
    // ignored: loading or refusing are both fine if nothing is printed.
    testing::internal::CaptureStderr();
    Image::LoadImage(file("chatty.tif"), true);
    Image::LoadImage(FILE_IMAGE_TIFF, scrambled.data(), scrambled.size(), true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Real pictures grown (sparsely) past the limit are refused before they are read; the same
// picture at the limit still loads, so the size alone refuses them.
TEST_F(ImageFiles, FilesAboveTheSizeLimitAreRefusedUnread)
{
    for (const std::string extension : {"png", "jpg", "tga"}) {
        const std::string path = file("large." + extension);
        write_file(path, encoded(*gradient(16, 16, true), extension));
        // Lengthening with truncate adds a hole that reads as zeros, so the large size costs
        // hardly any disk space.
        ASSERT_EQ(::truncate(path.c_str(), off_t(Image::kMaxInputBytes + 1)), 0);
        EXPECT_EQ(Image::LoadImage(path, true), nullptr) << extension;
    }
    // The loop left this file one byte over the limit; cutting that byte is the only change before
    // it must load.
    const std::string path = file("large.png");
    ASSERT_EQ(::truncate(path.c_str(), off_t(Image::kMaxInputBytes)), 0);
    EXPECT_NE(Image::LoadImage(path, true), nullptr) << "a PNG reads what it needs, however long the file";
}

TEST_F(ImageFiles, AbandonedLoadsFailUntilAllowedAgain)
{
    for (const std::string extension : {"png", "jpg", "tga"})
        write_file(file("p." + extension), encoded(*gradient(16, 16, true), extension));
    // The files are encoded and written before this, so only loading runs under the flag. The
    // checks that follow use EXPECT: an ASSERT would return early, leave the flag set and make
    // later loads in this process fail.
    set_process_ending(true);
    for (const std::string extension : {"png", "jpg", "tga"})
        EXPECT_EQ(Image::LoadImage(file("p." + extension), true), nullptr) << extension;
    set_process_ending(false);
    for (const std::string extension : {"png", "jpg", "tga"})
        EXPECT_NE(Image::LoadImage(file("p." + extension), true), nullptr) << extension;
}
