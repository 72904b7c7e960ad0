/*
 * Plays a video medium: a decoder thread fills a bounded queue with frames, and get_frame takes
 * them out at the pace of the relative clock. open settles what is known of the stream and then
 * starts the thread; deconstruct joins it before the queue and the FFmpeg contexts go. Hap1
 * packets skip the decoder and are passed on as DXT1 blocks, while other pictures go through
 * receive_all, are narrowed where needed and are copied by convert into planes that a pool
 * recycles. A null queue entry marks the end of the stream.
 */
#include "media/FrameSource.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "core/CrashReporter.h"
#include "core/Helpers.h"
#include "core/ILogger.h"
#include "core/ProcessEnding.h"
#include "core/ProcessLogger.h"
#include "gpu/Image.h"
#include "media/Frame.h"
#include "media/FrameNarrowing.h"
#include "media/HapFrameParser.h"
#include "media/IFileCache.h"
#include "media/IFrameSourceEventSink.h"
#include "media/ProcessFileCache.h"
#include "gpu/QuiltSource.h"
#include "media/RelativeClock.h"
#include "media/RemoteFetches.h"

// Frames carry the older libavutil numbering; these named formats kept their numbers. RGB0 did
// not (119 here), so it is mapped by name below.
static_assert(int(AV_PIX_FMT_YUV420P) == int(FRAME_PIX_FMT_YUV420P));
static_assert(int(AV_PIX_FMT_YUV422P) == int(FRAME_PIX_FMT_YUV422P));
static_assert(int(AV_PIX_FMT_YUV444P) == int(FRAME_PIX_FMT_YUV444P));
static_assert(int(AV_PIX_FMT_YUVJ420P) == int(FRAME_PIX_FMT_YUVJ420P));
static_assert(int(AV_PIX_FMT_YUVJ422P) == int(FRAME_PIX_FMT_YUVJ422P));
static_assert(int(AV_PIX_FMT_YUVJ444P) == int(FRAME_PIX_FMT_YUVJ444P));
static_assert(int(AV_PIX_FMT_RGBA) == int(FRAME_PIX_FMT_RGBA));

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// A read that fails with EIO is tried again after kEioPause. The hundredth failure in a row counts
// as the end of the stream, so 99 pauses of 10 ms, about a second, are waited out.
constexpr int kEioRetries = 100;
constexpr auto kEioPause = std::chrono::milliseconds(10);
constexpr auto kFullQueuePause = std::chrono::milliseconds(30);

// av_packet_free nulls the pointer it is given, which here is only the deleter's own copy.
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

int32_t frame_format_of(int av_format)
{
    switch (av_format) {
    case AV_PIX_FMT_YUV420P: return FRAME_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ420P: return FRAME_PIX_FMT_YUVJ420P;
    case AV_PIX_FMT_YUV422P: return FRAME_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ422P: return FRAME_PIX_FMT_YUVJ422P;
    case AV_PIX_FMT_YUV444P: return FRAME_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ444P: return FRAME_PIX_FMT_YUVJ444P;
    case AV_PIX_FMT_RGBA: return FRAME_PIX_FMT_RGBA;
    case AV_PIX_FMT_RGB0: return FRAME_PIX_FMT_RGB0;
    default: return FRAME_PIX_FMT_NONE;
    }
}

YUVMatrix matrix_of(AVColorSpace space)
{
    switch (space) {
    case AVCOL_SPC_BT709: return YUV_MATRIX_BT709;
    // Both tags stand for the same BT.601 coefficients.
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return YUV_MATRIX_BT601;
    case AVCOL_SPC_BT2020_NCL: return YUV_MATRIX_BT2020;
    case AVCOL_SPC_SMPTE240M: return YUV_MATRIX_SMPTE240M;
    case AVCOL_SPC_FCC: return YUV_MATRIX_FCC;
    case AVCOL_SPC_YCGCO: return YUV_MATRIX_YCGCO;
    default: return YUV_MATRIX_UNSPECIFIED; // shown as an untagged stream is
    }
}

// Matrices the YUV path has no form for; a picture tagged so would be shown in wrong colours.
bool unshowable_matrix(AVColorSpace space)
{
    switch (space) {
    case AVCOL_SPC_RGB:
    case AVCOL_SPC_BT2020_CL:
    case AVCOL_SPC_SMPTE2085:
    case AVCOL_SPC_CHROMA_DERIVED_NCL:
    case AVCOL_SPC_CHROMA_DERIVED_CL:
    case AVCOL_SPC_ICTCP: return true;
    default: return false;
    }
}

// The HDR curves: an SDR display has no picture for them.
bool unshowable_transfer(AVColorTransferCharacteristic transfer)
{
    return transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67;
}

// Used by convert for BT.2020 pictures only. The HDR curves have been refused by unshowable_tags
// before that, so the default takes in untagged pictures and the curves without a case here.
YUVTransfer transfer_of(AVColorTransferCharacteristic transfer)
{
    switch (transfer) {
    case AVCOL_TRC_IEC61966_2_1: return YUV_TRANSFER_SRGB;
    case AVCOL_TRC_GAMMA22: return YUV_TRANSFER_GAMMA22;
    case AVCOL_TRC_GAMMA28: return YUV_TRANSFER_GAMMA28;
    case AVCOL_TRC_LINEAR: return YUV_TRANSFER_LINEAR;
    case AVCOL_TRC_SMPTE240M: return YUV_TRANSFER_SMPTE240M;
    default: return YUV_TRANSFER_BT709;
    }
}

YUVRange range_of(AVColorRange range)
{
    switch (range) {
    case AVCOL_RANGE_MPEG: return YUV_RANGE_LIMITED;
    case AVCOL_RANGE_JPEG: return YUV_RANGE_FULL;
    default: return YUV_RANGE_UNSPECIFIED;
    }
}

// A frame's own colour tags, else its stream's.
struct ColourTags {
    AVColorSpace space;
    AVColorRange range;
    AVColorPrimaries primaries;
    AVColorTransferCharacteristic transfer;
};

// Each tag falls back on its own: a frame that names its matrix but not its range keeps its matrix
// and takes the stream's range.
ColourTags colour_tags_of(const AVFrame& frame, const AVCodecContext& stream)
{
    return {frame.colorspace != AVCOL_SPC_UNSPECIFIED ? frame.colorspace : stream.colorspace,
            frame.color_range != AVCOL_RANGE_UNSPECIFIED ? frame.color_range : stream.color_range,
            frame.color_primaries != AVCOL_PRI_UNSPECIFIED ? frame.color_primaries : stream.color_primaries,
            frame.color_trc != AVCOL_TRC_UNSPECIFIED ? frame.color_trc : stream.color_trc};
}

// Empty when the tags can be shown, else why not.
std::string unshowable_tags(const ColourTags& tags)
{
    // FFmpeg's name functions return null for a value they do not know, and a std::string must not
    // be built from null.
    const auto named = [](const char* name) { return std::string(name ? name : "unknown"); };
    if (unshowable_matrix(tags.space))
        return "colour matrix " + named(av_color_space_name(tags.space)) + " is not supported";
    if (unshowable_transfer(tags.transfer))
        return "colour transfer " + named(av_color_transfer_name(tags.transfer)) + " is not supported";
    return {};
}

std::string pixel_format_name(int av_format)
{
    const char* name = av_get_pix_fmt_name(AVPixelFormat(av_format));
    return name ? name : std::to_string(av_format);
}

// The result is above zero whatever the file says, as rates with a zero or negative part are
// passed over. 30000/1001 gives about 29.97, and a stream without any usable rate counts as 30.
float rate_of(const AVStream* stream)
{
    const auto usable = [](AVRational r) { return r.num > 0 && r.den > 0; };
    if (usable(stream->r_frame_rate))
        return float(stream->r_frame_rate.num) / float(stream->r_frame_rate.den);
    if (usable(stream->avg_frame_rate))
        return float(stream->avg_frame_rate.num) / float(stream->avg_frame_rate.den);
    return 30.0f;
}

// The weight of a queue entry. A frame fills one to three of its plane slots, so empty ones are
// skipped.
uint64_t plane_bytes(const Frame& frame)
{
    uint64_t bytes = 0;
    for (const auto& plane : frame.planes)
        if (plane)
            bytes += plane->ByteSize();
    return bytes;
}

// Copies rows of `row_bytes` from a decoded plane: every row from `first` on, or every second
// one for a field. Rows past the decoded plane are zeroed.
void copy_rows(const uint8_t* source, int line_size, unsigned source_rows, unsigned first, unsigned step,
               Image& image, size_t row_bytes)
{
    uint8_t* target = image.ImageData();
    const size_t pitch = image.Pitch();
    // Keeps the copy within one row of the target when its pitch is smaller than the decoded row.
    row_bytes = std::min(row_bytes, pitch);
    unsigned r = 0;
    // The source row is cast to a signed type because FFmpeg allows negative line sizes;
    // multiplied as unsigned, the offset would wrap.
    for (unsigned s = first; r < image.Height() && s < source_rows; ++r, s += step)
        std::memcpy(target + r * pitch, source + ptrdiff_t(s) * line_size, row_bytes);
    if (r < image.Height()) // a reused plane still holds an older picture there
        std::memset(target + size_t(r) * pitch, 0, size_t(image.Height() - r) * pitch);
}

} // namespace

// A few idle planes of each shape; filled through the deleter of the frames the source makes.
class FrameSource::PlanePool {
public:
    // Bounds what lies idle: with four planes of a shape kept, a fifth one given back is freed
    // along with its frame.
    static constexpr size_t kKeepPerShape = 4;

    // Null when no plane of that shape is idle. The plane still holds the pixels of an older
    // picture, so the caller has to write all of it.
    std::shared_ptr<Image> take(unsigned width, unsigned height, PixelFormats format, ::Organization organization)
    {
        std::lock_guard lock(mutex_);
        auto& idle = idle_[{width, height, format, organization}];
        if (idle.empty())
            return nullptr;
        auto image = std::move(idle.back());
        idle.pop_back();
        return image;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        idle_.clear();
    }
    // Runs in the frame's deleter, on whichever thread lets go of the frame last, hence the lock.
    // A use count of 1 means the dying frame is the plane's sole holder. Planes not moved into the
    // pool are released with the frame.
    void give_back(Frame& frame)
    {
        std::lock_guard lock(mutex_);
        for (auto& plane : frame.planes) {
            if (!plane || plane.use_count() != 1 || !plane->ImageData())
                continue; // still held elsewhere (or empty): not ours to reuse
            auto& idle = idle_[{plane->Width(), plane->Height(), plane->Format(), plane->Organization()}];
            if (idle.size() < kKeepPerShape)
                idle.push_back(std::move(plane));
        }
    }

private:
    using Shape = std::tuple<unsigned, unsigned, unsigned, unsigned>;
    std::mutex mutex_;
    std::map<Shape, std::vector<std::shared_ptr<Image>>> idle_;
};

// The deleter holds the pool weakly, so a frame may outlive its source: the pool is then gone and
// the planes are simply freed. While the pool exists, lock() keeps it alive until the planes are
// back.
std::shared_ptr<Frame> FrameSource::make_frame()
{
    std::weak_ptr<PlanePool> pool = plane_pool;
    return std::shared_ptr<Frame>(new Frame(uint64_t(frames_out), -1, -1), [pool](Frame* frame) {
        if (auto keeper = pool.lock())
            keeper->give_back(*frame);
        delete frame;
    });
}

std::shared_ptr<Image> FrameSource::make_plane(unsigned width, unsigned height, unsigned format,
                                               unsigned organization)
{
    const auto f = PixelFormats(format);
    const auto o = ::Organization(organization);
    if (auto reused = plane_pool->take(width, height, f, o)) {
        // The pool's key holds size, format and organization but no quilt settings, so a reused
        // plane is given the current ones.
        reused->SetQuiltSettings(quilt_columns, quilt_rows, quilt_aspect);
        return reused;
    }
    return std::make_shared<Image>(width, height, f, o, quilt_columns, quilt_rows, quilt_aspect);
}

// Opens the medium on the calling thread. A missing local file gives FileNotFound, but whatever
// goes wrong in open, exceptions included, comes back as Failure. This path does not record the
// failure in load_failure; final_construct does.
Results FrameSource::instance(std::string path, std::shared_ptr<IFrameSource>& out)
{
    out.reset();
    if (Extension(path, true) != "uri" && !file_exists(path))
        return FileNotFound;
    auto source = std::make_shared<FrameSource>(path);
    Results result = Failure;
    try {
        result = source->open(process_file_cache());
    } catch (...) {
        result = Failure;
    }
    if (result != Completion) {
        process_logger()->log_message(
            ILogger::Error, "Unable to instance software decoder for: " + path + " unsupported codec?");
        return Failure;
    }
    out = source;
    return Completion;
}

FrameSource::FrameSource(std::string path) : media_path(std::move(path)), plane_pool(std::make_shared<PlanePool>())
{
    QuiltSource::ParseQuiltSettingsFromFilename(media_path, quilt_columns, quilt_rows, quilt_aspect);
}

FrameSource::~FrameSource()
{
    // The thread goes first because it reads through the contexts that close_media frees.
    stop_decoder_thread();
    close_media();
}

void FrameSource::stop_decoder_thread()
{
    if (!decoder_thread)
        return;
    {
        // The flag changes under pause_mutex so that the decoder thread cannot test it, miss the
        // signal and then sleep for good in wait_while_paused. A wait for room in the queue is
        // timed and needs no such care.
        std::lock_guard lock(pause_mutex);
        stop_requested = true;
    }
    pause_signal.notify_all();
    room_signal.notify_all();
    decoder_thread->join();
    decoder_thread.reset();
}

// Works on a half-opened medium, so each failing step of open can call it. It must not run while
// the decoder thread does. codec_parameters points into a stream that goes with the format
// context, so it is cleared along with it.
void FrameSource::close_media()
{
    if (format_context)
        avformat_close_input(&format_context);
    if (codec_context)
        avcodec_free_context(&codec_context);
    codec_parameters = nullptr;
    codec = nullptr;
    video_stream_index = -1;
    stream_rate = 0.0f;
}

// Passes a failed open to load_failure; as long as that reports a failure, later calls return its
// code without touching the file. The cache is kept even then, because play hands file_cache back
// in here.
Results FrameSource::final_construct(std::shared_ptr<IFileCache> cache)
{
    if (constructed)
        return Aborted;
    if (load_failure.failed()) {
        file_cache = std::move(cache);
        return load_failure.code(); // not opened again in this showing
    }
    const Results opened = open(std::move(cache));
    return opened == Completion ? opened : load_failure.fail(media_path, opened);
}

Results FrameSource::open(std::shared_ptr<IFileCache> cache)
{
    if (constructed)
        return Aborted;
    file_cache = std::move(cache);
    if (Extension(media_path, true) == "uri") {
        // A remote medium is fetched by its first preparation (at its creation, on the creating
        // thread); later ones only reopen that copy, which may be on the render thread: a copy
        // gone is fetched again in the background for a later showing.
        if (!cached_copy.empty() && !file_exists(cached_copy)) {
            fetch_remote_in_background(file_cache ? file_cache : process_file_cache(), media_path);
            return FileNotFound;
        }
        // cached_copy is set only by a successful fetch, so a failed one is tried again at the
        // next preparation that gets this far.
        if (cached_copy.empty()) {
            if (!file_cache)
                return FileNotFound;
            std::wstring uri, local;
            transform_to(uri, media_path);
            if (file_cache->get_uri_from_local_cache(uri, local) != Completion)
                return FileNotFound;
            transform_to(cached_copy, local);
        }
        local_path = cached_copy;
    } else {
        if (!file_exists(media_path))
            return FileNotFound;
        local_path = media_path;
    }

    close_media(); // anything an earlier failed attempt left
    // Allocated here rather than by avformat_open_input, so that the interrupt callback is already
    // in place for the reads made while opening.
    format_context = avformat_alloc_context();
    if (!format_context)
        return Failure;
    // A stop or the process's ending ends a read under way, so that the decoder thread is joined
    // without waiting on it.
    format_context->interrupt_callback.callback = [](void* self) {
        return static_cast<FrameSource*>(self)->stop_requested.load() || process_ending() ? 1 : 0;
    };
    format_context->interrupt_callback.opaque = this;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0); // playlists inside media stay local
    const int opened = avformat_open_input(&format_context, local_path.c_str(), nullptr, &options);
    // avformat_open_input leaves the options it did not use in the dictionary, which has to be
    // freed whether the open worked or not.
    av_dict_free(&options);
    if (opened != 0) { // the context is freed by the failed open
        format_context = nullptr;
        return Failure;
    }
    if (avformat_find_stream_info(format_context, nullptr) < 0) {
        close_media();
        return Failure;
    }
    // Takes the first video stream FFmpeg has a decoder for; a video stream without one is passed
    // over in favour of a later one.
    for (unsigned i = 0; i < format_context->nb_streams; ++i) {
        AVStream* stream = format_context->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        if (const AVCodec* found = avcodec_find_decoder(stream->codecpar->codec_id)) {
            video_stream_index = int(i);
            codec = found;
            codec_parameters = stream->codecpar;
            break;
        }
    }
    if (video_stream_index < 0) {
        close_media();
        return Failure;
    }
    codec_context = avcodec_alloc_context3(codec);
    if (!codec_context || avcodec_parameters_to_context(codec_context, codec_parameters) < 0) {
        close_media();
        return Failure;
    }
    // Threading is set before avcodec_open2, which acts on it. With frame threads the decoder
    // holds several pictures back, which is one reason why frame_loop drains it at the end.
    codec_context->thread_count = decoder_thread_count;
    codec_context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(codec_context, codec, nullptr) < 0) {
        close_media();
        return Failure;
    }
    pixel_format = codec_context->pix_fmt;
    // The codec tag chooses the path: hap1 keeps packets away from the decoder altogether, and
    // hapy lets shown_format accept the decoder's RGB0 output.
    hap1 = codec_parameters->codec_tag == MKTAG('H', 'a', 'p', '1');
    hapy = codec_parameters->codec_tag == MKTAG('H', 'a', 'p', 'Y');

    // Everything the render thread reads is settled before the decoder thread starts.
    const AVStream* stream = format_context->streams[video_stream_index];
    stream_rate = rate_of(stream);
    // A negative size becomes 0 here; cast directly it would turn into a huge unsigned number.
    pixel_width = uint32_t(std::max(0, codec_parameters->width));
    pixel_height = uint32_t(std::max(0, codec_parameters->height));
    const int64_t duration = format_context->duration;
    // The container's duration is in microseconds: 12345678 becomes 12345 ms. An unknown or
    // negative one becomes 0, which duration_ms answers with Failure.
    media_duration_ms = duration == AV_NOPTS_VALUE || duration < 0 ? 0 : int64_t(double(duration) * 0.001);
    std::wstring sidecar;
    transform_to(sidecar, local_path + ".json");
    uint32_t sidecar_duration = 0;
    load_settings_from_caldra_sidecar(sidecar, sidecar_duration); // a video's length is its container's

    // Reset before the thread starts, as a leftover stop_requested would end it at once.
    // frames_out counts up from -1, so the first picture is number 0 and a negative value tells
    // frame_loop that none came.
    frames_out = -1;
    unshowable_format = false;
    stop_requested = false;
    decoder_thread = std::make_shared<std::thread>([this] {
        crash_reporter::on_thread_start();
        frame_loop();
    });
    pause_signal.notify_all();
    constructed = true;
    return Completion;
}

Results FrameSource::deconstruct()
{
    // Once the decoder thread is joined: a failure it found afterwards would count for the next
    // showing, which would then pass without opening the file, and without a Warning.
    stop_decoder_thread();
    load_failure.begin_showing(); // the next showing opens the file again
    if (!constructed)
        return Aborted;
    frames_out = -1;
    stop_requested = false;
    relative_clock.reset();
    constructed = false;
    // The last frame and the queue are let go before the pool is cleared: a dying frame gives its
    // planes back to the pool, which would otherwise be filled again after clear().
    last_frame.reset();
    {
        std::lock_guard lock(queue_mutex);
        // Frames may die here with queue_mutex held, and their deleter then takes the pool's
        // mutex. The pool never takes queue_mutex, so the two cannot deadlock.
        frame_queue.clear();
        queued_bytes = 0;
    }
    plane_pool->clear(); // a source let go of keeps no pictures
    close_media();
    return Completion;
}

// Also restarts a source that was stopped: deconstruct cleared constructed, so the medium is
// opened again with the cache kept from before.
Results FrameSource::play(std::shared_ptr<IFrameSourceRenderer>)
{
    if (!constructed)
        final_construct(file_cache); // a failure shows as the end of the stream in get_frame
    if (paused) {
        {
            // Changed under pause_mutex for the same reason as stop_requested: the decoder thread
            // must not fall asleep between its test and the signal.
            std::lock_guard lock(pause_mutex);
            paused = false;
        }
        if (relative_clock)
            relative_clock->unpause();
        pause_signal.notify_all();
    }
    return Completion;
}

Results FrameSource::stop(std::shared_ptr<IFrameSourceRenderer>)
{
    deconstruct();
    return Completion;
}

// The decoder thread notices at its next turn of frame_loop, so what the current packet yields is
// still queued. Meanwhile get_frame repeats the last frame.
Results FrameSource::pause(std::shared_ptr<IFrameSourceRenderer>)
{
    paused = true;
    if (relative_clock)
        relative_clock->pause();
    return Completion;
}

// Completion comes with a frame, or with null while a stop is under way; Failure means there is no
// picture, either not yet or because the stream has ended. It needs one consumer at a time, since
// queue_mutex is let go between finding an entry and taking it.
Results FrameSource::get_frame(std::shared_ptr<IFrameSourceRenderer> renderer, std::shared_ptr<Frame>& out)
{
    if (stop_requested) {
        out.reset();
        return Completion;
    }
    if (paused && last_frame) {
        out = last_frame;
        return Completion;
    }
    const auto tell_exhausted = [&] {
        out.reset();
        // The sink is copied under the lock and called outside it, so that it can set another
        // event sink from the callback without deadlock.
        std::shared_ptr<IFrameSourceEventSink> sink;
        {
            std::lock_guard lock(sink_mutex);
            sink = event_sink;
        }
        if (sink)
            sink->on_frames_exhausted(); // may deconstruct this source: nothing is touched after
        return Failure;
    };
    if (!decoder_thread) // never prepared, or its preparation failed: no entry can come
        return tell_exhausted();
    {
        std::unique_lock lock(queue_mutex);
        if (frame_queue.empty()) {
            // Paused before the first picture was taken: the decoder thread may be asleep too, so
            // waiting for it would only cost time.
            if (paused && !last_frame) {
                out.reset();
                return Failure;
            }
            // Running out of time is not the end of the stream, so the event sink is not told.
            if (!queue_signal.wait_for(lock, kFrameWait, [&] { return !frame_queue.empty(); })) {
                // The decoder is behind: a display keeps showing what is up, an encoder waits.
                out = renderer && pulled_offline(*renderer) ? nullptr : last_frame;
                return out ? Completion : Failure;
            }
        }
    }

    update_relative_clock(renderer);
    const int64_t now = relative_clock ? relative_clock->relative_ms() : 0;
    std::shared_ptr<Frame> taken;
    {
        std::lock_guard lock(queue_mutex);
        Entry& front = frame_queue.front();
        // The first picture is taken without regard to the clock, and so is an end entry, which
        // has no time.
        if (front.frame && last_frame) {
            float fps = 0.0f;
            video_frame_rate(fps);
            const int64_t frame_ms = fps > 0.0f ? int64_t(1.0 / fps * 1000.0) : 0;
            // A picture is taken up to one frame early. At 25 fps frame_ms is 40: with the last
            // frame at 1000 and the next at 1040, a clock of 990 holds (1040 > 1030) and a clock
            // of 1000 takes it. The second test keeps a gap in the timestamps from freezing
            // playback: if the next frame is at 5000, it is taken once the clock reaches 1040.
            if (front.frame->pts_ms > now + frame_ms && now - last_frame->pts_ms < frame_ms) {
                out = last_frame; // the next frame is not due yet
                return Completion;
            }
        }
        taken = std::move(front.frame);
        queued_bytes -= front.bytes;
        frame_queue.pop_front();
    }
    room_signal.notify_one();
    // The decoder thread goes on queuing null entries after the end, so later calls find one and
    // report the end again.
    if (!taken)
        return tell_exhausted();
    last_frame = taken;
    out = std::move(taken);
    return Completion;
}

// interlaced is set by convert when the first interlaced picture comes, so the answer can double
// during play, from 25 to 50 for example.
Results FrameSource::video_frame_rate(float& fps)
{
    fps = stream_rate.load();
    if (interlaced)
        fps *= 2.0f; // one field a frame
    return Completion;
}

Results FrameSource::set_frame_source_event_sink(std::shared_ptr<IFrameSourceEventSink> sink)
{
    std::lock_guard lock(sink_mutex);
    event_sink = std::move(sink);
    return Completion;
}

Results FrameSource::path(std::wstring& out)
{
    transform_to(out, media_path);
    return Completion;
}

// Writes 0 along with the Failure when the container gave no usable duration.
Results FrameSource::duration_ms(long long& out)
{
    out = media_duration_ms.load();
    return out != 0 ? Completion : Failure;
}

Results FrameSource::teardown_process() { return NotImplemented; }

// End entries are counted like frames.
size_t FrameSource::queued_count()
{
    std::lock_guard lock(queue_mutex);
    return frame_queue.size();
}

// ---- decoder thread ----

bool FrameSource::wait_while_paused()
{
    if (stop_requested)
        return false;
    if (paused) {
        std::unique_lock lock(pause_mutex);
        // The test above is made without the lock and only saves taking it; this one, repeated
        // under pause_mutex at each wake-up, is what counts.
        pause_signal.wait(lock, [&] { return !paused || stop_requested; });
    }
    return !stop_requested;
}

// Blocks the decoder thread while the queue is full and returns false only for a stop, in which
// case the entry is dropped. A null frame is the end entry and weighs nothing.
bool FrameSource::push_entry(std::shared_ptr<Frame> frame)
{
    const uint64_t bytes = frame ? plane_bytes(*frame) : 0;
    std::unique_lock lock(queue_mutex);
    const auto has_room = [&] {
        // An empty queue takes a frame of any size; otherwise one above the byte limit would wait
        // for room that never comes.
        if (frame_queue.empty())
            return true;
        // The front entry is about to be taken and does not count. With four frames of 8 MB queued
        // and a fifth to come, 24 + 8 = 32 MB is held against the limit, not 40.
        const uint64_t behind_front = queued_bytes - frame_queue.front().bytes;
        return frame_queue.size() < kMaxQueued && behind_front + bytes <= kMaxQueuedBytes;
    };
    while (!has_room()) {
        if (stop_requested)
            return false;
        // The wait is timed, so a signal missed between the test of stop_requested and the wait
        // delays the thread by 30 ms at most.
        room_signal.wait_for(lock, kFullQueuePause);
    }
    if (stop_requested)
        return false;
    frame_queue.push_back({std::move(frame), bytes});
    queued_bytes += bytes;
    // Unlocked before the signal so that the woken consumer does not run straight into a held
    // mutex.
    lock.unlock();
    queue_signal.notify_all();
    return true;
}

void FrameSource::frame_loop()
{
    std::unique_ptr<AVFrame, FrameFree> decoded(av_frame_alloc());
    if (!decoded) {
        // Without a frame to decode into, the stream counts as ended. push_entry blocks while the
        // queue is full and returns false at a stop, so the loop neither spins nor outlasts the
        // source.
        while (push_entry(nullptr)) {}
        return;
    }
    int eio_in_a_row = 0;
    bool ended = false;
    while (wait_while_paused()) {
        if (ended) { // end entries, one each time there is room, until stopped
            if (!push_entry(nullptr))
                return;
            continue;
        }
        std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
        const int read = packet ? av_read_frame(format_context, packet.get()) : AVERROR(ENOMEM);
        if (read == AVERROR(EIO) && ++eio_in_a_row < kEioRetries) {
            std::this_thread::sleep_for(kEioPause);
            continue;
        }
        // Reached at the end of the file, on other read errors, on a read cut short by the
        // interrupt callback and when no packet could be allocated: all of them end the stream.
        if (read < 0) {
            if (!hap1) { // what the decoder still holds comes out before the end
                // A null packet puts the decoder into draining: it gives out the pictures it holds
                // and accepts no further packets, which suits a loop that from here on only queues
                // end entries.
                avcodec_send_packet(codec_context, nullptr);
                receive_all(decoded.get());
            }
            // A medium that ends without one picture is as broken as one that does not open.
            if (frames_out < 0 && !unshowable_format && !stop_requested && !process_ending())
                load_failure.fail_to_show(media_path, "no picture in it decodes", Failure);
            ended = true;
            continue;
        }
        // Any good read starts the count anew, even one of an audio packet.
        eio_in_a_row = 0;
        if (packet->stream_index != video_stream_index)
            continue; // audio and other streams are read and dropped
        if (hap1) {
            // The blocks go to the GPU as they are; the CPU decoder is never fed.
            ++frames_out;
            // A packet that does not parse is skipped but already counted in frames_out, so later
            // frames without a timestamp keep their place in time.
            if (auto frame = parse_hap1(packet.get()))
                if (!push_entry(std::move(frame)))
                    return;
            continue;
        }
        send_and_receive(packet.get(), decoded.get());
        if (unshowable_format) // nothing more of it is shown
            ended = true;
    }
}

void FrameSource::send_and_receive(AVPacket* packet, AVFrame* decoded)
{
    // Two tries are enough: FFmpeg answers EAGAIN only while output is waiting, and receive_all
    // has read it by the second try. After any other error the packet is given up and decoding
    // goes on with the next.
    for (int tries = 0; tries < 2 && !stop_requested; ++tries) {
        const int sent = avcodec_send_packet(codec_context, packet);
        receive_all(decoded); // a refused packet is offered again once the output was read
        if (sent != AVERROR(EAGAIN))
            break;
    }
}

void FrameSource::receive_all(AVFrame* decoded)
{
    // One packet can yield no picture or several. The loop ends when the decoder wants more input,
    // is drained or reports an error.
    while (!stop_requested && !unshowable_format && avcodec_receive_frame(codec_context, decoded) >= 0) {
        ++frames_out;
        const AVFrame* shown = decoded;
        std::string unshowable;
        if (!shown_format(decoded->format)) {
            if (!narrowing)
                narrowing = std::make_unique<FrameNarrowing>();
            // The result belongs to the narrower and lasts until its next call, which is enough
            // because convert copies the pixels before the loop comes round.
            shown = narrowing->narrow(*decoded);
            if (!shown)
                unshowable = "pixel format " + pixel_format_name(decoded->format) + " is not supported";
        }
        const int32_t shown_as = shown ? frame_format_of(shown->format) : FRAME_PIX_FMT_NONE;
        // RGB pictures need no YUV matrix, and their usual matrix tag, AVCOL_SPC_RGB, would be
        // refused by this check.
        if (unshowable.empty() && shown_as != FRAME_PIX_FMT_RGB0 && shown_as != FRAME_PIX_FMT_RGBA)
            unshowable = unshowable_tags(colour_tags_of(*decoded, *codec_context));
        if (!unshowable.empty()) {
            // Black or wrongly coloured frames reported as playing would hide it: the showing fails instead.
            unshowable_format = true;
            load_failure.fail_to_show(media_path, unshowable, Failure);
            av_frame_unref(decoded);
            return;
        }
        auto frame = convert(shown);
        av_frame_unref(decoded);
        // A null frame from convert is skipped and decoding goes on; a refused push means a stop.
        if (frame && !push_entry(std::move(frame)))
            return;
    }
}

int64_t FrameSource::to_ms(int64_t timestamp) const
{
    const AVStream* stream = format_context->streams[video_stream_index];
    if (timestamp == AV_NOPTS_VALUE) { // no time: its place in the stream
        const float fps = stream_rate.load();
        // At 25 fps picture number 50 is placed at 2000 ms.
        return fps > 0.0f ? int64_t(double(frames_out) * 1000.0 / fps) : 0;
    }
    // With a time base of 1/90000, a timestamp of 135000 becomes 1500000 microseconds and then
    // 1500 ms.
    return int64_t(double(av_rescale_q(timestamp, stream->time_base, kMicroseconds)) * 0.001);
}

std::shared_ptr<Frame> FrameSource::parse_hap1(AVPacket* packet)
{
    // DXT1 codes blocks of 4 by 4 pixels, so sizes are rounded up to a multiple of 4: 1918 becomes
    // 1920, and 1080 stays.
    const unsigned width = (unsigned(std::max(0, codec_parameters->width)) + 3) & ~3u;
    const unsigned height = (unsigned(std::max(0, codec_parameters->height)) + 3) & ~3u;
    if (!Image::SizeAllowed(width, height))
        return nullptr;
    auto plane = make_plane(width, height, PF_DXT1, ORGANIZATION_FRAME);
    if (!plane->ImageData() ||
        HapFrameParser::parse_dxt1(packet->data, size_t(packet->size), plane->ImageData(), plane->ByteSize()) !=
            Completion)
        return nullptr;
    auto frame = make_frame();
    // The bytes are DXT1 blocks, not RGB0 pixels; the plane's own format and its slot tell them
    // apart.
    frame->pixel_format = FRAME_PIX_FMT_RGB0;
    frame->pts_ms = to_ms(packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts);
    frame->duration_ms = media_duration_ms.load();
    frame->planes[FRAME_PLANE_HAP_COLOR] = std::move(plane);
    return frame;
}

bool FrameSource::shown_format(int av_format) const
{
    const int32_t format = frame_format_of(av_format);
    // Hap Q arrives decoded to RGB0; no other codec's RGB0 is taken.
    return format != FRAME_PIX_FMT_NONE && (format != FRAME_PIX_FMT_RGB0 || hapy);
}

// Copies the decoded picture into planes of its own, so the caller may unref or reuse `decoded`
// right after. Null when the format, a size or a plane cannot be used.
std::shared_ptr<Frame> FrameSource::convert(const AVFrame* decoded)
{
    int32_t format = frame_format_of(decoded->format);
    const bool opaque = format == FRAME_PIX_FMT_RGB0;
    if (opaque) // Hap Q's (shown_format takes no other), shown as RGBA
        format = FRAME_PIX_FMT_RGBA;
    if (format == FRAME_PIX_FMT_NONE || decoded->width <= 0 || decoded->height <= 0)
        return nullptr;

    const unsigned width = unsigned(decoded->width), full_height = unsigned(decoded->height);
    ::Organization organization = ORGANIZATION_FRAME;
    unsigned height = full_height;
    if (decoded->interlaced_frame) {
        organization = decoded->top_field_first && frames_out % 2 == 0 ? ORGANIZATION_FIELD_TOP
                                                                        : ORGANIZATION_FIELD_BOTTOM;
        height = full_height / 2;
        interlaced = true;
    }
    // A field takes every second row: the bottom one of a 1080-row picture reads rows 1, 3 and so
    // on up to 1079 into a plane of 540.
    const unsigned first = organization == ORGANIZATION_FIELD_BOTTOM ? 1 : 0;
    const unsigned step = organization == ORGANIZATION_FRAME ? 1 : 2;

    auto frame = make_frame();
    frame->pixel_format = format;
    if (format != FRAME_PIX_FMT_RGBA) {
        // Untagged ones follow the pixel format.
        const ColourTags tags = colour_tags_of(*decoded, *codec_context);
        frame->color_matrix = matrix_of(tags.space);
        frame->color_range = range_of(tags.range);
        // BT.2020's matrix says its primaries when they are not tagged.
        const bool wide = tags.primaries == AVCOL_PRI_BT2020 ||
                          (tags.primaries == AVCOL_PRI_UNSPECIFIED && tags.space == AVCOL_SPC_BT2020_NCL);
        // Other pictures keep the primaries and transfer that Frame starts with.
        if (wide) {
            frame->color_primaries = YUV_PRIMARIES_BT2020;
            frame->color_transfer = transfer_of(tags.transfer);
        }
    }
    // FFmpeg's estimate, made from the presentation and decoding times. Narrowed pictures have it
    // too, as narrow copies the frame's properties.
    frame->pts_ms = to_ms(decoded->best_effort_timestamp);
    frame->duration_ms = media_duration_ms.load();

    struct PlaneShape {
        unsigned width, height, source_rows;
        size_t row_bytes;
        PixelFormats format;
    };
    PlaneShape shapes[3];
    unsigned count = 0;
    if (format == FRAME_PIX_FMT_RGBA) {
        shapes[count++] = {width, height, full_height, size_t(width) * 4, PF_RGBA};
    } else {
        const bool half_wide = format != FRAME_PIX_FMT_YUV444P && format != FRAME_PIX_FMT_YUVJ444P;
        const bool half_high = format == FRAME_PIX_FMT_YUV420P || format == FRAME_PIX_FMT_YUVJ420P;
        // Halves are rounded up so that an odd last column or row keeps its chroma: 1921 by 1081
        // in 4:2:0 has chroma planes of 961 by 541. chroma_rows counts the decoded rows and
        // chroma_height those of the target, which differ for a field: 540 and 270 for a 1080-row
        // picture.
        const unsigned chroma_width = half_wide ? (width + 1) / 2 : width;
        const unsigned chroma_rows = half_high ? (full_height + 1) / 2 : full_height;
        const unsigned chroma_height = half_high ? (height + 1) / 2 : height;
        shapes[count++] = {width, height, full_height, width, PF_RED};
        shapes[count++] = {chroma_width, chroma_height, chroma_rows, chroma_width, PF_RED};
        shapes[count++] = {chroma_width, chroma_height, chroma_rows, chroma_width, PF_RED};
    }
    for (unsigned k = 0; k < count; ++k) {
        const PlaneShape& s = shapes[k];
        // Leaving part way drops the frame, whose deleter puts the planes already filled back into
        // the pool.
        if (!Image::SizeAllowed(s.width, s.height) || !decoded->data[k])
            return nullptr;
        auto image = make_plane(s.width, s.height, s.format, organization);
        if (!image->ImageData())
            return nullptr;
        copy_rows(decoded->data[k], decoded->linesize[k], s.source_rows, first, step, *image, s.row_bytes);
        if (opaque) { // the fourth byte of RGB0 is padding
            uint8_t* bytes = image->ImageData();
            // Runs over the whole plane, so rows that copy_rows zeroed come out as opaque black.
            for (uint64_t i = 3, size = image->ByteSize(); i < size; i += 4)
                bytes[i] = 255;
        }
        frame->planes[format == FRAME_PIX_FMT_RGBA ? FRAME_PLANE_RGBA : k] = std::move(image);
    }
    return frame;
}
