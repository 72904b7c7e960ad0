#pragma once
// The Host rule of the client servers: only loopback names, so a web page that rebinds its
// DNS name to 127.0.0.1 cannot reach them.
#include <string_view>

// 127.0.0.1, localhost (any case) or [::1], with or without ":port".
bool is_loopback_host(std::string_view host);
