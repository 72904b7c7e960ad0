#pragma once
// The request target of an HTTP request line, as the server routes it. Stateless.
#include <string>
#include <string_view>

struct RequestTarget {
    bool absolute = false;  // absolute form ("http://host:port/path"): `authority` names the host
    std::string authority; // the absolute form's host and port; empty otherwise
    std::string path;      // percent-decoded, without the query; "/" for an absolute form without one
};

// Origin form ("/path?query") and absolute form ("scheme://authority/path?query"); anything
// else (the asterisk form, say) is taken as a path, which no route has.
RequestTarget parse_request_target(std::string_view target);

// "%HH" sequences become their byte; a '%' without two hex digits after it stays as it is.
std::string percent_decoded(std::string_view text);
