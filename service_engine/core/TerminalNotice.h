#pragma once
// What a person who started the service from a terminal is told there: one line once it serves,
// and one line for each start-up failure they must act on. Off until the program turns it on
// (only when standard error is a terminal), so the in-process library and a service started by
// autostart or a service manager write nothing: the log stays the record.
// Any thread; one mutex guards the switch, the failed addresses and the writes.
#include <string>

void enable_terminal_notices(bool enabled);
bool terminal_notices_enabled();
// Writes `line` and a line end to standard error when enabled.
void tell_terminal(const std::string& line);
// The same for a server that could not listen on `address`, as the line that says where the
// service serves names it ("http://127.0.0.1:33334"): that line then leaves it out.
void tell_terminal_not_served(const std::string& address, const std::string& line);
bool terminal_address_failed(const std::string& address);
