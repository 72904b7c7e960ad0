/*
 * Loads and writes pictures through the engine's Image class and gives callers only plain bytes,
 * sizes and a bool, so no engine type leaves these functions. Each call loads or builds its own
 * image and shares no state with the others; failure shows as an empty vector or false.
 */
#include "SavedImages.h"

#include "gpu/Image.h"

namespace inproctest {

std::vector<unsigned char> load_rgba(const std::string& path, unsigned width, unsigned height)
{
    const auto image = Image::LoadImage(path, false);
    if (!image || image->Format() != PF_RGBA || image->Width() != width || image->Height() != height)
        return {};
    return {image->ImageData(), image->ImageData() + size_t(width) * height * 4};
}

} // namespace inproctest

namespace inproctest {

bool write_rgbd_png(const std::string& path, unsigned width, unsigned height)
{
    Image image(width, height, PF_RGBA, ORGANIZATION_FRAME, 1, 1, float(width) / float(height));
    unsigned char* pixels = image.ImageData();
    if (!pixels)
        return false;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            unsigned char* p = pixels + (size_t(y) * width + x) * 4;
            const bool depth = x >= width / 2;
            // The half width is the divisor, so width must be at least 2. At width 320, x = 160
            // gives 0 and x = 319 gives 255 * 159 / 160 = 253.
            const auto ramp = static_cast<unsigned char>(255 * (x % (width / 2)) / (width / 2));
            p[0] = depth ? ramp : 220;
            p[1] = depth ? ramp : static_cast<unsigned char>(y * 255 / height);
            p[2] = depth ? ramp : 40;
            p[3] = 255;
        }
    return image.SaveImage(path, true) == Completion;
}

bool image_size(const std::string& path, unsigned& width, unsigned& height)
{
    const auto image = Image::LoadImage(path, false);
    if (!image)
        return false;
    width = image->Width();
    height = image->Height();
    return true;
}

} // namespace inproctest
