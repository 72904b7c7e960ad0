/*
 * Starts a child process that holds the write end of a pipe, and reads the other end until a whole
 * line, the end of the stream or the deadline comes. The caller gets the pid and that line, and
 * later hands the pid to end_daemon, which signals the child and collects its exit status.
 */
#include "SpawnedDaemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace x11test {

namespace {

// Waits at most `timeout` for the child to end; true when it did.
bool reap(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Also reached when waitpid keeps failing, for instance because the pid is not a child of this
    // process; the full timeout passes first.
    return false;
}

} // namespace

SpawnedDaemon spawn_reporting_daemon(std::vector<std::string> args, int timeout_ms, bool quiet)
{
    SpawnedDaemon daemon;
    int fds[2];
    if (pipe(fds) != 0)
        return daemon;
    // Only the read end closes on exec. The write end must stay open in the child, under the very
    // number put into its arguments.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    for (auto& a : args)
        if (const auto at = a.find("{fd}"); at != std::string::npos)
            a.replace(at, 4, std::to_string(fds[1]));
    // These pointers lead into the strings of `args`, so they are taken after the replacement
    // above, which may move a string's storage.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // Standard error copies standard output, so this must follow the action that opens
        // /dev/null.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    const int spawned = posix_spawnp(&daemon.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy closed, a child that dies without writing ends the stream, and read
    // returns 0 at once instead of the loop waiting for the deadline.
    close(fds[1]);
    if (spawned != 0) {
        daemon.pid = -1;
        close(fds[0]);
        return daemon;
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The line may arrive in pieces; the deadline is fixed beforehand, so a piece does not extend
    // the wait.
    while (text.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char chunk[256];
        const ssize_t got = read(fds[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fds[0]);
    // Without a newline the line stays empty, but the pid is still set and the child may be
    // running, so the caller must still end it.
    if (const auto end = text.find('\n'); end != std::string::npos)
        daemon.line = text.substr(0, end);
    return daemon;
}

void end_daemon(pid_t pid)
{
    // kill() takes 0 as the caller's process group and -1 as every process it may signal, so the
    // pid of a failed start must stop here.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (!reap(pid, std::chrono::seconds(5))) {
        kill(pid, SIGKILL);
        reap(pid, std::chrono::seconds(5));
    }
}

} // namespace x11test
