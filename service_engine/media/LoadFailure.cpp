/*
 * Records a failed load and limits its warnings; both public calls only word the message and end
 * in fail_with.
 */
#include "media/LoadFailure.h"

#include "core/ILogger.h"
#include "core/ProcessLogger.h"

Results LoadFailure::fail(const std::string& path, Results code)
{
    return fail_with(code, "Unable to load " + path + "; it counts as shown");
}

Results LoadFailure::fail_to_show(const std::string& path, const std::string& why, Results code)
{
    return fail_with(code, "Unable to show " + path + ": " + why + "; it counts as shown");
}

Results LoadFailure::fail_with(Results code, const std::string& warning)
{
    // Stored before the flag, so a thread that sees failed_ set reads this code.
    code_ = code;
    failed_ = true;
    ++count_;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        // Suppressed failures don't move the time: of failures at 0, 30 and 61 s, the first and
        // last warn.
        if (warned_at_ && now - *warned_at_ < kWarningInterval)
            return code;
        warned_at_ = now;
    }
    process_logger()->log_message(ILogger::Warning, warning);
    return code;
}
