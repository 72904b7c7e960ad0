#pragma once
// What the window shows, kept so that it can be drawn again while the current source has no
// picture yet (a still being converted): on a repaint, a show or an exposure, and for a readback,
// which reads only a picture drawn in its pass. Nothing of the window's own buffers is kept: a
// swap leaves them undefined.
// Thread: the render thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/Variant.h"

class FilterNet;
class Frame;
class IFrameSource;
class Image;
class Texture;

// What a source said of its picture when its frame was drawn: what a net reads of it besides
// the frame. Kept with the frame, since the source moves on (a playlist to its next item).
struct SourceState {
    std::shared_ptr<VariantMap> parameters;
    std::optional<uint32_t> rows, cols, width, height;
    std::optional<float> aspect;
    // As `source` (may be null) says it now.
    static SourceState of(IFrameSource* source);
};

struct KeptPicture {
    enum Kind {
        Background, // also for a window that showed nothing yet
        NetOutput,  // the "RENDERER_VIEW" of `net`
        Finished,   // `finished`, a converted still's picture (or a transcode's), made by `net` (may be empty)
        LastFrame,  // `frame` run through `net` (run number `run`) straight into the window
    };
    Kind kind = Background;
    std::shared_ptr<FilterNet> net;
    std::shared_ptr<Texture> finished;
    // The source's last frame, as it gave it, and what the source said with it: the one frame
    // held while it is shown, let go of once the picture is drawn again into the net's own
    // output or replaced.
    std::shared_ptr<Frame> frame;
    SourceState source;
    uint64_t run = 0;

    static KeptPicture net_output(std::shared_ptr<FilterNet> net)
    {
        KeptPicture kept;
        kept.kind = NetOutput;
        kept.net = std::move(net);
        return kept;
    }
    static KeptPicture finished_picture(std::shared_ptr<Texture> texture, std::shared_ptr<FilterNet> made_by)
    {
        KeptPicture kept;
        kept.kind = Finished;
        kept.net = std::move(made_by);
        kept.finished = std::move(texture);
        return kept;
    }
    static KeptPicture last_frame(std::shared_ptr<FilterNet> net, std::shared_ptr<Frame> frame, SourceState source,
                                  uint64_t run)
    {
        KeptPicture kept;
        kept.kind = LastFrame;
        kept.net = std::move(net);
        kept.frame = std::move(frame);
        kept.source = std::move(source);
        kept.run = run;
        return kept;
    }
};

// A source that answers as a kept frame's source did when the frame was drawn, for a net that
// draws the frame again; it never changes.
std::shared_ptr<IFrameSource> kept_frame_source(std::shared_ptr<Frame> frame, const SourceState& state);

// The picture of a render-target place of `net`; empty when the net has no such place (the name
// comes from a client) or it cannot be read.
std::shared_ptr<Image> read_place(FilterNet& net, const std::wstring& place);
