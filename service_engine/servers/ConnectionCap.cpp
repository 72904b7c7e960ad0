/*
 * Compares the open count with the limit and logs through warn, with a separate Throttle for each
 * kind of warning so that neither silences the other.
 */
#include "servers/ConnectionCap.h"

#include <utility>

ConnectionCap::ConnectionCap(std::string server, std::string at_cap, std::function<std::shared_ptr<ILogger>()> logger)
    : server_(std::move(server)), at_cap_(std::move(at_cap)), logger_(std::move(logger))
{
}

bool ConnectionCap::full(std::size_t open)
{
    if (open < kLimit)
        return false;
    warn(full_, server_ + ": " + std::to_string(kLimit) + " connections are open, the most it takes; " + at_cap_);
    return true;
}

void ConnectionCap::accept_failed(const std::string& reason)
{
    warn(failing_, server_ + ": Could not accept a connection (" + reason + "); trying again");
}

bool ConnectionCap::Throttle::due()
{
    // After a warning at 0 s, one at 59 s is dropped and one at 60 s passes, as dropped ones leave
    // `last` alone.
    const auto now = std::chrono::steady_clock::now();
    if (last && now - *last < kWarningEvery)
        return false;
    last = now;
    return true;
}

void ConnectionCap::warn(Throttle& throttle, const std::string& text)
{
    if (!throttle.due())
        return;
    // The minute is already used up here, even when there is no logger.
    if (const auto logger = logger_ ? logger_() : nullptr)
        logger->log_message(ILogger::Warning, text);
}
