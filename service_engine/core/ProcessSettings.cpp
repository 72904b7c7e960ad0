#include "core/ProcessSettings.h"

#include <exception>
#include <mutex>

#include "core/Helpers.h"
#include "core/ProcessLogger.h"
#include "core/Settings.h"

std::shared_ptr<Settings> process_settings()
{
    static std::mutex mutex;
    static std::shared_ptr<Settings> settings;
    std::lock_guard lock(mutex);
    if (!settings) {
        settings = std::make_shared<Settings>();
        Results loaded = Failure;
        std::wstring reason;
        // The first caller may be any worker thread: a missing home or settings folder must
        // not end it.
        try {
            loaded = settings->final_construct();
        } catch (const std::exception& error) {
            reason = L" (" + utf8_to_wide_lossy(error.what()) + L")";
        }
        // The first run has no file yet: nothing is wrong.
        if (loaded == FileNotFound && reason.empty())
            process_logger()->log_message(ILogger::Info, L"No persistent settings file yet: running with defaults.");
        else if (loaded != Completion)
            process_logger()->log_message(
                ILogger::Error, L"Unable to load persistent settings from filesystem: running with defaults." + reason);
    }
    return settings;
}
