#pragma once
// The one rule for a source whose medium does not load, whatever its kind: the load fails once
// a showing (the showing counts as shown, nothing is read again in it) and says so with one
// Warning, written at most once a minute for the same source.
// Thread: the threads that prepare the source; the flag, code and count are atomics, `mutex`
// guards the time of the last Warning.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/Results.h"

class LoadFailure {
public:
    static constexpr std::chrono::minutes kWarningInterval{1};

    // This showing's load of `path` failed with `code` (returned): counted, and warned of
    // unless the last Warning was less than a minute ago.
    Results fail(const std::string& path, Results code);
    // The same for a medium that loads but cannot be shown, saying why.
    Results fail_to_show(const std::string& path, const std::string& why, Results code);
    // The code of this showing's failed load; Completion while none failed.
    Results code() const { return failed_ ? code_.load() : Completion; }
    bool failed() const { return failed_; }
    // A new showing loads again.
    void begin_showing() { failed_ = false; }
    // Failed loads since the source was made, for diagnostics.
    uint64_t count() const { return count_; }

private:
    Results fail_with(Results code, const std::string& warning);

    std::atomic<bool> failed_{false};
    std::atomic<Results> code_{Completion};
    std::atomic<uint64_t> count_{0};
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> warned_at_; // mutex_
};
