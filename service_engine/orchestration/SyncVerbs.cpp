// Syncing a playlist to a maker display's drive: every item is rendered through the display's
// renderer into a video file of a private working folder (removed when the sync ends), then
// the files and a playlist.m3u naming them are placed on the drive, which the display plays on
// its own. And the hash of a file already there.
//
// Threads: the verbs run on the caller's thread under the atlas mutex; the transcode request on
// the render thread; the copies on a worker of the sync, so that a slow drive stalls no display.
// A sync ends exactly once (`SyncJob::finish`), with one end event.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CrashReporter.h"
#include "core/Helpers.h"
#include "core/ProcessLogger.h"
#include "displays/ICalibration.h"
#include "displays/ISystemInformation.h"
#include "displays/ProcessSystemInformation.h"
#include "media/FrameSinkFactory.h"
#include "media/FrameSinkInitialization.h"
#include "media/IFrameSink.h"
#include "media/IPlaylist.h"
#include "orchestration/Orchestration.h"
#include "orchestration/ProcessOrchestrations.h"
#include "orchestration/ProcessWindows.h"
#include "orchestration/SyncOutputNames.h"
#include "orchestration/SyncWorkingFolders.h"
#include "orchestration/VerbAtlas.h"
#include "orchestration/VerbSteps.h"
#include "orchestration/Verbs.h"
#include "orchestration/WorkEngine.h"
#include "renderer/IService.h"
#include "renderer/IWindow.h"
#include "renderer/ProcessService.h"

namespace fs = std::filesystem;

namespace {

using namespace verb_args;

const std::string kPlaylistFile = "playlist.m3u";
// A display window's clock runs at this rate; an unplayed playlist knows no rate of its own.
constexpr float kWindowClockRate = 30.0f;

Results reply_message(VariantMap& out, const std::wstring& id, Results status, const std::wstring& message)
{
    put_entry(out, L"payload", message_payload(message));
    Orchestration::standard_results(id, status, out);
    return Completion;
}

void log(ILogger::Level level, const std::string& text)
{
    if (auto logger = process_logger())
        logger->log_message(level, text);
}

// Whole-file comparison; a drive file that differs in any byte is replaced.
bool same_contents(const std::string& a, const std::string& b)
{
    const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool same = fa >= 0 && fb >= 0;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    while (same) {
        const ssize_t na = ::read(fa, ba.data(), ba.size());
        ssize_t nb = 0;
        while (na > 0 && nb < na) { // fill b to the same length
            const ssize_t got = ::read(fb, bb.data() + nb, static_cast<size_t>(na - nb));
            if (got <= 0)
                break;
            nb += got;
        }
        if (na < 0 || nb != std::max<ssize_t>(na, 0) || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(nb)) != 0)
            same = false;
        else if (na == 0)
            same = ::read(fb, bb.data(), 1) == 0;
        if (na == 0)
            break;
    }
    if (fa >= 0)
        ::close(fa);
    if (fb >= 0)
        ::close(fb);
    return same;
}

bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Copies `source` to a temporary name beside `target` and renames it over the target, so the
// drive never lists an unfinished file and a link at the target is replaced, not followed.
// An identical regular file already there is kept when `keep_identical`. Empty on success,
// else what went wrong.
std::string place_file(const std::string& source, const std::string& folder, const std::string& name,
                       bool keep_identical)
{
    const std::string target = folder + name;
    struct stat there {};
    struct stat ours {};
    if (::stat(source.c_str(), &ours) != 0)
        return std::string("cannot read the encoded file: ") + std::strerror(errno);
    if (keep_identical && ::lstat(target.c_str(), &there) == 0 && S_ISREG(there.st_mode) &&
        there.st_size == ours.st_size && same_contents(source, target))
        return {};
    std::string guid;
    GenerateGUID(guid);
    const std::string temporary = folder + "." + guid + ".part";
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return std::string("cannot read the encoded file: ") + std::strerror(errno);
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        const std::string error = std::strerror(errno);
        ::close(in);
        return "cannot write to the drive: " + error;
    }
    std::vector<char> buffer(1 << 16);
    std::string error;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = std::string("cannot read the encoded file: ") + std::strerror(errno);
            break;
        }
        if (got == 0)
            break;
        if (!write_all(out, buffer.data(), static_cast<size_t>(got))) {
            error = std::string("cannot write to the drive: ") + std::strerror(errno);
            break;
        }
    }
    if (error.empty() && ::fsync(out) != 0)
        error = std::string("cannot write to the drive: ") + std::strerror(errno);
    if (::close(out) != 0 && error.empty())
        error = std::string("cannot write to the drive: ") + std::strerror(errno);
    ::close(in);
    if (error.empty() && ::rename(temporary.c_str(), target.c_str()) != 0)
        error = std::string("cannot replace the file on the drive: ") + std::strerror(errno);
    if (!error.empty())
        ::unlink(temporary.c_str());
    return error;
}

// One sync from its reply to its end event. Shared by the transcode request, the work
// callbacks, the sinks and the copying worker.
class SyncJob : public std::enable_shared_from_this<SyncJob> {
public:
    enum class Ending { Completed, Cancelled, Failed };

    // Weak: the orchestration's work engine holds this job through its callbacks.
    std::weak_ptr<Orchestration> orchestration;
    std::shared_ptr<IPlaylist> playlist;
    std::shared_ptr<IWindow> window;
    std::shared_ptr<ISystemInformation> information;
    unsigned display = 0;       // the resolved index: the drive and the window
    unsigned head_as_sent = 0;  // what the events report
    std::wstring name;          // the playlist's name in the orchestration
    std::wstring orchestration_guid;
    std::wstring playlist_guid;
    fs::path folder;                   // the working folder, private to this sync
    std::vector<std::string> outputs;  // file names in the working folder, in playlist order
    std::vector<std::shared_ptr<IFrameSink>> sinks;
    std::weak_ptr<WorkEngineVerbs> verbs; // its tracked work; the engine owns it

    ~SyncJob() { remove_folder(); }

    // Render thread: starts the transcode unless a cancel came first.
    void start_transcode()
    {
        Results started;
        {
            std::lock_guard lock(start_mutex_);
            if (start_ != Start::Waiting)
                return;
            started = window->transcode(playlist, sinks, name, orchestration_guid);
            start_ = started == Completion ? Start::Started : Start::Dropped;
        }
        if (started != Completion) {
            log(ILogger::Warning, "Sync of " + wide_to_utf8_lossy(name) + " could not start its transcode (" +
                                      wide_to_utf8_lossy(ResultsToWString(started)) + ")");
            finish(Ending::Failed);
        }
    }

    // The work's on-cancel, on the cancelling thread. Decides under the start lock whether a
    // transcode runs, so a cancel before the start gets its event and nothing starts later.
    void cancel()
    {
        std::unique_lock lock(start_mutex_);
        if (start_ == Start::Waiting) {
            start_ = Start::Dropped;
            lock.unlock();
            finish(Ending::Cancelled);
            return;
        }
        if (start_ == Start::Dropped)
            return;
        auto self = shared_from_this();
        const Results asked = window->transcode_cancel(orchestration_guid, [self] { self->finish(Ending::Cancelled); });
        lock.unlock();
        // No transcode runs any more: it ended on its own, and this cancel took its work.
        if (asked != Completion)
            finish(Ending::Cancelled);
    }

    // The work's on-complete, where the renderer completes it: the copies go to a worker.
    void complete()
    {
        auto self = shared_from_this();
        std::thread([self] {
            crash_reporter::on_thread_start();
            self->copy_to_drive();
        }).detach();
    }

    // A sink could not encode: the transcode stopped, but the playlist may play on.
    void encode_failed()
    {
        if (failed_.exchange(true))
            return;
        log(ILogger::Error, "Sync of " + wide_to_utf8_lossy(name) + " failed: an item could not be encoded");
        auto self = shared_from_this();
        std::thread([self] {
            crash_reporter::on_thread_start();
            self->finish(Ending::Failed);
        }).detach();
    }

    void finish(Ending how)
    {
        if (ended_.exchange(true))
            return;
        remove_folder();
        {
            // An ended sync may stay tracked until its playlist ends: it keeps nothing heavy,
            // and nothing that leads back to the orchestration.
            std::lock_guard lock(start_mutex_);
            start_ = Start::Dropped;
            window.reset();
            sinks.clear();
            information.reset();
        }
        const auto orchestration = this->orchestration.lock();
        if (!orchestration)
            return; // its clients are gone, and no one hears the end
        // A sync that failed or was refused leaves no work behind for its playlist.
        if (auto tracked = verbs.lock())
            orchestration->forget_work(playlist, tracked);
        switch (how) {
        case Ending::Completed:
            orchestration->broadcast_sync_playlist_complete(playlist_guid, head_as_sent, name,
                                                            L"syncing playlist complete");
            break;
        case Ending::Cancelled:
            orchestration->broadcast_sync_playlist_cancelled(playlist_guid, head_as_sent, name,
                                                             L"syncing playlist cancelled");
            break;
        case Ending::Failed:
            orchestration->broadcast_sync_playlist_cancelled(playlist_guid, head_as_sent, name,
                                                             L"syncing playlist failed");
            break;
        }
    }

private:
    enum class Start { Waiting, Started, Dropped };

    void copy_to_drive()
    {
        if (failed_) {
            finish(Ending::Failed);
            return;
        }
        std::shared_ptr<ISystemInformation> displays;
        {
            std::lock_guard lock(start_mutex_);
            displays = information;
        }
        fs::path encoded;
        {
            std::lock_guard lock(folder_mutex_);
            encoded = folder;
        }
        std::wstring drive;
        if (!displays || displays->monitor_sync_path(display, drive) != Completion || drive.empty()) {
            log(ILogger::Error, "Sync of " + wide_to_utf8_lossy(name) + " failed: the display's drive is not there");
            finish(Ending::Failed);
            return;
        }
        std::string target = wide_to_utf8_lossy(drive);
        if (target.back() != '/')
            target += '/';
        // The list goes last: the display never plays a name that is not on the drive yet.
        std::vector<std::string> order(outputs);
        order.push_back(kPlaylistFile);
        for (const auto& file : order) {
            if (ended_)
                return; // ended another way meanwhile: nothing more goes to the drive
            const std::string error = place_file((encoded / file).string(), target, file, file != kPlaylistFile);
            if (!error.empty()) {
                log(ILogger::Error, "Sync of " + wide_to_utf8_lossy(name) + " failed on " + target + file + ": " + error);
                finish(Ending::Failed);
                return;
            }
        }
        finish(Ending::Completed);
    }

    void remove_folder()
    {
        std::lock_guard lock(folder_mutex_);
        if (folder.empty())
            return;
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        folder.clear();
    }

    std::mutex start_mutex_;       // also guards window, sinks and information once started
    Start start_ = Start::Waiting; // guarded by start_mutex_
    std::mutex folder_mutex_;      // guards `folder` once the sync started
    std::atomic<bool> ended_{false};
    std::atomic<bool> failed_{false};
};

// Passes every call on and tells the sync when a picture could not be encoded.
class ReportingSink : public IFrameSink {
public:
    ReportingSink(std::shared_ptr<IFrameSink> sink, std::weak_ptr<SyncJob> job)
        : sink_(std::move(sink)), job_(std::move(job))
    {
    }
    uint32_t width() override { return sink_->width(); }
    uint32_t height() override { return sink_->height(); }
    float fps() override { return sink_->fps(); }
    Results final_construct() override { return sink_->final_construct(); }
    Results encode(std::shared_ptr<Image>& image) override
    {
        const Results result = sink_->encode(image);
        if (result == Failure)
            if (auto job = job_.lock())
                job->encode_failed();
        return result;
    }
    Results close() override { return sink_->close(); }

private:
    const std::shared_ptr<IFrameSink> sink_;
    const std::weak_ptr<SyncJob> job_;
};

bool write_list(const fs::path& path, const std::vector<std::string>& names)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::string text;
    for (const auto& name : names)
        text += name + "\n";
    const bool written = write_all(fd, text.data(), text.size());
    return ::close(fd) == 0 && written;
}

float output_rate(IPlaylist& playlist)
{
    float rate = 0.0f;
    if (playlist.video_frame_rate(rate) == Completion && std::isfinite(rate) && rate > 0.0f)
        return rate;
    return kWindowClockRate;
}

// The display a sync encodes for: the one the head sent resolves to, with its size and window.
struct SyncDisplay {
    std::shared_ptr<ISystemInformation> information;
    unsigned display = 0;
    unsigned width = 0, height = 0;
    std::shared_ptr<IWindow> window; // its renderer encodes, with that display's calibration
};

// Empty when `head` resolves to a display whose calibration loads and whose window can be had;
// otherwise what the reply says.
std::wstring resolve_sync_display(int head, SyncDisplay& target)
{
    target.information = process_system_information();
    std::wstring problem;
    const int display = existing_head(head, problem);
    if (display < 0)
        return problem;
    target.display = static_cast<unsigned>(display);
    std::shared_ptr<ICalibration> calibration;
    if (!target.information ||
        target.information->monitor_read_calibration(target.display, calibration, false) != Completion ||
        !calibration)
        return L"unable to load calibration";
    int x = 0, y = 0;
    target.information->monitor_rect(target.display, x, y, target.width, target.height, false);
    target.window = process_windows()->instance_window(display, nullptr);
    if (!target.window)
        return L"invalid head_index";
    return {};
}

// The job with its own working folder; empty when the folder cannot be made.
std::shared_ptr<SyncJob> make_sync_job(const std::shared_ptr<Orchestration>& orchestration,
                                       const std::shared_ptr<IPlaylist>& playlist, const std::wstring& name,
                                       int head, const SyncDisplay& target)
{
    auto job = std::make_shared<SyncJob>();
    if (!sync_working_folders::make(job->folder))
        return nullptr;
    job->orchestration = orchestration;
    job->playlist = playlist;
    job->window = target.window;
    job->information = target.information;
    job->display = target.display;
    job->head_as_sent = static_cast<unsigned>(head);
    job->name = name;
    job->orchestration_guid = orchestration->GUID();
    job->playlist_guid = playlist->GUID();
    return job;
}

// One sink per item of the playlist, each writing its own file of the working folder.
void add_sync_outputs(const std::shared_ptr<SyncJob>& job, const VariantMap& in, const std::string& encoder,
                      const SyncDisplay& target)
{
    FrameSinkInitialization setup;
    setup.crf = narrow(in, L"crf");
    setup.encoder = encoder;
    setup.fps = output_rate(*job->playlist);
    setup.width = target.width;
    setup.height = target.height;
    setup.pixel_format = narrow(in, L"pixel_format");
    unsigned count = 0;
    job->playlist->count(count);
    SyncOutputNames names(encoder);
    for (unsigned i = 0; i < count; ++i) {
        std::wstring uri;
        job->playlist->get_uri(i, uri);
        const std::string output = names.next(wide_to_utf8_lossy(uri));
        auto item = std::make_shared<FrameSinkInitialization>(setup);
        item->destination_path = (job->folder / output).string();
        std::shared_ptr<IFrameSink> sink;
        if (FrameSinkFactory::instance(item, sink) != Completion || !sink)
            continue; // left out of the list: the display must not look for it
        job->outputs.push_back(output);
        job->sinks.push_back(std::make_shared<ReportingSink>(std::move(sink), job));
    }
}

// Answers the request and starts the encoding on the render thread.
Results begin_sync(const std::shared_ptr<SyncJob>& job, const std::shared_ptr<Orchestration>& orchestration,
                   const std::wstring& id, VariantMap& out)
{
    VariantMap payload;
    put_entry(payload, L"message", Variant(std::wstring(L"syncing playlist"), L"message"));
    put_entry(payload, L"id", Variant(job->playlist_guid, L"id"));
    put_entry(out, L"payload", Variant(payload, L"payload"));
    Orchestration::standard_results(id, Completion, out);

    if (job->sinks.empty()) {
        // Nothing to encode: the empty list goes to the drive at once.
        orchestration->broadcast_sync_playlist(job->playlist_guid, job->head_as_sent, job->name, L"syncing playlist");
        job->complete();
        return Completion;
    }
    // Tracked and announced before the request exists, so no end can come first.
    auto verbs = std::make_shared<WorkEngineVerbs>();
    verbs->on_complete = [job] { job->complete(); };
    verbs->on_cancel = [job] { job->cancel(); };
    job->verbs = verbs;
    orchestration->track_work(job->playlist, verbs);
    orchestration->broadcast_sync_playlist(job->playlist_guid, job->head_as_sent, job->name, L"syncing playlist");
    auto service = made_process_service();
    service->post_to_current_queue([job](std::shared_ptr<Renderer>) { job->start_transcode(); });
    service->set_request_update();
    return Completion;
}

Results sync_overwrite_playlist(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"name", L"head_index", L"show_window", L"encoder", L"crf", L"scale_x",
                      L"scale_y", L"pixel_format"}))
        return ErrorInParams;
    const std::wstring id = wide(in, L"orchestration");
    auto orchestration = process_orchestration(id, OrchestrationByGUID);
    if (!orchestration) {
        Orchestration::standard_results(id, UnknownOrchestration, out);
        return Completion;
    }
    const std::wstring name = wide(in, L"name");
    auto playlist = orchestration->get_playlist(name);
    if (!playlist)
        return reply_message(out, id, UnknownPlaylist, L"playlist not found");
    const int head = int32(in, L"head_index");
    const bool show_window = flag(in, L"show_window");
    std::string encoder = narrow(in, L"encoder");
    std::transform(encoder.begin(), encoder.end(), encoder.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    SyncDisplay target;
    if (const auto error = resolve_sync_display(head, target); !error.empty())
        return reply_message(out, id, Failure, error);
    if (show_window)
        target.window->show(true);
    const auto job = make_sync_job(orchestration, playlist, name, head, target);
    if (!job)
        return reply_message(out, id, Failure, L"unable to create the sync folder");
    add_sync_outputs(job, in, encoder, target);
    if (!write_list(job->folder / kPlaylistFile, job->outputs))
        return reply_message(out, id, Failure, L"unable to create the sync folder");
    return begin_sync(job, orchestration, id, out);
}

// A name of one file straight in the sync folder; anything else is not there.
bool plain_file_name(const std::wstring& name)
{
    return !name.empty() && name != L"." && name != L".." && name.find(L'/') == std::wstring::npos &&
           name.find(L'\0') == std::wstring::npos;
}

bool is_link(ISystemInformation& information, unsigned display, const std::wstring& name)
{
    std::wstring folder;
    if (information.monitor_sync_path(display, folder) != Completion)
        return false;
    const std::string path = wide_to_utf8_lossy(append_file_to_folder_path(folder, name));
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

Results synced_file_hash(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"filename", L"head_index"}))
        return ErrorInParams;
    const std::wstring id = wide(in, L"orchestration");
    if (!process_orchestration(id, OrchestrationByGUID)) {
        Orchestration::standard_results(id, UnknownOrchestration, out);
        return Completion;
    }
    auto information = process_system_information();
    std::wstring problem;
    const int display = existing_head(int32(in, L"head_index"), problem);
    if (display < 0)
        return reply_message(out, id, Failure, problem);
    const std::wstring name = wide(in, L"filename");
    VariantMap payload;
    std::string hash;
    if (information && plain_file_name(name) && !is_link(*information, static_cast<unsigned>(display), name) &&
        information->monitor_synced_file_hash(static_cast<unsigned>(display), name, hash) == Completion)
        put_entry(payload, L"hash", Variant(hash, L"hash"));
    put_entry(out, L"payload", Variant(payload, L"payload"));
    Orchestration::standard_results(id, Completion, out);
    return Completion;
}

} // namespace

void add_sync_verbs(VerbAtlas& atlas)
{
    atlas.add(L"sync_overwrite_playlist", sync_overwrite_playlist);
    atlas.add(L"synced_file_hash", synced_file_hash);
}
