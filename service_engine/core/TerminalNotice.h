#pragma once
// What a person who started the service from a terminal is told there: one line once it serves,
// and one line for each start-up failure they must act on. Off until the program turns it on
// (only when standard error is a terminal), so the in-process library and a service started by
// autostart or a service manager write nothing: the log stays the record.
// The servers' listens are kept here too, so that the line names what is bound.
// Any thread; one mutex guards the switch, the listens and the writes.
#include <chrono>
#include <map>
#include <string>

void enable_terminal_notices(bool enabled);
bool terminal_notices_enabled();
// Writes `line` and a line end to standard error when enabled.
void tell_terminal(const std::string& line);

// A server's listen, by what the line calls it ("REST", "events", "legacy", "IPC"): begun (a
// listen on a thread of its own, not ended yet), then served at the address it is bound to
// ("http://127.0.0.1:41234"), or failed, told with `line`.
void listen_begun(const std::string& what);
void listen_served(const std::string& what, const std::string& address);
void listen_failed(const std::string& what, const std::string& line);
// Once every listen begun has ended, or waited for `bound` from its beginning: what is served,
// by name (the failed and the unended left out).
std::map<std::string, std::string> served_listens(std::chrono::milliseconds bound);
