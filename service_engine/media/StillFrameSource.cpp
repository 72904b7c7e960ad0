#include "media/StillFrameSource.h"

#include <cstdio>
#include <vector>

#include "core/Helpers.h"
#include "core/ILogger.h"
#include "core/ProcessLogger.h"
#include "gpu/Image.h"
#include "media/IFileCache.h"
#include "media/IFrameSourceEventSink.h"
#include "media/ProcessFileCache.h"
#include "media/RelativeClock.h"
#include "media/RemoteFetches.h"
#include "gpu/Clock.h"
#include "gpu/Initialization.h"
#include "media/IFrameSourceRenderer.h"
#include "gpu/Texture.h"

GPUStillFrame::GPUStillFrame(unsigned long long index, unsigned long long count)
    : Frame(index, static_cast<int64_t>(count), -1)
{
}

GPUStillFrame::~GPUStillFrame()
{
    source_texture.reset();
    prelenticular_texture.reset();
}

namespace {

template <typename Make>
Results make_source(std::shared_ptr<IFrameSource>& out, Make make)
{
    out.reset();
    try {
        out = make();
        return Completion;
    } catch (Results code) {
        return code;
    } catch (...) {
        return Failure;
    }
}

std::shared_ptr<IFileCache> or_process_cache(std::shared_ptr<IFileCache> cache)
{
    return cache ? std::move(cache) : process_file_cache();
}

// The local copy of a URI: 5 when there is no cache or it has none.
Results local_copy_of(const std::shared_ptr<IFileCache>& cache, const std::string& uri, std::string& local)
{
    std::wstring wide_uri, wide_local;
    transform_to(wide_uri, uri);
    if (!cache || cache->get_uri_from_local_cache(wide_uri, wide_local) != Completion)
        return FileNotFound;
    transform_to(local, wide_local);
    return Completion;
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// 5 when the file cannot be opened or is too large to load, 2 for a short read.
Results read_file(const std::string& path, std::vector<unsigned char>& bytes)
{
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return FileNotFound;
    if (std::fseek(file.get(), 0, SEEK_END) != 0)
        return Failure;
    const long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0)
        return Failure;
    if (uint64_t(size) > Image::kMaxInputBytes)
        return FileNotFound; // refused unread, as a local file of that size is
    bytes.resize(static_cast<size_t>(size));
    return std::fread(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() ? Completion : Failure;
}

FramePixelFormat frame_format(PixelFormats format)
{
    if (format == PF_RGBA)
        return FRAME_PIX_FMT_RGBA;
    if (format == PF_BGRA)
        return FRAME_PIX_FMT_BGRA;
    return FRAME_PIX_FMT_NONE;
}

// A remote still's picture from the copy found at the source's creation: a copy gone is fetched
// again in the background for a later showing. The same way up as a local file of the URI's
// format; the cache's own name is a digest, so the quilt layout comes from the URI.
std::shared_ptr<Image> load_remote(const std::string& uri, const std::string& local,
                                   const std::shared_ptr<IFileCache>& cache, Results& result)
{
    if (!file_exists(local)) {
        fetch_remote_in_background(cache, uri);
        result = FileNotFound;
        return nullptr;
    }
    std::vector<unsigned char> bytes;
    if ((result = read_file(local, bytes)) != Completion)
        return nullptr;
    result = FileNotFound;
    const FileImageFormat format = GetImageFormat(uri);
    auto loaded_image = format == FILE_IMAGE_UNKNOWN
                            ? Image::LoadImage(FILE_IMAGE_UNKNOWN, bytes.data(), bytes.size(), false)
                            : Image::LoadImage(format, bytes.data(), bytes.size(), true);
    if (loaded_image) {
        unsigned columns = 1, rows = 1;
        float aspect = 1.0f;
        QuiltSource::ParseQuiltSettingsFromFilename(uri, columns, rows, aspect);
        loaded_image->SetQuiltSettings(columns, rows, aspect);
        result = Completion;
    }
    return loaded_image;
}

std::shared_ptr<Image> load_local(const std::string& path, Results& result)
{
    result = FileNotFound;
    return file_exists(path) ? Image::LoadImage(path, true) : nullptr;
}

} // namespace

Results StillFrameSource::instance(std::string path, std::shared_ptr<IFrameSource>& out,
                                   std::shared_ptr<IFileCache> cache)
{
    return make_source(out, [&] { return std::make_shared<StillFrameSource>(std::move(path), std::move(cache)); });
}

Results StillFrameSource::instance(std::shared_ptr<Image> image, std::shared_ptr<IFrameSource>& out)
{
    return make_source(out, [&] { return std::make_shared<StillFrameSource>(std::move(image), std::string()); });
}

Results StillFrameSource::instance(std::shared_ptr<Image> image, std::string name, std::shared_ptr<IFrameSource>& out)
{
    return make_source(out, [&] { return std::make_shared<StillFrameSource>(std::move(image), std::move(name)); });
}

StillFrameSource::StillFrameSource(std::string path, std::shared_ptr<IFileCache> cache)
    : media_path(std::move(path)), in_memory(false)
{
    // The copy found now is the one every preparation reopens: a playlist does not ask the
    // cache (and its server) again on the render thread.
    if (remote()) {
        if (local_copy_of(or_process_cache(std::move(cache)), media_path, local_path) != Completion)
            throw FileNotFound;
    } else {
        if (!file_exists(media_path))
            throw FileNotFound;
        local_path = media_path;
    }
    std::wstring sidecar;
    transform_to(sidecar, local_path + ".json");
    uint32_t duration = show_duration_ms.load();
    load_settings_from_caldra_sidecar(sidecar, duration);
    show_duration_ms = duration;
    log("loaded " + media_path + " with duration of: " + std::to_string(duration) + " ms");
}

StillFrameSource::StillFrameSource(std::shared_ptr<Image> given, std::string name)
    : image(std::move(given)), media_path(std::move(name)), in_memory(true)
{
}

StillFrameSource::~StillFrameSource()
{
    source_texture.reset();
    prelenticular_texture.reset();
}

bool StillFrameSource::remote() const { return Extension(media_path, true) == "uri"; }

void StillFrameSource::log(const std::string& text)
{
    if (const auto logger = process_logger())
        logger->log_message(ILogger::Info, text);
}

std::shared_ptr<IFrameSourceEventSink> StillFrameSource::event_sink()
{
    std::lock_guard lock(sink_mutex);
    return sink;
}

void StillFrameSource::frames_exhausted()
{
    if (const auto to = event_sink())
        to->on_frames_exhausted();
}

StillDecode::Work StillFrameSource::decode_work()
{
    if (remote())
        return [uri = media_path, local = local_path, cache = or_process_cache(file_cache)](Results& result) {
            return load_remote(uri, local, cache, result);
        };
    return [path = media_path](Results& result) { return load_local(path, result); };
}

Results StillFrameSource::final_construct(std::shared_ptr<IFileCache> cache)
{
    return prepare(std::move(cache), true);
}

Results StillFrameSource::prepare_without_waiting(std::shared_ptr<IFileCache> cache)
{
    return prepare(std::move(cache), false);
}

Results StillFrameSource::prepare(std::shared_ptr<IFileCache> cache, bool wait)
{
    std::shared_ptr<StillDecode> under_way;
    {
        std::lock_guard lock(frames_mutex);
        if (constructed)
            return Aborted;
        if (cache)
            file_cache = cache;
        if (in_memory)
            return FileNotFound; // nothing to read: the image given is kept
        if (load_failure.failed())
            return load_failure.code(); // not read again before the next showing
        if (!decode)
            decode = StillDecode::start(decode_work());
        under_way = decode;
    }
    // Waited for without the lock: the render thread takes it for every frame request. The
    // longest picture the budget allows takes seconds; a wait past the bound is asked again.
    constexpr std::chrono::seconds kLongestDecode{60};
    if (wait ? !under_way->wait(kLongestDecode) : !under_way->done())
        return Pending;
    std::lock_guard lock(frames_mutex);
    if (decode != under_way) // taken by another preparation, or dropped by a stop meanwhile
        return constructed ? Aborted : Pending;
    decode.reset();
    Results result = FileNotFound;
    auto read = under_way->take(result);
    if (!read)
        return load_failure.fail(media_path, result == Failure ? Failure : FileNotFound);
    image = std::move(read);
    loaded = false;
    constructed = true;
    pixel_width = image->Width();
    pixel_height = image->Height();
    return Completion;
}

Results StillFrameSource::deconstruct()
{
    std::lock_guard lock(frames_mutex);
    load_failure.begin_showing(); // the next showing tries again
    decode.reset();               // a decode under way is dropped when it ends
    if (!constructed)
        return Aborted;
    first_frame.reset();
    frame_count = 0;
    image.reset();
    loaded = false;
    converting = false;
    source_texture.reset();
    prelenticular_texture.reset();
    constructed = false;
    return Completion;
}

Results StillFrameSource::load_frames(std::shared_ptr<IFrameSourceRenderer> renderer)
{
    if (!renderer)
        return Failure;
    long long duration = 0;
    duration_ms(duration);
    std::shared_ptr<Initialization> init;
    renderer->GetInitialization(init);
    const float hz = init && init->clock ? init->clock->refresh_rate_hz() : 0.0f;
    display_refresh_hz = hz;
    const auto count = static_cast<uint64_t>(static_cast<double>(hz) * static_cast<double>(duration) / 1000.0);

    std::lock_guard lock(frames_mutex);
    // A conversion drawn over passes is one load: announced as it starts, not at each pass.
    if (!converting || rebuild_texture)
        log("Loading " + media_path + " with duration of: " + std::to_string(duration) + " ms");
    first_frame.reset();
    frame_count = 0;
    if (count > 0) {
        if (!image) {
            log("missing host image");
            return Failure;
        }
        auto frame = std::make_shared<GPUStillFrame>(0, count);
        frame->pixel_format = frame_format(image->Format());
        if (frame->pixel_format == FRAME_PIX_FMT_NONE)
            log("forget someting?");
        // An update request drops the texture here, on the render thread that draws with it.
        if (rebuild_texture.exchange(false)) {
            source_texture.reset();
            converting = false;
        }
        if (converting) {
            frame->source_texture = source_texture;
            if (convert_rgbd(renderer, frame, true) == Pending)
                return Pending;
        } else if (!source_texture) {
            // The source's own layout (a sidecar's) beats the image's.
            unsigned columns = image->Columns(), row_count = image->Rows();
            float view_aspect = image->Aspect();
            cols(columns);
            rows(row_count);
            aspect(view_aspect);
            source_texture = renderer->CreateTexture(image->Width(), image->Height(), image->Format(), columns,
                                                     row_count, view_aspect, image->Organization());
            if (!source_texture)
                return Failure;
            source_texture->Update(0, 0, image->Width(), image->Height(), image->Pitch(), image->Format(),
                                   image->ImageData(), columns, row_count, view_aspect, image->Organization());
            const bool quilt = source_texture->Columns() > 1 || source_texture->Rows() > 1;
            std::shared_ptr<ParameterMap> map;
            GetParameters(map);
            int32_t rgbd = 0, skip = 0;
            if (map) {
                read_parameter(*map, L"isRGBD", rgbd);
                read_parameter(*map, L"skipPrelenticular", skip);
            }
            if ((quilt || rgbd == 1) && skip != 1) {
                frame->source_texture = source_texture;
                if (rgbd == 1) {
                    if (convert_rgbd(renderer, frame, false) == Pending)
                        return Pending;
                } else {
                    std::shared_ptr<Texture> made;
                    renderer->ConvertQuiltToPrelenticular(frame, made);
                    keep_prelenticular(std::move(made));
                }
            }
        }
        frame->source_texture = source_texture;
        frame->prelenticular_texture = prelenticular_texture;
        first_frame = std::move(frame);
        frame_count = count;
    }
    log("Finshed Loading");
    loaded = true;
    return Completion;
}

Results StillFrameSource::convert_rgbd(const std::shared_ptr<IFrameSourceRenderer>& renderer,
                                       const std::shared_ptr<Frame>& frame, bool continued)
{
    std::shared_ptr<Texture> made;
    Results result = continued ? renderer->ContinueRGBDConversion(shared_from_this(), made) : Aborted;
    if (result == Aborted) // none in progress: abandoned by the renderer, or not started
        result = renderer->ConvertRGBDToPrelenticular(shared_from_this(), frame, made);
    converting = result == Pending;
    if (!converting)
        keep_prelenticular(std::move(made));
    return result;
}

void StillFrameSource::keep_prelenticular(std::shared_ptr<Texture> made)
{
    if (made) // a failed conversion keeps what an earlier build made
        prelenticular_texture = std::move(made);
    log("Prelenticular done");
}

Results StillFrameSource::get_frame(std::shared_ptr<IFrameSourceRenderer> renderer, std::shared_ptr<Frame>& out)
{
    out.reset();
    // While the picture is being decoded or drawn, no showing has begun: its time starts once
    // it is there.
    if (!loaded && !load_failure.failed() && picture_pending(renderer))
        return Pending;
    update_relative_clock(renderer);
    const int64_t now = relative_clock ? relative_clock->relative_ms() : 0;
    const auto shown_for = static_cast<int64_t>(show_duration_ms.load());
    if (!started.exchange(true)) {
        log("Showing " + media_path + " for " + std::to_string(shown_for) + " ms");
        started_at = std::chrono::steady_clock::now();
    }
    if (load_failure.failed()) // nothing to show: the showing time passes all the same
        return now < shown_for ? Failure : showing_over();

    std::unique_lock lock(frames_mutex);
    if (!first_frame) {
        lock.unlock();
        frames_exhausted();
        log("No frames available in " + media_path);
        return Failure;
    }
    out = first_frame;
    if (now < shown_for) {
        if (!paused) {
            out->pts_ms = now;
            out->duration_ms = shown_for;
        }
        return Completion;
    }
    lock.unlock();
    return showing_over();
}

bool StillFrameSource::picture_pending(const std::shared_ptr<IFrameSourceRenderer>& renderer)
{
    bool held = false;
    {
        std::lock_guard lock(frames_mutex);
        held = image != nullptr;
    }
    if (!held) {
        // A renderer that makes its frames offline waits for each one.
        const auto cache = or_process_cache(file_cache);
        const bool offline = renderer && pulled_offline(*renderer);
        if ((offline ? final_construct(cache) : prepare_without_waiting(cache)) == Pending)
            return true;
        if (load_failure.failed())
            return false;
    }
    return load_frames(renderer) == Pending;
}

Results StillFrameSource::showing_over()
{
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at).count();
    log("Ending " + media_path + " after " + std::to_string(elapsed) + " ms.");
    if (event_sink()) {
        {
            std::lock_guard lock(frames_mutex);
            first_frame.reset();
        }
        frames_exhausted();
    }
    return Failure;
}

Results StillFrameSource::play(std::shared_ptr<IFrameSourceRenderer> renderer)
{
    if (paused.exchange(false)) {
        if (relative_clock) // at once: a hidden window asks for no frames to follow it
            relative_clock->unpause();
        return Completion;
    }
    bool empty = false;
    {
        std::lock_guard lock(frames_mutex);
        empty = !first_frame;
    }
    // A picture still being decoded is drawn by the frame request that finds it decoded.
    if (empty && prepare_without_waiting(or_process_cache(file_cache)) != Pending && !load_failure.failed())
        load_frames(renderer);
    // The next frame request starts the showing, its time from 0 and its log lines.
    relative_clock.reset();
    started = false;
    return Completion;
}

Results StillFrameSource::stop(std::shared_ptr<IFrameSourceRenderer>)
{
    load_failure.begin_showing(); // the next showing tries the file again
    std::lock_guard lock(frames_mutex);
    decode.reset(); // a decode under way is dropped when it ends
    return Completion;
}

Results StillFrameSource::pause(std::shared_ptr<IFrameSourceRenderer>)
{
    paused = true;
    if (relative_clock) // at once: a hidden window asks for no frames to follow it
        relative_clock->pause();
    return Completion;
}

Results StillFrameSource::video_frame_rate(float& fps)
{
    fps = display_refresh_hz.load();
    return Completion;
}

Results StillFrameSource::set_frame_source_event_sink(std::shared_ptr<IFrameSourceEventSink> given)
{
    std::lock_guard lock(sink_mutex);
    sink = std::move(given);
    return Completion;
}

Results StillFrameSource::path(std::wstring& out)
{
    out = utf8_to_wide_lossy(media_path);
    return Completion;
}

Results StillFrameSource::duration_ms(long long& out)
{
    std::lock_guard lock(parameters_mutex);
    out = show_duration_ms.load();
    return Completion;
}

Results StillFrameSource::teardown_process() { return NotImplemented; }

Results StillFrameSource::get_paused(bool& out)
{
    out = paused.load();
    return Completion;
}

Results StillFrameSource::width(uint32_t& out)
{
    std::lock_guard lock(frames_mutex);
    return IFrameSource::width(out);
}

Results StillFrameSource::height(uint32_t& out)
{
    std::lock_guard lock(frames_mutex);
    return IFrameSource::height(out);
}

Results StillFrameSource::SetParameters(std::shared_ptr<ParameterMap> given)
{
    std::lock_guard lock(parameters_mutex);
    parameters = copy_variant_map(given);
    if (!given)
        return Completion;
    int32_t value = 0;
    if (read_parameter(*given, L"durationMS", value))
        show_duration_ms = static_cast<uint32_t>(value);
    value = 0;
    if (read_parameter(*given, L"updateRequested", value) && value == 1 && loaded) {
        rebuild_texture = true;
        loaded = false;
    }
    return Completion;
}
