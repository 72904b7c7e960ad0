// The program started from a terminal says where it serves and what failed there; started with
// standard error on a pipe (autostart, a service manager) it says nothing; the log holds no
// empty lines either way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>

#include "ProgramRig.h"

namespace {

using namespace e2etest;

// Both ends of a pseudo-terminal, or of a pipe: the program writes to `writer`.
struct Capture {
    explicit Capture(bool terminal)
    {
        if (terminal) {
            reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (reader >= 0 && grantpt(reader) == 0 && unlockpt(reader) == 0)
                writer = ::open(ptsname(reader), O_RDWR | O_NOCTTY | O_CLOEXEC);
        } else {
            int ends[2] = {-1, -1};
            if (::pipe2(ends, O_CLOEXEC) == 0) {
                reader = ends[0];
                writer = ends[1];
            }
        }
    }
    ~Capture()
    {
        for (const int fd : {reader, writer})
            if (fd >= 0)
                ::close(fd);
    }
    // Reads what has come until `until` is in it or `timeout` has passed.
    std::string read(const std::string& until, std::chrono::milliseconds timeout)
    {
        const auto give_up = std::chrono::steady_clock::now() + timeout;
        while ((until.empty() || text.find(until) == std::string::npos) && std::chrono::steady_clock::now() < give_up) {
            pollfd watched {reader, POLLIN, 0};
            if (::poll(&watched, 1, 100) <= 0 || !(watched.revents & POLLIN))
                continue;
            char buffer[4096];
            const ssize_t got = ::read(reader, buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }

    int reader = -1, writer = -1;
    std::string text;
};

// A listening socket on 127.0.0.1:port that the program cannot take.
struct HeldPort {
    explicit HeldPort(unsigned port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        held = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0;
    }
    ~HeldPort() { ::close(fd); }
    int fd = -1;
    bool held = false;
};

void expect_no_empty_lines(const std::string& log)
{
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find("\n\n"), std::string::npos) << log;
    EXPECT_NE(log.rfind("\n"), 0u) << log;
}

TEST(E2eTerminalTest, OnATerminalTheProgramSaysWhereItServesInOneLine)
{
    Home home;
    unsigned events = 0;
    const unsigned rest = write_settings_on_free_ports(home, &events);
    Capture terminal(true);
    ASSERT_GE(terminal.writer, 0);
    Program program(home, {}, false, "notify", {}, kProgram, terminal.writer);
    ASSERT_TRUE(program.wait_ready()) << home.log_text();
    const std::string said = terminal.read("; log: ", 10s);
    const auto line_start = said.find("Veyra Kavrin 2.4.10 serves ");
    ASSERT_NE(line_start, std::string::npos) << said;
    // The terminal ends its lines with "\r\n".
    const std::string line = said.substr(line_start, said.find_first_of("\r\n", line_start) - line_start);
    EXPECT_NE(line.find("REST http://127.0.0.1:" + std::to_string(rest) + ","), std::string::npos) << line;
    EXPECT_NE(line.find("events ws://127.0.0.1:" + std::to_string(events) + "/event_source,"), std::string::npos)
        << line;
    EXPECT_NE(line.find("legacy ws://127.0.0.1:"), std::string::npos) << line;
    // The IPC path is one for the whole machine: another copy may hold it, and that is told.
    EXPECT_TRUE(line.find("IPC ipc://") != std::string::npos ||
                said.find("no legacy channel on ipc://") != std::string::npos)
        << said;
    const std::string log_file = line.substr(line.find("; log: ") + 7);
    EXPECT_EQ(log_file.rfind((home.home() / ".local/state/Veyra/Kavrin 2.4.10/logs/Veyra Kavrin ").string(), 0), 0u)
        << log_file;
    // Without an X display there is no maker display: the user is told why nothing shows.
    EXPECT_NE(said.find("no maker display found"), std::string::npos) << said;
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(10s), std::optional<int>(0));
    expect_no_empty_lines(home.log_text());
    EXPECT_TRUE(fs::exists(log_file)) << log_file;
}

TEST(E2eTerminalTest, ARestPortTakenIsToldOnTheTerminalAndLeftOutOfTheLine)
{
    Home home;
    const unsigned rest = write_settings_on_free_ports(home);
    HeldPort taken(rest);
    ASSERT_TRUE(taken.held);
    Capture terminal(true);
    ASSERT_GE(terminal.writer, 0);
    Program program(home, {}, false, "notify", {}, kProgram, terminal.writer);
    ASSERT_TRUE(program.wait_ready()) << home.log_text();
    const std::string said = terminal.read("; log: ", 10s);
    EXPECT_NE(said.find("could not listen on 127.0.0.1:" + std::to_string(rest)), std::string::npos) << said;
    EXPECT_NE(said.find("serves events ws://"), std::string::npos) << said;
    EXPECT_EQ(said.find("REST http://"), std::string::npos) << said;
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(10s), std::optional<int>(0));
    EXPECT_NE(home.log_text().find("HTTPLibServer: could not listen on 127.0.0.1:" + std::to_string(rest)),
              std::string::npos);
}

// The port a server's log line names after `prefix`; 0 when there is none.
unsigned logged_port(const std::string& log, const std::string& prefix)
{
    const auto at = log.find(prefix);
    return at == std::string::npos ? 0u : static_cast<unsigned>(std::strtoul(log.c_str() + at + prefix.size(), nullptr, 10));
}

bool accepts_connections(unsigned port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Port 0 binds any free port: the line names the ports bound, those the log names and that
// take connections.
TEST(E2eTerminalTest, WithEveryPortZeroTheLineNamesThePortsBound)
{
    Home home;
    std::ofstream(home.settings_file()) << "{\"autostart_playlists\": [], \"enable_utilization_telemetry\": false, "
                                        << "\"legacy_tcp_port\": " << free_port()
                                        << ", \"legacy_websocket_port\": 0, \"rest_port\": 0, \"websocket_port\": 0}";
    Capture terminal(true);
    ASSERT_GE(terminal.writer, 0);
    Program program(home, {}, false, "notify", {}, kProgram, terminal.writer);
    ASSERT_TRUE(program.wait_ready()) << home.log_text();
    const std::string said = terminal.read("; log: ", 10s);
    const struct {
        const char* line;   // what the line says before the port
        const char* logged; // what the log says before it
    } servers[] = {
        {"REST http://127.0.0.1:", "HTTPLibServer: listening on 127.0.0.1:"},
        {"events ws://127.0.0.1:", "listening on port "},
        {"legacy ws://127.0.0.1:", "NNGServer: Listening for messages on ws://127.0.0.1:"},
    };
    for (const auto& server : servers) {
        const unsigned port = logged_port(said, server.line);
        EXPECT_NE(port, 0u) << server.line << " in " << said;
        EXPECT_TRUE(accepts_connections(port)) << server.line << port;
    }
    EXPECT_EQ(said.find(":0/"), std::string::npos) << said;
    EXPECT_EQ(said.find(":0,"), std::string::npos) << said;
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(10s), std::optional<int>(0));
    const std::string log = home.log_text(); // written out by the end
    for (const auto& server : servers)
        EXPECT_EQ(logged_port(said, server.line), logged_port(log, server.logged)) << server.line << log;
}

TEST(E2eTerminalTest, OnAPipeTheProgramSaysNothing)
{
    Home home;
    const unsigned rest = write_settings_on_free_ports(home);
    HeldPort taken(rest); // a failure that a terminal would be told
    Capture pipe(false);
    ASSERT_GE(pipe.writer, 0);
    Program program(home, {}, false, "notify", {}, kProgram, pipe.writer);
    ::close(pipe.writer);
    pipe.writer = -1;
    ASSERT_TRUE(program.wait_ready()) << home.log_text();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(10s), std::optional<int>(0));
    EXPECT_EQ(pipe.read("", 1s), "");
    expect_no_empty_lines(home.log_text());
}

TEST(E2eTerminalTest, ASecondCopyOnATerminalNamesTheRunningOneAndExitsOne)
{
    Home home;
    write_settings_on_free_ports(home);
    Program first(home, {}, false, "first");
    ASSERT_TRUE(first.wait_ready()) << home.log_text();
    Capture terminal(true);
    ASSERT_GE(terminal.writer, 0);
    Program second(home, {}, false, "second", {}, kProgram, terminal.writer);
    EXPECT_EQ(second.wait_exit(10s), std::optional<int>(1));
    const std::string line = "Veyra Kavrin is already running (pid " + std::to_string(first.pid()) + "); ";
    EXPECT_NE(terminal.read(line, 5s).find(line), std::string::npos) << terminal.text;
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(10s), std::optional<int>(0));
}

// What the log says of a settings file, the terminal says too: the member that took its default
// and why, or why a file that is not JSON was moved aside.
TEST(E2eTerminalTest, ASettingsFileReadInPartOrMovedAsideIsToldWithItsReason)
{
    const struct {
        std::string file;
        std::string told;
    } cases[] = {
        {R"({"autostart_playlists": [], "rest_port": "33335"})",
         R"(settings.json: "rest_port" is not an unsigned 32-bit number; its default is used)"},
        {"{\n  \"autostart_playlists\": [],\n  \"rest_port\" 33335\n}",
         "settings.json could not be read (parse error at line 3, column "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Home home;
        std::ofstream(home.settings_file()) << c.file;
        Capture terminal(true);
        ASSERT_GE(terminal.writer, 0);
        // The ports other than REST's are free ones, and REST's may be taken: told either way.
        Program program(home, {}, false, "notify", {}, kProgram, terminal.writer);
        ASSERT_TRUE(program.wait_ready()) << home.log_text();
        const std::string said = terminal.read(c.told, 10s);
        EXPECT_NE(said.find("Veyra Kavrin: " + home.settings_file().string()), std::string::npos) << said;
        EXPECT_NE(said.find(c.told), std::string::npos) << said;
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(10s), std::optional<int>(0));
        EXPECT_NE(home.log_text().find(c.told.substr(c.told.find(' ') + 1)), std::string::npos) << home.log_text();
    }
}

} // namespace
