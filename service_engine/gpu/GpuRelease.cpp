#include "gpu/GpuRelease.h"

#include <atomic>
#include <mutex>

#include "core/ProcessLogger.h"
#include "gpu/IGLContext.h"
#include "gpu/OpenGLEncapsulation.h"

namespace {

struct PosterSlot {
    std::mutex mutex;
    GpuReleasePoster poster; // guarded by mutex
    std::atomic<uint64_t> dropped{0};
};

// Never destroyed: textures let go of during exit, on any thread, still find it.
PosterSlot& poster_slot()
{
    static auto* slot = new PosterSlot;
    return *slot;
}

} // namespace

void SetGpuReleasePoster(GpuReleasePoster poster)
{
    auto& slot = poster_slot();
    std::lock_guard lock(slot.mutex);
    slot.poster = std::move(poster);
}

GpuReleasePoster DestructorListPoster(std::shared_ptr<CommandQueue> queue)
{
    return [queue = std::move(queue)](CommandQueue::Function function) { queue->post_destructor(function); };
}

bool PostGpuRelease(GpuRelease release)
{
    GpuReleasePoster poster;
    {
        auto& slot = poster_slot();
        std::lock_guard lock(slot.mutex);
        poster = slot.poster;
    }
    if (!poster) {
        ++poster_slot().dropped;
        process_logger()->log_message(ILogger::Error,
                                                     "GPU object released with no destructor list to run it");
        return false;
    }
    // Posted outside the slot's lock: the poster takes the destructor-list lock.
    poster([release = std::move(release)](std::shared_ptr<Renderer>) { RunGpuRelease(release); });
    return true;
}

uint64_t DroppedGpuReleases()
{
    return poster_slot().dropped.load();
}

void RunGpuRelease(const GpuRelease& release)
{
    if (!release.table || !release.release)
        return;
    // The names belong to the owner's context: deleting them in whichever context the render
    // thread has current would free another display's object and leak this one.
    auto* owner = static_cast<IGLContext*>(release.table->GetOpenGLContext());
    // The owner let its context go (its window deletes it): the names went with it, and no
    // other context may be asked to delete them.
    if (!owner)
        return;
    const bool switched = !owner->is_current();
    if (switched)
        release.table->MakeCurrent();
    release.release(*release.table);
    // Leave no other display's context current: its window may delete that context next, and
    // every renderer makes its own context current before it draws.
    if (switched)
        owner->clear_current();
}
