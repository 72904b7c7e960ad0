#pragma once
// The frame source of one still image (a quilt, an RGB-D image or a plain picture) shown for a
// set time: loaded from a file, from a URI through the file cache, or given in memory; uploaded
// once, and for quilts and RGB-D images rendered once for the display through the renderer.
// The picture is read and decoded on the decode worker (StillDecode): the render thread only
// polls for it, and uploads it once it is there.
// Thread: get_frame, play and load_frames run on the render thread; the constructors,
// final_construct, deconstruct and SetParameters on any thread. `frames_mutex` (recursive: the
// event sink may call back into the source from inside get_frame) guards the image, the decode
// under way, the frame, the frame count, both textures, the base's constructed flag, local
// path, cache and size; `sink_mutex` the event sink.
// The showing time, the refresh rate and the flags are atomics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "media/Frame.h"
#include "media/IFrameSource.h"
#include "media/LoadFailure.h"
#include "media/StillDecode.h"

class Image;
class Texture;

// A frame whose picture is on the GPU.
class GPUStillFrame : public Frame {
public:
    GPUStillFrame(unsigned long long index, unsigned long long count);
    ~GPUStillFrame() override;
    int32_t Type() override { return 2; }
    // Its texture is filled once, when the frame is made; a rebuild makes a new frame.
    bool fixed_picture() const override { return true; }
};

class StillFrameSource : public IFrameSource {
public:
    static constexpr uint32_t kDefaultShowMs = 20000;

    // `out` is emptied first and holds the source on 0. A path: 5 for a missing file or a URI
    // the cache (the process's when none is given) has no copy of.
    static Results instance(std::string path, std::shared_ptr<IFrameSource>& out,
                            std::shared_ptr<IFileCache> cache = nullptr);
    static Results instance(std::shared_ptr<Image> image, std::shared_ptr<IFrameSource>& out);
    static Results instance(std::shared_ptr<Image> image, std::string name, std::shared_ptr<IFrameSource>& out);

    // Throws Results 5 when there is nothing to show at `path` (see instance).
    StillFrameSource(std::string path, std::shared_ptr<IFileCache> cache);
    StillFrameSource(std::shared_ptr<Image> image, std::string name);
    ~StillFrameSource() override;

    Results play(std::shared_ptr<IFrameSourceRenderer> renderer) override;
    Results stop(std::shared_ptr<IFrameSourceRenderer> renderer) override;
    Results pause(std::shared_ptr<IFrameSourceRenderer> renderer) override;
    Results get_frame(std::shared_ptr<IFrameSourceRenderer> renderer, std::shared_ptr<Frame>& frame) override;
    Results video_frame_rate(float& fps) override;
    Results set_frame_source_event_sink(std::shared_ptr<IFrameSourceEventSink> sink) override;
    Results path(std::wstring& out) override;
    Results duration_ms(long long& out) override;
    Results teardown_process() override;
    Results get_paused(bool& out) override;
    // The image's size once prepared; under the frames lock, since preparing may run on
    // another thread.
    Results width(uint32_t& out) override;
    Results height(uint32_t& out) override;
    // 4 when prepared; 5 for nothing to load (a missing file, a remote copy gone, an image
    // given in memory, a picture that does not decode); 2 for a short read. A remote still
    // reopens the copy found at its creation and never waits on the network: a copy gone is
    // fetched again in the background, for a later showing. A local one needs no cache.
    // Waits for the decode worker.
    Results final_construct(std::shared_ptr<IFileCache> cache) override;
    // The same without waiting: 1 (Pending) while the worker decodes the picture (started by the
    // first call); a later call takes the result.
    Results prepare_without_waiting(std::shared_ptr<IFileCache> cache) override;
    // 4 when not prepared; drops the image, the frame and both textures.
    Results deconstruct() override;
    // Takes a copy of the map; "durationMS" sets the showing time, "updateRequested" 1 asks the
    // render thread to rebuild the texture at the next frame request.
    Results SetParameters(std::shared_ptr<ParameterMap> parameters) override;

    // Render thread: uploads the image (once per build) and converts a quilt or RGB-D image for
    // the display; 2 without renderer, image or texture; 1 while an RGB-D conversion has views
    // left to draw (each call draws the next slice; no frame until the last).
    Results load_frames(std::shared_ptr<IFrameSourceRenderer> renderer);
    // Failed preparations since the source was made, for diagnostics.
    uint64_t failed_loads() const { return load_failure.count(); }

private:
    bool remote() const;
    Results prepare(std::shared_ptr<IFileCache> cache, bool wait);
    // What the worker runs to read the picture (frames_mutex held).
    StillDecode::Work decode_work();
    // Render thread: true while the picture is decoded or drawn (a decode is started first
    // when none is under way). A failed decode leaves its failure recorded.
    bool picture_pending(const std::shared_ptr<IFrameSourceRenderer>& renderer);
    std::shared_ptr<IFrameSourceEventSink> event_sink();
    void frames_exhausted();
    // The showing time ran out: logged, and the sink told; 2.
    Results showing_over();
    void log(const std::string& text);
    // Starts the RGB-D conversion, or continues the one in progress (started again when the
    // renderer abandoned it): its result; the picture kept once made. frames_mutex held.
    Results convert_rgbd(const std::shared_ptr<IFrameSourceRenderer>& renderer, const std::shared_ptr<Frame>& frame,
                         bool continued);
    void keep_prelenticular(std::shared_ptr<Texture> made);

    std::shared_ptr<Image> image;                // frames_mutex
    std::shared_ptr<StillDecode> decode;         // frames_mutex; the one under way or done, not taken
    mutable std::mutex sink_mutex;
    std::shared_ptr<IFrameSourceEventSink> sink; // sink_mutex
    const std::string media_path;
    const bool in_memory;
    std::atomic<bool> loaded{false};
    // The last preparation could not load the image: this showing passes without a picture,
    // and nothing is read again until the next one (which stop and deconstruct begin).
    LoadFailure load_failure;
    std::recursive_mutex frames_mutex;
    // The list of frames is not built: every request hands out its first frame, and only the
    // count of a build is kept.
    std::shared_ptr<GPUStillFrame> first_frame; // frames_mutex; empty: the list is empty
    uint64_t frame_count = 0;                    // frames_mutex
    std::atomic<bool> started{false};                 // this showing was logged; play clears it
    std::chrono::steady_clock::time_point started_at; // render thread
    std::shared_ptr<Texture> source_texture;          // frames_mutex
    std::shared_ptr<Texture> prelenticular_texture;   // frames_mutex
    std::atomic<bool> rebuild_texture{false};         // set by an update request, taken by a build
    bool converting = false;                          // frames_mutex; an RGB-D conversion is under way
    std::atomic<float> display_refresh_hz{0.0f};
    std::atomic<uint32_t> show_duration_ms{kDefaultShowMs};
};
