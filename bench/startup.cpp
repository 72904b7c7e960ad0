// Start-up to exit of the program beside /bin/true, both spawned the same way: the difference is
// the program's own cost (the logger's flush thread used to add up to half a second at exit).
// The program runs with a home of its own, so the user's settings and log stay untouched.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::filesystem::path& private_home()
{
    static const std::filesystem::path home = [] {
        auto folder = std::filesystem::temp_directory_path() / ("kavrin-bench-startup-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
            setenv(name, folder.c_str(), 1);
        return folder;
    }();
    return home;
}

void run_to_exit(benchmark::State& state, const char* program)
{
    private_home();
    char* argv[] = {const_cast<char*>(program), nullptr};
    for (auto _ : state) {
        pid_t child = 0;
        if (posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("spawn failed");
            return;
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the program did not exit cleanly");
            return;
        }
    }
}

void BinTrue(benchmark::State& state) { run_to_exit(state, "/bin/true"); }
void ProgramStartToExit(benchmark::State& state) { run_to_exit(state, KAVRIN_PROGRAM_PATH); }

} // namespace

BENCHMARK(BinTrue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ProgramStartToExit)->Unit(benchmark::kMillisecond)->UseRealTime();
