#pragma once
// The service program's entry: the installer's one-shot verbs, the relaunch when started by the
// init process, or the service itself until it ends.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct ProgramHooks {
    // Readies the process before anything else runs: Xlib threads, the end signals blocked and
    // read through a descriptor, the load-time initialiser, the crash reporter. Empty skips it.
    std::function<void()> prepare_process;
    // The parent's process id (1: started by init, so relaunch).
    std::function<int()> parent_pid;
    // Starts a program detached: 0, or an errno value.
    std::function<int(const std::string& path, const std::vector<std::string>& args)> spawn;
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

// Runs the verbs, the relaunch or the service; always 0. The caller then ends the process
// through ClassFactory::end_process (teardown, crash reporter stopped, log flushed, _exit), on
// every path, so no static destruction races surviving threads.
int run_main(const std::vector<std::string>& args, ProgramHooks hooks);
