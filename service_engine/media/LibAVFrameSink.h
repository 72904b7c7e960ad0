#pragma once
// A frame sink that encodes RGBA pictures into a video file with FFmpeg: the container follows
// the file name, the codec the encoder name (H.264, H.265, VP8, VP9).
// Thread: driven by one thread at a time (the render thread during a transcode). Each picture is
// copied into a queue of at most kQueuedPictures; the sink's own thread converts and encodes
// them in order, so the caller waits only while the queue is full. `queue_lock_` guards the
// queue, the spare copies and the stop flag; the encoder state belongs to the sink's thread
// while it runs and to the caller after it was joined (close).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ILogger.h"
#include "media/IFrameSink.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVOutputFormat;
struct AVStream;
struct SwsContext;
class FrameSinkInitialization;

class LibAVFrameSink : public IFrameSink {
public:
    // Frame rates are searched up to this denominator: every float rate of 0.5 or more is
    // found exactly, slower rates end at the nearest fraction with it.
    static constexpr int64_t kMaxFrameRateDenominator = int64_t(1) << 24;
    static constexpr size_t kQueuedPictures = 3;

    // `init` must not be empty (std::invalid_argument). Messages go to `logger`, or to the
    // process logger when it is empty. Nothing is opened before the first picture.
    static std::shared_ptr<IFrameSink> instance(std::shared_ptr<FrameSinkInitialization> init,
                                                std::shared_ptr<ILogger> logger = {});
    LibAVFrameSink(std::shared_ptr<FrameSinkInitialization> init, std::shared_ptr<ILogger> logger);
    ~LibAVFrameSink() override;
    LibAVFrameSink(const LibAVFrameSink&) = delete;
    LibAVFrameSink& operator=(const LibAVFrameSink&) = delete;

    uint32_t width() override;
    uint32_t height() override;
    float fps() override;
    // Opens the file and the encoder and writes the header: 0, 4 when already tried, 2 on any
    // failure (logged). One attempt per sink.
    Results final_construct() override;
    // 7 for an empty picture, one that is not RGBA or one smaller than the sink's size; 2 when
    // the sink could not be opened or its picture buffer not made (for an earlier picture,
    // found on its thread); else 0 (a closed sink drops the picture; encoder and writer errors
    // are logged per picture). The picture is copied: the caller may reuse it at once.
    Results encode(std::shared_ptr<Image>& image) override;
    // Nothing is buffered here; 0.
    Results flush();
    // Encodes the queued pictures, drains the encoder, writes the trailer, closes the file and
    // releases everything; 0.
    Results close() override;

    // The frame rate as num/den: 2 for a rate that is not finite and positive or above 2^31-1.
    static Results frame_rate(float fps, int64_t& num, int64_t& den);
    struct CodedSize {
        uint32_t width = 0, height = 0;
        uint32_t width_factor = 1; // 2 when the picture is widened; the sample aspect is 1:factor
    };
    // Even sizes, doubled in width for horizontally subsampled formats when widening is on.
    static CodedSize coded_size(const FrameSinkInitialization& init);

private:
    // The sink's thread: encodes queued pictures until stopped and the queue is empty.
    void run();
    void encode_now(Image& image);
    void stop_thread();
    Results open();
    void finish();
    void release();
    Results make_picture_buffers();
    void write_packets();
    void log(ILogger::Level level, const std::string& text);

    std::shared_ptr<FrameSinkInitialization> init;
    bool constructed = false;
    AVFrame* encoder_frame = nullptr;
    AVCodecContext* codec_context = nullptr;
    SwsContext* scaler = nullptr;
    int32_t frames_encoded = 0;
    AVFormatContext* format_context = nullptr;
    const AVOutputFormat* output_format = nullptr;
    AVStream* stream = nullptr;
    bool finished = false;
    bool freed = false;
    bool opened = false; // the opening ran to its end
    std::shared_ptr<ILogger> logger;

    std::thread thread_;
    std::mutex queue_lock_;
    std::condition_variable queued_, taken_;
    std::deque<std::shared_ptr<Image>> queue_; // queue_lock_
    std::vector<std::shared_ptr<Image>> spare_; // queue_lock_: copies to reuse
    bool stopping_ = false;                     // queue_lock_
    bool buffers_failed_ = false;               // queue_lock_: the picture buffers could not be made
};
