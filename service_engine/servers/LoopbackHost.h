#pragma once
// The Host and Origin rules of every local server. The Host rule stops pages that rebind a
// name to 127.0.0.1; the Origin rule stops the pages a user happens to open (which send a
// correct Host) from driving the service, unless the user listed them in "allowed_origins".
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class ILogger;

// True for 127.0.0.1, localhost (any letter case) and [::1], each alone or followed by ':'
// and a port number. False for anything else, the empty text included.
bool is_loopback_host(std::string_view host);

// True for a well-formed Host value: a host name, an IPv4 address or a bracketed IP literal,
// optionally followed by ':' and digits. False for the empty text, spaces, '@', '/' and the like.
bool is_valid_host_field(std::string_view host);

// True for http:// or https:// (any letter case) followed by a loopback host as above, and
// nothing after it (no path).
bool is_loopback_origin(std::string_view origin);

// Thread: any; `mutex_` guards the origins already logged.
class OriginPolicy {
public:
    static constexpr std::size_t kLoggedLimit = 256; // distinct refused origins remembered

    // True when a request may be served: it has no Origin, or its origin is a loopback one or
    // is listed in `allowed` (the "allowed_origins" setting; "*" there admits every origin).
    // A refusal logs one Warning line naming the setting, once per distinct origin.
    bool admits(const std::optional<std::string_view>& origin, const std::vector<std::string>& allowed,
                ILogger* logger);

    // The "Access-Control-Allow-Origin" value for an admitted request: its own origin, or "*"
    // when only a "*" in `allowed` admitted it; empty (no header) when it carries no Origin.
    static std::string allow_origin(const std::optional<std::string_view>& origin,
                                    const std::vector<std::string>& allowed);

    // The one policy of the process.
    static OriginPolicy& process();

private:
    std::mutex mutex_;
    std::set<std::string, std::less<>> logged_; // guarded by mutex_
};

// The process's policy with the settings' "allowed_origins" and the process logger, for the
// WebSocket handshakes.
bool process_admits_origin(const std::optional<std::string_view>& origin);
