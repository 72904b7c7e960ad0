#pragma once
// What a renderer's frame cycle keeps between passes: the current and pending sources with their
// orchestrations, the work list, the cached filter nets and their keys, the announcement state,
// the readback, the frame statistics and the render-target pool.
// Thread: the render thread, except as marked. `source_lock` guards the four source and
// orchestration pointers (SetFrameSource and ClearPlaylistFrameSource run on any thread, and
// readers copy the pointers out); `work_lock` guards `work` and is held only to append or to
// move the whole list out. The readback and the pool guard themselves.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gpu/Clock.h"
#include "renderer/FrameGraphSelection.h"
#include "renderer/FrameReadback.h"
#include "renderer/KeptPicture.h"
#include "gpu/RenderTarget.h"
#include "gpu/ResourcePools.h"
#include "renderer/Transcoder.h"
#include "core/Variant.h"

class Frame;
class FilterNet;
class Image;
class Mesh;
class OnScreenDisplay;
class PixelBuffer;
class RGBDConversion;
class Texture;
class IFrameCycleEvents;
class IFrameSource;
class IFrameSourceEventSink;

// Everything a drawn net's picture depends on, as it stood after the net ran: the frame (and
// its planes and number, for a producer that refills a frame), the parameter map (replaced
// whole, never edited), the renderer's calibration and layout values, the output size and the
// overlay. Equal inputs give an equal picture.
struct ShownInputs {
    std::shared_ptr<Frame> frame;
    std::shared_ptr<Texture> texture; // the frame's own, for a frame that keeps one picture
    std::array<std::shared_ptr<Image>, 8> planes;
    std::shared_ptr<VariantMap> parameters;
    std::vector<uint32_t> values; // the frame's number and time, then the renderer's values, as bits
    bool operator==(const ShownInputs&) const = default;
};

// What a presented pass left in the window: the net run (by its number) or the finished texture
// that made the picture, or nothing for the background alone, at that output size. Holding the
// content keeps its address from being reused by another picture.
struct ShownPicture {
    std::shared_ptr<const void> content;
    uint64_t run = 0;
    unsigned width = 0, height = 0;
    std::array<float, 4> background{};
    bool operator==(const ShownPicture&) const = default;
};

struct RendererFrameCycle {
    mutable std::mutex source_lock;
    std::shared_ptr<IFrameSource> current_source, pending_source;                  // source_lock
    std::shared_ptr<IFrameCycleEvents> current_orchestration, pending_orchestration; // source_lock
    // Answers for the source while a kept frame is drawn again through its net.
    std::shared_ptr<IFrameSource> standing_in; // source_lock

    // The current source and the orchestration that came with it, read together.
    std::pair<std::shared_ptr<IFrameSource>, std::shared_ptr<IFrameCycleEvents>> current() const
    {
        std::lock_guard lock(source_lock);
        return {current_source, current_orchestration};
    }

    std::mutex work_lock;
    std::vector<std::function<void()>> work; // work_lock

    std::shared_ptr<FilterNet> playback_net, prelenticular_net, last_prelenticular_net;
    std::optional<PlaybackNetKey> playback_key;
    std::optional<PrelenticularNetKey> prelenticular_key;
    // The source each cached net pulls from (its entry place holds it, so the address stays
    // unique while the net lives): a new source of the same layout needs a net of its own, or
    // the old source would go on being drawn.
    const IFrameSource* playback_source = nullptr;
    const IFrameSource* prelenticular_source = nullptr;
    // The net whose "RENDERER_VIEW" was drawn in this pass: what a readback reads.
    std::shared_ptr<FilterNet> drawn_net;
    // The conversion net that made the finished picture drawn in this pass, if one did: its
    // other places (an RGB-D still's "QUILT_VIEW") are read from it.
    std::shared_ptr<FilterNet> converted_net;
    bool drop_playback_net = false;
    // The net that ran last and the inputs of that run (empty for a frame on a texture), whether
    // the run before this pass was that one, and whether its "RENDERER_VIEW" holds that picture
    // (`shown_net`; empty when the run drew straight into the window).
    std::shared_ptr<FilterNet> last_run_net, shown_net;
    ShownInputs last_run_inputs;
    bool ran_last_pass = false;
    bool direct_pass = false; // this pass drew straight into the window
    bool pending_pass = false; // this pass's source had no picture yet: the window kept its own
    bool moved_on = false;     // the current source moved on to its next item in this pass
    uint64_t net_executions = 0; // runs of a playback, prelenticular or encoder net
    uint64_t last_run_number = 0; // net_executions at the run that made the last net's picture
    // Presenting: whether this pass draws into the window and presents it (a pass whose picture
    // the window already shows does neither), whether the window was cleared for it, what the
    // window shows (unknown after a picture that cannot be recognised again), and how often a
    // pass drew into it. `repaint` (any thread) asks for the picture again: the window was
    // exposed, resized or shown.
    bool present = true;
    bool window_begun = false;
    std::optional<ShownPicture> on_screen;
    KeptPicture kept;
    uint64_t window_draws = 0;
    std::atomic<bool> repaint{false};
    std::shared_ptr<Mesh> quad; // draws finished prelenticular textures
    float progress_percent = 0.0f;

    std::shared_ptr<IFrameCycleEvents> last_announced;
    int32_t last_announced_index = -1;
    std::wstring last_announced_name;

    FrameReadback readback;
    std::wstring last_source_path;

    Clock::time_point frame_end{};
    FrameRateWindow<Clock::time_point> frame_rate;
    std::atomic<uint32_t> dropped_frames{0};

    // Guarded by the renderer-list lock of the renderer's dependencies.
    std::unique_ptr<Transcoder> transcoder;
    // The reports of the last transcode's source, kept alive for a source that holds its sink
    // weakly.
    std::shared_ptr<IFrameSourceEventSink> transcode_events;

    // The client's quilt texture, drawn while there is no current source. Set from the client's
    // thread while the render thread reads it.
    std::mutex interop_lock;
    std::shared_ptr<Texture> interop_texture; // interop_lock
    float interop_value = 1.0f;               // interop_lock; stored only

    // Frame statistics over the output, made when the window asks for them.
    std::shared_ptr<OnScreenDisplay> overlay;

    ResourcePool<Texture> textures;
    ResourcePool<PixelBuffer> pixel_buffers;

    // Render targets of rebuilt nets, by place and size: a rebuild at an unchanged size reuses
    // them instead of allocating output-size targets again.
    ResourcePool<RenderTarget> render_targets;
    // The keep-awake holder could not be had for the current source; not retried until the
    // source changes, so a failing system call is not repeated (and logged) every pass.
    bool keep_awake_failed = false;
    // RGB-D stills being converted a slice per pass, by source, and the number of the pass
    // (counted by PreRender) that tells which were pulled in the last one.
    std::vector<std::shared_ptr<RGBDConversion>> rgbd_conversions;
    uint64_t pass_number = 0;
    // Conversions pulled in a pass that captures a readback: their slice is drawn after the
    // capture, which would otherwise wait for the slice to rasterize.
    std::vector<std::shared_ptr<RGBDConversion>> held_back_slices;
    // Render thread: a net was replaced or dropped in this pass; the next prunes the pool.
    bool prune_targets = false;
    // Render thread: the last pass had a source; the source went since take_let_go was asked.
    bool had_source = false;
    bool let_go = false;
};
