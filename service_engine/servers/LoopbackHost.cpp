#include "servers/LoopbackHost.h"

#include <algorithm>
#include <cctype>

namespace {

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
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
