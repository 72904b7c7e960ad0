/*
 * Works out what a frame holds: its kind, its picture size, its YUV conversion and the bit set of
 * its pixel layout. The answers are computed from the frame's fields at each call and not stored,
 * so they hold only once the producer has set the pixel format and the planes or textures. Both
 * the size and the bit set look at the pixel format and at Type(), which a derived class may
 * override.
 */
#include "media/Frame.h"

#include "gpu/Image.h"
#include "gpu/Texture.h"

Frame::Frame(uint64_t index_, int64_t pts, int64_t duration) : index(index_), pts_ms(pts), duration_ms(duration) {}

Frame::Frame(std::shared_ptr<Texture> texture)
    : gpu_frame(true), pixel_format(FRAME_PIX_FMT_RGBA), source_texture(std::move(texture))
{
}

int32_t Frame::Type()
{
    return gpu_frame ? 2 : 0;
}

namespace {

bool is_planar_yuv(int32_t format)
{
    switch (format) {
    case FRAME_PIX_FMT_YUV420P:
    case FRAME_PIX_FMT_YUV422P:
    case FRAME_PIX_FMT_YUV444P:
    case FRAME_PIX_FMT_YUVJ420P:
    case FRAME_PIX_FMT_YUVJ422P:
    case FRAME_PIX_FMT_YUVJ444P:
        return true;
    default:
        return false;
    }
}

bool is_full_range_yuv(int32_t format)
{
    return format == FRAME_PIX_FMT_YUVJ420P || format == FRAME_PIX_FMT_YUVJ422P || format == FRAME_PIX_FMT_YUVJ444P;
}

bool is_rgba_like(int32_t format)
{
    return format == FRAME_PIX_FMT_RGBA || format == FRAME_PIX_FMT_BGRA || format == FRAME_PIX_FMT_RGB0;
}

} // namespace

Frame::Size Frame::picture_size()
{
    const auto of_image = [](const std::shared_ptr<Image>& image) {
        // An empty plane slot gives size 0. The YUV branches return that as the final answer,
        // without trying the rules by kind.
        return image ? Size{image->Width(), image->Height(), image->Aspect()} : Size{};
    };
    if (pixel_format == FRAME_PIX_FMT_UYVY422)
        return of_image(planes[FRAME_PLANE_UYVY]);
    // The luma plane carries the full picture size; in 4:2:0 the chroma planes of a 1920x1080
    // picture are only 960x540.
    if (is_planar_yuv(pixel_format))
        return of_image(planes[FRAME_PLANE_Y]);
    if (is_rgba_like(pixel_format)) {
        // The first source present wins: source texture, prelenticular texture, then the CPU
        // plane. With none of them, control goes on to the rules by kind.
        if (source_texture)
            return {source_texture->Width(), source_texture->Height(), source_texture->Aspect()};
        if (prelenticular_texture)
            return {prelenticular_texture->Width(), prelenticular_texture->Height(), prelenticular_texture->Aspect()};
        if (planes[FRAME_PLANE_RGBA])
            return of_image(planes[FRAME_PLANE_RGBA]);
    }
    const int32_t kind = Type();
    if (kind == 3) {
        const uint32_t w = gpu_interop_texture_width(), h = gpu_interop_texture_height();
        // A zero height gives aspect 0 instead of a division by zero.
        return {w, h, h ? static_cast<float>(w) / static_cast<float>(h) : 0.0f};
    }
    if (kind == 1)
        return {external_width, external_height,
                external_height ? static_cast<float>(external_width) / static_cast<float>(external_height) : 0.0f};
    return {};
}

uint32_t Frame::Width()
{
    return picture_size().width;
}

uint32_t Frame::Height()
{
    return picture_size().height;
}

float Frame::Aspect()
{
    return picture_size().aspect;
}

YUVConversion frame_yuv_conversion(const Frame& frame)
{
    YUVConversion conversion{frame.color_matrix, frame.color_range, frame.color_primaries, frame.color_transfer};
    // Only an untagged range is filled in; a YUVJ420P frame tagged as limited stays limited.
    if (conversion.range == YUV_RANGE_UNSPECIFIED)
        conversion.range = is_full_range_yuv(frame.pixel_format) ? YUV_RANGE_FULL : YUV_RANGE_LIMITED;
    return conversion;
}

Results frame_summarize(const std::shared_ptr<Frame>& frame, FrameSummary& summary)
{
    summary = 0;
    if (!frame)
        return ErrorInParams;
    const int32_t format = frame->pixel_format;
    if (format == FRAME_PIX_FMT_UYVY422)
        summary |= FRAME_SUMMARY_UYVY;
    if (is_full_range_yuv(format))
        summary |= FRAME_SUMMARY_FULL_RANGE_YUV;
    // The full-range formats are not included: for a plain CPU frame YUV420P gives 0x4 and
    // YUVJ420P gives 0x2, so code that wants both has to test both bits.
    if (format == FRAME_PIX_FMT_YUV420P || format == FRAME_PIX_FMT_YUV422P || format == FRAME_PIX_FMT_YUV444P)
        summary |= FRAME_SUMMARY_PLANAR_YUV;
    if (is_rgba_like(format)) {
        summary |= FRAME_SUMMARY_RGBA;
        // An RGBA frame around a rectangle texture gives 0x8 | 0x40 = 0x48.
        if (frame->source_texture && frame->source_texture->Type() == TEXTURE_TYPE_RECTANGLE)
            summary |= FRAME_SUMMARY_RECTANGLE;
    }
    // The kind adds to the bits already set, so a frame of kind 3 counts as RGBA whatever its
    // pixel format.
    const int32_t kind = frame->Type();
    if (kind == 3)
        summary |= FRAME_SUMMARY_RGBA;
    if (kind == 1)
        summary |= FRAME_SUMMARY_EXTERNAL;
    // A CPU frame whose pixel format is still -1 has no bit set and ends here with 7.
    return summary ? Completion : ErrorInParams;
}
