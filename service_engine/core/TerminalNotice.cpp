#include "core/TerminalNotice.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace {

struct Notices {
    std::mutex mutex;
    bool enabled = false;
    std::set<std::string> failed;
};

Notices& notices()
{
    static Notices* held = new Notices; // written to until the process ends
    return *held;
}

} // namespace

void enable_terminal_notices(bool enabled)
{
    std::lock_guard lock(notices().mutex);
    notices().enabled = enabled;
}

bool terminal_notices_enabled()
{
    std::lock_guard lock(notices().mutex);
    return notices().enabled;
}

void tell_terminal(const std::string& line)
{
    std::lock_guard lock(notices().mutex);
    if (!notices().enabled)
        return;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void tell_terminal_not_served(const std::string& address, const std::string& line)
{
    {
        std::lock_guard lock(notices().mutex);
        notices().failed.insert(address);
    }
    tell_terminal(line);
}

bool terminal_address_failed(const std::string& address)
{
    std::lock_guard lock(notices().mutex);
    return notices().failed.count(address) != 0;
}
