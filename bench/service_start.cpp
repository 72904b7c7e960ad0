// The service program's start-up to READY (headless) beside a verb-mode run to its exit, and its
// idle cost over 10 s (CPU share of one core, resident memory) beside a bare 33 ms poll loop.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A temporary home and notify socket for one copy of the program.
struct Run {
    // Made unique by mkdtemp, and removed with everything in it by the destructor.
    fs::path root;
    std::string socket_path;
    int socket = -1;
    // Above zero while there is a child to end. wait_exit puts it back to -1, so the destructor
    // does not signal a number the system may have given to another process.
    pid_t pid = -1;

    // The socket is bound before the program is spawned: a READY sent early then waits in the
    // socket's queue until wait_ready reads it.
    explicit Run(const std::vector<std::string>& verbs)
    {
        // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
        // writable array.
        char pattern[] = "/tmp/kavrin-bench-XXXXXX";
        root = mkdtemp(pattern);
        fs::create_directories(root / "run");
        // Runtime directories are meant for their owner alone. The replace option sets exactly
        // 0700, whatever the umask left.
        fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
        socket_path = (root / "notify.sock").string();
        socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The address was zeroed and at most one byte less than the field is copied, so the path
        // stays terminated.
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // This is the child's whole environment; nothing of the benchmark's own is passed on.
        std::vector<std::string> env = {"HOME=" + root.string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
                                        "XDG_STATE_HOME=" + (root / "state").string(),
                                        "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                        "NOTIFY_SOCKET=" + socket_path, "PATH=/usr/bin:/bin"};
        std::vector<std::string> args{KAVRIN_PROGRAM_PATH};
        args.insert(args.end(), verbs.begin(), verbs.end());
        // These pointers lead into the strings of args and env, so neither vector may change
        // before the spawn. Both arrays end with a null pointer, as exec requires.
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn(&pid, KAVRIN_PROGRAM_PATH, nullptr, nullptr, argv.data(), envp.data());
    }
    // The child is waited for before its home is removed, so it cannot write into a folder that is
    // being deleted. The benchmarks set their time before this runs, so stopping is not measured.
    ~Run()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(socket);
        fs::remove_all(root);
    }
    // Any datagram with content counts as READY; the text is not looked at. False after 30 s of
    // silence.
    bool wait_ready()
    {
        pollfd watched {socket, POLLIN, 0};
        char buffer[64];
        return ::poll(&watched, 1, 30000) > 0 && ::recv(socket, buffer, sizeof buffer, 0) > 0;
    }
    void wait_exit()
    {
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_StartToReadyHeadless(benchmark::State& state)
{
    for (auto _ : state) {
        // The clock starts before the temporary home is made, so that small cost is part of the
        // figure.
        const auto start = Clock::now();
        Run run({});
        if (!run.wait_ready()) {
            state.SkipWithError("no READY");
            break;
        }
        state.SetIterationTime(seconds_since(start));
    }
}

void BM_VerbRunToExit(benchmark::State& state)
{
    for (auto _ : state) {
        const auto start = Clock::now();
        Run run({"/uninstall_previous_versions", "x"});
        run.wait_exit();
        state.SetIterationTime(seconds_since(start));
    }
}

// utime + stime of the process, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses. Cutting two characters past the last one makes field 3 the first to be read.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    // Both fields are in clock ticks: 150 + 50 ticks at 100 a second are 2.0 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rss_megabytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// The CPU share is the growth of the process's time over the real length of the sleep: 0.05 s used
// in 10 s is 0.5 percent.
void measure_idle(benchmark::State& state, pid_t pid)
{
    const double before = cpu_seconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    state.counters["cpu_percent_of_core"] = 100.0 * (cpu_seconds(pid) - before) / elapsed;
    state.counters["rss_MB"] = rss_megabytes(pid);
}

void BM_IdleService(benchmark::State& state)
{
    for (auto _ : state) {
        Run run({});
        if (!run.wait_ready()) {
            state.SkipWithError("no READY");
            break;
        }
        measure_idle(state, run.pid);
    }
}

// The baseline: a process doing nothing but 33 ms polls.
void BM_IdleBarePollLoop(benchmark::State& state)
{
    for (auto _ : state) {
        // The child is a fork without exec, so its resident memory is that of a copy of this
        // benchmark. It never leaves the loop and has to be killed.
        const pid_t pid = fork();
        if (pid == 0) {
            for (;;)
                ::poll(nullptr, 0, 33);
        }
        measure_idle(state, pid);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

} // namespace

// Manual time makes the reported figure the one given to SetIterationTime.
BENCHMARK(BM_StartToReadyHeadless)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VerbRunToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_IdleService)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_IdleBarePollLoop)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
