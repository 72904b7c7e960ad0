// The program's command line as a person or an installer meets it: what it answers and with
// which status, and that a service manager's child serves itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <httplib.h>

#include "ProgramRig.h"

namespace {

using namespace e2etest;

// Every file below `folder`, for seeing that a run made none.
std::vector<std::string> files_below(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        found.push_back(entry.path().string());
    std::sort(found.begin(), found.end());
    return found;
}

struct Ended {
    std::optional<int> status;
    std::string out, err;
};

// Runs the program with `args` to its end (at most 30 s), its two outputs kept in files.
Ended run_to_end(const Home& home, const std::vector<std::string>& args)
{
    const fs::path out = home.path("out.txt"), err = home.path("err.txt");
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Ended ended;
    {
        Program program(home, args, false, "verb", {}, kProgram, err_fd, out_fd);
        ended.status = program.wait_exit(30s);
    }
    ::close(out_fd);
    ::close(err_fd);
    ended.out = read_file(out);
    ended.err = read_file(err);
    return ended;
}

TEST(E2eCommandLineTest, HelpVersionAndMistakesAreAnsweredWithTheirStatusAndStartNothing)
{
    Home home;
    const std::string logs = (home.home() / ".local/state/Veyra/Kavrin 2.4.10/logs/").string();
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out, err; // each in that output; none: the output is empty
    } cases[] = {
        {{"--version"}, 0, {"Veyra Kavrin 2.4.10\n"}, {}},
        {{"--help"},
         0,
         {"Usage: VeyraKavrin", "/register_autostart FILE", "/set_enable_utilization_telemetry",
          "Settings: " + home.settings_file().string() + "\n", "Log:      " + logs + "\n", "README.md\n"},
         {}},
        {{"--bogus"}, 2, {}, {"VeyraKavrin: unknown option --bogus\n", "Usage: VeyraKavrin"}},
    };
    const auto before = files_below(home.home());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const Ended ended = run_to_end(home, c.args);
        EXPECT_EQ(ended.status, std::optional<int>(c.status));
        for (const auto& [expected, said] : {std::pair{&c.out, &ended.out}, std::pair{&c.err, &ended.err}}) {
            EXPECT_EQ(said->empty(), expected->empty()) << *said;
            for (const auto& text : *expected)
                EXPECT_NE(said->find(text), std::string::npos) << text << " in\n" << *said;
        }
        EXPECT_EQ(files_below(home.home()), before) << "no settings, no log";
    }
    // The README it names is there to read.
    const Ended help = run_to_end(home, {"--help"});
    const auto at = help.out.find("README:   ");
    ASSERT_NE(at, std::string::npos);
    const std::string readme = help.out.substr(at + 10, help.out.find('\n', at) - at - 10);
    EXPECT_NE(read_file(readme).find("# Veyra Kavrin"), std::string::npos) << readme;
}

TEST(E2eCommandLineTest, AVerbThatFailsSaysWhyAndExitsOne)
{
    Home home;
    const Ended ended = run_to_end(home, {"/register_autostart", "/nonexistent/dir/x.desktop"});
    EXPECT_EQ(ended.status, std::optional<int>(1));
    EXPECT_EQ(ended.err,
              "VeyraKavrin: Unable to write the autostart entry /nonexistent/dir/x.desktop: No such file or directory\n");
    EXPECT_EQ(ended.out, "");
    EXPECT_NE(home.log_text().find("[Error] Unable to write the autostart entry /nonexistent/dir/x.desktop"),
              std::string::npos)
        << home.log_text();
}

// The VeyraKavrin processes below `root` (pid), as this namespace numbers them.
std::vector<pid_t> programs_below(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string id = entry.path().filename();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        const pid_t pid = std::stoi(id);
        name[pid] = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        parent[pid] = std::atoi(stat.c_str() + close + 4); // ") S <ppid>"
    }
    std::vector<pid_t> found;
    for (const auto& [pid, program] : name) {
        if (program != "VeyraKavrin")
            continue;
        pid_t up = parent[pid];
        for (int hops = 0; up > 1 && up != root && hops < 64; ++hops)
            up = parent[up];
        if (up == root)
            found.push_back(pid);
    }
    return found;
}

// A new pid namespace makes a shell its pid 1, and the program that shell's child: as a system
// unit, `docker --init` or tini start it. That very process serves; nothing is relaunched.
TEST(E2eCommandLineTest, AChildOfPidOneServesItself)
{
    Home home;
    const unsigned rest = write_settings_on_free_ports(home);
    const fs::path ended = home.path("ended");
    // The shell notes when the program it started has ended, and with which status.
    const std::string script = "\"$0\" & wait $!; echo $? > '" + ended.string() + "'";
    Program unshared(home, {"--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script,
                            kProgram},
                     false, "notify", {}, "/usr/bin/unshare");
    ASSERT_TRUE(unshared.wait_ready()) << home.log_text();
    httplib::Client client("127.0.0.1", static_cast<int>(rest));
    client.set_read_timeout(10, 0);
    const auto answer = client.Put("/kavrin_version", "{}", "application/json");
    ASSERT_TRUE(answer) << home.log_text();
    EXPECT_NE(answer->body.find("Completion"), std::string::npos) << answer->body;
    EXPECT_FALSE(fs::exists(ended)) << "the program the shell started has ended: " << read_file(ended);
    const auto programs = programs_below(unshared.pid());
    ASSERT_EQ(programs.size(), 1u) << "one copy serves";
    ::kill(programs[0], SIGTERM);
    EXPECT_EQ(unshared.wait_exit(10s), std::optional<int>(0));
    EXPECT_EQ(read_file(ended), "0\n");
}

} // namespace
