// PNG saving: whatever the encoder's settings, a saved picture reloads to the same pixels, and
// an alpha below 255 anywhere is kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TempDir.h"
#include "gpu/Image.h"

namespace {

// Noise in every channel (the hardest case for the filters), alpha 255 except at `translucent`.
std::shared_ptr<Image> noise(unsigned w, unsigned h, PixelFormats format, long translucent)
{
    auto image = std::make_shared<Image>(w, h, format, ORGANIZATION_FRAME, 1, 1, 1.0f);
    // A fixed seed and wrapping 32-bit arithmetic give the same bytes on every run. Each byte is
    // the top one of the seed, as the low bits of such a generator repeat after a few steps.
    uint32_t seed = 99;
    unsigned char* p = image->ImageData();
    for (size_t i = 0; i < image->ByteSize(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        p[i] = static_cast<unsigned char>(seed >> 24);
    }
    // The index counts pixels, not bytes, so -1 matches none and leaves every alpha at 255. The
    // other formats have no alpha byte to overwrite.
    if (format == PF_RGBA || format == PF_BGRA)
        for (size_t i = 0; i < size_t(w) * h; ++i)
            p[i * 4 + 3] = long(i) == translucent ? 254 : 255;
    return image;
}

// The colour type of a PNG's header: 0 grey, 2 RGB, 6 RGBA.
int colour_type(const std::string& bytes)
{
    // Offset 25 is 8 signature bytes, 4 of length, 4 of chunk type, 4 each of width and height,
    // and 1 of bit depth. A file too short to hold it gives -1, which equals no expected type.
    return bytes.size() > 25 ? static_cast<unsigned char>(bytes[25]) : -1;
}

class PngSave : public testsupport::XdgHomeTest {};

TEST_F(PngSave, RoundTripsExactlyWithAndWithoutAlpha)
{
    struct Case {
        const char* name;
        PixelFormats format;
        long translucent; // pixel index with alpha 254; -1: none
        int type;         // the colour type stored
    };
    const unsigned w = 301, h = 77; // odd width: rows not a multiple of 4 bytes in RGB
    // The translucent pixel sits at the very end (index 23176) or the very start, so a scan for
    // alpha that misses either end of the picture fails here.
    const Case cases[] = {
        {"opaque RGBA as RGB", PF_RGBA, -1, 2},
        {"one translucent pixel keeps alpha", PF_RGBA, long(w) * h - 1, 6},
        {"translucent first pixel", PF_RGBA, 0, 6},
        {"opaque BGRA", PF_BGRA, -1, 2},
        {"translucent BGRA", PF_BGRA, 1000, 6},
        {"RGB", PF_RGB, -1, 2},
        {"one channel as grey", PF_RED, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = noise(w, h, c.format, c.translucent);
        const std::string path = (temp.path() / "round.png").string();
        ASSERT_EQ(image->SaveImage(path, true), Completion);
        EXPECT_EQ(colour_type(testsupport::read_file(path)), c.type);
        for (const bool flip : {true, false}) {
            const auto loaded = Image::LoadImage(path, flip);
            ASSERT_NE(loaded, nullptr);
            ASSERT_EQ(loaded->Format(), PF_RGBA);
            const unsigned char* in = image->ImageData();
            // Bytes per pixel come out as 4, 3 or 1, which holds only while the rows are stored
            // without padding.
            const size_t bytes = image->ByteSize() / (size_t(w) * h);
            for (unsigned y = 0; y < h; ++y)
                for (unsigned x = 0; x < w; ++x) {
                    const unsigned char* s = in + (size_t(y) * w + x) * bytes;
                    // Without flip the loaded rows run the other way: source row 0 is compared
                    // with loaded row 76.
                    const unsigned row = flip ? y : h - 1 - y;
                    const unsigned char* d = loaded->ImageData() + (size_t(row) * w + x) * 4;
                    unsigned char expected[4] = {s[0], s[0], s[0], 255};
                    if (bytes >= 3) {
                        expected[0] = s[c.format == PF_BGRA ? 2 : 0];
                        expected[1] = s[1];
                        expected[2] = s[c.format == PF_BGRA ? 0 : 2];
                    }
                    if (bytes == 4)
                        expected[3] = s[3];
                    ASSERT_TRUE(d[0] == expected[0] && d[1] == expected[1] && d[2] == expected[2] &&
                                d[3] == expected[3])
                        << "pixel " << x << "," << y << " flip " << flip;
                }
        }
    }
}

TEST_F(PngSave, AFailedWriteIsReported)
{
    const auto image = noise(64, 64, PF_RGBA, 5);
    FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // With no buffering the device's "no space" error arises while SaveImage writes. A buffered
    // stream could hold the bytes until fclose, after the result was already returned.
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(image->SaveImage("png", full), Failure);
    std::fclose(full);
}

} // namespace
