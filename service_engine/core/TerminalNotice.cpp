/*
 * Keeps one process-wide record of server listens and a switch for writing to standard error. A
 * listen goes from begun to ended, with an address if served and an empty one if failed;
 * served_listens() blocks on the condition variable until each has ended or run out of time.
 */
#include "core/TerminalNotice.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

struct Listen {
    std::chrono::steady_clock::time_point begun;
    bool ended = false;
    std::string address; // empty: failed
};

struct Notices {
    std::mutex mutex;
    std::condition_variable listen_ended;
    bool enabled = false;
    std::map<std::string, Listen> listens;
};

Notices& notices()
{
    // Never deleted, so threads still running during static destruction find the mutex and map
    // intact.
    static Notices* held = new Notices; // written to until the process ends
    return *held;
}

void end_listen(const std::string& what, const std::string& address)
{
    auto& held = notices();
    {
        std::lock_guard lock(held.mutex);
        // Creates the entry when no listen_begun() came first; it is then already ended.
        auto& listen = held.listens[what];
        listen.ended = true;
        listen.address = address;
    }
    held.listen_ended.notify_all();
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

void listen_begun(const std::string& what)
{
    std::lock_guard lock(notices().mutex);
    // Overwrites an earlier listen of that name, so it counts as unended again.
    notices().listens[what] = Listen{std::chrono::steady_clock::now(), false, {}};
}

void listen_served(const std::string& what, const std::string& address)
{
    end_listen(what, address);
}

void listen_failed(const std::string& what, const std::string& line)
{
    // Releases the mutex before tell_terminal() takes it; it is not recursive.
    end_listen(what, {});
    tell_terminal(line);
}

std::map<std::string, std::string> served_listens(std::chrono::milliseconds bound)
{
    auto& held = notices();
    std::unique_lock lock(held.mutex);
    for (const auto& entry : held.listens) {
        const std::string& what = entry.first; // clang 14 captures no structured binding
        // The bound runs from each listen's own beginning, so two begun together with a 2 s bound
        // cost 2 s, not 4.
        held.listen_ended.wait_until(lock, entry.second.begun + bound, [&] { return held.listens.at(what).ended; });
    }
    std::map<std::string, std::string> served;
    for (const auto& [what, listen] : held.listens)
        if (listen.ended && !listen.address.empty())
            served[what] = listen.address;
    return served;
}
