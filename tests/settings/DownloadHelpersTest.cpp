/*
 * Runs the curl download functions against loopback servers that answer properly, stay silent,
 * trickle or never finish, then calls the URI escaping and the memory callback directly. The
 * fixture holds the well-behaved server, while the difficult ones live inside the test that needs
 * them. Outcomes are judged by the result, by what is left in the file, buffer or time, and often
 * by the time taken. The process logger and the process-ending flag are global, so the tests that
 * set them put them back.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "RecordingLogger.h"
#include "TempDir.h"
#include "TrickleServer.h"
#include "core/DownloadHelpers.h"
#include "core/Helpers.h"
#include "core/ProcessEnding.h"
#include "core/ProcessLogger.h"

namespace fs = std::filesystem;
using testsupport::TrickleServer;

namespace {

// A port on 127.0.0.1 with a listening socket that never accepts: connections complete in the
// kernel's backlog and then nothing is ever answered.
class SilentListener {
public:
    SilentListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        // The port stays zero from the initialiser, which lets the kernel choose a free one;
        // getsockname below reads the choice back in network byte order.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 4);
        socklen_t size = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    // Closing gives the port up, which closed_port() depends on.
    ~SilentListener() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The number is read before the listener is destroyed on return, so the caller gets a port that
// was free a moment ago and where a connection should be refused.
int closed_port()
{
    SilentListener listener;
    return listener.port();
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_.Get("/modified", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
            res.set_content("abc", "text/plain");
        });
        server_.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/plain");
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        server_.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("oops", "text/plain");
        });
        server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/plain"); });
        // Redirects to itself, so only the redirect limit can end the transfer.
        server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
        // A redirect must not lead from HTTP to a local file.
        server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/hostname");
        });
        // The pattern has plain spaces because the server decodes the request path before
        // matching, so a request for "/dir%20name/file%20name.txt" arrives here.
        server_.Get("/dir name/file name.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("spaced", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits up to one second, 200 times 5 ms, so that no test connects before the server is
        // running.
        for (int i = 0; i < 200 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(server_.is_running());
    }
    void TearDown() override
    {
        server_.stop();
        // TearDown also runs when SetUp stopped at the port check, and then there is no thread to
        // join.
        if (thread_.joinable())
            thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    testsupport::TempDir temp_;
};

TEST_F(DownloadTest, FileTimeComesFromLastModified)
{
    // A value no answer here can produce, so an untouched variable can be told from a time that
    // was read.
    long time = -7;
    EXPECT_EQ(curl_get_file_time(url("/modified"), time), Completion);
    // The server's date, 21 October 2015 07:28:00 GMT, in seconds since 1970.
    EXPECT_EQ(time, 1445412480);
}

TEST_F(DownloadTest, FileTimeFailsWithoutLastModifiedOrOnAnErrorStatus)
{
    // The first answers 200 without the header, the second 404.
    for (const char* path : {"/plain", "/missing"}) {
        SCOPED_TRACE(path);
        long time = -7;
        EXPECT_EQ(curl_get_file_time(url(path), time), Failure);
        EXPECT_EQ(time, -7) << "untouched on failure";
    }
}

TEST_F(DownloadTest, ToFileAndToBufferOutcomes)
{
    struct Case {
        std::string uri;
        Results file_result;
        Results buffer_result;
        std::string body;
    };
    // Five redirects are plenty for the single hop of /redirect and still end /loop. The short
    // times keep the failing cases quick.
    const DownloadLimits quick {.connect_timeout_seconds = 2, .flow_seconds = 2, .flow_bytes = 1, .max_redirects = 5};
    const Case cases[] = {
        {url("/plain"), Completion, Completion, "hello"},
        {url("/redirect"), Completion, Completion, "hello"},
        {url("/dir name/file name.txt"), Completion, Completion, "spaced"},
        {url("/dir%20name/file%20name.txt"), Completion, Completion, "spaced"}, // escaped once, not twice
        {url("/missing"), Failure, Failure, ""},
        {url("/broken"), Failure, Failure, ""},
        {url("/empty"), Failure, Completion, ""}, // an empty file is no media; an empty buffer is an answer
        {url("/loop"), Failure, Failure, ""},
        {url("/to-file"), Failure, Failure, ""},
        {"file://localhost/etc/hostname", Failure, Failure, ""},
        {"http://127.0.0.1:" + std::to_string(closed_port()) + "/plain", Failure, Failure, ""},
        {"not a uri", Failure, Failure, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const fs::path target = temp_.path() / "download.bin";
        EXPECT_EQ(curl_to_file(c.uri, target.string(), quick), c.file_result);
        // The file must exist exactly when the download succeeded; a failure may not leave an
        // empty or partial one.
        if (c.file_result == Completion) {
            std::ifstream in(target, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.body);
        } else {
            EXPECT_FALSE(fs::exists(target)) << "a failed download leaves no file";
        }
        // The cases share one path, so a file left by a success would make the next failure look
        // as if it had written something.
        fs::remove(target);

        // Starts with a byte in it to show that a success replaces the content instead of
        // appending: /empty must leave nothing and /plain exactly "hello".
        std::vector<unsigned char> buffer {'x'};
        EXPECT_EQ(curl_to_buffer(c.uri, buffer, quick), c.buffer_result);
        if (c.buffer_result == Completion) {
            EXPECT_EQ(std::string(buffer.begin(), buffer.end()), c.body);
        }
    }
}

TEST_F(DownloadTest, ToFileFailsWhenThePathCannotBeOpened)
{
    // The address is good, so the failure can only come from the missing parent folder.
    EXPECT_EQ(curl_to_file(url("/plain"), (temp_.path() / "no/such/folder/x").string()), Failure);
}

TEST(DownloadStall, AServerThatNeverAnswersIsGivenUp)
{
    SilentListener silent;
    // The kernel completes the connection, so the connect bound has no part in this. The buffer
    // request is left to the one-second flow bound and the file-time request to head_seconds.
    const DownloadLimits limits {.connect_timeout_seconds = 2, .flow_seconds = 1, .max_redirects = 5, .head_seconds = 2};
    const std::string uri = "http://127.0.0.1:" + std::to_string(silent.port()) + "/stalled";
    const auto start = std::chrono::steady_clock::now();
    std::vector<unsigned char> buffer;
    EXPECT_EQ(curl_to_buffer(uri, buffer, limits), Failure);
    long time = 0;
    EXPECT_EQ(curl_get_file_time(uri, time, limits), Failure);
    // Bounded by the flow bound and the file-time bound, not by the ctest time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Each server keeps the transfer going far past its bound, which alone ends it: a trickle within
// the flow bound by the total time, one below it by the flow bound, an endless or oversized body
// by the byte cap, and never-ending header lines of the file-time request by its own time.
TEST(DownloadBounds, TricklingEndlessAndOversizedServersAreGivenUp)
{
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::string head, piece;
        milliseconds interval;
        // The 4 GiB cap is written 4ull << 30 because the same shift of a plain int would
        // overflow. It lies far beyond what these servers send, which takes the byte cap out of
        // the cases meant to end by time.
        DownloadLimits limits;
    };
    // Lacks the blank line that ends a header, so each case can add fields first and then close
    // it.
    const std::string ok = "HTTP/1.1 200 OK\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n";
    // connect, flow seconds, flow bytes, redirects, total, head, bytes
    const Case cases[] = {
        {"trickle", ok + "Content-Length: 100000\r\n\r\n", "ab", milliseconds(100), {2, 30, 1, 5, 2, 2, 4ull << 30}},
        {"stall", ok + "Content-Length: 100000\r\n\r\n", "ab", milliseconds(100), {2, 1, 16 << 10, 5, 60, 2, 4ull << 30}},
        {"endless", ok + "\r\n", std::string(64 << 10, 'x'), milliseconds(1), {2, 30, 1, 5, 60, 60, 1 << 20}},
        {"declared too large", ok + "Content-Length: 2000000\r\n\r\n", std::string(64 << 10, 'x'), milliseconds(1),
         {2, 30, 1, 5, 60, 60, 1 << 20}},
        {"endless header", "HTTP/1.1 200 OK\r\n", "X-Pad: a\r\n", milliseconds(100), {2, 30, 1, 5, 60, 2, 4ull << 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two bytes every 100 ms are about 20 a second: enough for a flow bound of 1 byte, so
        // "trickle" ends by its 2 s total, but far below the 16384 bytes of "stall". With the cap
        // at 1048576 bytes, sixteen pieces of 64 KiB just fit and the seventeenth is too much.
        TrickleServer server(c.head, c.piece, c.interval);
        testsupport::TempDir temp;
        const fs::path target = temp.path() / "download.bin";
        const auto start = std::chrono::steady_clock::now();
        // A head without the blank line never ends, as its pieces are further header lines. Such a
        // server is tried with the file-time request only; the others get two transfers, hence the
        // longer time allowed below.
        const bool header_only = c.head.find("\r\n\r\n") == std::string::npos;
        if (header_only) {
            long time = -7;
            EXPECT_EQ(curl_get_file_time(server.url("/head"), time, c.limits), Failure);
            EXPECT_EQ(time, -7);
        } else {
            EXPECT_EQ(curl_to_file(server.url("/file"), target.string(), c.limits), Failure);
            EXPECT_FALSE(fs::exists(target)) << "the partial file is removed";
            std::vector<unsigned char> buffer;
            EXPECT_EQ(curl_to_buffer(server.url("/buffer"), buffer, c.limits), Failure);
        }
        // Well inside the server's own 30 s and the looser bounds: the case's bound ended it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(header_only ? 8 : 15));
    }
}

TEST(DownloadBounds, AStallIsOneWarningNamingTheUriAndABodyThatFlowsIsKept)
{
    auto logger = std::make_shared<testsupport::RecordingLogger>();
    set_process_logger(logger);
    testsupport::TempDir temp;
    const fs::path target = temp.path() / "download.bin";
    // The flow bound asks for 16384 bytes over one second; the two servers below lie on either
    // side of it.
    const DownloadLimits flow {.connect_timeout_seconds = 2, .flow_seconds = 1, .flow_bytes = 16 << 10};
    {
        // 320 KiB a second, twenty times the bound: 192 KiB arrive whole.
        TrickleServer flowing("HTTP/1.1 200 OK\r\nContent-Length: 196608\r\n\r\n", std::string(32 << 10, 'x'),
                              std::chrono::milliseconds(100));
        // Six pieces of 32 KiB make up the declared 196608 bytes, so the transfer takes about half
        // a second.
        EXPECT_EQ(curl_to_file(flowing.url("/fast"), target.string(), flow), Completion);
        EXPECT_EQ(fs::file_size(target), 196608u);
    }
    EXPECT_EQ(logger->count(ILogger::Warning), 0u);
    {
        // 10 KiB a second: below the bound.
        TrickleServer slow("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", std::string(1024, 'x'),
                           std::chrono::milliseconds(100));
        // About 10240 bytes a second would need well over a minute for the declared length, so the
        // flow bound has to step in.
        EXPECT_EQ(curl_to_file(slow.url("/slow"), target.string(), flow), Failure);
        EXPECT_FALSE(fs::exists(target));
        const auto warnings = logger->texts(ILogger::Warning);
        // The fast download logged no warning, so this one belongs to the slow transfer. Its text
        // has to give the limits in force, 16 << 10 as 16384 and flow_seconds as 1.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], utf8_to_wide_lossy("Failed to download uri: " + slow.url("/slow") +
                                                  " -- fewer than 16384 bytes in 1 s"));
    }
    // The logger is global, and later tests should not write into this one.
    set_process_logger(nullptr);
}

// The service's own bounds: nothing in the flow bound ends these early, only the ending does.
TEST(DownloadBounds, TheProcessEndingEndsTransfersUnderWay)
{
    TrickleServer server("HTTP/1.1 200 OK\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n"
                         "Content-Length: 100000\r\n\r\n",
                         "ab", std::chrono::milliseconds(100));
    testsupport::TempDir temp;
    const fs::path target = temp.path() / "download.bin";
    // Atomic because it is read while the thread still runs. The plain result is read only after
    // the join, which makes the thread's write visible.
    std::atomic<bool> done {false};
    Results result = Completion;
    std::thread download([&] {
        result = curl_to_file(server.url("/file"), target.string());
        done = true;
    });
    // Gives the transfer time to start. At some 20 bytes a second the declared 100000 would take
    // over an hour, so it cannot have finished by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(done) << "a download still under way before the ending";
    const auto ending = std::chrono::steady_clock::now();
    // Set from this thread while the other is inside the transfer, which has to notice it and
    // return within two seconds.
    set_process_ending(true);
    download.join();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(2));
    EXPECT_EQ(result, Failure);
    EXPECT_FALSE(fs::exists(target));
    long time = -7;
    EXPECT_EQ(curl_get_file_time(server.url("/head"), time), Failure) << "no new request while ending";
    // Cleared for the tests that follow. The same request then succeeds, which shows that the flag
    // and not the server made it fail.
    set_process_ending(false);
    EXPECT_EQ(curl_get_file_time(server.url("/head"), time), Completion);
}

TEST(DownloadBounds, AFileTimeIsReadWhateverSizeTheMediumDeclares)
{
    TrickleServer server("HTTP/1.1 200 OK\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n"
                         "Content-Length: 2000000\r\n\r\n",
                         "", std::chrono::milliseconds(100));
    long time = -7;
    // The last limit is a cap of 1048576 bytes, less than the 2000000 declared. A file-time
    // request needs only the header, so the cap that ends such a download must not apply.
    EXPECT_EQ(curl_get_file_time(server.url("/big"), time, {2, 30, 1, 5, 60, 10, 1 << 20}), Completion);
    EXPECT_EQ(time, 1445412480);
}

TEST(EscapeUri, Table)
{
    struct Case {
        const char* uri;
        const char* escaped;
    };
    // The path is escaped and the query kept as it is, so a space becomes %20 only before the
    // question mark. A percent sign with two hex digits after it stays; any other becomes %25, so
    // "a%2" gives "a%252". One trailing slash is dropped, while a double slash inside the path is
    // kept. An address without a scheme, host or path, or with a line break, gives an empty
    // result.
    const Case cases[] = {
        {"http://h/file name.mp4", "http://h/file%20name.mp4"},
        {"https://h:8080/a/b/", "https://h:8080/a/b"},
        {"http://h/", "http://h"},
        {"http://h/a//b", "http://h/a//b"},
        {"http://h/a%20b", "http://h/a%20b"},
        {"http://h/100%.mp4", "http://h/100%25.mp4"},
        {"http://h/a%2", "http://h/a%252"},
        {"http://h/λ?q=a b&c", "http://h/%CE%BB?q=a b&c"},
        {"http://h/p?x\ny", ""},
        {"http://h", ""},
        {"h/a/b", ""},
        {"://h/a", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_uri(nullptr, c.uri), c.escaped) << c.uri;
}

TEST(EscapeUri, VeryLongUriDoesNotExhaustTheStack)
{
    // Path and query have 1048576 letters each, so a matcher that recurses for each character
    // would run out of stack. Nothing needs escaping, and the length stays at 2097162.
    const std::string uri = "http://h/" + std::string(1 << 20, 'a') + "?" + std::string(1 << 20, 'b');
    EXPECT_EQ(escape_uri(nullptr, uri).size(), uri.size());
}

TEST(MemoryCallback, AppendsAndKeepsATerminatingZero)
{
    MemorySink sink;
    // A heap block, as the callback has to enlarge it for the data. It may move in doing so, which
    // is why the test reads and frees it through the sink.
    sink.memory = static_cast<unsigned char*>(std::malloc(1));
    char first[] = "ab";
    char second[] = "cde";
    // The callback returns the number of bytes it took, size times count; curl treats any other
    // number as a write error and ends the transfer.
    EXPECT_EQ(curl_write_memory_callback(first, 1, 2, &sink), 2u);
    EXPECT_EQ(curl_write_memory_callback(second, 1, 3, &sink), 3u);
    // The size counts the data alone, 2 + 3 bytes; the string comparison below also needs the zero
    // stored after them.
    EXPECT_EQ(sink.size, 5u);
    EXPECT_STREQ(reinterpret_cast<char*>(sink.memory), "abcde");
    std::free(sink.memory);
}

} // namespace
