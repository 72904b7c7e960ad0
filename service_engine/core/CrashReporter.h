#pragma once
// A small crash reporter: fatal-signal handlers write a report file (signal, release,
// backtrace) and let the signal take its course; message reports are files as well; pending
// reports are posted to a Sentry-style store endpoint from a thread of its own.
// Thread: start/stop from one thread; capture_message and on_thread_start from any. The
// handlers touch only buffers filled before they were installed.
#include <functional>
#include <string>

#include "core/Results.h"

namespace crash_reporter {

struct Options {
    std::string database_path; // folder of the report files, created by start
    std::string release;
    std::string dsn;           // "scheme://key@host[:port]/project"; empty: nothing is sent
    // Asked before each report is sent; a report that may not be sent stays in the folder.
    std::function<bool()> may_send;
};

// Installs the handlers (SEGV, BUS, FPE, ILL, ABRT, on an alternate stack) and, with a DSN,
// starts sending what earlier runs left. 2 when the folder or a handler cannot be set up.
Results start(const Options& options);
// Gives the calling thread an alternate signal stack of its own, kept until the thread ends,
// so that the handlers can still write a report after the thread's own stack overflowed (a
// signal's alternate stack is per thread). Every thread the service starts calls this first
// thing; it may be called again, and before or without start. A thread that already has an
// alternate stack (the one start set, or a sanitizer's) keeps it.
void on_thread_start();
// Restores the previous handlers and waits for the sender. 2 when not started.
Results stop();
// Writes a message report; its id (32 hex digits) into event_id, empty on failure.
Results capture_message(const std::string& level, const std::string& logger, const std::string& message,
                        std::string& event_id);

// Posts every report file of `folder` to the DSN's store endpoint, deleting each one that was
// accepted (2xx). 0 when every report was sent, 2 otherwise (also for a malformed DSN).
Results send_pending_reports(const std::string& folder, const std::string& dsn,
                             const std::function<bool()>& may_send);

} // namespace crash_reporter
