// The program's entry: the command line's answers, the verbs, the single-instance rule, the
// autostart entry, the allocator.
#include <gtest/gtest.h>

#include <glib.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "core/Helpers.h"
#include "core/Settings.h"
#include "linux/Service.h"
#include "shell/ClassFactory.h"
#include "shell/ProgramEntry.h"
#include "shell/SingleInstance.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;

// Checks start-up without running the real service loop: the verb tests drive run_main through
// replaced hooks, while the others call the command-line, single-instance, autostart and
// process-count functions directly. run() turns one argument list into an Outcome, and lasting
// effects are read back from a temporary folder and from the shared settings, which is why both
// are reset between verb cases. The restart and allocator tests work in child processes, since one
// ends its process and the other depends on process-wide allocator state.
struct Outcome {
    bool service_ran = false;
    int status = -1;
};

// Calls run_main with hooks that do nothing but note whether the service was started, so no test
// sleeps or enters the service. The hooks refer to the local outcome and are valid only during
// this call.
Outcome run(const std::vector<std::string>& args, const std::string& executable)
{
    Outcome outcome;
    ProgramHooks hooks;
    hooks.prepare_process = [] {};
    hooks.sleep = [](std::chrono::milliseconds) {};
    hooks.run_service = [&](const std::vector<std::string>&) { outcome.service_ran = true; };
    hooks.executable_path = [executable] { return executable; };
    outcome.status = run_main(args, hooks);
    return outcome;
}

class ProgramEntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty file is enough, but it has to exist, because registering an install refuses a
        // missing path. Its folder, bin, is what the registration is later expected to store.
        exe = temp.write("bin/VeyraKavrin", "").string();
        plist = (temp.path() / "autostart.desktop").string();
        settings = ClassFactory::instance_settings();
        // The verbs change these same settings, so both values are put back to a known state
        // before a test starts.
        settings->set_enable_utilization_telemetry(false);
        settings->set_install_locations({});
    }
    TempDir temp;
    std::string exe, plist;
    std::shared_ptr<Settings> settings;
};

TEST_F(ProgramEntryTest, VerbsAndService)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool service;
        // Empty means that the stored value is not checked for this case.
        std::optional<bool> telemetry; // stored value when it changed
        bool entry_written;
        bool install_recorded;
        int status = 0;
    };
    // PLIST and MISSING stand for paths known only at run time. The table also fixes two less
    // obvious rules: an autostart or uninstall verb without its value still counts as a verb and
    // starts no service, whereas the telemetry verb without one does start it; and a failed verb
    // does not stop the next, though the status stays 1.
    const std::vector<Case> cases = {
        {"no arguments", {"kavrin"}, true, {}, false, false},
        {"other arguments", {"kavrin", "other"}, true, {}, false, false},
        {"/restart", {"kavrin", "/restart"}, true, {}, false, false},
        {"autostart without value", {"kavrin", "/register_autostart"}, false, {}, false, false},
        {"autostart with value", {"kavrin", "/register_autostart", "PLIST"}, false, {}, true, false},
        {"autostart into no folder", {"kavrin", "/register_autostart", "MISSING"}, false, {}, false, false, 1},
        {"uninstall with value", {"kavrin", "/uninstall_previous_versions", "x"}, false, {}, false, false},
        {"uninstall without value", {"kavrin", "/uninstall_previous_versions"}, false, {}, false, false},
        {"telemetry TRUE", {"kavrin", "/set_enable_utilization_telemetry", "TRUE"}, false, true, false, false},
        {"telemetry yes", {"kavrin", "/set_enable_utilization_telemetry", "yes"}, false, false, false, false},
        {"telemetry without value", {"kavrin", "/set_enable_utilization_telemetry"}, true, {}, false, false},
        {"wrong case", {"kavrin", "/Register_Install"}, true, {}, false, false},
        {"install then autostart", {"kavrin", "/register_install", "/register_autostart", "PLIST"}, false, {}, true, true},
        {"a failed verb, then one that works", {"kavrin", "/register_autostart", "MISSING", "/register_install"}, false,
         {}, false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the entry left by the previous case, so that finding the file afterwards proves
        // this case wrote it.
        std::filesystem::remove(plist);
        // Stores the opposite of the expected value, so a verb that does nothing is caught: for
        // TRUE the setting starts as false, for yes it starts as true.
        settings->set_enable_utilization_telemetry(!c.telemetry.value_or(true));
        settings->set_install_locations({});
        std::vector<std::string> args = c.args;
        for (auto& arg : args) {
            if (arg == "PLIST")
                arg = plist;
            // The parent folder is never created, so writing the entry there has to fail.
            if (arg == "MISSING")
                arg = (temp.path() / "no-folder" / "autostart.desktop").string();
        }
        const Outcome outcome = run(args, exe);
        EXPECT_EQ(outcome.service_ran, c.service);
        EXPECT_EQ(outcome.status, c.status);
        if (c.telemetry) {
            EXPECT_EQ(settings->enable_utilization_telemetry(), *c.telemetry);
        }
        EXPECT_EQ(std::filesystem::exists(plist), c.entry_written);
        if (c.entry_written) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test.
            EXPECT_EQ(read_file(plist).rfind("[Desktop Entry]\n", 0), 0u);
        }
        const auto locations = settings->get_install_locations();
        EXPECT_EQ(locations.size(), c.install_recorded ? 1u : 0u);
        if (c.install_recorded) {
            // The key is the program's version and the value is the folder that holds the
            // executable, not the executable itself.
            EXPECT_EQ(locations.at(L"2.4.10"), (temp.path() / "bin").wstring());
        }
    }
}

TEST_F(ProgramEntryTest, AnUnreadableExecutablePathFailsTheVerb)
{
    ProgramHooks hooks;
    hooks.prepare_process = [] {};
    // The exception must be turned into status 1 inside run_main; if it escaped, this test would
    // fail.
    hooks.executable_path = []() -> std::string { throw std::runtime_error("Failed to resolve executable path"); };
    hooks.run_service = [](const std::vector<std::string>&) { FAIL() << "verb mode starts no service"; };
    EXPECT_EQ(run_main({"kavrin", "/register_install"}, hooks), 1);
    EXPECT_TRUE(settings->get_install_locations().empty());
}

TEST(CommandLineTest, HelpVersionAndUnknownOptionsAreAnsweredAndAnythingElseGoesOn)
{
    const struct {
        std::vector<std::string> args;
        // Empty means that the command line was not answered and start-up goes on. An unknown
        // option outweighs --help: the result is 2 and standard output stays empty.
        std::optional<int> status;
        const char* out; // in standard output; "" for none
        const char* err; // in standard error; "" for none
    } cases[] = {
        {{"kavrin", "--version"}, 0, "Veyra Kavrin 2.4.10\n", ""},
        {{"kavrin", "--help"}, 0, "/register_autostart FILE", ""},
        {{"kavrin", "/register_install", "--help"}, 0, "Settings: ", ""},
        {{"kavrin", "--bogus"}, 2, "", "unknown option --bogus\nUsage: VeyraKavrin"},
        {{"kavrin", "--help", "--verbose"}, 2, "", "unknown option --verbose"},
        {{"kavrin", "-h"}, std::nullopt, "", ""}, // no "--": passed over, as other words are
        {{"kavrin"}, std::nullopt, "", ""},
        {{"kavrin", "/restart"}, std::nullopt, "", ""},
        // A verb's value is no option, even when it looks like one.
        {{"kavrin", "/register_autostart", "--odd-name.desktop"}, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::ostringstream out, err;
        EXPECT_EQ(answer_command_line(c.args, out, err), c.status);
        // Searching for "" succeeds in any text, so the search below cannot notice unwanted
        // output. Comparing emptiness first covers the cases that expect none.
        EXPECT_EQ(out.str().empty(), std::string(c.out).empty()) << out.str();
        EXPECT_NE(out.str().find(c.out), std::string::npos) << out.str();
        EXPECT_EQ(err.str().empty(), std::string(c.err).empty()) << err.str();
        EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
    }
}

TEST_F(ProgramEntryTest, InstallRegistrationForgetsVanishedFoldersAndRefusesMissingPaths)
{
    const auto gone = temp.path() / "old";
    std::filesystem::create_directories(gone);
    const auto kept = temp.path() / "kept";
    std::filesystem::create_directories(kept);
    settings->set_install_locations({{L"1.0.0", gone.wstring()}, {L"2.0.0", kept.wstring()}});
    // Deleted only after being recorded, which leaves an entry that points at a vanished folder,
    // as an uninstalled version would.
    std::filesystem::remove(gone);
    EXPECT_EQ(Service::register_new_install_and_remove_uninstalled_entries(utf8_to_wide_lossy(exe)), Completion);
    const std::map<std::wstring, std::wstring> expected{{L"2.0.0", kept.wstring()},
                                                        {L"2.4.10", (temp.path() / "bin").wstring()}};
    EXPECT_EQ(settings->get_install_locations(), expected);
    EXPECT_EQ(Service::register_new_install_and_remove_uninstalled_entries(L"/no/such/VeyraKavrin"), Failure);
    // A refused path must leave the stored map exactly as it was.
    EXPECT_EQ(settings->get_install_locations(), expected);
}

TEST(SingleInstanceTest, RetriesOnlyWhenRestartedAndGivesUpAfterTenSeconds)
{
    struct Case {
        std::vector<bool> lock_answers; // the last repeats
        bool restarted;
        bool started;
        int sleeps;
    } cases[] = {
        {{true}, false, true, 0},
        {{false}, false, false, 0},
        {{false, false, true}, true, true, 2},
        {{false}, true, false, 20},
    };
    for (const auto& c : cases) {
        size_t tries = 0;
        int sleeps = 0;
        std::chrono::milliseconds slept{0};
        const bool started = acquire_single_instance(
            [&] { return c.lock_answers[std::min(tries++, c.lock_answers.size() - 1)]; },
            [&](std::chrono::milliseconds period) {
                ++sleeps;
                slept += period;
                EXPECT_EQ(period, std::chrono::milliseconds(500));
            },
            c.restarted);
        EXPECT_EQ(started, c.started);
        EXPECT_EQ(sleeps, c.sleeps);
        // Time is only added up, never spent: 20 sleeps of 500 ms make the ten-second limit.
        EXPECT_EQ(slept, std::chrono::milliseconds(500) * c.sleeps);
    }
}

TEST(SingleInstanceTest, RestartIsFoundInTheJoinedArguments)
{
    EXPECT_TRUE(restart_requested({"/restart"}));
    // The arguments are joined with nothing between them, so "/res" and "tart" form "/restart".
    // The match is a case-sensitive search within that text, which is why "/restarted" counts and
    // "/RESTART" does not.
    EXPECT_TRUE(restart_requested({"kavrin", "/res", "tart"}));
    EXPECT_TRUE(restart_requested({"kavrin", "/restarted"}));
    EXPECT_FALSE(restart_requested({"kavrin", "restart", "/RESTART"}));
}

TEST(AutostartEntryTest, Golden)
{
    EXPECT_EQ(desktop_entry_text("/opt/Veyra Kavrin/VeyraKavrin"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=VeyraKavrin\n"
              "Exec=\"/opt/Veyra Kavrin/VeyraKavrin\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // A key file is read line by line, so a line break in the path would split the Exec entry.
    // Such a path gives empty text instead of a damaged entry, and a tab is refused likewise.
    EXPECT_EQ(desktop_entry_text("/opt/bad\nline"), "");
    EXPECT_EQ(desktop_entry_text(std::string("/opt/tab\there")), "");
}

TEST(AutostartEntryTest, AnAwkwardPathReadsBackExactlyThroughTheKeyFileAndShellRules)
{
    // The first path mixes characters that are special to the key file, to Exec field codes or to
    // shell quoting. The steps below undo those layers in reading order: key file escapes, then
    // doubled percent signs, then quotes.
    for (const std::string path : {"/opt/a$b/\"q\"/100%/back\\slash/`tick`/x y", "/plain/VeyraKavrin"}) {
        const std::string text = desktop_entry_text(path);
        GKeyFile* file = g_key_file_new();
        GError* error = nullptr;
        ASSERT_TRUE(g_key_file_load_from_data(file, text.c_str(), text.size(), G_KEY_FILE_NONE, &error)) << path;
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
        ASSERT_TRUE(exec) << path;
        // Field codes: a doubled % stands for one.
        std::string command = exec;
        // Erases one sign of a pair and resumes after the one kept, so "100%%" becomes "100%" and
        // the kept sign is not paired again with a following one.
        for (size_t at = command.find("%%"); at != std::string::npos; at = command.find("%%", at + 1))
            command.erase(at, 1);
        gint argc = 0;
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(command.c_str(), &argc, &argv, &error)) << command;
        // The path contains a space, so a single argument shows that the quoting held it together.
        ASSERT_EQ(argc, 1) << command;
        EXPECT_EQ(std::string(argv[0]), path);
        g_strfreev(argv);
        g_free(exec);
        g_key_file_free(file);
    }
}

TEST(AutostartEntryTest, AFolderThatDoesNotExistWritesNothingAndSaysWhy)
{
    TempDir temp;
    const auto target = temp.path() / "missing" / "VeyraKavrin.desktop";
    std::string failure;
    EXPECT_EQ(Service::register_for_autostart(target.string(), &failure), Failure);
    EXPECT_EQ(failure, "Unable to write the autostart entry " + target.string() + ": No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(target));
}

} // namespace

namespace {

TEST(ProcessCountTest, CountsThisProgramByItsProcessName)
{
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    // Other processes may carry the same name, for example a second test run, so only a lower
    // bound is certain.
    EXPECT_GE(Service::count_running_processes(name), 1u);
    EXPECT_EQ(Service::count_running_processes("no-such-program-name"), 0u);
}

} // namespace

namespace {

TEST(RestartDeathTest, RestartStartsANewCopyWithRestartAndEndsThisOneWithStatusZero)
{
    // This style starts the test program afresh for the child, so the service and the spawn hook
    // set below do not reach the parent process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto service = std::make_shared<Service>(0, nullptr, true);
            ClassFactory::set_service(service);
            Service::spawn = [](const std::string& path, const std::vector<std::string>& args) {
                // The marker is printed only for the right path and arguments. The parent looks
                // for it in the child's standard error, so a wrong command line fails the test
                // even if the exit status is 0.
                if (path == executable_path() && args == std::vector<std::string>{path, "/restart"})
                    std::fprintf(stderr, "spawned itself with /restart\n");
                return 0;
            };
            std::thread worker([service] { service->restart_service_process(); });
            worker.detach();
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < give_up) {
                // Stands in for the main loop while the restart is requested from another thread.
                // If the process has not ended within 20 s, it leaves with status 5, which the
                // parent rejects.
                service->do_main_thread_work();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            _exit(5);
        },
        testing::ExitedWithCode(0), "spawned itself with /restart");
}

} // namespace

namespace {

// Counts malloc arenas from glibc's own XML report, in which each arena appears as one heap
// element with a number.
int allocator_arenas()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    malloc_info(0, out);
    // The stream's buffer and size are dependable only after a flush or close, so it is closed
    // before the text is searched.
    std::fclose(out);
    int arenas = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at)
        ++arenas;
    // The buffer made by open_memstream belongs to the caller and outlives the stream.
    std::free(text);
    return arenas;
}

// In a fresh process: glibc fixes its arena limit once a ninth arena is made.
TEST(AllocatorDeathTest, ManyThreadsAllocatingAtOnceShareAFewArenas)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            prepare_allocator();
            constexpr int kThreads = 16;
            std::latch all_hold(kThreads);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&] {
                    // At 64 KiB the block stays below glibc's default threshold for a separate
                    // mapping, so it comes from an arena.
                    void* block = std::malloc(64 * 1024);
                    // Holds all 16 threads until each has its block. Without this, a thread that
                    // finished early could leave its arena to a later one, and the count would
                    // stay low whatever the limit.
                    all_hold.arrive_and_wait();
                    std::free(block);
                });
            for (auto& thread : threads)
                thread.join();
            const int arenas = allocator_arenas();
            std::fprintf(stderr, "%d arenas\n", arenas);
            _exit(arenas <= kAllocatorArenas ? 0 : 1);
        },
        testing::ExitedWithCode(0), "arenas");
}

} // namespace
