// The built program, each copy with its own temporary home, runtime folder and notify socket.
#include <gtest/gtest.h>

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
#include <map>
#include <optional>
#include <thread>

#include "TempDir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::TempDir;
namespace fs = std::filesystem;

const char* const kProgram = KAVRIN_PROGRAM_PATH;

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
    Program(const Home& home, std::vector<std::string> args, bool with_display = false, std::string name = "notify")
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
        std::vector<std::string> env_text;
        for (const auto& [key, value] : env)
            env_text.push_back(key + "=" + value);
        args.insert(args.begin(), kProgram);
        std::vector<char*> argv, envp;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (auto& entry : env_text)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, kProgram, nullptr, nullptr, argv.data(), envp.data()), 0);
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
        const auto give_up = std::chrono::steady_clock::now() + timeout;
        while (!ready_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd watched {socket_, POLLIN, 0};
            if (::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 100))) > 0) {
                char buffer[256] = {};
                const ssize_t got = ::recv(socket_, buffer, sizeof buffer - 1, 0);
                if (got > 0 && std::string(buffer, static_cast<size_t>(got)).find("READY=1") != std::string::npos)
                    ready_ = true;
            }
            if (!ready_ && exited(0ms))
                return false;
        }
        return true;
    }
    // The exit status once the program ended within `timeout`; -1 for a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout)
    {
        exited(timeout);
        return status_;
    }
    void signal(int number) { ::kill(pid_, number); }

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

const char* const kFullSettings = R"({
    "autostart_playlists": [],
    "enable_utilization_telemetry": false,
    "legacy_tcp_port": 8898,
    "legacy_websocket_port": 11222,
    "rest_port": 33334,
    "websocket_port": 9724
})";

void write(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> temporary_files(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".tmp") != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

TEST(E2eProgramTest, EndSignalsEndTheHeadlessServiceInOrderWithStatusZero)
{
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(number));
        Home home;
        write(home.settings_file(), kFullSettings);
        Program program(home, {});
        ASSERT_TRUE(program.wait_ready()) << home.log_text();
        program.signal(number);
        EXPECT_EQ(program.wait_exit(5s), std::optional<int>(0));
        EXPECT_EQ(read_file(home.settings_file()), kFullSettings);
        EXPECT_TRUE(temporary_files(home.settings_file().parent_path()).empty());
        const std::string log = home.log_text();
        EXPECT_NE(log.find("No X display: the main loop runs headless"), std::string::npos) << log;
        EXPECT_NE(log.find("Signal " + std::to_string(number) + " received"), std::string::npos) << log;
    }
}

TEST(E2eProgramTest, UnderAnXDisplayTheServiceGetsReady)
{
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run the e2e tests under xvfb-run";
    Home home;
    Program program(home, {}, true);
    ASSERT_TRUE(program.wait_ready()) << home.log_text();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(5s), std::optional<int>(0));
    EXPECT_EQ(home.log_text().find("headless"), std::string::npos) << home.log_text();
}

TEST(E2eProgramTest, ASecondCopyIsRefusedAndARestartedCopyWaitsForTheFirst)
{
    Home home;
    Program first(home, {}, false, "first");
    ASSERT_TRUE(first.wait_ready()) << home.log_text();

    Program second(home, {}, false, "second");
    EXPECT_EQ(second.wait_exit(10s), std::optional<int>(0));
    EXPECT_NE(home.log_text().find("[Critical] Unable to start Veyra Kavrin: Another instance is already running."),
              std::string::npos)
        << home.log_text();

    Program restarted(home, {"/restart"}, false, "restarted");
    EXPECT_FALSE(restarted.wait_ready(1s)) << "ready while the first copy still runs";
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(5s), std::optional<int>(0));
    EXPECT_TRUE(restarted.wait_ready()) << home.log_text();
    restarted.signal(SIGTERM);
    EXPECT_EQ(restarted.wait_exit(5s), std::optional<int>(0));
}

TEST(E2eProgramTest, TheInstallersVerbsWriteTheirFilesAndStartNoService)
{
    Home home;
    const fs::path entry = home.path("VeyraKavrin.desktop");
    Program program(home, {"/register_install", "/register_autostart", entry.string(),
                           "/set_enable_utilization_telemetry", "True"});
    EXPECT_FALSE(program.wait_ready(30s));
    EXPECT_EQ(program.wait_exit(5s), std::optional<int>(0));
    const std::string text = read_file(entry);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("Exec=\"" + fs::canonical(kProgram).string() + "\"\n"), std::string::npos) << text;
    const std::string settings = read_file(home.settings_file());
    EXPECT_NE(settings.find("\"enable_utilization_telemetry\": true"), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"version\": \"2.4.10\""), std::string::npos) << settings;
}

} // namespace
