// Pictures of what a display shows: as base64 PNG in the reply, or saved to a file. The verb
// waits for the render thread, but never for long, and lets the atlas go once it has asked: what
// it does after touches nothing the atlas guards, and other verbs run meanwhile.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base64/base64.h"
#include "core/Helpers.h"
#include "core/ProcessLogger.h"
#include "core/Settings.h"
#include "gpu/Image.h"
#include "orchestration/Orchestration.h"
#include "orchestration/ProcessWindows.h"
#include "orchestration/VerbAtlas.h"
#include "orchestration/VerbSteps.h"
#include "orchestration/Verbs.h"
#include "renderer/IWindow.h"
#include "renderer/Renderer.h"

namespace {

using namespace verb_args;

std::atomic<long long> wait_ms{5000};

// A renderer takes one readback at a time: readbacks from every transport take turns, from the
// request until the picture came. Taken only with the atlas let go, so that no verb holding the
// atlas ever waits for it.
std::mutex readback_turn;

// Where the render thread leaves the picture. Shared by the verb and the request, so that a
// picture arriving after the verb gave up lands in memory that still exists.
struct ImageSlot {
    std::mutex mutex;
    std::condition_variable filled;
    bool done = false;                // guarded by mutex
    bool abandoned = false;           // guarded by mutex: the verb stopped waiting
    std::shared_ptr<Image> image;     // guarded by mutex
    std::weak_ptr<Renderer> renderer; // guarded by mutex: the loop's renderer that took the request

    void fill(std::shared_ptr<Image> picture)
    {
        std::lock_guard lock(mutex);
        if (done)
            return;
        image = std::move(picture);
        done = true;
        filled.notify_all();
    }
};

// The picture of the place, or empty: the request was refused, no picture came in time, or it
// has no pixels. The window stored for the head is asked (never made); without any display
// window, the renderer that runs the render loop (another display's window never stands in).
// Nothing is waited for when no pass will draw the picture (no loop, or a hidden window). The
// atlas is let go while the readbacks before it end, and (`outside`) from the wait on for the
// rest of the verb.
// A readback that failed says why in the log: its reply names no reason.
std::shared_ptr<Image> refused(int head, const char* why)
{
    if (auto logger = process_logger())
        logger->log_message(ILogger::Info, "readback of head " + std::to_string(head) + " failed: " + why);
    return nullptr;
}

std::shared_ptr<Image> capture(int head, const std::wstring& place, std::optional<VerbAtlas::WaitOutside>& outside)
{
    std::unique_lock turn(readback_turn, std::defer_lock);
    {
        const VerbAtlas::WaitOutside waiting;
        turn.lock();
    }
    auto slot = std::make_shared<ImageSlot>();
    const auto done = [slot](std::shared_ptr<Image> image) { slot->fill(std::move(image)); };
    std::shared_ptr<IWindow> window;
    process_windows()->get_window(window, head);
    std::shared_ptr<IWindow> any;
    if (!window && process_windows()->get_window(any, -1) == Completion && any)
        return refused(head, "no window for the head");
    if (window) {
        if (window->readback(done, place) != Pending)
            return refused(head, "the window will draw no pass");
    } else {
        if (!render_loop_running())
            return refused(head, "no render loop");
        post_render_step([slot, done, place](std::shared_ptr<Renderer> renderer) {
            // The render thread also delivers pictures, so holding the slot here cannot meet a
            // delivery waiting for it.
            std::lock_guard lock(slot->mutex);
            if (slot->abandoned)
                return;
            if (!renderer || !renderer->WillDrawPasses() || renderer->Readback(done, place) != Pending) {
                slot->done = true;
                slot->filled.notify_all();
                return;
            }
            slot->renderer = renderer;
        });
    }
    outside.emplace();
    std::unique_lock lock(slot->mutex);
    if (!slot->filled.wait_for(lock, std::chrono::milliseconds(wait_ms.load()), [&] { return slot->done; })) {
        // Withdrawn, so that a window that shows again takes the next request.
        slot->abandoned = true;
        auto renderer = slot->renderer.lock();
        lock.unlock();
        if (window)
            window->withdraw_readback();
        else if (renderer)
            renderer->WithdrawReadback();
        return refused(head, "no picture in time");
    }
    auto image = slot->image;
    if (!image || image->Width() == 0 || image->Height() == 0)
        return refused(head, image ? "the picture has no pixels" : "the pass drew no picture");
    return image;
}

// The part of `path` after its last '.', within the last component; empty without one.
std::string extension_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return path.substr(dot + 1);
}

// Saves through a temporary file in the target's folder renamed over the target: a failed
// save leaves the old file, and a symbolic link or anything but a regular file is refused.
Results save_replacing(Image& image, const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string extension = extension_of(path);
    if (slash == std::string::npos || extension.empty() || slash + 1 == path.size())
        return Failure;
    const std::string base = path.substr(slash + 1);
    if (base == "." || base == "..")
        return Failure;
    struct stat status {};
    mode_t mode = 0644;
    if (lstat(path.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode))
            return Failure;
        mode = status.st_mode & 07777;
    }
    std::string temporary = path.substr(0, slash + 1) + "." + base + ".XXXXXX." + extension;
    const int fd = mkstemps(temporary.data(), static_cast<int>(extension.size() + 1));
    if (fd < 0)
        return Failure;
    FILE* stream = fdopen(fd, "w+b");
    if (!stream) {
        close(fd);
        unlink(temporary.c_str());
        return Failure;
    }
    Results result = image.SaveImage(extension, stream);
    if (std::fflush(stream) != 0 || fchmod(fd, mode) != 0)
        result = Failure;
    if (std::fclose(stream) != 0)
        result = Failure;
    if (result == Completion && std::rename(temporary.c_str(), path.c_str()) != 0)
        result = Failure;
    if (result != Completion)
        unlink(temporary.c_str());
    return result;
}

// A name for a file of the settings folder that can name nothing else; `utf8` gets its bytes.
bool plain_file_name(const std::wstring& name, std::string& utf8)
{
    if (name.empty() || name == L"." || name == L".." || name.find(L'/') != std::wstring::npos ||
        name.find(L'\0') != std::wstring::npos)
        return false;
    try {
        transform_to(utf8, name);
    } catch (...) {
        return false;
    }
    return utf8.size() <= 255;
}

Variant readback_payload(int head, const std::string* png, const std::wstring& message)
{
    VariantMap payload;
    put_entry(payload, L"head_index", Variant(head, L"head_index"));
    if (png)
        put_entry(payload, L"readback", Variant(*png, L"readback"));
    put_entry(payload, L"message", Variant(message, L"message"));
    return Variant(payload, L"payload");
}

enum class Kind { Readback, SourceReadback, SourceSaveout };

Results readback_family(const VariantMap& in, VariantMap& out, Kind kind)
{
    const bool named_place = kind != Kind::Readback;
    if (!has_all(in, {L"orchestration", L"head_index"}) || (named_place && !has(in, L"source")))
        return ErrorInParams;
    const std::wstring id = wide(in, L"orchestration");
    const std::wstring place = named_place ? wide(in, L"source") : std::wstring(L"RENDERER_VIEW");
    if (!orchestration_or_reply(in, out, false))
        return Completion;
    const int head = int32(in, L"head_index");
    if (std::wstring problem; head != -1 && existing_head(head, problem) == -1) {
        const Variant payload = readback_payload(head, nullptr, problem);
        return verb_reply(out, id, Failure, &payload);
    }

    std::optional<VerbAtlas::WaitOutside> outside;
    const auto image = capture(head, place, outside);
    if (!image) {
        const Variant payload = readback_payload(head, nullptr, L"readback failed");
        return verb_reply(out, id, Failure, &payload);
    }

    if (kind == Kind::SourceSaveout) {
        Results status = FileNotFound;
        if (has(in, L"filename")) {
            std::string path;
            status = Failure;
            try {
                transform_to(path, wide(in, L"filename"));
                if (!path.empty() && path[0] == '/' && path.find('\0') == std::string::npos)
                    status = save_replacing(*image, path);
            } catch (...) {
            }
        }
        const Variant payload = readback_payload(head, nullptr, L"image saved");
        return verb_reply(out, id, status, &payload);
    }

    std::string name;
    if (kind == Kind::Readback && has(in, L"filename") && plain_file_name(wide(in, L"filename"), name)) {
        std::string folder;
        try {
            transform_to(folder, Settings::default_settings_folder());
            save_replacing(*image, folder + "/" + name); // a failed save is not reported
        } catch (...) {
        }
    }
    std::shared_ptr<unsigned char> png;
    size_t length = 0;
    std::string text;
    if (image->SaveImage("png", png, length) == Completion && png)
        text = base64_encode(png.get(), length, false);
    const Variant payload = readback_payload(head, &text, L"readback is base64 encoded png");
    return verb_reply(out, id, Completion, &payload);
}

} // namespace

void set_readback_wait(std::chrono::milliseconds wait) { wait_ms = wait.count(); }

void add_readback_verbs(VerbAtlas& atlas)
{
    atlas.add(L"readback", [](const VariantMap& in, VariantMap& out) { return readback_family(in, out, Kind::Readback); });
    atlas.add(L"source_saveout",
              [](const VariantMap& in, VariantMap& out) { return readback_family(in, out, Kind::SourceSaveout); });
    atlas.add(L"source_readback",
              [](const VariantMap& in, VariantMap& out) { return readback_family(in, out, Kind::SourceReadback); });
}
