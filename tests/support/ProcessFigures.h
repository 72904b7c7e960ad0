#pragma once
// What another process holds now, read from /proc: resident memory, threads, open descriptors,
// and the CPU time it has used.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

struct ProcessFigures {
    double rss_mb = 0;
    int threads = 0;
    int descriptors = 0;
    bool read = false; // false once the process is gone
};

inline ProcessFigures process_figures(pid_t pid)
{
    ProcessFigures figures;
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream status(folder + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "VmRSS:") {
            double kb = 0;
            fields >> kb;
            figures.rss_mb = kb / 1024.0;
            figures.read = true;
        } else if (key == "Threads:") {
            fields >> figures.threads;
        }
    }
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder + "/fd", error), end; !error && it != end; it.increment(error))
        ++figures.descriptors;
    return figures;
}

// The process's peak resident size (VmHWM) in MB, and a restart of that peak from its size now.
inline double peak_rss_mb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        double kb = 0;
        if (fields >> key >> kb && key == "VmHWM:")
            return kb / 1024.0;
    }
    return -1;
}

inline void reset_peak_rss(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// User and system CPU seconds of a /proc ".../stat" file; negative when it cannot be read.
inline double stat_cpu_seconds(const std::string& path)
{
    std::ifstream stat(path);
    std::string text;
    if (!std::getline(stat, text))
        return -1;
    // Fields after the command name, which may hold spaces: utime and stime are the 12th and 13th.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 0; i < 11 && fields >> field; ++i) {
    }
    if (!(fields >> user >> system))
        return -1;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User and system CPU seconds the process has used; negative once it is gone.
inline double cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

// Each live thread's CPU seconds by thread id.
inline std::map<pid_t, double> thread_cpu_seconds(pid_t pid)
{
    std::map<pid_t, double> threads;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
        const std::string tid = it->path().filename().string();
        if (const double seconds = stat_cpu_seconds(it->path().string() + "/stat"); seconds >= 0)
            threads[static_cast<pid_t>(std::stol(tid))] = seconds;
    }
    return threads;
}

// Waits until the process has gone two seconds in a row using under a tenth of a core (work
// it was handed has run), at most `limit`: the seconds waited, or -1 when it never got quiet.
inline double wait_until_quiet(pid_t pid, std::chrono::seconds limit)
{
    const auto start = std::chrono::steady_clock::now();
    double last = cpu_seconds(pid);
    int quiet = 0;
    while (last >= 0 && std::chrono::steady_clock::now() - start < limit) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double now = cpu_seconds(pid);
        quiet = now >= 0 && now - last < 0.1 ? quiet + 1 : 0;
        last = now;
        if (quiet == 2)
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return -1;
}

inline std::string describe(const ProcessFigures& f)
{
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << f.rss_mb << " MB, " << f.threads << " threads, " << f.descriptors << " descriptors";
    return out.str();
}

} // namespace testsupport
