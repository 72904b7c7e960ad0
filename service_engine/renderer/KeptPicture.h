#pragma once
// What the window shows, kept so that it can be drawn again while the current source has no
// picture yet (a still being converted): on a repaint, a show or an exposure, and for a readback,
// which reads only a picture drawn in its pass. Nothing of the window's own buffers is kept: a
// swap leaves them undefined.
// Thread: the render thread.
#include <cstdint>
#include <memory>
#include <string>

class FilterNet;
class Frame;
class Image;
class Texture;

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
    // The source's last frame, as it gave it: the one frame held while it is shown, let go of
    // once the picture is drawn again into the net's own output or replaced.
    std::shared_ptr<Frame> frame;
    uint64_t run = 0;

    static KeptPicture net_output(std::shared_ptr<FilterNet> net) { return {NetOutput, std::move(net), nullptr, nullptr}; }
    static KeptPicture finished_picture(std::shared_ptr<Texture> texture, std::shared_ptr<FilterNet> made_by)
    {
        return {Finished, std::move(made_by), std::move(texture), nullptr};
    }
    static KeptPicture last_frame(std::shared_ptr<FilterNet> net, std::shared_ptr<Frame> frame, uint64_t run)
    {
        return {LastFrame, std::move(net), nullptr, std::move(frame), run};
    }
};

// The picture of a render-target place of `net`; empty when the net has no such place (the name
// comes from a client) or it cannot be read.
std::shared_ptr<Image> read_place(FilterNet& net, const std::wstring& place);
