#pragma once
// What another process holds now, read from /proc: resident memory, threads, open descriptors.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

inline std::string describe(const ProcessFigures& f)
{
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << f.rss_mb << " MB, " << f.threads << " threads, " << f.descriptors << " descriptors";
    return out.str();
}

} // namespace testsupport
