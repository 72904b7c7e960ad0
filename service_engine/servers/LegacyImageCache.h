#pragma once
// The pictures the legacy channel has queued in display windows, by window and name, oldest
// first: past the byte budget the oldest leave their window (a show of a name gone is ignored,
// as for any name the window does not hold), so that no client fills the process's memory
// with cached pictures.
// Thread: the threads that decode messages. `mutex_` guards the list, and is held while a
// window is given or relieved of a source (the window takes only its own lock inside).
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

class IFrameSource;
class IWindow;

class LegacyImageCache {
public:
    static constexpr uint64_t kBudgetBytes = uint64_t(256) << 20;

    explicit LegacyImageCache(uint64_t budget_bytes = kBudgetBytes) : budget_(budget_bytes) {}

    // Queues `source` (showing a picture of `bytes`) in `window` under `name`, replacing what the
    // name held; then lets the oldest others go while the total is over the budget. The newest
    // stays, however large.
    void queue(const std::shared_ptr<IWindow>& window, const std::wstring& name, std::shared_ptr<IFrameSource> source,
               uint64_t bytes);
    uint64_t held_bytes() const;

private:
    struct Entry {
        std::weak_ptr<IWindow> window;
        std::wstring name;
        uint64_t bytes = 0;
    };
    void forget(const std::shared_ptr<IWindow>& window, const std::wstring& name); // mutex_ held

    const uint64_t budget_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_; // mutex_; oldest first
    uint64_t held_ = 0;         // mutex_; the sum of the entries' bytes
};

// The process's: the one the legacy channel's messages queue their pictures through.
LegacyImageCache& legacy_image_cache();
