/*
 * Keeps a list of the sources given to windows and takes the oldest back once their byte total
 * passes the budget. One lock covers a whole queue call: hand over, drop superseded entries,
 * append, evict from the front. Windows are held weakly, so an entry does not keep its window
 * alive.
 */
#include "servers/LegacyImageCache.h"

#include <utility>

#include "media/IFrameSource.h"
#include "renderer/IWindow.h"

void LegacyImageCache::queue(const std::shared_ptr<IWindow>& window, const std::wstring& name,
                             std::shared_ptr<IFrameSource> source, uint64_t bytes)
{
    if (!window)
        return;
    std::lock_guard lock(mutex_);
    window->queue_source(name, std::move(source));
    // Without this a replaced picture would count twice; the name also moves to the newest end.
    forget(window, name);
    entries_.push_back({window, name, bytes});
    held_ += bytes;
    // With a budget of 100, a 60 followed by a 70 evicts the 60; a lone 150 stays.
    while (held_ > budget_ && entries_.size() > 1) {
        Entry oldest = std::move(entries_.front());
        entries_.pop_front();
        held_ -= oldest.bytes;
        if (const auto holder = oldest.window.lock())
            holder->queue_source(oldest.name, nullptr);
    }
}

void LegacyImageCache::forget(const std::shared_ptr<IWindow>& window, const std::wstring& name)
{
    // A window gone holds nothing any more: its entries go with the next change.
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        const auto holder = entry->window.lock();
        if (holder && !(holder == window && entry->name == name)) {
            ++entry;
            continue;
        }
        held_ -= entry->bytes;
        entry = entries_.erase(entry);
    }
}

uint64_t LegacyImageCache::held_bytes() const
{
    std::lock_guard lock(mutex_);
    return held_;
}

LegacyImageCache& legacy_image_cache()
{
    static LegacyImageCache cache;
    return cache;
}
