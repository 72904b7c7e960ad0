/*
 * Decides from the text of the Host and Origin headers whether a local server may answer a
 * request. Host values are judged by parsing alone, with no name lookup. Origins go through
 * OriginPolicy, which combines the loopback test with the user's list and remembers which refusals
 * it has logged; that set is the only state shared between threads. process_admits_origin supplies
 * the list and the logger of the process.
 */
#include "servers/LoopbackHost.h"

#include <algorithm>
#include <cctype>

#include "core/ILogger.h"
#include "core/ProcessLogger.h"
#include "core/ProcessSettings.h"
#include "core/Settings.h"

namespace {

bool iequals(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
    // tolower is undefined for negative values, hence the casts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool starts_with_ci(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

enum class Listed { No, Exactly, ByWildcard };

// An exact entry wins over "*" wherever it stands: a wildcard hit is only remembered while the
// loop goes on, so "*" followed by the origin itself still gives Exactly.
Listed listed(std::string_view origin, const std::vector<std::string>& allowed)
{
    Listed found = Listed::No;
    for (const auto& entry : allowed) {
        if (iequals(entry, origin))
            return Listed::Exactly;
        if (entry == "*")
            found = Listed::ByWildcard;
    }
    return found;
}

// RFC 3986's unreserved and sub-delims characters, of which a host name is made (with %HH).
bool is_name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_percent_encoded_name(std::string_view name)
{
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%') {
            // Both hex digits must lie inside the name: "%41" passes, and a "%4" at the end is
            // refused before anything past it is read.
            if (i + 2 >= name.size() || !std::isxdigit(static_cast<unsigned char>(name[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(name[i + 2])))
                return false;
            i += 2;
        } else if (!is_name_char(name[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

bool is_valid_host_field(std::string_view host)
{
    std::string_view name = host;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        // A close at 1 is the empty literal "[]".
        if (close == std::string_view::npos || close == 1)
            return false;
        const std::string_view literal = host.substr(1, close - 1);
        if (!std::all_of(literal.begin(), literal.end(), [](char c) { return is_name_char(c) || c == ':'; }))
            return false;
        // The literal has been checked already; an empty name passes the final test, which leaves
        // just the port to judge.
        name = {};
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
        // Splitting at the first colon refuses an unbracketed address with several: "a:1:2" leaves
        // the port "1:2", which is not all digits. An empty port, as in "a:", is accepted.
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        if (name.empty())
            return false;
    } else if (host.empty()) {
        return false;
    }
    return is_percent_encoded_name(name) &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_loopback_host(std::string_view host)
{
    std::string_view name = host;
    // "[::1]" holds colons of its own: the port separator is the one after the bracket.
    const size_t search_from = !host.empty() && host.front() == '[' ? host.find(']') : 0;
    if (search_from == std::string_view::npos)
        return false;
    if (const size_t colon = host.find(':', search_from); colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        // Stricter than is_valid_host_field: a colon must be followed by one to five digits.
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        name = host.substr(0, colon);
    }
    // The whole name is compared, so text between the bracket and the port, as in "[::1]x:80",
    // refuses the host.
    return name == "127.0.0.1" || name == "[::1]" || iequals(name, "localhost");
}

// A path needs no test of its own: it ends up in the name ("localhost/x") or in the port ("80/x"),
// and is_loopback_host refuses both.
bool is_loopback_origin(std::string_view origin)
{
    for (const std::string_view scheme : {"http://", "https://"})
        if (starts_with_ci(origin, scheme))
            return is_loopback_host(origin.substr(scheme.size()));
    return false;
}

bool OriginPolicy::admits(const std::optional<std::string_view>& origin, const std::vector<std::string>& allowed,
                          ILogger* logger)
{
    if (!origin || is_loopback_origin(*origin) || listed(*origin, allowed) != Listed::No)
        return true;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        // Once the set is full, further new origins are refused without a log line, which bounds
        // both the memory and the log.
        if (logged_.size() < kLoggedLimit && !logged_.count(*origin))
            first = logged_.emplace(*origin).second;
    }
    // Logged after the lock is released, so a slow logger does not hold up other threads'
    // refusals.
    if (first && logger)
        logger->log_message(ILogger::Warning, "Refused a request from the web origin \"" + std::string(*origin) +
                                                  "\": add it to \"allowed_origins\" in settings.json to allow it");
    return false;
}

// Call it after admits has said yes: admission is not tested again, and an unlisted origin would
// be returned as it stands.
std::string OriginPolicy::allow_origin(const std::optional<std::string_view>& origin,
                                       const std::vector<std::string>& allowed)
{
    if (!origin)
        return {};
    if (!is_loopback_origin(*origin) && listed(*origin, allowed) == Listed::ByWildcard)
        return "*";
    return std::string(*origin);
}

OriginPolicy& OriginPolicy::process()
{
    static OriginPolicy policy;
    return policy;
}

bool process_admits_origin(const std::optional<std::string_view>& origin)
{
    if (!origin)
        return true;
    // Without settings the list is empty, which leaves loopback origins as the ones admitted.
    const auto settings = process_settings();
    const auto logger = process_logger();
    return OriginPolicy::process().admits(origin, settings ? settings->get_allowed_origins() : std::vector<std::string>{},
                                          logger.get());
}
