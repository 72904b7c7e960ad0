// JPEG by libjpeg-turbo, through libjpeg's own interface: unlike TurboJPEG's, it lets the decoder's
// working memory (a progressive file's coefficients) be held to the picture's budget.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "graph/StillDecoders.h"

namespace stills {
// Named, as the files of this folder are built as one.
namespace jpeg_reading {

// A progressive file of thousands of empty scans would take minutes.
constexpr int kMaxScans = 500;

struct Errors {
    jpeg_error_mgr manager{};
    jmp_buf fatal;
};

[[noreturn]] void on_fatal(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<Errors*>(info->err)->fatal, 1);
}

// Warnings (a stream that ends early, say) leave a whole picture; they are not printed.
void on_message(j_common_ptr, int) {}

void on_progress(j_common_ptr info)
{
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number > kMaxScans)
        on_fatal(info);
}

// The decoder's working memory a picture of this size may need at most: a progressive file
// keeps two bytes of coefficients for each sample of its (at most three) components, plus
// its tables and row buffers.
long memory_bound(unsigned width, unsigned height)
{
    return static_cast<long>(uint64_t(width) * height * 3 * 2 + (uint64_t(8) << 20));
}

// Decodes into `image`, made once the header is read; false on a fatal error. Nothing here has
// a destructor, so the error's jump leaves nothing behind but what the caller holds.
bool decode(jpeg_decompress_struct& info, Errors& errors, const unsigned char* bytes, unsigned long size,
            bool top_first, uint64_t length, std::shared_ptr<Image>& image)
{
    jpeg_progress_mgr progress{};
    progress.progress_monitor = on_progress;
    if (setjmp(errors.fatal))
        return false;
    jpeg_create_decompress(&info);
    info.progress = &progress;
    jpeg_mem_src(&info, bytes, size);
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK)
        return false;
    const unsigned width = info.image_width, height = info.image_height;
    // Every 8x8 block of the first component costs at least one bit: half of that is asked.
    // CMYK and YCCK have no RGB here.
    if (!within_budget(width, height) || !can_hold(length, uint64_t(width) * height, 1024) ||
        info.num_components > 3 || (info.jpeg_color_space != JCS_GRAYSCALE && info.jpeg_color_space != JCS_YCbCr &&
                                    info.jpeg_color_space != JCS_RGB))
        return false;
    info.mem->max_memory_to_use = memory_bound(width, height);
    info.out_color_space = JCS_EXT_RGBA;
    info.dct_method = JDCT_IFAST;
    image = new_picture(width, height);
    if (!image)
        return false;
    jpeg_start_decompress(&info);
    if (info.output_width != width || info.output_height != height || info.output_components != 4)
        return false;
    const size_t pitch = image->Pitch();
    unsigned char* const pixels = image->ImageData();
    while (info.output_scanline < height) {
        const unsigned row = info.output_scanline;
        JSAMPROW target = pixels + pitch * (top_first ? row : height - 1 - row);
        jpeg_read_scanlines(&info, &target, 1);
    }
    jpeg_finish_decompress(&info);
    return true;
}

} // namespace jpeg_reading

std::shared_ptr<Image> decode_jpeg(const unsigned char* bytes, uint64_t length, bool top_first)
{
    using namespace jpeg_reading;
    if (!bytes || length < 3 || length > Image::kMaxInputBytes)
        return {};
    jpeg_decompress_struct info{};
    Errors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = on_fatal;
    errors.manager.emit_message = on_message;
    std::shared_ptr<Image> image;
    const bool decoded = decode(info, errors, bytes, static_cast<unsigned long>(length), top_first, length, image);
    jpeg_destroy_decompress(&info);
    return decoded ? image : nullptr;
}

} // namespace stills
