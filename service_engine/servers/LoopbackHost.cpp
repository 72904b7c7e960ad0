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
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool starts_with_ci(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

enum class Listed { No, Exactly, ByWildcard };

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

} // namespace

bool is_loopback_host(std::string_view host)
{
    std::string_view name = host;
    // "[::1]" holds colons of its own: the port separator is the one after the bracket.
    const size_t search_from = !host.empty() && host.front() == '[' ? host.find(']') : 0;
    if (search_from == std::string_view::npos)
        return false;
    if (const size_t colon = host.find(':', search_from); colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        name = host.substr(0, colon);
    }
    return name == "127.0.0.1" || name == "[::1]" || iequals(name, "localhost");
}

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
        if (logged_.size() < kLoggedLimit && !logged_.count(*origin))
            first = logged_.emplace(*origin).second;
    }
    if (first && logger)
        logger->log_message(ILogger::Warning, "Refused a request from the web origin \"" + std::string(*origin) +
                                                  "\": add it to \"allowed_origins\" in settings.json to allow it");
    return false;
}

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
    const auto settings = process_settings();
    const auto logger = process_logger();
    return OriginPolicy::process().admits(origin, settings ? settings->get_allowed_origins() : std::vector<std::string>{},
                                          logger.get());
}
