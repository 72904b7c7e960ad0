#pragma once
// The crash reporter as the service sees it. One per process, made by ClassFactory only when
// usage reporting is enabled. Thread: init and stop on the main thread; log_sentry on any.
#include <string>

#include "core/Results.h"

class ISentry {
public:
    virtual Results init_sentry(std::string folder) = 0;
    virtual Results stop_sentry() = 0;
    virtual Results log_sentry(std::string message, std::string logger) = 0;
    virtual ~ISentry() = default;
};

// Over our own crash reporter (CrashReporter.h), which keeps its state process-wide.
class SentryWrapper : public ISentry {
public:
    // Reports go to `folder`/.sentry_error_reporting; they leave the machine only when a DSN is
    // configured at build time and usage reporting is still enabled when they are sent.
    Results init_sentry(std::string folder) override;
    Results stop_sentry() override;
    // Keeps a message report beside the crash reports; 2 when it could not be written.
    Results log_sentry(std::string message, std::string logger) override;
};

// "VeyraKavrin@<version> <build id>"
std::string crash_release_name();
