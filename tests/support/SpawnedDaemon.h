#pragma once
// A daemon started for one test (Xvfb, dbus-daemon) that tells where it listens by writing one
// line to a file descriptor it is given on its command line.
#include <string>
#include <vector>

#include <sys/types.h>

namespace x11test {

struct SpawnedDaemon {
    pid_t pid = -1;   // -1 when it could not be started
    std::string line; // its first line, without the newline; empty when none came in time
};

// `args` holds "{fd}" where the write end of the pipe goes (alone or inside an argument). A
// `quiet` daemon's standard output and error go to /dev/null (one that keeps its own log).
SpawnedDaemon spawn_reporting_daemon(std::vector<std::string> args, int timeout_ms, bool quiet = false);

// SIGTERM, then SIGKILL if it has not ended within 5 s; reaped either way.
void end_daemon(pid_t pid);

} // namespace x11test
