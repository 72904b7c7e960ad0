// The built program, each copy with its own temporary home, runtime folder and notify socket.
#include <gtest/gtest.h>

#include "ProgramRig.h"

namespace {

using namespace e2etest;

// The signal test expects settings.json to hold exactly this text after the run, so key order,
// indentation and the missing final newline all count.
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
    // The temporary stream closes at the end of this statement, so the text is written out before
    // a program is started on it.
    std::ofstream(path, std::ios::binary) << text;
}

// Matches ".tmp" anywhere in the name, so settings.json.tmp7 counts too. Subfolders are not
// searched.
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
        // A fresh home for each signal keeps the first run's log from satisfying the second run's
        // checks. Declared before the program, it also outlives it.
        Home home;
        write(home.settings_file(), kFullSettings);
        Program program(home, {});
        // A signal sent before the program handles it could kill it outright, which wait_exit
        // reports as -1.
        ASSERT_TRUE(program.wait_ready()) << home.log_text();
        program.signal(number);
        // Fails both for a death by signal (-1) and for a program still running after 5 s (no
        // value).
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
    // Without DISPLAY the home's environment would leave it out as well, and the program would
    // start headless.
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
    // The copies share one home and runtime folder but have separate notify sockets, so one copy's
    // READY=1 can't be taken for another's.
    Program first(home, {}, false, "first");
    ASSERT_TRUE(first.wait_ready()) << home.log_text();

    Program second(home, {}, false, "second");
    EXPECT_EQ(second.wait_exit(10s), std::optional<int>(1));
    EXPECT_NE(home.log_text().find("[Critical] Unable to start Veyra Kavrin: Another instance is already running."),
              std::string::npos)
        << home.log_text();

    Program restarted(home, {"/restart"}, false, "restarted");
    // A timeout is not remembered as an answer, so wait_ready can be called again below once the
    // first copy has ended.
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
    // Returns as soon as the program exits, so the 30 s are only an upper limit.
    EXPECT_FALSE(program.wait_ready(30s));
    EXPECT_EQ(program.wait_exit(5s), std::optional<int>(0));
    const std::string text = read_file(entry);
    // Searching backwards from position 0 can match only at the very start of the text.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("Exec=\"" + fs::canonical(kProgram).string() + "\"\n"), std::string::npos) << text;
    const std::string settings = read_file(home.settings_file());
    EXPECT_NE(settings.find("\"enable_utilization_telemetry\": true"), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"version\": \"2.4.10\""), std::string::npos) << settings;
}

} // namespace
