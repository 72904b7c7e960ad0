#pragma once
// Pools of GPU objects that filter-graph places ask for in every pass: one object per key, made
// on first request and shared by every caller with an equal key.
// Thread: any; each pool's mutex is held for the whole lookup-or-create step. Entries are
// dropped only by clear(), which must run where the objects may be released (the render thread).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

    size_t size()
    {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Object>> entries_; // guarded by mutex_
};
