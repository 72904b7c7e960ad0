/*
 * Collects log lines as level and wide text pairs and answers questions about them. Both
 * log_message overloads end in one locked append, and the queries go through entries(), which
 * copies the list under the lock. A query therefore scans a snapshot without holding the mutex,
 * and lines logged meanwhile show up only in the next one.
 */
#pragma once
// A logger that keeps every line it is handed, for tests that check what was logged.
// Thread: any caller; `mutex_` guards the entries.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/Helpers.h"
#include "core/ILogger.h"

namespace testsupport {

class RecordingLogger : public ILogger {
public:
    using Entry = std::pair<Level, std::wstring>;

    bool final_construct() override { return true; }
    Results log_message(Level level, const std::wstring& text) override
    {
        std::lock_guard lock(mutex_);
        entries_.emplace_back(level, text);
        return Completion;
    }
    Results log_message(Level level, const std::string& text) override
    {
        // Takes no lock here: the wide overload locks, and std::mutex cannot be locked twice by
        // one thread.
        return log_message(level, utf8_to_wide_lossy(text));
    }
    Results flush() override { return Completion; }

    void clear()
    {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    std::vector<Entry> entries()
    {
        std::lock_guard lock(mutex_);
        // The copy is made before the lock is released, so callers can iterate while other threads
        // log.
        return entries_;
    }
    // UTF-8 form, for comparing with narrow expectations.
    std::vector<std::pair<Level, std::string>> narrow_entries()
    {
        std::vector<std::pair<Level, std::string>> out;
        for (auto& [level, text] : entries())
            out.emplace_back(level, wide_to_utf8_lossy(text));
        return out;
    }
    std::vector<std::wstring> texts(Level level)
    {
        std::vector<std::wstring> out;
        for (auto& [l, text] : entries())
            if (l == level)
                out.push_back(text);
        return out;
    }
    bool has(Level level, const std::wstring& text)
    {
        for (const auto& [l, t] : entries())
            if (l == level && t == text)
                return true;
        return false;
    }
    size_t count(Level level) { return texts(level).size(); }
    size_t count(Level level, const std::wstring& text)
    {
        size_t n = 0;
        // Adds 1 when both level and whole text match, else 0.
        for (const auto& [l, t] : entries())
            n += l == level && t == text;
        return n;
    }
    bool has_prefix(Level level, const std::wstring& prefix)
    {
        // A text shorter than the prefix compares unequal, and an empty prefix matches any entry
        // of the level.
        for (const auto& [l, t] : entries())
            if (l == level && t.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

} // namespace testsupport
