/*
 * Keeps logged lines with their level in memory, under a mutex so that threads may log while a
 * test reads. Wide text is converted to UTF-8 and passed to the narrow overload, which does the
 * storing.
 */
#pragma once
// A logger that keeps every line, for tests that check what was logged.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Helpers.h"
#include "ILogger.h"

class CapturingLogger : public ILogger {
public:
    bool final_construct() override { return true; }
    Results log_message(Level level, const std::wstring& text) override
    {
        return log_message(level, wide_to_utf8_lossy(text));
    }
    Results log_message(Level level, const std::string& text) override
    {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, text);
        return Completion;
    }
    Results flush() override { return Completion; }
    std::vector<std::pair<Level, std::string>> lines()
    {
        // The copy is made under the lock, so later logging cannot disturb the caller's list.
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<Level, std::string>> lines_;
};
