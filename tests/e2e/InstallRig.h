#pragma once
// Running the build's install and packaging tools from a test.
#include <cstdio>
#include <string>
#include <utility>

#include "ProgramRig.h"

namespace e2etest {

// What `command` (run by the shell) prints on standard output, and whether it ended with 0.
inline std::pair<std::string, bool> command_output(const std::string& command)
{
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {text, false};
    char buffer[4096];
    while (const size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, got);
    return {text, ::pclose(pipe) == 0};
}

// `path` as one shell word (the tests' temporary paths hold no quote).
inline std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Installs this build, or one component of it, under `prefix`: empty, or what went wrong.
inline std::string cmake_install(const fs::path& prefix, const std::string& component = "")
{
    const auto [log, done] =
        command_output(std::string(KAVRIN_CMAKE_COMMAND) + " --install " + quoted(KAVRIN_BUILD_DIR) + " --prefix " +
                       quoted(prefix) + (component.empty() ? "" : " --component " + component) + " 2>&1");
    return done ? "" : "cmake --install failed:\n" + log;
}

} // namespace e2etest
