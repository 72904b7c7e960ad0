/*
 * Turns a decoded YUV picture into the 8-bit planar format of the same chroma layout by way of
 * swscale. target_of picks the format from FFmpeg's descriptor, and narrow converts into one frame
 * it keeps, whose buffers are made anew when the picture's shape changes or they cannot be
 * written. The swscale context is likewise reused from call to call.
 */
#include "media/FrameNarrowing.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

FrameNarrowing::FrameNarrowing() : narrowed_(av_frame_alloc()) {}

FrameNarrowing::~FrameNarrowing()
{
    sws_freeContext(scaler_);
    av_frame_free(&narrowed_);
}

int FrameNarrowing::target_of(int av_format)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(av_format));
    if (!d || d->nb_components < 3 ||
        (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)))
        return AV_PIX_FMT_NONE;
    if (!sws_isSupportedInput(AVPixelFormat(av_format)))
        return AV_PIX_FMT_NONE;
    AVPixelFormat target = AV_PIX_FMT_NONE;
    // The two logs tell how often chroma is halved each way: P010 has 1 and 1 and becomes YUV420P,
    // while 2 and 2, as in YUV410P, matches no case and has no target.
    if (d->log2_chroma_w == 1 && d->log2_chroma_h == 1)
        target = AV_PIX_FMT_YUV420P;
    else if (d->log2_chroma_w == 1 && d->log2_chroma_h == 0)
        target = AV_PIX_FMT_YUV422P;
    else if (d->log2_chroma_w == 0 && d->log2_chroma_h == 0)
        target = AV_PIX_FMT_YUV444P;
    return target == av_format ? AV_PIX_FMT_NONE : target;
}

const AVFrame* FrameNarrowing::narrow(const AVFrame& source)
{
    const int target = target_of(source.format);
    if (target == AV_PIX_FMT_NONE || !narrowed_ || source.width <= 0 || source.height <= 0)
        return nullptr;
    // Both sides count as limited range to swscale (neither format is a "J" one), so the samples
    // keep their range and only lose their low bits; the frame's range tag says which it is.
    scaler_ = sws_getCachedContext(scaler_, source.width, source.height, AVPixelFormat(source.format), source.width,
                                   source.height, AVPixelFormat(target), SWS_POINT, nullptr, nullptr, nullptr);
    if (!scaler_)
        return nullptr;
    if (narrowed_->format != target || narrowed_->width != source.width || narrowed_->height != source.height ||
        !narrowed_->buf[0] || av_frame_make_writable(narrowed_) < 0) {
        // av_frame_unref also resets format and size, so they are set after it, and before
        // av_frame_get_buffer, which reads them to size the planes.
        av_frame_unref(narrowed_);
        narrowed_->format = target;
        narrowed_->width = source.width;
        narrowed_->height = source.height;
        if (av_frame_get_buffer(narrowed_, 0) < 0)
            return nullptr;
    }
    if (av_frame_copy_props(narrowed_, &source) < 0)
        return nullptr;
    const int rows = sws_scale(scaler_, source.data, source.linesize, 0, source.height, narrowed_->data,
                               narrowed_->linesize);
    return rows == source.height ? narrowed_ : nullptr;
}
