// JPEG by libjpeg-turbo, through its TurboJPEG interface.
#include <turbojpeg.h>

#include "graph/StillDecoders.h"

namespace stills {
// Named, as the files of this folder are built as one.
namespace jpeg_reading {

struct TurboDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};

} // namespace jpeg_reading

std::shared_ptr<Image> decode_jpeg(const unsigned char* bytes, uint64_t length, bool top_first)
{
    using namespace jpeg_reading;
    if (!bytes || length < 3 || length > Image::kMaxInputBytes)
        return {};
    std::unique_ptr<void, TurboDeleter> handle(tjInitDecompress());
    if (!handle)
        return {};
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    const auto size = static_cast<unsigned long>(length);
    if (tjDecompressHeader3(handle.get(), bytes, size, &width, &height, &subsampling, &colorspace) != 0)
        return {};
    // Every 8x8 block of the first component costs at least one bit: half of that is asked.
    if (width <= 0 || height <= 0 || !within_budget(unsigned(width), unsigned(height)) ||
        !can_hold(length, uint64_t(width) * unsigned(height), 1024))
        return {};
    auto image = new_picture(unsigned(width), unsigned(height));
    if (!image)
        return {};
    // A progressive file of thousands of empty scans would take minutes.
    const int flags = TJFLAG_FASTDCT | TJFLAG_LIMITSCANS | (top_first ? 0 : TJFLAG_BOTTOMUP);
    // A warning (say, a stream that ends early) still leaves a whole picture; only a fatal
    // error loses it.
    if (tjDecompress2(handle.get(), bytes, size, image->ImageData(), width, 0, height, TJPF_RGBA, flags) != 0 &&
        tjGetErrorCode(handle.get()) == TJERR_FATAL)
        return {};
    return image;
}

} // namespace stills
