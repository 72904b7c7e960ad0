/*
 * Checks Image in memory, without files: how the constructor sizes and clears its buffer, the
 * generated patterns, PercentDifference and Flip. Tests build small images of known bytes, call
 * one operation and compare single pixels or whole rows with values worked out by hand. They share
 * no state, but lean on the zero fill of new images and on tightly packed rows.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "gpu/Image.h"

namespace {

using Rgba = std::array<unsigned char, 4>;

std::shared_ptr<Image> make(unsigned w, unsigned h, PixelFormats format)
{
    return std::make_shared<Image>(w, h, format, ORGANIZATION_FRAME, 1, 1, 1.0f);
}

// Steps four bytes a pixel, so it suits four-byte formats only, and x and y are not checked
// against the size.
Rgba pixel(Image& image, unsigned x, unsigned y)
{
    const unsigned char* p = image.ImageData() + (size_t(y) * image.Width() + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

std::shared_ptr<Image> filled(unsigned w, unsigned h, PixelFormats format, unsigned char value)
{
    auto image = make(w, h, format);
    std::memset(image->ImageData(), value, image->ByteSize());
    return image;
}

} // namespace

TEST(ImageBuffer, ChannelsAndPitchTable)
{
    struct Case {
        unsigned format;
        unsigned width;
        unsigned channels;
        unsigned pitch;
    };
    // Pitch is in bytes and rounds down: format 33776 takes half a byte a pixel, so 7 pixels give
    // 3 and 8 give 4. An unknown number such as 1234 gives no channels and no pitch.
    const Case cases[] = {
        {0, 10, 0, 0},        {1, 7, 3, 7},          {6403, 7, 1, 7},     {6407, 7, 3, 21},
        {6408, 7, 4, 28},     {32993, 7, 4, 28},     {33776, 7, 3, 3},    {33776, 8, 3, 4},
        {33779, 7, 4, 7},     {35905, 7, 3, 21},     {35907, 7, 4, 28},   {36283, 7, 1, 3},
        {1234, 7, 0, 0},      {6408, 0, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Image image(c.width, 4, PixelFormats(c.format), ORGANIZATION_FRAME, 1, 1, 1.0f);
        EXPECT_EQ(image.Channels(), c.channels);
        EXPECT_EQ(image.Pitch(), c.pitch);
        // The buffer depends on the pitch, not on the channels: a width of 0 in format 6408 has
        // four channels but no bytes.
        EXPECT_EQ(image.ImageData() != nullptr, c.pitch != 0);
    }
}

TEST(ImageBuffer, ConstructorStoresFieldsAndZeroFills)
{
    Image image(3, 2, PF_RGB, ORGANIZATION_FIELD_BOTTOM, 8, 6, 0.75f);
    EXPECT_EQ(image.Width(), 3u);
    EXPECT_EQ(image.Height(), 2u);
    EXPECT_EQ(image.Format(), PF_RGB);
    EXPECT_EQ(image.Organization(), ORGANIZATION_FIELD_BOTTOM);
    unsigned c = 0, r = 0;
    float a = 0;
    // Returns 0 and hands the three values back through its reference arguments.
    EXPECT_EQ(image.GetQuiltDimensions(c, r, a), 0);
    EXPECT_EQ(c, 8u);
    EXPECT_EQ(r, 6u);
    EXPECT_FLOAT_EQ(a, 0.75f);
    image.SetQuiltSettings(4, 3, 2.0f);
    EXPECT_EQ(image.Columns(), 4u);
    EXPECT_EQ(image.Rows(), 3u);
    EXPECT_FLOAT_EQ(image.Aspect(), 2.0f);
    // 3 x 2 pixels of 3 bytes make 18.
    for (unsigned i = 0; i < 18; ++i)
        EXPECT_EQ(image.ImageData()[i], 0);
}

TEST(ImageBuffer, EmptyImageHasNoBuffer)
{
    Image image(0, 0, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    EXPECT_EQ(image.ImageData(), nullptr);
    EXPECT_EQ(image.Pitch(), 0u);
}

// A client's 65535 x 16385 header once wrapped a 32-bit product to ~196 KB.
TEST(ImageBuffer, OversizedDimensionsGiveAnImageWithoutPixels)
{
    // Each side is limited by itself: 16385 x 1 is a tiny picture and is refused all the same.
    const std::pair<unsigned, unsigned> sizes[] = {{65535, 16385}, {16385, 1}, {1, 16385}, {0xFFFFFFFF, 0xFFFFFFFF}};
    for (auto [w, h] : sizes) {
        Image image(w, h, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
        // The size reads as zero, not as what was asked for, so loops over width and height do not
        // touch the missing buffer.
        EXPECT_EQ(image.Width(), 0u);
        EXPECT_EQ(image.Height(), 0u);
        EXPECT_EQ(image.ImageData(), nullptr);
        EXPECT_FALSE(Image::SizeAllowed(w, h));
    }
    EXPECT_TRUE(Image::SizeAllowed(16384, 16384));
}

TEST(ImagePattern, ColorBarWidths)
{
    struct Case {
        unsigned width;
        unsigned x;
        Rgba top;
    };
    const Rgba grey{191, 191, 191, 255}, yellow{191, 191, 0, 255}, green{0, 191, 0, 255}, blue{0, 0, 191, 255},
        magenta{191, 0, 191, 255};
    // A bar is a seventh of the width, rounded up, and x divided by that picks the colour. At
    // width 8 the bars are 2 wide, so the last pixel has index 7 / 2 = 3, green, and the later
    // colours do not appear.
    const Case cases[] = {
        {7, 0, grey}, {7, 1, yellow}, {7, 6, blue},     // one-pixel bars
        {8, 1, grey}, {8, 7, green},                    // bar width 2, last index 3
        {9, 8, magenta},                                // bar width 2 at an odd width
        {13, 12, blue},                                 // bar width 2, index 6
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " at " << c.x);
        auto image = Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, c.width, 100);
        EXPECT_EQ(pixel(*image, c.x, 0), c.top);
    }
}

TEST(ImagePattern, ColorBarBandsAt2048Rows)
{
    // W in the bottom band is the bar width, 100 / 7 rounded up to 15. Rows are checked on both
    // sides of each band edge, so a shift of one row fails.
    auto image = Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 100, 2048);
    ASSERT_EQ(image->Format(), PF_RGBA);
    const Rgba grey{191, 191, 191, 255}, blue{0, 0, 191, 255}, black{0, 0, 0, 255}, white{255, 255, 255, 255};
    EXPECT_EQ(pixel(*image, 0, 0), grey);
    EXPECT_EQ(pixel(*image, 0, 1345), grey);
    EXPECT_EQ(pixel(*image, 0, 1346), blue);
    EXPECT_EQ(pixel(*image, 0, 1518), blue);
    EXPECT_EQ(pixel(*image, 0, 1519), black);
    EXPECT_EQ(pixel(*image, 0, 2047), black);
    // Bottom band: white strictly between W = 15 and 2W = 30.
    EXPECT_EQ(pixel(*image, 15, 2000), black);
    EXPECT_EQ(pixel(*image, 16, 2000), white);
    EXPECT_EQ(pixel(*image, 29, 2000), white);
    EXPECT_EQ(pixel(*image, 30, 2000), black);
}

TEST(ImagePattern, ColorBarsOfOneRowStayZero)
{
    // One row is too short for any band, so the pixels keep the constructor's zeros, alpha
    // included.
    auto image = Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 7, 1);
    for (unsigned x = 0; x < 7; ++x)
        EXPECT_EQ(pixel(*image, x, 0), (Rgba{0, 0, 0, 0}));
}

TEST(ImagePattern, FadedWhiteEdges)
{
    // The fade covers 15 columns at each side and 20 rows at top and bottom, which matches a
    // hundredth of each dimension rounded down.
    auto image = Image::CreatePattern(IMAGE_PATTERN_FADED_WHITE, 1536, 2048);
    EXPECT_EQ(pixel(*image, 0, 0), (Rgba{255, 255, 255, 0}));
    EXPECT_EQ(pixel(*image, 15, 20), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(pixel(*image, 5, 1000)[3], 85);     // 5 / 15 of full
    EXPECT_EQ(pixel(*image, 1530, 1000)[3], 85);  // mirrored on the right
    EXPECT_EQ(pixel(*image, 1535, 1000)[3], 0);
    // 255 * 10 / 20 is 127.5, cut to 127. Where both fades meet they multiply: 255 * 5 / 15 * 10 /
    // 20 is 42.5, cut to 42.
    EXPECT_EQ(pixel(*image, 800, 10)[3], 127);    // 10 / 20 of full
    EXPECT_EQ(pixel(*image, 800, 2037)[3], 127);
    EXPECT_EQ(pixel(*image, 5, 10)[3], 42);       // both fades
    // Only alpha fades; the colour stays full white in the corner too.
    EXPECT_EQ(pixel(*image, 14, 19)[0], 255);
}

TEST(ImagePattern, NoFadeUnderOneHundredPixels)
{
    auto image = Image::CreatePattern(IMAGE_PATTERN_FADED_WHITE, 99, 99);
    EXPECT_EQ(pixel(*image, 0, 0), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(pixel(*image, 98, 98), (Rgba{255, 255, 255, 255}));
}

TEST(ImagePattern, WhiteAndUnknown)
{
    auto white = Image::CreatePattern(IMAGE_PATTERN_WHITE, 3, 3);
    EXPECT_EQ(pixel(*white, 2, 2), (Rgba{255, 255, 255, 255}));
    // A value past the known patterns gives null, not a default picture.
    EXPECT_EQ(Image::CreatePattern(ImagePatterns(3), 3, 3), nullptr);
}

TEST(ImageDifference, Table)
{
    // New images are all zeros, so alpha is raised to 255 to get opaque black. Against white three
    // of four bytes then differ fully, which makes 75.
    auto black = make(4, 3, PF_RGBA);
    for (unsigned i = 3; i < black->ByteSize(); i += 4)
        black->ImageData()[i] = 255;
    auto white = filled(4, 3, PF_RGBA, 255);
    EXPECT_FLOAT_EQ(Image::PercentDifference(black, black), 0.0f);
    EXPECT_FLOAT_EQ(Image::PercentDifference(black, white), 75.0f);
    EXPECT_FLOAT_EQ(Image::PercentDifference(filled(4, 3, PF_RGBA, 0), white), 100.0f);
    // Both hold the same zeros, yet different formats count as wholly different. So do a null on
    // either side and 4 x 3 against 3 x 4, although the byte counts agree.
    EXPECT_FLOAT_EQ(Image::PercentDifference(make(4, 3, PF_RGBA), make(4, 3, PF_BGRA)), 100.0f);
    EXPECT_FLOAT_EQ(Image::PercentDifference(black, nullptr), 100.0f);
    EXPECT_FLOAT_EQ(Image::PercentDifference(nullptr, black), 100.0f);
    EXPECT_FLOAT_EQ(Image::PercentDifference(black, make(3, 4, PF_RGBA)), 100.0f);
}

TEST(ImageDifference, ImagesWithoutBytesAreEqual)
{
    const float d = Image::PercentDifference(make(0, 0, PF_RGBA), make(0, 0, PF_RGBA));
    // With no bytes to average, a plain division would be 0 / 0; the NaN check names that case.
    EXPECT_FALSE(std::isnan(d));
    EXPECT_FLOAT_EQ(d, 0.0f);
    EXPECT_FLOAT_EQ(Image::PercentDifference(make(5, 5, PF_NONE), make(5, 5, PF_NONE)), 0.0f);
}

// Fewer than four bytes a pixel: only the bytes the images hold are read (ASan checks).
TEST(ImageDifference, NarrowFormatsCompareTheirOwnBytes)
{
    EXPECT_FLOAT_EQ(Image::PercentDifference(filled(5, 3, PF_RED, 0), filled(5, 3, PF_RED, 255)), 100.0f);
    auto rgb = filled(5, 3, PF_RGB, 0);
    auto other = filled(5, 3, PF_RGB, 0);
    // Byte 14 is the last of the first row. One full difference among 5 * 3 * 3 = 45 bytes gives
    // 100 / 45, about 2.22 percent.
    other->ImageData()[14] = 255;
    EXPECT_NEAR(Image::PercentDifference(rgb, other), 100.0f / 45.0f, 1e-4);
    EXPECT_FLOAT_EQ(Image::PercentDifference(filled(7, 4, PF_DXT1, 1), filled(7, 4, PF_DXT1, 1)), 0.0f);
}

TEST(ImageFlip, ReversesRowsInTheSameFormat)
{
    for (auto format : {PF_RGBA, PF_BGRA, PF_RGB, PF_RED}) {
        SCOPED_TRACE(unsigned(format));
        auto image = make(5, 3, format);
        const unsigned pitch = image->Pitch();
        // The pitch is at most 20 bytes here, so rows hold 0 to 19, 50 to 69 and 100 to 119: no
        // two rows share a value and nothing wraps.
        for (unsigned r = 0; r < 3; ++r)
            for (unsigned i = 0; i < pitch; ++i)
                image->ImageData()[r * pitch + i] = static_cast<unsigned char>(r * 50 + i);
        image->SetQuiltSettings(8, 6, 0.75f);
        auto flipped = image->Flip();
        ASSERT_NE(flipped, nullptr);
        EXPECT_EQ(flipped->Format(), format);
        // The layout set above is not carried over; the flipped image starts again at one column.
        EXPECT_EQ(flipped->Columns(), 1u);
        for (unsigned r = 0; r < 3; ++r)
            EXPECT_EQ(std::memcmp(flipped->ImageData() + r * pitch, image->ImageData() + (2 - r) * pitch, pitch), 0);
    }
}

TEST(ImageFlip, RefusesFormatsWithoutPixelRows)
{
    // Formats without plain rows of pixels, such as block-compressed ones, cannot be turned by
    // swapping rows, so Flip returns null.
    for (auto format : {PF_NONE, PF_HAPQ_COLOR, PF_DXT1, PF_DXT5, PF_RGTC1})
        EXPECT_EQ(make(8, 8, format)->Flip(), nullptr) << unsigned(format);
}
