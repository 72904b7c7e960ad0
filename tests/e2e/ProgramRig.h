#pragma once
// The built program, each copy with its own temporary home, runtime folder and notify socket.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "FreePort.h"
#include "TempDir.h"

namespace e2etest {

using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::TempDir;
namespace fs = std::filesystem;

inline const char* const kProgram = KAVRIN_PROGRAM_PATH;

// One user's home for the program: HOME, the XDG folders and a private runtime folder.
class Home {
public:
    Home()
    {
        fs::create_directories(temp.path() / "home/.config/Veyra/Kavrin");
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    }
    fs::path home() const { return temp.path() / "home"; }
    fs::path runtime() const { return temp.path() / "run"; }
    fs::path settings_file() const { return home() / ".config/Veyra/Kavrin/settings.json"; }
    fs::path path(const std::string& name) const { return temp.path() / name; }
    std::string log_text() const
    {
        std::string text;
        const fs::path logs = home() / ".local/state/Veyra/Kavrin 2.4.10/logs";
        if (fs::exists(logs))
            for (const auto& entry : fs::directory_iterator(logs))
                text += read_file(entry.path());
        return text;
    }
    std::map<std::string, std::string> environment(bool with_display) const
    {
        std::map<std::string, std::string> env{
            {"HOME", home().string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"XDG_STATE_HOME", (home() / ".local/state").string()},
            {"XDG_CACHE_HOME", (home() / ".cache").string()},
            {"XDG_RUNTIME_DIR", runtime().string()},
            {"PATH", "/usr/bin:/bin"},
        };
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                env[name] = value;
        // The program ends by _exit, past the end's deadline without joining the threads it
        // leaves: no leak. TSan's second of sleep at exit would count in the end's timing.
        if (env.count("TSAN_OPTIONS"))
            env["TSAN_OPTIONS"] += ":report_thread_leaks=0:atexit_sleep_ms=0";
        if (with_display) {
            if (const char* display = std::getenv("DISPLAY"))
                env["DISPLAY"] = display;
            if (const char* authority = std::getenv("XAUTHORITY"))
                env["XAUTHORITY"] = authority;
        }
        return env;
    }

private:
    TempDir temp;
};

// A running copy of the program with its own notify socket.
class Program {
public:
    // `extra` adds to (or replaces in) the home's environment; `program` is the executable
    // started, and `stderr_fd` (`stdout_fd`), when set, becomes its standard error (output).
    Program(const Home& home, std::vector<std::string> args, bool with_display = false, std::string name = "notify",
            const std::map<std::string, std::string>& extra = {}, const std::string& program = kProgram,
            int stderr_fd = -1, int stdout_fd = -1)
    {
        socket_path_ = home.path(name + ".sock").string();
        fs::remove(socket_path_);
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

        auto env = home.environment(with_display);
        env["NOTIFY_SOCKET"] = socket_path_;
        for (const auto& [key, value] : extra)
            env[key] = value;
        std::vector<std::string> env_text;
        for (const auto& [key, value] : env)
            env_text.push_back(key + "=" + value);
        args.insert(args.begin(), program);
        std::vector<char*> argv, envp;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (auto& entry : env_text)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stderr_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
        if (stdout_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program()
    {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(socket_);
    }

    // True once the program sent READY=1 within `timeout`.
    bool wait_ready(std::chrono::milliseconds timeout = 30s)
    {
        ready_ = ready_ || wait_notice("READY=1", timeout);
        return ready_;
    }
    // True once a datagram on the notify socket held `state` within `timeout`; the datagrams
    // before it are read and dropped.
    bool wait_notice(const std::string& state, std::chrono::milliseconds timeout)
    {
        const auto give_up = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            pollfd watched {socket_, POLLIN, 0};
            if (::poll(&watched, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 100))) > 0) {
                char buffer[256] = {};
                const ssize_t got = ::recv(socket_, buffer, sizeof buffer - 1, 0);
                if (got > 0 && std::string(buffer, static_cast<size_t>(got)).find(state) != std::string::npos)
                    return true;
            } else if (exited(0ms)) {
                return false;
            }
            if (left.count() <= 0)
                return false;
        }
    }
    // The exit status once the program ended within `timeout`; -1 for a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout)
    {
        exited(timeout);
        return status_;
    }
    void signal(int number) { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }

private:
    bool exited(std::chrono::milliseconds timeout)
    {
        const auto give_up = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (status_)
                return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= give_up)
                return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    std::string socket_path_;
    int socket_ = -1;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::optional<int> status_;
};

using testsupport::free_port;

// The end every test's program must make: SIGTERM, then status 0 within 20 s.
inline void expect_clean_end(Program& program, const Home& home)
{
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(std::chrono::seconds(20)), std::optional<int>(0)) << home.log_text();
}

// How often `part` occurs in `text` (a log, a program's output).
inline size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Writes the home's settings.json with a free port for each of the four servers: the REST port
// (and the event server's in `websocket_port`, when asked).
inline unsigned write_settings_on_free_ports(const Home& home, unsigned* websocket_port = nullptr)
{
    const unsigned rest = free_port(), events = free_port();
    std::ofstream(home.settings_file()) << "{\"autostart_playlists\": [], \"enable_utilization_telemetry\": false, "
                                        << "\"legacy_tcp_port\": " << free_port()
                                        << ", \"legacy_websocket_port\": " << free_port() << ", \"rest_port\": " << rest
                                        << ", \"websocket_port\": " << events << "}";
    if (websocket_port)
        *websocket_port = events;
    return rest;
}

// A drive's visual.json for a panel of `width` x `height` with this serial (and center).
inline std::string visual_json(const std::string& serial, int width, int height, const std::string& center = "0.1")
{
    std::string text = "{\"serial\":\"" + serial + "\"";
    for (const auto& [member, value] :
         {std::pair<std::string, std::string>{"pitch", "50"}, {"slope", "-7"}, {"center", center},
          {"screenW", std::to_string(width)}, {"screenH", std::to_string(height)}, {"invView", "1"},
          {"DPI", "324"}, {"viewCone", "40"}, {"flipSubp", "0"}, {"flipImageX", "0"}, {"flipImageY", "0"}})
        text += ",\"" + member + "\":{\"value\":" + value + "}";
    return text + "}";
}

// The insert body of the RGB-D picture `uri` (colour and depth side by side, made into 5 x 9
// views) at `index` of playlist `name`.
inline nlohmann::json rgbd_entry(const std::string& guid, const std::string& name, int index, const std::string& uri)
{
    return {{"orchestration", guid}, {"name", name}, {"index", index}, {"uri", uri},
            {"rows", 9},             {"cols", 5},    {"isRGBD", 1},    {"depth_loc", 2}};
}

} // namespace e2etest
