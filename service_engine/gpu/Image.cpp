/*
 * Creates and manages the CPU pixel buffer and draws the test patterns into it. The layout follows
 * from width, height and format: Pitch gives the bytes per row, ByteSize multiplies that by the
 * height, and the constructor allocates exactly that much, zeroed. Pattern drawing, flipping and
 * comparing all reach the pixels through ImageData, and each checks for null, because an Image
 * object can exist without a buffer.
 */
#include "gpu/Image.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Rgba = std::array<unsigned char, 4>;

// Pitch has its own case for each of these formats; one added here but not there would be sized
// from Channels instead.
bool is_block_compressed(PixelFormats format)
{
    return format == PF_HAPQ_COLOR || format == PF_DXT1 || format == PF_DXT5 || format == PF_RGTC1;
}

// The pointer is never null, but for a refused size the image is 0 x 0 without pixels, so the
// drawing code tests ImageData.
std::shared_ptr<Image> make_rgba(unsigned width, unsigned height)
{
    return std::make_shared<Image>(width, height, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
}

void fill_row(unsigned char* row, const Rgba* templ, unsigned width)
{
    std::memcpy(row, templ, size_t(width) * 4);
}

void draw_color_bars(Image& image)
{
    static constexpr Rgba top[7] = {{191, 191, 191, 255}, {191, 191, 0, 255}, {0, 191, 191, 255}, {0, 191, 0, 255},
                                    {191, 0, 191, 255},   {191, 0, 0, 255},   {0, 0, 191, 255}};
    static constexpr Rgba middle[7] = {{0, 0, 191, 255}, {0, 0, 0, 255},       {191, 0, 191, 255}, {0, 0, 0, 255},
                                       {0, 191, 191, 255}, {0, 0, 0, 255}, {191, 191, 191, 255}};
    const unsigned width = image.Width();
    const unsigned height = image.Height();
    unsigned char* data = image.ImageData();
    if (!data)
        return;
    // Rounds the bar width up so that seven bars always cover the row: 1920 / 7 gives 275, leaving
    // 270 pixels for the last bar. It is at least 1 for any non-empty row, so the division below
    // is defined.
    const unsigned bar = static_cast<unsigned>(width / 7.0f + 0.99f);
    std::vector<Rgba> band(width);
    std::vector<Rgba> mid(width);
    for (unsigned x = 0; x < width; ++x) {
        const unsigned index = std::min(x / bar, 6u);
        band[x] = top[index];
        mid[x] = middle[index];
    }
    auto put = [&](unsigned r, const std::vector<Rgba>& templ) {
        if (r < height)
            fill_row(data + size_t(r) * width * 4, templ.data(), width);
    };

    // Each band starts on the last row of the band before and covers it. The counter is
    // unsigned on purpose: a band whose start would lie above row 0 wraps and draws nothing.
    const unsigned h1 = static_cast<unsigned>(height * 0.658f);
    const unsigned h2 = static_cast<unsigned>(height * 0.085f);
    unsigned r = 0;
    for (; r < h1; ++r)
        put(r, band);
    // Steps back onto the last row drawn. At height 1080 the bars fill rows 0 to 709, the middle
    // band 709 to 799 and the bottom band 799 to 1079.
    --r;
    const unsigned s = r;
    for (; r < s + h2; ++r)
        put(r, mid);

    // Both comparisons below are strict: at width 1920, w is 305 and the white block covers
    // columns 306 to 609. The top bars are already copied out, so band can be reused.
    const unsigned w = static_cast<unsigned>(width * 0.159f);
    for (unsigned x = 0; x < width; ++x)
        band[x] = (w < x && x < 2 * w) ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255};
    --r;
    for (; r < height; ++r)
        put(r, band);
}

// Scales the alpha already there by step / fade, so step 0 becomes fully transparent. With fade
// 10, step 5 turns 255 into 127. A fade of 0 would divide by zero, but the callers' loops then run
// no steps.
void fade_alpha(unsigned char* pixel, unsigned step, unsigned fade)
{
    const float scaled = static_cast<float>(step * fade) / static_cast<float>(fade * fade) * pixel[3];
    pixel[3] = static_cast<unsigned char>(scaled);
}

void draw_faded_white(Image& image)
{
    const unsigned width = image.Width();
    const unsigned height = image.Height();
    unsigned char* data = image.ImageData();
    if (!data)
        return;
    std::memset(data, 255, image.ByteSize());
    auto pixel = [&](unsigned x, unsigned y) { return data + (size_t(y) * width + x) * 4; };
    const unsigned fw = static_cast<unsigned>(width * 0.01f);
    const unsigned fh = static_cast<unsigned>(height * 0.01f);
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned l = 0; l < fw; ++l) {
            fade_alpha(pixel(l, y), l, fw);
            fade_alpha(pixel(width - 1 - l, y), l, fw);
        }
    }
    // Runs over the side fades, so the corners are scaled twice: an alpha of 127 halved again
    // becomes 63.
    for (unsigned x = 0; x < width; ++x) {
        for (unsigned n = 0; n < fh; ++n) {
            fade_alpha(pixel(x, n), n, fh);
            fade_alpha(pixel(x, height - 1 - n), n, fh);
        }
    }
}

} // namespace

// The buffer comes from calloc, so it must go back through free, not delete.
void Image::FreeDeleter::operator()(unsigned char* p) const
{
    std::free(p);
}

bool Image::SizeAllowed(uint64_t width, uint64_t height)
{
    return width <= kMaxSide && height <= kMaxSide;
}

Image::Image(unsigned width, unsigned height, PixelFormats format, ::Organization organization, unsigned columns,
             unsigned rows, float aspect)
    : height_(height), width_(width), columns_(columns), rows_(rows), aspect_(aspect), format_(format),
      organization_(organization)
{
    if (!SizeAllowed(width, height)) {
        width_ = height_ = 0;
        return;
    }
    // Zero for an empty side or a format without a known pitch; the image then keeps its width and
    // height but has no buffer.
    const uint64_t size = ByteSize();
    if (size == 0)
        return;
    data_.reset(static_cast<unsigned char*>(std::calloc(size, 1)));
    if (!data_)
        width_ = height_ = 0;
}

unsigned Image::Channels() const
{
    switch (format_) {
    case PF_RED:
    case PF_RGTC1:
        return 1;
    case PF_HAPQ_COLOR:
    case PF_RGB:
    case PF_DXT1:
    case PF_SRGB:
        return 3;
    case PF_RGBA:
    case PF_BGRA:
    case PF_DXT5:
    case PF_SRGB_ALPHA:
        return 4;
    default:
        return 0;
    }
}

// Block-compressed formats count 8 or 4 bits per pixel, so their pitch is an average per pixel
// row, not the stride of a stored row: PF_DXT1 at width 1920 gives 960.
unsigned Image::Pitch() const
{
    switch (format_) {
    case PF_HAPQ_COLOR:
    case PF_DXT5:
        return width_ * 8 / 8;
    case PF_DXT1:
    case PF_RGTC1:
        return width_ * 4 / 8;
    default:
        return width_ * Channels();
    }
}

// The lock covers only reading the pointer, not later use of the pixels. The mutex is not
// recursive, so code already holding it must not call this.
unsigned char* Image::ImageData()
{
    std::lock_guard lock(mutex_);
    return data_.get();
}

int Image::GetQuiltDimensions(unsigned& columns, unsigned& rows, float& aspect)
{
    columns = columns_;
    rows = rows_;
    aspect = aspect_;
    return 0;
}

void Image::SetQuiltSettings(unsigned columns, unsigned rows, float aspect)
{
    columns_ = columns;
    rows_ = rows;
    aspect_ = aspect;
}

// The copy does not inherit the quilt settings: it is a plain 1 x 1 frame with aspect 1.
std::shared_ptr<Image> Image::Flip()
{
    if (Channels() == 0 || is_block_compressed(format_))
        return {};
    auto flipped = std::make_shared<Image>(width_, height_, format_, ORGANIZATION_FRAME, 1, 1, 1.0f);
    const unsigned char* source = ImageData();
    unsigned char* target = flipped->ImageData();
    if (!source || !target)
        return flipped;
    const size_t pitch = Pitch();
    for (size_t r = 0; r < height_; ++r)
        std::memcpy(target + r * pitch, source + (height_ - 1 - r) * pitch, pitch);
    return flipped;
}

std::shared_ptr<Image> Image::CreatePattern(ImagePatterns pattern, unsigned width, unsigned height)
{
    switch (pattern) {
    case IMAGE_PATTERN_COLOR_BARS: {
        auto image = make_rgba(width, height);
        draw_color_bars(*image);
        return image;
    }
    case IMAGE_PATTERN_FADED_WHITE: {
        auto image = make_rgba(width, height);
        draw_faded_white(*image);
        return image;
    }
    case IMAGE_PATTERN_WHITE: {
        auto image = make_rgba(width, height);
        if (image->ImageData())
            std::memset(image->ImageData(), 255, image->ByteSize());
        return image;
    }
    }
    return {};
}

float Image::PercentDifference(std::shared_ptr<Image> a, std::shared_ptr<Image> b)
{
    if (!a || !b || a->Width() != b->Width() || a->Height() != b->Height() || a->Format() != b->Format())
        return 100.0f;
    // Compares every byte the buffers hold: for RGBA that is all four bytes of each pixel, and
    // other formats never read past their buffers.
    const uint64_t size = a->ByteSize();
    const unsigned char* pa = a->ImageData();
    const unsigned char* pb = b->ImageData();
    if (size == 0 || !pa || !pb)
        return 0.0f;
    // 64 bits wide because large images exceed 32: 16384 x 16384 RGBA can reach about 2.7e11.
    // Opaque black against opaque white gives 75, not 100, since the equal alpha bytes count too.
    uint64_t sum = 0;
    for (uint64_t i = 0; i < size; ++i)
        sum += static_cast<unsigned>(std::abs(int(pa[i]) - int(pb[i])));
    return static_cast<float>(sum) * 100.0f / (static_cast<float>(size) * 255.0f);
}
