/*
 * Checks how crash and message reports reach the disk and how they are uploaded, using child
 * processes that die from signals and an HTTP server on the loopback address. The first fixture
 * gives a test its own folder and reporter, and the reporter must be stopped before another can
 * start in the same process. The upload fixture writes report files by hand, so sending is tested
 * without a running reporter. The server's handler runs on other threads, so what it records is
 * shared with the test under a mutex.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "TempDir.h"
#include "core/CrashReporter.h"
#include "core/ProxyThreadedObject.h"
#include "core/SentryWrapper.h"

namespace fs = std::filesystem;

namespace {

using testsupport::read_file;

// A missing folder gives an empty list, where the directory iterator alone would throw. Matching
// with rfind at position 0 tests only the start of the name, and the default prefix accepts every
// report. The order is that of the directory, so callers must not rely on it.
std::vector<fs::path> reports(const fs::path& folder, const std::string& prefix = "")
{
    std::vector<fs::path> found;
    if (fs::is_directory(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".report" && entry.path().filename().string().rfind(prefix, 0) == 0)
                found.push_back(entry.path());
    return found;
}

class CrashReporterTest : public ::testing::Test {
protected:
    // The result is ignored because a test may have stopped the reporter itself. Stopping here
    // frees the one place per process for the next test.
    void TearDown() override { reporter.stop_sentry(); }
    fs::path folder() const { return temp.path() / ".sentry_error_reporting"; }

    // Declared before the reporter, so it is destroyed after it and the folder outlives the
    // reporter that writes there.
    testsupport::TempDir temp;
    SentryWrapper reporter;
};

TEST_F(CrashReporterTest, FatalSignalInAChildLeavesAReport)
{
    ASSERT_EQ(reporter.init_sentry(temp.str()), Completion);
    EXPECT_EQ(reporter.init_sentry(temp.str()), Failure) << "one reporter per process";
    const std::pair<int, const char*> cases[] = {{SIGSEGV, "11 SIGSEGV"}, {SIGABRT, "6 SIGABRT"}, {SIGFPE, "8 SIGFPE"}};
    for (const auto& [signal_number, text] : cases) {
        SCOPED_TRACE(text);
        // The child inherits the installed signal handlers. If it survives the signal it leaves
        // through _exit(0), which skips the test framework's own shutdown and is the one status
        // the parent rejects.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            raise(signal_number);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the signal still ends the child";
        const auto found = reports(folder(), "crash-");
        // Earlier cases leave their reports in the same folder, so the child's pid picks out the
        // right one: pid 1234 matches a name ending in "-1234.report".
        const auto mine = std::find_if(found.begin(), found.end(), [pid = child](const fs::path& p) {
            return p.filename().string().find("-" + std::to_string(pid) + ".report") != std::string::npos;
        });
        ASSERT_NE(mine, found.end());
        const std::string report = read_file(*mine);
        EXPECT_NE(report.find("kind: crash\n"), std::string::npos);
        EXPECT_NE(report.find("release: " + crash_release_name() + "\n"), std::string::npos);
        EXPECT_NE(report.find(std::string("signal: ") + text + "\n"), std::string::npos);
        EXPECT_NE(report.find("backtrace:\n"), std::string::npos);
        // The heading with its line break is 11 characters long, so a larger size means that text
        // follows it.
        EXPECT_GT(report.size(), report.find("backtrace:\n") + 11) << "the backtrace has frames";
    }
}

// Deep enough to run off any thread's stack: a frame of 1 KiB that the compiler cannot fold.
__attribute__((noinline)) int recurse_without_end(int depth)
{
    // Being volatile, the array has to stay in each frame, and reading it after the call keeps the
    // recursion from becoming a loop. An 8 MiB stack is therefore used up within 8192 calls. The
    // -1 case is not reached when counting up from 0; it only gives the function a way to return.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == -1)
        return 0;
    return recurse_without_end(depth + 1) + frame[0];
}

// The signal's alternate stack is per thread: without one of its own, a worker whose stack
// overflowed dies before the handler can run, and no report is written. The child is a fresh
// copy of the program (threads cannot start after a fork under ThreadSanitizer), which runs
// this body again: both copies take the folder of the first.
TEST_F(CrashReporterTest, StackOverflowOnAWorkerThreadLeavesAReport)
{
    constexpr const char* kFolderVariable = "KAVRIN_TEST_OVERFLOW_REPORTS";
    // The first copy sets the variable and the second inherits it, so the second keeps this value
    // although its fixture made a temporary folder of its own.
    if (!std::getenv(kFolderVariable))
        setenv(kFolderVariable, temp.str().c_str(), 1);
    const fs::path home = std::getenv(kFolderVariable);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs only in the child. Its main thread sleeps to keep the process alive while
    // the worker overflows, and reaching _exit(0) counts as failure. The predicate accepts death
    // by a signal as well as a non-zero exit.
    EXPECT_EXIT(
        {
            reporter.init_sentry(home.string());
            ProxyThreadedObject worker;
            worker.execute_on_proxy_thread([] { recurse_without_end(0); });
            sleep(30); // the overflow ends the process long before
            _exit(0);
        },
        [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
    // Without this, a repeated run in the same process would take the old folder instead of its
    // new one.
    unsetenv(kFolderVariable);
    const auto found = reports(home / ".sentry_error_reporting", "crash-");
    ASSERT_EQ(found.size(), 1u) << "no report from the worker thread";
    const std::string report = read_file(found[0]);
    EXPECT_NE(report.find("signal: 11 SIGSEGV\n"), std::string::npos) << report;
    EXPECT_GT(report.size(), report.find("backtrace:\n") + 11) << "the backtrace has frames";
}

TEST_F(CrashReporterTest, MessagesAreKeptAsReports)
{
    EXPECT_EQ(reporter.log_sentry("before start", "test"), Failure);
    ASSERT_EQ(reporter.init_sentry(temp.str()), Completion);
    // The line break must become a space, or the text could add a field of its own: the report has
    // to say "level: info", with "level: forged" left inside the message line.
    EXPECT_EQ(reporter.log_sentry("line one\nlevel: forged", "kavrin"), Completion);
    const auto found = reports(folder(), "message-");
    ASSERT_EQ(found.size(), 1u);
    const std::string report = read_file(found[0]);
    EXPECT_NE(report.find("logger: kavrin\n"), std::string::npos);
    EXPECT_NE(report.find("message: line one level: forged\n"), std::string::npos);
    EXPECT_NE(report.find("level: info\n"), std::string::npos);
    EXPECT_EQ(reporter.stop_sentry(), Completion);
    // A second stop finds nothing running and says so.
    EXPECT_EQ(reporter.stop_sentry(), Failure);
}

// The fixed prefix is 19 characters with its trailing space, and exactly 8 more must follow, 27 in
// all.
TEST(CrashReporterRelease, NameCarriesVersionAndBuildId)
{
    const std::string name = crash_release_name();
    ASSERT_EQ(name.rfind("VeyraKavrin@2.4.10 ", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("VeyraKavrin@2.4.10 ").size() + 8);
}

class CrashUploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs on a server thread. The answer is whatever status_ holds at that moment, so a test
        // can switch from accepting to refusing without a new server.
        server_.Post(R"(/api/(\d+)/store/)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            paths_.push_back(req.path);
            auth_ = req.get_header_value("X-Sentry-Auth");
            bodies_.push_back(req.body);
            res.status = status_;
        });
        // Binding comes before the thread starts because dsn() needs the port. Listening blocks,
        // hence the thread, and the loop below waits at most 200 times 5 ms, one second, for it to
        // run.
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 200 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        temp_.write("crash-1-2.report", "kind: crash\nrelease: r\ntime: 5\nsignal: 11 SIGSEGV\nbacktrace:\nf\n");
        temp_.write("message-a.report", "kind: message\nrelease: r\ntime: 6\nlevel: info\nlogger: l\nmessage: m\n");
        temp_.write("other.txt", "not a report");
    }
    void TearDown() override
    {
        // The order matters: the thread returns from listening only once the server is stopped, so
        // joining first would hang.
        server_.stop();
        thread_.join();
    }
    // The key stands before the @ and the project number ends the path; 42 here has to turn into a
    // post to /api/42/store/.
    std::string dsn() const { return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(port_) + "/42"; }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> status_ {200};
    // Guards the paths, the bodies and the auth header, which the handler writes and the tests
    // read.
    std::mutex mutex_;
    std::vector<std::string> paths_;
    std::vector<std::string> bodies_;
    std::string auth_;
    testsupport::TempDir temp_;
};

TEST_F(CrashUploadTest, AcceptedReportsAreSentAndRemoved)
{
    EXPECT_EQ(crash_reporter::send_pending_reports(temp_.str(), dsn(), [] { return true; }), Completion);
    std::lock_guard lock(mutex_);
    ASSERT_EQ(paths_.size(), 2u);
    EXPECT_EQ(paths_[0], "/api/42/store/");
    EXPECT_NE(auth_.find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos);
    // The crash report is expected first and the message second, so the order of sending is part
    // of what is checked.
    EXPECT_NE(bodies_[0].find(R"("level":"fatal")"), std::string::npos);
    EXPECT_NE(bodies_[1].find(R"("logger":"l")"), std::string::npos);
    EXPECT_TRUE(reports(temp_.path()).empty());
    EXPECT_TRUE(fs::exists(temp_.path() / "other.txt"));
}

TEST_F(CrashUploadTest, ReportsStayWhenRefusedOrNotAllowed)
{
    status_ = 500;
    EXPECT_EQ(crash_reporter::send_pending_reports(temp_.str(), dsn(), [] { return true; }), Failure);
    EXPECT_EQ(reports(temp_.path()).size(), 2u);
    const auto sent_count = [this] {
        std::lock_guard lock(mutex_);
        return paths_.size();
    };
    // Taken after the refused round, which may already have posted something; only a rise from
    // here on would show that the permission callback was ignored.
    const size_t sent = sent_count();
    EXPECT_EQ(crash_reporter::send_pending_reports(temp_.str(), dsn(), [] { return false; }), Failure);
    EXPECT_EQ(sent_count(), sent) << "nothing is sent once reporting is off";
    // Among these are an address without a key, a scheme other than HTTP, a missing project and a
    // project that is not a number. Permission is granted each time, so the address alone causes
    // the failure, and both reports must still be there afterwards.
    for (const char* bad : {"", "http://127.0.0.1/42", "ftp://k@127.0.0.1/42", "http://k@127.0.0.1/", "http://k@h/x"})
        EXPECT_EQ(crash_reporter::send_pending_reports(temp_.str(), bad, [] { return true; }), Failure) << bad;
    EXPECT_EQ(reports(temp_.path()).size(), 2u);
}

} // namespace
