/*
 * Builds one shared cache lazily: the setter stores a maker, and the getter runs it while the slot
 * holds no cache.
 */
#include "media/ProcessFileCache.h"

#include <mutex>
#include <utility>

#include "core/ProcessLogger.h"
#include "media/IFileCache.h"

namespace {

struct FileCacheSlot {
    std::mutex mutex;
    std::shared_ptr<IFileCache> cache;
    ProcessFileCacheMaker maker;
};

FileCacheSlot& file_cache_slot()
{
    static FileCacheSlot slot;
    return slot;
}

} // namespace

std::shared_ptr<IFileCache> process_file_cache()
{
    auto& slot = file_cache_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.cache && slot.maker) {
        // The lock is held here, so the maker must not call either function; an empty result is
        // tried again next call.
        slot.cache = slot.maker();
        if (slot.cache && slot.cache->final_construct() != Completion)
            process_logger()->log_message(ILogger::Error, L"File cache did not construct properly");
    }
    return slot.cache;
}

void set_process_file_cache_maker(ProcessFileCacheMaker maker)
{
    auto& slot = file_cache_slot();
    std::lock_guard lock(slot.mutex);
    // A cache already made stays in use.
    slot.maker = std::move(maker);
}
