/*
 * Splits a request target into authority and path for routing. scheme_length decides whether the
 * target is in absolute form; if so, parse_request_target peels off scheme and authority, and what
 * remains goes through the same path handling as an origin-form target. The query or fragment is
 * cut off first and only then is the path decoded.
 */
#include "servers/RequestTarget.h"

#include <algorithm>
#include <cctype>

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// The length of a URI scheme followed by "://" at the start of `target`, or 0.
size_t scheme_length(std::string_view target)
{
    const size_t end = target.find("://");
    if (end == 0 || end == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(target[0])))
        return 0;
    const bool scheme = std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(end), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    return scheme ? end : 0;
}

} // namespace

std::string percent_decoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // One pass, so decoded bytes are not decoded again: "%2541" gives "%41". A '+' stays a
        // '+'.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

RequestTarget parse_request_target(std::string_view target)
{
    RequestTarget out;
    if (const size_t scheme = scheme_length(target); scheme > 0) {
        out.absolute = true;
        const std::string_view rest = target.substr(scheme + 3);
        const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
        out.authority = std::string(rest.substr(0, authority_end));
        target = rest.substr(authority_end);
    }
    // Cut before decoding, so an encoded "%3F" stays in the path as '?' instead of starting a
    // query.
    const std::string_view path = target.substr(0, std::min(target.find_first_of("?#"), target.size()));
    out.path = path.empty() && out.absolute ? "/" : percent_decoded(path);
    return out;
}
