/*
 * Passes the service's start, stop and message calls on to the crash reporter and hands back a
 * Results code. init_sentry builds the options, starts the reporter and logs whether that worked.
 * The wrapper itself holds no state, so every instance acts on the same reporter.
 */
#include "core/SentryWrapper.h"

#include "core/CrashReporter.h"
#include "core/Helpers.h"
#include "core/ProcessLogger.h"
#include "core/ProcessSettings.h"
#include "core/Settings.h"

#ifndef KAVRIN_CRASH_DSN
#define KAVRIN_CRASH_DSN ""
#endif
#ifndef KAVRIN_BUILD_ID
#define KAVRIN_BUILD_ID "00000000"
#endif

std::string crash_release_name()
{
    return "VeyraKavrin@" + VeyraKavrinVersion() + " " + KAVRIN_BUILD_ID;
}

Results SentryWrapper::init_sentry(std::string folder)
{
    crash_reporter::Options options;
    options.database_path = folder + "/.sentry_error_reporting";
    options.release = crash_release_name();
    options.dsn = KAVRIN_CRASH_DSN;
    // The switch can be turned off while the process runs; nothing is sent from then on.
    options.may_send = [] { return process_settings()->enable_utilization_telemetry(); };
    const Results started = crash_reporter::start(options);
    process_logger()->log_message(
        ILogger::Debug, "Crash reporter " + std::string(started == Completion ? "started" : "not started") +
                            ", reports in " + options.database_path +
                            (options.dsn.empty() ? " (kept on this machine)" : ""));
    return started;
}

Results SentryWrapper::stop_sentry()
{
    return crash_reporter::stop();
}

Results SentryWrapper::log_sentry(std::string message, std::string logger)
{
    std::string event_id;
    crash_reporter::capture_message("info", logger, message, event_id);
    // The result of capture_message is not used; an event_id that is still empty afterwards is
    // what counts as failure.
    return event_id.empty() ? Failure : Completion;
}
