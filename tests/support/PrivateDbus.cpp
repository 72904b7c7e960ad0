/*
 * Starts dbus-daemon through the spawn helper, keeps its pid for the destructor to end, and words
 * a failed start and a missing address as separate errors.
 */
#include "PrivateDbus.h"

#include "SpawnedDaemon.h"

namespace x11test {

PrivateDbus::PrivateDbus()
{
    const auto daemon = spawn_reporting_daemon(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"}, 10000);
    pid_ = daemon.pid;
    if (pid_ <= 0)
        error_ = "dbus-daemon could not be started (is the dbus package installed?)";
    else if (daemon.line.empty())
        error_ = "dbus-daemon did not report its address in time";
    address_ = daemon.line;
}

PrivateDbus::~PrivateDbus()
{
    end_daemon(pid_);
}

} // namespace x11test
