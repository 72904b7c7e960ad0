#pragma once
// A server's bound on its open connections, and its word when it turns clients away: one
// Warning a minute at most while at the cap, and likewise while accepting fails (out of
// descriptors, say), when the accept loop waits before it tries again rather than spinning.
// Thread: the server's io thread only.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/ILogger.h"

class ConnectionCap {
public:
    static constexpr std::size_t kLimit = 256;
    static constexpr std::chrono::minutes kWarningEvery{1};
    static constexpr std::chrono::milliseconds kAcceptRetry{50};

    // `server` starts each line; `at_cap` says what the server does there.
    ConnectionCap(std::string server, std::string at_cap, std::function<std::shared_ptr<ILogger>()> logger);

    // True when `open` connections leave no room for another (the Warning when due).
    bool full(std::size_t open);
    // An accept failed for another reason than the listener's close (the Warning when due).
    void accept_failed(const std::string& reason);

private:
    // One line a minute at most.
    struct Throttle {
        std::optional<std::chrono::steady_clock::time_point> last;
        bool due();
    };
    void warn(Throttle& throttle, const std::string& text);

    const std::string server_;
    const std::string at_cap_;
    const std::function<std::shared_ptr<ILogger>()> logger_;
    Throttle full_;
    Throttle failing_;
};
