#pragma once
// What a frame source tells its owner (a playlist or the renderer). Called on the render thread
// from inside the source's get_frame; the sink may stop and deconstruct the source there.
class IFrameSourceEventSink {
public:
    virtual void on_dropped_frame() = 0;
    virtual void on_frames_exhausted() = 0;
    virtual void on_playlist_advance() = 0;
    virtual ~IFrameSourceEventSink() = default;
};
