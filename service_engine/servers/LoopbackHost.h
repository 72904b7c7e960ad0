#pragma once
// The Host rule of every local server: only requests addressed to this machine's loopback
// names are served, which stops pages of other origins that rebind a name to 127.0.0.1.
#include <string_view>

// True for 127.0.0.1, localhost (any letter case) and [::1], each alone or followed by ':'
// and a port number. False for anything else, the empty text included.
bool is_loopback_host(std::string_view host);
