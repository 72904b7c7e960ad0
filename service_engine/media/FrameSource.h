#pragma once
// The frame source of video files (local or remote): libavformat reads, libavcodec decodes on a
// decoder thread of the source's own into a bounded queue, and the render thread takes the frame
// that is due on the source's play clock. Hap1 video travels as DXT1 blocks, undecoded.
// Thread: the creating thread (instance), the decoder thread (frame_loop), the render thread
// (get_frame and the transport). `queue_mutex` guards the queue and its byte count; while the
// decoder thread runs it alone touches the FFmpeg contexts; `sink_mutex` guards `event_sink`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media/IFrameSource.h"
#include "media/FrameNarrowing.h"
#include "media/LoadFailure.h"

struct AVCodec;
struct AVCodecContext;
struct AVCodecParameters;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
class Image;

class FrameSource : public IFrameSource {
public:
    // Most entries the queue holds, and most plane bytes behind its front frame.
    static constexpr size_t kMaxQueued = 31;
    static constexpr uint64_t kMaxQueuedBytes = uint64_t(1) << 30;

    // 5 for a local path with no file; 2 (line logged) when the media cannot be played; 0 with a
    // constructed source whose decoder thread runs.
    static Results instance(std::string path, std::shared_ptr<IFrameSource>& out);

    explicit FrameSource(std::string path);
    ~FrameSource() override;
    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;

    Results play(std::shared_ptr<IFrameSourceRenderer> renderer) override;
    Results stop(std::shared_ptr<IFrameSourceRenderer> renderer) override;
    Results pause(std::shared_ptr<IFrameSourceRenderer> renderer) override;
    // Waits at most kFrameWait for the decoder; 2 at the end of the stream (the sink is told),
    // or when nothing has been or can be shown.
    Results get_frame(std::shared_ptr<IFrameSourceRenderer> renderer, std::shared_ptr<Frame>& frame) override;
    Results video_frame_rate(float& fps) override;
    Results set_frame_source_event_sink(std::shared_ptr<IFrameSourceEventSink> sink) override;
    Results path(std::wstring& out) override;
    Results duration_ms(long long& out) override;
    Results teardown_process() override;

    // 4 when constructed; 5 without the file (or the cache's copy); 2, all closed again, when
    // the media has no decodable video stream; 0 with the decoder thread started. A failure
    // counts for the showing: not opened again until the next (which deconstruct begins), and
    // the source ends at its first frame request as if played to its end.
    Results final_construct(std::shared_ptr<IFileCache> cache) override;
    Results deconstruct() override;
    // Failed preparations since the source was made, for diagnostics.
    uint64_t failed_loads() const { return load_failure.count(); }

    // libavcodec decoding threads for the next construction; 0 lets it take one per core.
    void set_decoder_thread_count(int count) { decoder_thread_count = count; }

    static constexpr std::chrono::milliseconds kFrameWait{50};

    // Entries waiting in the queue (frames and end entries), for diagnostics.
    size_t queued_count();
    // Whether a decoder thread runs (it is joined when the source is let go), for diagnostics;
    // on the render thread, or once nothing else uses the source.
    bool decoding() const { return decoder_thread != nullptr; }

private:
    class PlanePool;
    struct Entry {
        std::shared_ptr<Frame> frame; // empty: end of stream
        uint64_t bytes = 0;
    };

    // Opens the medium (final_construct's work, without the showing's rule: creation's).
    Results open(std::shared_ptr<IFileCache> cache);
    void frame_loop();
    bool wait_while_paused();
    // Blocks while the queue is full; false (entry dropped) when a stop came first.
    bool push_entry(std::shared_ptr<Frame> frame);
    void send_and_receive(AVPacket* packet, AVFrame* decoded);
    void receive_all(AVFrame* decoded);
    // Whether decoded frames of this FFmpeg format can be handed on.
    bool shown_format(int av_format) const;
    std::shared_ptr<Frame> convert(const AVFrame* decoded);
    std::shared_ptr<Frame> parse_hap1(AVPacket* packet);
    int64_t to_ms(int64_t timestamp) const;
    void close_media();
    void stop_decoder_thread();

    std::string media_path;
    std::shared_ptr<std::thread> decoder_thread;
    std::mutex queue_mutex;
    std::condition_variable queue_signal; // an entry was queued (or the decoder stopped)
    std::condition_variable room_signal;  // an entry was taken
    std::list<Entry> frame_queue;
    uint64_t queued_bytes = 0;
    std::shared_ptr<Frame> last_frame; // render thread
    int64_t frames_out = -1;           // decoder thread: output-order number of the last frame
    bool unshowable_format = false;    // decoder thread: a frame came in a format not shown; the stream ends
    std::mutex pause_mutex;
    std::condition_variable pause_signal;
    std::atomic<bool> stop_requested{false};
    unsigned quilt_columns = 1, quilt_rows = 1;
    float quilt_aspect = 1.0f;

    AVFormatContext* format_context = nullptr;
    std::atomic<int64_t> media_duration_ms{0};
    const AVCodec* codec = nullptr;
    AVCodecParameters* codec_parameters = nullptr; // the stream's own
    AVCodecContext* codec_context = nullptr;
    int32_t pixel_format = -1;
    int video_stream_index = -1;
    bool hap1 = false;
    bool hapy = false;
    std::atomic<float> stream_rate{0.0f}; // frames a second while open, 0 when closed
    std::atomic<bool> interlaced{false};
    int decoder_thread_count = 0;
    std::string cached_copy; // the cache's local copy of a URI, asked for once per source
    LoadFailure load_failure;
    std::unique_ptr<FrameNarrowing> narrowing; // decoder thread, made at its first frame needing it

    // Planes of frames nobody holds any more, reused for new frames (no allocation, no zeroing).
    std::shared_ptr<PlanePool> plane_pool;
    std::shared_ptr<Frame> make_frame();
    std::shared_ptr<Image> make_plane(unsigned width, unsigned height, unsigned format, unsigned organization);

    std::mutex sink_mutex;
    std::shared_ptr<IFrameSourceEventSink> event_sink;
};
