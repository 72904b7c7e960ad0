// JPEG files written here by libjpeg: every colour space and scan layout a camera or a web page
// gives decodes to its pixels, top row first or last as asked; what has no RGB here, and a
// progressive file of more scans than a picture needs, are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/Image.h"

// Named, and the tests inside it: the files of this folder are built as one.
namespace jpeg_decode {

constexpr unsigned kSide = 32;

// Four flat quadrants, so that neither subsampling nor the DCT blurs much inside each.
void colour_at(unsigned x, unsigned y, unsigned char rgb[3])
{
    static const unsigned char colours[4][3] = {{220, 40, 30}, {30, 200, 60}, {40, 50, 210}, {240, 240, 240}};
    const auto& c = colours[(y >= kSide / 2 ? 2 : 0) + (x >= kSide / 2 ? 1 : 0)];
    for (int i = 0; i < 3; ++i)
        rgb[i] = c[i];
}

unsigned char grey_of(const unsigned char rgb[3])
{
    return static_cast<unsigned char>((rgb[0] * 299 + rgb[1] * 587 + rgb[2] * 114 + 500) / 1000);
}

enum class Layout { Baseline, Progressive, ManyScans };

struct Encoding {
    const char* name;
    J_COLOR_SPACE input;
    J_COLOR_SPACE stored;
    int luma_sampling; // 1: 4:4:4, 2: 4:2:0
    Layout layout;
};

// The scans of a progressive greyscale file that sends each AC coefficient on its own, a bit
// at a time from bit `top` down: 1 + 63 * (top + 1) scans.
std::vector<jpeg_scan_info> one_coefficient_at_a_time(int top)
{
    std::vector<jpeg_scan_info> scans;
    scans.push_back({1, {0}, 0, 0, 0, 0});
    for (int k = 1; k < 64; ++k) {
        scans.push_back({1, {0}, k, k, 0, top});
        for (int bit = top; bit > 0; --bit)
            scans.push_back({1, {0}, k, k, bit, bit - 1});
    }
    return scans;
}

std::string encode(const Encoding& e, const std::vector<jpeg_scan_info>& scans = {})
{
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    const int components = e.input == JCS_GRAYSCALE ? 1 : e.input == JCS_CMYK ? 4 : 3;
    info.image_width = info.image_height = kSide;
    info.input_components = components;
    info.in_color_space = e.input;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, e.stored);
    jpeg_set_quality(&info, 95, TRUE);
    info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = e.luma_sampling;
    for (int c = 1; c < info.num_components; ++c)
        info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    if (e.layout == Layout::Progressive)
        jpeg_simple_progression(&info);
    if (!scans.empty()) {
        info.scan_info = scans.data();
        info.num_scans = int(scans.size());
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(kSide * components);
    while (info.next_scanline < kSide) {
        for (unsigned x = 0; x < kSide; ++x) {
            unsigned char rgb[3];
            colour_at(x, info.next_scanline, rgb);
            unsigned char* px = &row[x * components];
            if (components == 1)
                px[0] = grey_of(rgb);
            else
                for (int c = 0; c < components; ++c)
                    px[c] = c < 3 ? rgb[c] : 0;
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string bytes(reinterpret_cast<char*>(out), size);
    std::free(out);
    return bytes;
}

std::shared_ptr<Image> load(const std::string& bytes, bool top_first)
{
    return Image::LoadImage(FILE_IMAGE_JPEG, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                            top_first);
}

// The largest difference of a channel from the source, inside each quadrant (away from its edges).
int worst_difference(Image& image, bool top_first, bool grey)
{
    int worst = 0;
    for (unsigned y = 2; y < kSide; y += 4)
        for (unsigned x = 2; x < kSide; x += 4) {
            if ((x + 2) % (kSide / 2) < 4 || (y + 2) % (kSide / 2) < 4)
                continue;
            unsigned char rgb[3];
            colour_at(x, y, rgb);
            const unsigned row = top_first ? y : kSide - 1 - y;
            const unsigned char* px = image.ImageData() + image.Pitch() * row + x * 4;
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(int(px[c]) - int(grey ? grey_of(rgb) : rgb[c])));
            worst = std::max(worst, std::abs(int(px[3]) - 255));
        }
    return worst;
}

TEST(JpegDecode, EveryColourSpaceAndScanLayoutGivesItsPicture)
{
    const Encoding cases[] = {
        {"grey baseline", JCS_GRAYSCALE, JCS_GRAYSCALE, 1, Layout::Baseline},
        {"grey progressive", JCS_GRAYSCALE, JCS_GRAYSCALE, 1, Layout::Progressive},
        {"4:4:4 baseline", JCS_RGB, JCS_YCbCr, 1, Layout::Baseline},
        {"4:2:0 baseline", JCS_RGB, JCS_YCbCr, 2, Layout::Baseline},
        {"4:4:4 progressive", JCS_RGB, JCS_YCbCr, 1, Layout::Progressive},
        {"4:2:0 progressive", JCS_RGB, JCS_YCbCr, 2, Layout::Progressive},
        {"RGB stored", JCS_RGB, JCS_RGB, 1, Layout::Baseline},
    };
    for (const auto& c : cases)
        for (const bool top_first : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (top_first ? ", top first" : ", bottom first"));
            const auto image = load(encode(c), top_first);
            ASSERT_NE(image, nullptr);
            ASSERT_EQ(image->Width(), kSide);
            ASSERT_EQ(image->Height(), kSide);
            EXPECT_LE(worst_difference(*image, top_first, c.input == JCS_GRAYSCALE), 12);
        }
}

TEST(JpegDecode, CmykAndYcckAreRefused)
{
    for (const J_COLOR_SPACE stored : {JCS_CMYK, JCS_YCCK}) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(load(encode({"four components", JCS_CMYK, stored, 1, Layout::Baseline}), true), nullptr);
    }
}

TEST(JpegDecode, AProgressiveFileOfMoreScansThanAPictureNeedsIsRefused)
{
    const Encoding grey{"grey", JCS_GRAYSCALE, JCS_GRAYSCALE, 1, Layout::Baseline};
    const auto fewer = one_coefficient_at_a_time(5);  // 379 scans
    const auto more = one_coefficient_at_a_time(9);   // 631 scans
    const auto within = load(encode(grey, fewer), true);
    ASSERT_NE(within, nullptr);
    EXPECT_LE(worst_difference(*within, true, true), 12);
    EXPECT_EQ(load(encode(grey, more), true), nullptr);
}

} // namespace jpeg_decode
