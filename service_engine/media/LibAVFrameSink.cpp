/*
 * Turns RGBA pictures into a video file through FFmpeg's scaler, encoder and muxer. The first
 * encode() opens the file on the caller's thread, then queues a copy of the picture and starts a
 * thread whose run() scales, encodes and muxes the copies in order. A picture's timestamp is its
 * running number, because the time base is one frame long. close() depends on its order: joining
 * the thread hands the encoder state back to the caller, and the trailer still needs the encoder's
 * last packets and the open file. The finished and freed flags let the destructor call close()
 * again after an explicit one.
 */
#include "media/LibAVFrameSink.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "core/CrashReporter.h"
#include "core/ProcessLogger.h"
#include "gpu/Image.h"
#include "media/FrameSinkInitialization.h"

// The formats whose chroma is halved horizontally keep these numbers in every libavutil the
// system has met; the widening rule is written in terms of them.
static_assert(AV_PIX_FMT_YUV420P == 0 && AV_PIX_FMT_YUV422P == 4);
static_assert(AV_PIX_FMT_YUVJ420P == 12 && AV_PIX_FMT_YUVJ422P == 13);

namespace {

// Bits per second, asked of the H.264, VP8 and VP9 encoders; open() gives HEVC no target.
constexpr int kBitRate = 400000;
// Asks for a key frame at least once in 10 pictures, which is every 0.4 s at 25 fps; a larger
// value makes seeking coarser.
constexpr int kGopSize = 10;
constexpr int kFrameAlignment = 32;

// A format name unknown to FFmpeg arrives here as AV_PIX_FMT_NONE and counts as not halved, so
// coded_size leaves the width alone.
bool halves_chroma_horizontally(AVPixelFormat format)
{
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_YUVJ420P ||
           format == AV_PIX_FMT_YUVJ422P;
}

// Matches the whole name in lower case; "H264" gives AV_CODEC_ID_NONE, which open() refuses.
AVCodecID codec_for(const std::string& encoder)
{
    if (encoder == "h265")
        return AV_CODEC_ID_HEVC;
    if (encoder == "h264")
        return AV_CODEC_ID_H264;
    if (encoder == "vp8")
        return AV_CODEC_ID_VP8;
    if (encoder == "vp9")
        return AV_CODEC_ID_VP9;
    return AV_CODEC_ID_NONE;
}

// HEVC goes to kvazaar when this FFmpeg has it; Debian's has x265 for the same codec instead.
const AVCodec* find_encoder(AVCodecID id)
{
    if (id != AV_CODEC_ID_HEVC)
        return avcodec_find_encoder(id);
    // The order is the preference. With neither encoder built in, the result is null and the
    // opening fails, even if FFmpeg has another HEVC encoder.
    for (const char* name : {"libkvazaar", "libx265"})
        if (const AVCodec* codec = avcodec_find_encoder_by_name(name))
            return codec;
    return nullptr;
}

} // namespace

std::shared_ptr<IFrameSink> LibAVFrameSink::instance(std::shared_ptr<FrameSinkInitialization> init,
                                                     std::shared_ptr<ILogger> logger)
{
    return std::make_shared<LibAVFrameSink>(std::move(init), std::move(logger));
}

LibAVFrameSink::LibAVFrameSink(std::shared_ptr<FrameSinkInitialization> init_, std::shared_ptr<ILogger> logger_)
    : init(std::move(init_)), logger(std::move(logger_))
{
    // The other methods dereference init without a check, so an empty record has to stop here.
    if (!init)
        throw std::invalid_argument("LibAVFrameSink needs its initialization record");
}

LibAVFrameSink::~LibAVFrameSink()
{
    close();
}

uint32_t LibAVFrameSink::width()
{
    return init->width;
}

uint32_t LibAVFrameSink::height()
{
    return init->height;
}

float LibAVFrameSink::fps()
{
    return init->fps;
}

void LibAVFrameSink::log(ILogger::Level level, const std::string& text)
{
    // Called from the caller's thread and from the sink's own; without either logger the message
    // is dropped.
    auto target = logger ? logger : process_logger();
    if (target)
        target->log_message(level, text);
}

// Looks for the fraction that equals the rate exactly: the numerator grows while the fraction is
// too small, the denominator while it is too large. For 12.5 it goes 12/1, 13/1, 25/2 and stops.
Results LibAVFrameSink::frame_rate(float fps, int64_t& num, int64_t& den)
{
    const double rate = fps;
    // The upper bound keeps the numerator within the int of an AVRational; zero, negative,
    // infinite and NaN rates are refused as well.
    if (!std::isfinite(rate) || rate <= 0.0 || rate > double(INT32_MAX))
        return Failure;
    // Every whole numerator below the rate is smaller than it, so the search may start there.
    num = std::max<int64_t>(1, int64_t(rate));
    den = 1;
    while (double(num) / double(den) != rate) {
        if (rate > double(num) / double(den)) {
            ++num;
        } else if (den < kMaxFrameRateDenominator) {
            ++den;
            num = int64_t(rate * double(den));
        } else {
            // The denominator has reached its limit, so the nearest numerator is taken. A rate so
            // slow that it rounds to 0 fails, since the inverted fraction could not be a time
            // base.
            num = std::llround(rate * double(den));
            return num >= 1 ? Completion : Failure;
        }
    }
    return Completion;
}

LibAVFrameSink::CodedSize LibAVFrameSink::coded_size(const FrameSinkInitialization& init)
{
    CodedSize size;
    // Chroma of these formats has half the coded width, so doubling that width leaves one chroma
    // column for each column of the even-sized picture. With widening, 1921x1081 in yuv420p is
    // coded as 3844x1082 with a sample aspect of 1:2, which players show at the normal width.
    if (init.widen_subsampled_chroma && halves_chroma_horizontally(av_get_pix_fmt(init.pixel_format.c_str())))
        size.width_factor = 2;
    // Even sizes in 64 bits; a size beyond what FFmpeg takes is left for the encoder to refuse.
    const uint64_t width = (uint64_t(init.width) + (init.width & 1u)) * size.width_factor;
    const uint64_t height = uint64_t(init.height) + (init.height & 1u);
    size.width = uint32_t(std::min<uint64_t>(width, UINT32_MAX));
    size.height = uint32_t(std::min<uint64_t>(height, UINT32_MAX));
    return size;
}

Results LibAVFrameSink::final_construct()
{
    if (constructed)
        return Aborted;
    // One attempt only: a failed opening leaves its pieces for release, not for a retry.
    constructed = true;
    // encode() drops this result and looks at opened instead, so a failed opening also makes the
    // later pictures fail.
    const Results result = open();
    opened = result == Completion;
    return result;
}

Results LibAVFrameSink::open()
{
    const std::string& path = init->destination_path;
    if (path.empty())
        return Failure;
    output_format = av_guess_format(nullptr, path.c_str(), nullptr);
    if (!output_format) {
        log(ILogger::Error, "LibAVFrameSink: can't create output format");
        return Failure;
    }
    const AVCodecID codec_id = codec_for(init->encoder);
    if (codec_id == AV_CODEC_ID_NONE) {
        log(ILogger::Error, "LibAVFrameSink: currently only supporting h264/5 & vp8/9");
        return Failure;
    }
    // From here on a failure returns with its pieces still in the members; release() frees
    // whatever was made.
    if (avformat_alloc_output_context2(&format_context, output_format, nullptr, path.c_str()) < 0 ||
        !format_context) {
        log(ILogger::Error, "LibAVFrameSink: Could not create output context");
        return Failure;
    }
    const AVCodec* encoder = find_encoder(codec_id);
    if (!encoder) {
        log(ILogger::Error, "LibAVFrameSink: can't create codec context");
        return Failure;
    }
    // The stream belongs to format_context and goes with it, so release() does not free it
    // separately.
    stream = avformat_new_stream(format_context, encoder);
    if (!stream) {
        log(ILogger::Error, "LibAVFrameSink: can't find format");
        return Failure;
    }
    codec_context = avcodec_alloc_context3(encoder);
    if (!codec_context) {
        log(ILogger::Error, "LibAVFrameSink: can't create codec context");
        return Failure;
    }

    int64_t num = 0, den = 0;
    if (frame_rate(init->fps, num, den) != Completion) {
        // No time base can be made from such a rate; the encoder would refuse it too.
        log(ILogger::Error, "LibAVFrameSink: Failed to open codec");
        return Failure;
    }
    codec_context->framerate = AVRational{int(num), int(den)};
    // The inverse of the frame rate: 25/2 fps gives ticks of 2/25 s, so that consecutive pictures
    // are one tick apart and encode_now can count them.
    codec_context->time_base = AVRational{int(den), int(num)};
    // Without B-frames the packets leave the encoder in the order in which the pictures are shown.
    codec_context->max_b_frames = 0;
    codec_context->gop_size = kGopSize;
    codec_context->thread_count = 0; // as many as the encoder finds useful

    const CodedSize size = coded_size(*init);
    AVCodecParameters* parameters = stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = codec_id;
    parameters->width = int(std::min<uint32_t>(size.width, INT_MAX));
    parameters->height = int(std::min<uint32_t>(size.height, INT_MAX));
    parameters->format = av_get_pix_fmt(init->pixel_format.c_str());
    parameters->bit_rate = codec_id == AV_CODEC_ID_HEVC ? 0 : kBitRate;
    parameters->sample_aspect_ratio = AVRational{1, int(size.width_factor)};
    // A wish only: avformat_write_header may put another time base in its place, which is why
    // write_packets rescales.
    stream->time_base = codec_context->time_base;
    stream->sample_aspect_ratio = parameters->sample_aspect_ratio;

    // The first call carries codec, size, format and bit rate into the encoder's context, the
    // second brings back what the context made of them.
    avcodec_parameters_to_context(codec_context, parameters);
    avcodec_parameters_from_context(parameters, codec_context);
    // Must be set before avcodec_open2, as the encoder decides there whether its headers go into
    // extradata or into the stream.
    if (format_context->oformat->flags & AVFMT_GLOBALHEADER)
        codec_context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(codec_context, encoder, nullptr) < 0) {
        log(ILogger::Error, "LibAVFrameSink: Failed to open codec");
        return Failure;
    }
    // The opened encoder has made its global header; the container needs it in its track.
    avcodec_parameters_from_context(parameters, codec_context);

    // Formats with AVFMT_NOFILE do their own output and get no pb; finish() and release() test the
    // same flag before closing it.
    const bool writes_file = !(output_format->flags & AVFMT_NOFILE);
    if (writes_file && avio_open(&format_context->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
        log(ILogger::Error, "LibAVFrameSink: Failed to open file");
        return Failure;
    }
    AVDictionary* options = nullptr;
    if (writes_file && (path.find(".mov") != std::string::npos || path.find(".mp4") != std::string::npos)) {
        // With faststart the index is moved to the front of the file while the trailer is written,
        // so a player can start before it has the whole file.
        av_dict_set(&options, "movflags", "default_base_moof+faststart", 0);
        av_dict_set(&options, "flush_packets", "1", 0);
    }
    const int written = avformat_write_header(format_context, &options);
    // FFmpeg leaves the options it did not use in the dictionary, so it is freed before the result
    // is looked at.
    av_dict_free(&options);
    if (written < 0) {
        log(ILogger::Error, "LibAVFrameSink: Failed to write header");
        return Failure;
    }
    av_dump_format(format_context, 0, path.c_str(), 1);
    return Completion;
}

// Runs on the sink's thread before each picture. The frame and the scaler are made once and kept;
// only the check for writable buffers is repeated.
Results LibAVFrameSink::make_picture_buffers()
{
    if (!encoder_frame) {
        encoder_frame = av_frame_alloc();
        if (encoder_frame) {
            encoder_frame->format = codec_context->pix_fmt;
            encoder_frame->width = codec_context->width;
            encoder_frame->height = codec_context->height;
        }
        if (!encoder_frame || av_frame_get_buffer(encoder_frame, kFrameAlignment) < 0) {
            av_frame_free(&encoder_frame);
            log(ILogger::Error, "LibAVFrameSink: Failed to allocate picture");
            return Failure;
        }
    }
    if (!scaler) {
        // The source size is the sink's, not the picture's: of a larger picture the top left part
        // is used. The scaler also stretches an odd or widened size to the coded one.
        scaler = sws_getContext(int(init->width), int(init->height), AV_PIX_FMT_RGBA, codec_context->width,
                                codec_context->height, codec_context->pix_fmt, SWS_BICUBIC, nullptr, nullptr,
                                nullptr);
        if (!scaler) {
            log(ILogger::Error, "LibAVFrameSink: Failed to allocate picture");
            return Failure;
        }
    }
    // The encoder may still hold the previous picture's buffers.
    if (av_frame_make_writable(encoder_frame) < 0) {
        log(ILogger::Error, "LibAVFrameSink: Failed to allocate picture");
        return Failure;
    }
    return Completion;
}

Results LibAVFrameSink::encode(std::shared_ptr<Image>& image)
{
    // Opens on the first picture, even if that picture is then refused for its format or size.
    if (!constructed)
        final_construct();
    if (!image || image->Format() != PF_RGBA || !image->ImageData() || image->Width() < init->width ||
        image->Height() < init->height)
        return ErrorInParams;
    // A sink that never opened has nowhere to put pictures: say so, so a transcode fails.
    if (!opened)
        return Failure;
    if (finished)
        return Completion;

    std::unique_lock lock(queue_lock_);
    // Waits while 3 pictures are queued, counting the one being encoded. A buffer failure ends the
    // wait too.
    taken_.wait(lock, [&] { return queue_.size() < kQueuedPictures || buffers_failed_; });
    if (buffers_failed_)
        return Failure;
    std::shared_ptr<Image> copy;
    // Only the last spare is looked at, and it fits only with the same width and height; otherwise
    // a new copy is made.
    if (!spare_.empty() && spare_.back()->Width() == image->Width() && spare_.back()->Height() == image->Height()) {
        copy = std::move(spare_.back());
        spare_.pop_back();
    }
    // Allocation and copying go on without the lock, so the sink's thread can finish pictures
    // meanwhile. With a single caller the queue cannot grow in between, and its limit holds.
    lock.unlock();
    if (!copy)
        copy = std::make_shared<Image>(image->Width(), image->Height(), PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    // The copy below takes the whole buffer at once, so both must have the same number of bytes.
    if (!copy->ImageData() || copy->ByteSize() != image->ByteSize()) {
        log(ILogger::Error, "LibAVFrameSink: Failed to allocate picture");
        return Failure;
    }
    std::memcpy(copy->ImageData(), image->ImageData(), image->ByteSize());
    lock.lock();
    queue_.push_back(std::move(copy));
    // The thread starts with the first accepted picture and waits for queue_lock_ until this call
    // lets go of it.
    if (!thread_.joinable())
        thread_ = std::thread([this] {
            crash_reporter::on_thread_start();
            run();
        });
    queued_.notify_one();
    return Completion;
}

void LibAVFrameSink::run()
{
    for (;;) {
        std::shared_ptr<Image> image;
        {
            std::unique_lock lock(queue_lock_);
            // A stop request does not discard pictures: the loop returns only once the queue is
            // empty.
            queued_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            if (queue_.empty())
                return;
            // The picture stays in the queue while it is encoded, so it still counts against the
            // limit and the number of waiting copies stays bounded.
            image = queue_.front();
        }
        const bool made = make_picture_buffers() == Completion;
        if (made)
            encode_now(*image);
        std::lock_guard lock(queue_lock_);
        queue_.pop_front();
        if (!made) {
            // The caller hears of it at its next picture; what is queued has nowhere to go.
            buffers_failed_ = true;
            queue_.clear();
        }
        spare_.push_back(std::move(image));
        taken_.notify_all();
    }
}

void LibAVFrameSink::encode_now(Image& image)
{
    const uint8_t* source_planes[1] = {image.ImageData()};
    // Rows are stepped by the picture's own pitch, which may exceed the sink's width in bytes.
    const int source_strides[1] = {int(image.Pitch())};
    sws_scale(scaler, source_planes, source_strides, 0, int(init->height), encoder_frame->data,
              encoder_frame->linesize);
    // The number advances even when the encoder refuses the picture; the gap keeps later pictures
    // at their proper time.
    encoder_frame->pts = frames_encoded++;

    const int sent = avcodec_send_frame(codec_context, encoder_frame);
    if (sent < 0)
        log(ILogger::Error, "LibAVFrameSink: Error encoding video frame: " + std::to_string(sent));
    else
        write_packets();
}

void LibAVFrameSink::stop_thread()
{
    {
        std::lock_guard lock(queue_lock_);
        // Set under the lock, so that run() cannot miss it between testing its condition and going
        // to sleep.
        stopping_ = true;
    }
    queued_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(queue_lock_);
    spare_.clear();
}

// Runs on the sink's thread during encoding, and on the caller's from finish() once that thread
// was joined.
void LibAVFrameSink::write_packets()
{
    AVPacket* packet = av_packet_alloc();
    if (!packet)
        return;
    for (;;) {
        const int received = avcodec_receive_packet(codec_context, packet);
        // EAGAIN means the encoder wants another picture first, EOF that it is drained after the
        // null frame from finish().
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            break;
        if (received < 0) {
            log(ILogger::Error, "LibAVFrameSink: Error encoding video frame: " + std::to_string(received));
            break;
        }
        // Every picture lasts one frame; without it a container may give the last one no time.
        if (packet->duration <= 0)
            packet->duration = 1;
        // The duration above is in encoder ticks, so it has to be set before this. From 1/25 s to
        // a stream base of 1/12800 s, timestamp 3 becomes 1536.
        av_packet_rescale_ts(packet, codec_context->time_base, stream->time_base);
        packet->stream_index = stream->index;
        const int written = av_interleaved_write_frame(format_context, packet);
        if (written < 0)
            log(ILogger::Error, "LibAVFrameSink: Error while writing video frame: " + std::to_string(written));
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
}

void LibAVFrameSink::finish()
{
    // A trailer may follow only a written header, which opened stands for.
    if (finished || !opened)
        return;
    finished = true;
    // The null frame tells the encoder that no more pictures come, so it gives out those it still
    // holds.
    if (avcodec_send_frame(codec_context, nullptr) >= 0)
        write_packets();
    // Must come before the file is closed, since it still writes to it.
    av_write_trailer(format_context);
    if (!(output_format->flags & AVFMT_NOFILE)) {
        const int closed = avio_closep(&format_context->pb);
        if (closed < 0)
            log(ILogger::Warning, "LibAVFrameSink: Failed to close file" + std::to_string(closed) + "\n");
    }
}

void LibAVFrameSink::release()
{
    if (freed)
        return;
    av_frame_free(&encoder_frame);
    avcodec_free_context(&codec_context);
    // avformat_free_context does not close pb, so that comes first. After finish() pb is already
    // null and is not closed twice.
    if (format_context) {
        // A failed opening may have left the file open.
        if (format_context->pb && output_format && !(output_format->flags & AVFMT_NOFILE))
            avio_closep(&format_context->pb);
        avformat_free_context(format_context);
        format_context = nullptr;
    }
    sws_freeContext(scaler);
    scaler = nullptr;
    freed = true;
}

Results LibAVFrameSink::flush()
{
    return Completion;
}

Results LibAVFrameSink::close()
{
    // run() uses the encoder, scaler and muxer without a lock, so nothing below may start before
    // it has ended.
    stop_thread();
    finish();
    release();
    return Completion;
}
