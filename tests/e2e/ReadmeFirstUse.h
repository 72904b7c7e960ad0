#pragma once
// The README's first use, run as a person types it: the commands of its marked block, one at a
// time in one shell with a pause after each, each answer compared with the one the README shows
// under it, and how long each took.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramRig.h"

namespace e2etest {

struct ReadmeStep {
    std::string command;  // as the README writes it, lines joined
    std::string answer;   // the lines the README shows under it
};

inline constexpr const char* kFirstUseBegin = "<!-- first use: run by the tests, as written -->";
inline constexpr const char* kFirstUseEnd = "<!-- end of first use -->";

// The marked block's steps: "$ " starts a command (a here-document runs on to its end
// marker), the lines up to the next command are its answer.
inline std::vector<ReadmeStep> readme_first_use(const std::string& readme)
{
    std::vector<ReadmeStep> steps;
    const size_t begin = readme.find(kFirstUseBegin);
    const size_t end = readme.find(kFirstUseEnd);
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return steps;
    std::istringstream block(readme.substr(begin, end - begin));
    std::string line, here_end;
    std::getline(block, line); // the marker
    while (std::getline(block, line)) {
        if (line.rfind("    ", 0) != 0)
            continue; // prose and blank lines between the code
        line = line.substr(4);
        if (!here_end.empty()) {
            steps.back().command += "\n" + line;
            if (line == here_end)
                here_end.clear();
        } else if (line.rfind("$ ", 0) == 0) {
            steps.push_back({line.substr(2), ""});
            if (const auto at = line.find("<<'"); at != std::string::npos)
                here_end = line.substr(at + 3, line.find('\'', at + 3) - at - 3);
        } else if (!steps.empty()) {
            steps.back().answer += line + "\n";
        }
    }
    return steps;
}

// What may differ between two runs: GUIDs; and the README shows a reply without a line end
// (curl's) on a line of its own.
inline std::string without_guids(const std::string& text)
{
    static const std::regex guid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::string plain = std::regex_replace(text, guid, "<guid>");
    while (!plain.empty() && plain.back() == '\n')
        plain.pop_back();
    return plain;
}

inline void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Runs the steps in `folder` with the README's defaults replaced by this run's (ports), `pause`
// after each as a person reading the answer would, and checks each answer, with this run's
// values put back. Each step's own time, in seconds.
inline std::vector<double> run_readme_first_use(const std::vector<ReadmeStep>& steps, const fs::path& folder,
                                                const std::vector<std::pair<std::string, std::string>>& replaced,
                                                std::chrono::seconds pause = 5s)
{
    std::vector<double> took;
    EXPECT_FALSE(steps.empty()) << "no first-use block in the README";
    fs::create_directories(folder);
    const std::string marker = "=== step ";
    const fs::path times = folder / "first-use.times";
    std::string script = "set -u\ncd '" + folder.string() + "'\n";
    for (size_t i = 0; i < steps.size(); ++i) {
        std::string command = steps[i].command;
        for (const auto& [from, to] : replaced)
            replace_all(command, from, to);
        script += "echo '" + marker + std::to_string(i) + "'\necho $EPOCHREALTIME >> '" + times.string() + "'\n" +
                  command + "\necho $EPOCHREALTIME >> '" + times.string() + "'\nsleep " +
                  std::to_string(pause.count()) + "\n";
    }
    std::ofstream(folder / "first-use.sh") << script;
    const std::string output_file = (folder / "first-use.out").string();
    // Bounded: the README's own waits end within a minute, a step that hangs does not hold the run.
    const std::string run = "env PATH=/usr/bin:/bin HOME='" + folder.string() + "' timeout 300 bash '" +
                            (folder / "first-use.sh").string() + "' > '" + output_file + "' 2>&1";
    EXPECT_EQ(std::system(run.c_str()), 0) << script;
    const std::string output = read_file(output_file);
    for (size_t i = 0; i < steps.size(); ++i) {
        const std::string start = marker + std::to_string(i) + "\n";
        const size_t at = output.find(start);
        if (at == std::string::npos) {
            ADD_FAILURE() << "step " << i << " did not run:\n" << output;
            return took;
        }
        const size_t from = at + start.size();
        const size_t next = output.find(marker + std::to_string(i + 1) + "\n", from);
        std::string answer = output.substr(from, next == std::string::npos ? std::string::npos : next - from);
        for (const auto& [readme_text, this_run] : replaced)
            replace_all(answer, this_run, readme_text);
        EXPECT_EQ(without_guids(answer), without_guids(steps[i].answer)) << "$ " << steps[i].command;
    }
    std::istringstream stamps(read_file(times));
    double begin = 0, end = 0;
    while (took.size() < steps.size() && stamps >> begin >> end)
        took.push_back(end - begin);
    EXPECT_EQ(took.size(), steps.size()) << read_file(times);
    return took;
}

} // namespace e2etest
