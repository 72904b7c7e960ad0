// The program under systemd: the user unit it installs, checked by systemd itself, and what the
// program tells the manager over $NOTIFY_SOCKET (a datagram socket the test holds).
#include <gtest/gtest.h>
#include <httplib.h>

#include "InstallRig.h"
#include "ProgramRig.h"

namespace {

using namespace e2etest;

TEST(E2eServiceUnitTest, TheInstalledUserUnitPassesSystemdsCheck)
{
    TempDir installed;
    const fs::path prefix = installed.path() / "usr";
    ASSERT_EQ(cmake_install(prefix, "service"), "");
    const fs::path unit = prefix / "lib/systemd/user/veyra-kavrin.service";
    const std::string text = read_file(unit);
    for (const char* line : {"Type=notify\n", "Restart=on-failure\n", "Documentation=man:VeyraKavrin(1)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;

    // systemd checks the command exists and the manual page it names opens; it warns about
    // any setting it does not know but still ends with 0, so its output must be empty too.
    const fs::path runtime = installed.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const auto [report, verified] = command_output("env XDG_RUNTIME_DIR=" + quoted(runtime) + " MANPATH=" +
                                        quoted(prefix / "share/man") + " systemd-analyze --user verify " +
                                        quoted(unit) + " 2>&1");
    EXPECT_TRUE(verified) << report;
    EXPECT_EQ(report, "");
}

TEST(E2eServiceUnitTest, ReadyComesOnceRestAnswersAndStoppingWhenTheEndSignalArrives)
{
    Home home;
    const unsigned rest = write_settings_on_free_ports(home);
    Program program(home, {});
    ASSERT_TRUE(program.wait_ready()) << home.log_text();

    httplib::Client client("127.0.0.1", static_cast<int>(rest));
    client.set_connection_timeout(2s);
    const auto answer = client.Put("/kavrin_version", "", "application/json");
    ASSERT_TRUE(answer) << "READY=1 came before the REST port answered";
    EXPECT_EQ(answer->status, 200);

    program.signal(SIGTERM);
    EXPECT_TRUE(program.wait_notice("STOPPING=1", 10s)) << home.log_text();
    EXPECT_EQ(program.wait_exit(10s), std::optional<int>(0));
}

} // namespace
