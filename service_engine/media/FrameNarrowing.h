#pragma once
// Decoded pictures in a YUV layout the shaders do not take (10- and 12-bit planes, packed or
// semi-planar YUV) made into the 8-bit planar one of the same chroma layout, their colour tags
// and timing kept, so the YUV path shows them in their matrix and range.
// Thread: one owner thread (a decoder thread); no lock.

struct AVFrame;
struct SwsContext;

class FrameNarrowing {
public:
    FrameNarrowing();
    ~FrameNarrowing();
    FrameNarrowing(const FrameNarrowing&) = delete;
    FrameNarrowing& operator=(const FrameNarrowing&) = delete;

    // The 8-bit planar 4:2:0, 4:2:2 or 4:4:4 FFmpeg format `av_format` is narrowed to; -1 when
    // it has none (RGB, alpha-only layouts, other chroma layouts, hardware frames) or is one.
    static int target_of(int av_format);

    // `source` in its target format, with its properties; owned here and valid until the next
    // call. Null when it has no target or the conversion fails.
    const AVFrame* narrow(const AVFrame& source);

private:
    SwsContext* scaler_ = nullptr;
    AVFrame* narrowed_ = nullptr;
};
