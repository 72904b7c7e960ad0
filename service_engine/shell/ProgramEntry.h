#pragma once
// The service program's entry: the answers to --help and --version, the installer's one-shot
// verbs, or the service itself until it ends.
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct ProgramHooks {
    // Readies the process before anything else runs: Xlib threads, the end signals blocked and
    // read through a descriptor, the load-time initialiser, the crash reporter. Empty skips it.
    std::function<void()> prepare_process;
    // The single-instance rule's sleep between tries.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Runs the service (creation, then the main loop) until it ends.
    std::function<void(const std::vector<std::string>& args)> run_service;
    // The running executable's path.
    std::function<std::string()> executable_path;
};

// The program's hooks for real: each empty member of `hooks` takes its platform default.
ProgramHooks platform_program_hooks(ProgramHooks hooks = {});

// The allocator of a program that runs for days: buffers from 1 MiB on go back to the system
// when freed, and threads share a few arenas, enough that they seldom wait on each other. The
// in-process library leaves its host's allocator alone.
inline constexpr int kAllocatorArenas = 4;
void prepare_allocator();

// What the command line asks before anything starts: the usage for --help, the version for
// --version (both on `out`, status 0), or the usage on `err` for an unknown "--" option
// (status 2). Nothing when it asks for neither, and the program goes on.
std::optional<int> answer_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Runs the verbs or the service: the exit status, 0 unless a verb failed (1, said on standard
// error). The caller then ends the process through ClassFactory::end_process (teardown, crash
// reporter stopped, log flushed, _exit), on every path, so no static destruction races
// surviving threads.
int run_main(const std::vector<std::string>& args, ProgramHooks hooks);
