#pragma once
// Pools of GPU objects that filter-graph places ask for in every pass: one object per key, made
// on first request and shared by every caller with an equal key.
// Thread: any; each pool's mutex is held for the whole lookup-or-create step. Entries are
// dropped by clear() and drop_unused(), which must run where the objects may be released (the
// render thread).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gpu/PixelFormats.h"

// texture(width:1920,height:1080,format:6408,cols:5,rows:9,aspect:0.75,organization:0); the
// aspect with at most 6 significant digits, so keys differing beyond that name one texture.
std::string texture_pool_key(unsigned width, unsigned height, PixelFormats format, unsigned columns, unsigned rows,
                             float aspect, Organization organization);
// pbo(width:1920,height:1080,pitch:7680)
std::string pixel_buffer_pool_key(unsigned width, unsigned height, unsigned pitch);
// target(place:RENDERER_VIEW,width:3840,height:2160): the render targets of rebuilt graphs.
std::string render_target_pool_key(const std::wstring& place, unsigned width, unsigned height);

template <class Object>
class ResourcePool {
public:
    using Maker = std::function<std::shared_ptr<Object>()>;

    // The object under `key`; `make` runs only when the key is new, and what it gives (an
    // empty pointer too) stays under the key.
    std::shared_ptr<Object> get(const std::string& key, const Maker& make)
    {
        std::lock_guard lock(mutex_);
        auto [entry, added] = entries_.try_emplace(key);
        if (added)
            entry->second = make();
        return entry->second;
    }

    // Empties the pool; the objects are released after the lock is let go.
    void clear()
    {
        std::map<std::string, std::shared_ptr<Object>> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(entries_);
        }
    }

    // Drops the objects no one but the pool holds (after a rebuild took what it needs), so
    // the sizes of nets gone do not stay for the renderer's life; released after the lock.
    void drop_unused()
    {
        std::vector<std::shared_ptr<Object>> dropped;
        std::lock_guard lock(mutex_);
        for (auto entry = entries_.begin(); entry != entries_.end();)
            if (entry->second.use_count() <= 1) {
                dropped.push_back(std::move(entry->second));
                entry = entries_.erase(entry);
            } else {
                ++entry;
            }
    }

    size_t size()
    {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Object>> entries_; // guarded by mutex_
};
