// The legacy request/reply server over real sockets (ipc in a temporary folder, ws on a free
// loopback port), with the test driving the hand-over polls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "Eventually.h"
#include "Gate.h"
#include "RecordingLogger.h"
#include "ServerFakes.h"
#include "TempDir.h"
#include "WsClient.h"
#include "servers/NNGExtraProcessCommunication.h"
#include "servers/NNGServer.h"

using namespace servertest;
using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

// Binding to port 0 makes the system pick a free port, whose number is then read back. The
// acceptor closes on return, so the port can be bound again by the server that is given the
// number.
unsigned short free_port()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// A REQ client; closed on destruction (before the servers, so nng is finalised last).
class Client {
public:
    // The dial is synchronous, so its result is known on return and kept in `dialed`. `timeout`
    // bounds only nng's blocking receive; receive() below uses non-blocking attempts and is
    // bounded by its own argument. The send time-out makes a message that nobody takes fail after
    // 5 s instead of blocking the test.
    explicit Client(const std::string& url, nng_duration timeout = 5000)
    {
        EXPECT_EQ(nng_req0_open(&socket_), 0);
        nng_socket_set_ms(socket_, NNG_OPT_RECVTIMEO, timeout);
        nng_socket_set_ms(socket_, NNG_OPT_SENDTIMEO, 5000);
        dialed = nng_dial(socket_, url.c_str(), nullptr, 0);
    }
    ~Client() { close(); }
    void close()
    {
        // The exchange lets a test close the client early: the destructor then finds `open_` false
        // and does not close the socket a second time.
        if (std::exchange(open_, false))
            nng_close(socket_);
    }
    // Returns nng's code, 0 on success. Without NNG_FLAG_ALLOC nng copies the bytes and leaves
    // their ownership here, so the const_cast only fits the C signature.
    int send(const std::vector<unsigned char>& bytes)
    {
        return nng_send(socket_, const_cast<unsigned char*>(bytes.data()), bytes.size(), 0);
    }
    // A reply that is there now.
    bool try_receive(std::optional<OJson>& reply)
    {
        void* data = nullptr;
        size_t size = 0;
        // NONBLOCK makes the call fail at once when no reply is there, which counts as "not yet".
        // With ALLOC nng allocates the buffer, so it has to go back through nng_free with the same
        // size once it is decoded.
        if (nng_recv(socket_, &data, &size, NNG_FLAG_NONBLOCK | NNG_FLAG_ALLOC) != 0)
            return false;
        const auto* bytes = static_cast<unsigned char*>(data);
        reply = OJson::from_cbor(std::vector<unsigned char>(bytes, bytes + size));
        nng_free(data, size);
        return true;
    }
    // The reply, polling `server` meanwhile; empty when none came within the time-out.
    std::optional<OJson> receive(NNGServer& server, std::chrono::milliseconds timeout = 5000ms)
    {
        std::optional<OJson> reply;
        // Each round polls first and then looks for the reply, so one thread plays both the
        // server's poller and the client. The result of the wait can be dropped, because `reply`
        // stays empty when the time runs out.
        eventually(
            [&] {
                server.poll_communications();
                return try_receive(reply);
            },
            timeout);
        return reply;
    }
    // A REQ socket has one request outstanding at a time, and a new send gives up the earlier one,
    // so requests on a client go one after another. A failed send returns empty at once, without
    // polling.
    std::optional<OJson> request(NNGServer& server, const OJson& request)
    {
        if (send(cbor(request)) != 0)
            return std::nullopt;
        return receive(server);
    }

    int dialed = -1;

private:
    nng_socket socket_ = NNG_SOCKET_INITIALIZER;
    bool open_ = true;
};

const OJson kInfo{{"cmd", {{"info", nullptr}}}};
OJson init(const std::string& appid) { return OJson{{"cmd", {{"init", {{"appid", appid}}}}}}; }

// Gives each test its own folder for ipc endpoints and its own recording logger. Much of what the
// server does shows only in its log, so the tests both wait on log lines and count them.
class NngServerTest : public RootTest {
protected:
    void SetUp() override
    {
        RootTest::SetUp();
        ClassFactory::set_logger(logger);
    }
    void TearDown() override
    {
        RootTest::TearDown();
        // The logger is set on the class and would otherwise stay in place for the next test. It
        // is removed after the base teardown, so lines written during that step are still
        // recorded.
        ClassFactory::set_logger(nullptr);
    }
    std::string ipc_url(const std::string& name = "driver.ipc") { return "ipc://" + (folder.path() / name).string(); }
    // final_construct returning 0 does not yet mean that the server listens: a server whose
    // address is taken returns 0 as well and reports Failure from its polls. Waiting for a poll
    // that gives Completion lets the caller dial straight away.
    std::shared_ptr<NNGServer> start(const std::string& url, std::size_t limit = NNGServer::kReceiveLimit)
    {
        auto server = std::make_shared<NNGServer>(url, limit);
        EXPECT_EQ(server->final_construct(), 0);
        EXPECT_TRUE(eventually([&] { return server->poll_communications() == Completion; })) << url;
        return server;
    }
    // Counts log entries that contain the text, not occurrences, so a prefix matches every longer
    // line: "appid: " also counts "appid: same".
    size_t lines_with(const std::string& text)
    {
        size_t n = 0;
        for (const auto& [level, line] : logger->narrow_entries())
            n += line.find(text) != std::string::npos;
        return n;
    }
    // Waits up to 10 s, since the lines come from other threads. Tests use it to order their steps
    // as well as to check the log.
    bool logged(const std::string& text)
    {
        return eventually([&] { return lines_with(text) > 0; }, 10000ms);
    }

    testsupport::TempDir folder;
    // A test may put a subclass here, but must then call ClassFactory::set_logger again, because
    // SetUp has already installed this one.
    std::shared_ptr<testsupport::RecordingLogger> logger = std::make_shared<testsupport::RecordingLogger>();
};

TEST_F(NngServerTest, ServesInitAndInfoOverIpcAndWebSocket)
{
    const std::string ws = "ws://127.0.0.1:" + std::to_string(free_port()) + "/driver";
    auto ipc_server = start(ipc_url());
    auto ws_server = start(ws);
    // Both servers run throughout, but request() polls only the one it is given. They share one
    // logger, which is why the counts after the loop cover both.
    for (auto& [url, server] : {std::pair{ipc_url(), ipc_server}, std::pair{ws, ws_server}}) {
        Client client(url);
        ASSERT_EQ(client.dialed, 0) << url;
        const auto first = client.request(*server, init("app"));
        ASSERT_TRUE(first) << url;
        EXPECT_EQ((*first)["error"], 0);
        EXPECT_EQ((*first)["version"], "2.4.10");
        EXPECT_EQ((*first)["devices"].size(), 1u);
        const auto again = client.request(*server, init("app"));
        ASSERT_TRUE(again);
        EXPECT_EQ((*again)["error"], MSG_error_init_too_late) << "init on the same connection";
    }
    EXPECT_EQ(lines_with("NNGServer: Listening for messages on " + ws), 1u);
    // Two in all: the second init of the one client on each of the two servers.
    EXPECT_EQ(lines_with("NNGServer: Another message from existing client"), 2u);
}

TEST_F(NngServerTest, AnAppIsConnectedFromItsFirstPipeUntilItsLast)
{
    auto server = start(ipc_url());
    Client first(ipc_url()), second(ipc_url());
    ASSERT_TRUE(first.request(*server, init("same")));
    ASSERT_TRUE(second.request(*server, init("same")));
    // Both clients have been answered by now, so a line per pipe instead of per app would give 2
    // here.
    EXPECT_EQ(lines_with("NNGServer: Client connected with appid: same"), 1u);
    first.close();
    ASSERT_TRUE(second.request(*server, kInfo)); // the first pipe's removal has had time to run
    second.close();
    ASSERT_TRUE(logged("NNGServer: Client disconnected with appid: same"));
    // Still 1 after both pipes are gone: had the first close been logged as a disconnection too,
    // there would be two lines.
    EXPECT_EQ(lines_with("NNGServer: Client disconnected with appid: same"), 1u);
}

TEST_F(NngServerTest, AFirstMessageThatIsNotInitLeavesTheAppIdEmpty)
{
    auto server = start(ipc_url());
    Client client(ipc_url());
    const auto info = client.request(*server, kInfo);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["error"], 0);
    // The text stops before the app id, so it matches whatever id was recorded. The info request
    // alone opened the record, and the init that follows is refused because it is no longer the
    // first message.
    EXPECT_EQ(lines_with("NNGServer: Client connected with appid: "), 1u);
    const auto late = client.request(*server, init("late"));
    ASSERT_TRUE(late);
    EXPECT_EQ((*late)["error"], MSG_error_init_too_late);
}

TEST_F(NngServerTest, AClientGoneWhileItsMessageIsParkedGetsNoReplyAndTheNextIsServed)
{
    auto server = start(ipc_url());
    Client leaving(ipc_url());
    ASSERT_TRUE(leaving.request(*server, init("leaving")));
    // `entered` tells the test that the command has reached the hook, and `release` holds it
    // there. The client can so leave at a fixed point, after its request arrived and before the
    // message is handed over.
    std::latch entered(1), release(1);
    window->set_on_show([&] {
        entered.count_down();
        release.wait();
    });
    ASSERT_EQ(leaving.send(cbor(OJson{{"cmd", {{"hide", nullptr}}}})), 0);
    entered.wait(); // the request arrived and is being decoded
    leaving.close();
    // The removal must be seen before the hook is released; otherwise the message could be handed
    // over while its pipe still exists, and the line awaited below would not come.
    ASSERT_TRUE(logged("NNGServer: Client disconnected with appid: leaving"));
    release.count_down();
    ASSERT_TRUE(eventually([&] {
        server->poll_communications();
        return lines_with("NNGServer: Message is coming from disconnected client!") > 0;
    }));
    // The hook refers to the latches of this test by reference, so it must not outlive them.
    window->set_on_show(nullptr);
    Client next(ipc_url());
    const auto reply = next.request(*server, kInfo);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"], 0);
}

TEST_F(NngServerTest, AnAddressInUseFailsOnlyThatServer)
{
    boost::asio::io_context io;
    // This acceptor keeps the port in use for the whole test, so the server given the same port
    // cannot listen on it.
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string taken_url = "ws://127.0.0.1:" + std::to_string(holder.local_endpoint().port()) + "/driver";
    auto taken = std::make_shared<NNGServer>(taken_url);
    ASSERT_EQ(taken->final_construct(), 0);
    auto other = start(ipc_url());
    ASSERT_TRUE(logged("NNGServer: Are you running two instances at the same time?"));
    EXPECT_EQ(lines_with("NNGServer: Could not listen on URL  " + taken_url + "!"), 1u);
    // The failure to listen reaches the caller here, through the poll, and not through
    // final_construct, which returned 0.
    EXPECT_EQ(taken->poll_communications(), Failure);
    Client client(ipc_url());
    EXPECT_TRUE(client.request(*other, kInfo));
}

TEST_F(NngServerTest, InProcessPeersGetNoReplyAndNoRecord)
{
    auto server = start("inproc://legacy-test");
    Client client("inproc://legacy-test", 200);
    ASSERT_EQ(client.dialed, 0);
    ASSERT_EQ(client.send(cbor(kInfo)), 0);
    // No event marks a reply that does not come, so the test polls for 300 ms and expects to end
    // up with nothing.
    EXPECT_FALSE(client.receive(*server, 300ms));
    EXPECT_EQ(lines_with("from new client"), 0u);
}

TEST_F(NngServerTest, APollDoesNotWaitForACommandThatWaitsForTheMainThread)
{
    auto server = start(ipc_url());
    // The main thread's work needs the lock that the poller holds across each poll: had the
    // receive thread built the message under its lock, the poll, the main thread and the
    // command would wait for each other.
    std::mutex transports;
    // The hook runs inside the command and queues work that takes `transports`. The command can
    // finish only once this test's thread has run that work in do_main_thread_work().
    window->set_on_show([&] {
        service->send_work_to_main_thread([&] { std::lock_guard lock(transports); });
    });
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop) {
            {
                // The lock covers the poll but not the sleep, which leaves the queued work a gap
                // in which to take it.
                std::lock_guard lock(transports);
                server->poll_communications();
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    Client client(ipc_url());
    ASSERT_EQ(client.send(cbor(OJson{{"cmd", {{"hide", nullptr}}}})), 0);
    std::optional<OJson> reply;
    const bool answered = eventually(
        [&] {
            // This thread stands in for the main thread: each round runs the queued work and then
            // looks for the reply, while the poller thread does the polling.
            service->do_main_thread_work();
            return client.try_receive(reply);
        },
        5000ms);
    // The poller is stopped and joined before any ASSERT, since a failed one returns from the test
    // and destroying a joinable std::thread ends the process.
    stop = true;
    poller.join();
    window->set_on_show(nullptr);
    ASSERT_TRUE(answered);
    EXPECT_EQ((*reply)["error"], 0);
    EXPECT_FALSE(window->showing());
}

TEST_F(NngServerTest, TeardownWithAParkedMessageAndNoPollerFinishes)
{
    auto server = start(ipc_url());
    Client client(ipc_url(), 100);
    ASSERT_EQ(client.send(cbor(kInfo)), 0);
    // The line shows that the message has arrived. Nothing polls after start(), so it is still
    // waiting for its hand-over when the teardown begins.
    ASSERT_TRUE(logged("NNGServer: First message from new client"));
    client.close();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(server->teardown_process(), Completion);
    // With no poller left to take the message, the teardown has to end that wait itself; the bound
    // catches one that waits for a poll.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

TEST_F(NngServerTest, TeardownDoesNotWaitLongerThanItsBoundForACommand)
{
    auto server = start(ipc_url());
    Client client(ipc_url(), 100);
    // Shared with the hook: the thread left running still reads them after this test returned.
    const auto entered = std::make_shared<std::latch>(1), release = std::make_shared<std::latch>(1);
    window->set_on_show([entered, release] {
        entered->count_down();
        release->wait();
    });
    ASSERT_EQ(client.send(cbor(OJson{{"cmd", {{"hide", nullptr}}}})), 0);
    entered->wait(); // the receive thread is inside the command
    const auto began = std::chrono::steady_clock::now();
    // The command cannot end here, because `release` is counted down only further below. The
    // teardown must give up after the 2 s named in the log line, and 3 s leaves it some margin.
    EXPECT_EQ(server->teardown_process(), Completion);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_EQ(lines_with("NNGServer: The receive thread of " + ipc_url() + " did not end within 2 s"), 1u);
    // The test's reference goes while the command is still held, so that the thread finishes after
    // its server has been let go.
    server.reset();
    release->count_down(); // the thread left running ends on the state it holds
    client.close();
    // Gives the released thread time to leave the hook before the hook is replaced.
    std::this_thread::sleep_for(100ms);
    window->set_on_show(nullptr);
}

TEST_F(NngServerTest, ARequestOverTheBoundDropsOnlyItsConnection)
{
    auto server = start(ipc_url(), 1024);
    Client big(ipc_url(), 300);
    // 4096 bytes against a limit of 1024: the size alone rules the message out. The send still
    // succeeds, as it only hands the bytes to nng, so the drop shows as a reply that never comes.
    ASSERT_EQ(big.send(std::vector<unsigned char>(4096, 0xa0)), 0);
    EXPECT_FALSE(big.receive(*server, 500ms));
    Client small(ipc_url());
    const auto reply = small.request(*server, kInfo);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"], 0);
}

// nng's own bounds (1 MiB a WebSocket frame) must not be the channel's: a client other than
// nng sends the whole request in one frame.
TEST_F(NngServerTest, AFourMiBRequestInOneWebSocketFrameIsAnswered)
{
    const unsigned short port = free_port();
    auto server = start("ws://127.0.0.1:" + std::to_string(port) + "/driver");
    // 4u << 20 is 4,194,304 bytes, so this one field is already four times nng's frame bound. The
    // command itself is small and its answer easy to check.
    const auto bytes = cbor(OJson{{"cmd", {{"optout", nullptr}}}, {"bin", OJson::binary(std::vector<std::uint8_t>(4u << 20, 7))}});
    std::atomic<bool> done{false};
    // Until the reply is in: decoding 4 MiB takes seconds in a sanitizer build.
    std::thread poller([&] {
        // The count ends the thread by itself after at least 60 s (12000 rounds of 5 ms) if `done`
        // is never set. Polling needs its own thread because legacy_ws_request blocks this one.
        for (int i = 0; i < 12000 && !done; ++i) {
            server->poll_communications();
            std::this_thread::sleep_for(5ms);
        }
    });
    std::string status;
    const auto reply = legacy_ws_request(port, std::string(bytes.begin(), bytes.end()), 5000ms, status);
    done = true;
    poller.join();
    ASSERT_TRUE(reply) << status;
    const OJson decoded = OJson::from_cbor(*reply);
    EXPECT_EQ(decoded["error"], 0);
    EXPECT_EQ(decoded["optout"], false);
}

TEST_F(NngServerTest, AWebSocketPipeFromAForeignHostIsClosed)
{
    const std::string url = "ws://127.0.0.1:" + std::to_string(free_port()) + "/driver";
    auto server = start(url);
    // A raw upgrade as a browser page of another site sends it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    // The scheme, the address and the colon take 15 characters, so the rest starts with the port;
    // stoi stops at the slash before "driver".
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(url.substr(15)))});
    const std::string upgrade = "GET /driver HTTP/1.1\r\nHost: evil.example\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: req.sp.nanomsg.org\r\n\r\n";
    const timeval bound{5, 0}; // a server that keeps the connection fails the test rather than hanging it
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    boost::asio::write(socket, boost::asio::buffer(upgrade));
    char buffer[64] = {};
    // One byte is kept back, so the zero-filled buffer stays terminated. A closed connection gives
    // 0 and an error -1, and both become an empty string below.
    const auto n = ::recv(socket.native_handle(), buffer, sizeof buffer - 1, 0);
    const std::string received(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    // rfind from position 0 is a prefix test: only a 101 status line at the very start fails it.
    // Another status or a close without an answer passes.
    EXPECT_EQ(received.rfind("HTTP/1.1 101", 0), std::string::npos) << "no WebSocket for a foreign Host: " << received;
    EXPECT_EQ(lines_with("from new client"), 0u);

    // The same server is asked again, which shows that refusing one connection did not stop the
    // listener.
    Client local(url);
    EXPECT_TRUE(local.request(*server, kInfo)) << "a loopback Host is served";
}

TEST_F(NngServerTest, EveryLoopbackHostIsServedOnTheWebSocketAndNoOther)
{
    const unsigned short port = free_port();
    auto server = start("ws://127.0.0.1:" + std::to_string(port) + "/driver");
    const std::string p = std::to_string(port);
    struct Case {
        std::string host;
        std::string origin;
        bool served;
    };
    // Each case connects to the same port and varies only the names it sends. Loopback names pass
    // with or without a port and in any case, and so does a loopback origin on a different port. A
    // foreign origin is refused even with a loopback host, and so is a trailing dot.
    const Case cases[] = {
        {"127.0.0.1:" + p, "", true},
        {"localhost:" + p, "", true},
        {"LocalHost", "", true},
        {"[::1]:" + p, "", true},
        {"localhost:" + p, "http://localhost:5173", true},
        {"localhost:" + p, "http://evil.example", false},
        {"localhost.:" + p, "", false},
        {"evil.example:" + p, "", false},
    };
    std::atomic<bool> done{false};
    std::thread poller([&] {
        for (int i = 0; i < 4000 && !done; ++i) {
            server->poll_communications();
            std::this_thread::sleep_for(5ms);
        }
    });
    for (const auto& c : cases) {
        std::string status;
        const auto bytes = cbor(kInfo);
        const auto reply =
            legacy_ws_request(port, std::string(bytes.begin(), bytes.end()), 3000ms, status, c.host, c.origin);
        EXPECT_EQ(reply.has_value(), c.served) << c.host << " " << c.origin << ": " << status;
        // A refused case has no reply to decode, and reading the empty optional would be
        // undefined.
        if (reply) {
            EXPECT_EQ(OJson::from_cbor(*reply)["error"], 0) << c.host;
        }
    }
    done = true;
    poller.join();
}

TEST_F(NngServerTest, TeardownEndsAnOpenConnectionOfAnotherLoopbackName)
{
    namespace websocket = boost::beast::websocket;
    const unsigned short port = free_port();
    auto server = start("ws://127.0.0.1:" + std::to_string(port) + "/driver");
    boost::asio::io_context io;
    websocket::stream<boost::beast::tcp_stream> ws(io);
    boost::beast::get_lowest_layer(ws).expires_after(10s);
    boost::beast::get_lowest_layer(ws).connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // The subprotocol names the server's side of the pair, which is why a client that sends
    // requests asks for "rep".
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set("Sec-WebSocket-Protocol", "rep.sp.nanomsg.org"); }));
    boost::beast::error_code error;
    // The server was given the numeric address, but this connection names it "localhost"; the
    // teardown has to end it all the same.
    ws.handshake("localhost:" + std::to_string(port), "/driver", error);
    ASSERT_FALSE(error) << error.message();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(server->teardown_process(), Completion);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    boost::beast::flat_buffer buffer;
    // No request was sent, so no reply is due, and only the end of the connection can complete
    // this read, with an error.
    ws.read(buffer, error);
    EXPECT_TRUE(error) << "the connection ends with the server";
}

// Relayed pages that go while the server stops: the relays' ends and the stop's meet on no
// freed aio (the sanitizer builds watch this).
TEST_F(NngServerTest, RelaysEndedWhileTheServerStopsLeaveNothingBehind)
{
    namespace websocket = boost::beast::websocket;
    using Page = websocket::stream<boost::beast::tcp_stream>;
    // The overlap depends on timing, so it is tried many times, each round with a new port, server
    // and set of three connections.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const unsigned short port = free_port();
        auto server = start("ws://127.0.0.1:" + std::to_string(port) + "/driver");
        boost::asio::io_context io;
        std::vector<std::unique_ptr<Page>> pages;
        for (int i = 0; i < 3; ++i) {
            auto page = std::make_unique<Page>(io);
            boost::beast::get_lowest_layer(*page).expires_after(10s);
            boost::beast::get_lowest_layer(*page).connect({boost::asio::ip::make_address("127.0.0.1"), port});
            page->set_option(websocket::stream_base::decorator(
                [](websocket::request_type& request) { request.set("Sec-WebSocket-Protocol", "rep.sp.nanomsg.org"); }));
            boost::beast::error_code error;
            page->handshake("localhost:" + std::to_string(port), "/driver", error);
            ASSERT_FALSE(error) << error.message();
            pages.push_back(std::move(page));
        }
        // The pages close a little before, with or a little after the stop begins.
        std::latch both(2);
        std::thread closing([&] {
            both.arrive_and_wait();
            // The delay runs from 0 to 1500 microseconds in steps of 100 and starts over every 16
            // rounds: rounds 5 and 21 both wait 500.
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 16)));
            for (auto& page : pages) {
                boost::beast::error_code ignored;
                // Closes the TCP socket directly, without a WebSocket closing handshake, as a page
                // that simply goes away would.
                boost::beast::get_lowest_layer(*page).socket().close(ignored);
            }
        });
        // The latch lets both threads go only when both have arrived, so the delay above counts
        // from about the start of the teardown.
        both.arrive_and_wait();
        EXPECT_EQ(server->teardown_process(), Completion);
        // The thread works on `pages` by reference, so it must end before they are destroyed at
        // the end of the round.
        closing.join();
    }
}

// A client that writes `count` requests and reads no reply, on a thread of its own that ends
// once it has written them or the server stops taking them.
class UnreadingClient {
public:
    // Virtual because the tests hold either client through a pointer to this base.
    virtual ~UnreadingClient() = default;
    bool finished() const { return finished_; }

protected:
    // To be called last in a subclass constructor: the thread starts at once and calls write_one,
    // which uses the subclass's socket. The loop ends at the first write that fails. A count of 0
    // writes nothing and sets `finished_` right away.
    void run(std::function<bool(unsigned)> write_one, unsigned count)
    {
        thread_ = std::thread([this, write_one = std::move(write_one), count] {
            for (unsigned i = 0; i < count && write_one(i); ++i) {
            }
            finished_ = true;
        });
    }
    // Each subclass destructor must call this before closing its socket. The base destructor would
    // be too late: the subclass members that the thread uses are gone by then.
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
    std::atomic<bool> finished_{false};
};

// Over ipc: a raw REQ socket, which sends without waiting for replies.
class UnreadingIpcClient : public UnreadingClient {
public:
    UnreadingIpcClient(const std::string& url, unsigned count)
    {
        EXPECT_EQ(nng_req0_open_raw(&socket_), 0);
        // This time-out is what ends the thread once the server takes no more: the blocked send
        // fails after 3 s and write() returns false.
        nng_socket_set_ms(socket_, NNG_OPT_SENDTIMEO, 3000);
        EXPECT_EQ(nng_dial(socket_, url.c_str(), nullptr, 0), 0);
        run([this](unsigned i) { return write(i); }, count);
    }
    ~UnreadingIpcClient() override
    {
        join();
        nng_close(socket_);
    }

private:
    bool write(unsigned id)
    {
        nng_msg* message = nullptr;
        const auto body = cbor(kInfo);
        if (nng_msg_alloc(&message, 0) != 0)
            return false;
        // A raw socket leaves the request header to the caller. The top bit marks the word as the
        // request id, so id 5 goes out as 0x80000005.
        nng_msg_header_append_u32(message, 0x80000000u | id);
        nng_msg_append(message, body.data(), body.size());
        // A successful send hands the message over to nng; after a failed one it still belongs to
        // the caller and has to be freed.
        if (nng_sendmsg(socket_, message, 0) == 0)
            return true;
        nng_msg_free(message);
        return false;
    }
    nng_socket socket_ = NNG_SOCKET_INITIALIZER;
};

// Over the WebSocket: each request in one frame, and a receive window small enough that the
// unread replies soon fill it.
class UnreadingWsClient : public UnreadingClient {
public:
    UnreadingWsClient(unsigned short port, unsigned count)
    {
        namespace net = boost::asio;
        namespace websocket = boost::beast::websocket;
        boost::beast::error_code error;
        auto& socket = boost::beast::get_lowest_layer(ws_).socket();
        socket.open(net::ip::tcp::v4(), error);
        // Set after opening but before connecting, so that the small buffer already limits the
        // window when the connection is made.
        socket.set_option(net::socket_base::receive_buffer_size(4096), error);
        const timeval bound{3, 0}; // a write the server no longer takes ends the client
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        socket.connect({net::ip::make_address("127.0.0.1"), port}, error);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.set("Sec-WebSocket-Protocol", "rep.sp.nanomsg.org"); }));
        if (!error)
            ws_.handshake("127.0.0.1:" + std::to_string(port), "/driver", error);
        EXPECT_FALSE(error) << error.message();
        ws_.binary(true);
        // If the connection failed, a count of 0 lets the thread end at once, so finished() still
        // turns true.
        run([this](unsigned i) { return write(i); }, error ? 0 : count);
    }
    ~UnreadingWsClient() override
    {
        join();
        boost::beast::error_code ignored;
        boost::beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    bool write(unsigned id)
    {
        const auto body = cbor(kInfo);
        std::string frame(4, '\0');
        const std::uint32_t header = 0x80000000u | id;
        // Writes the id in network byte order, highest byte first, with shifts of 24, 16, 8 and 0:
        // id 5 becomes 80 00 00 05. The request body follows in the same frame.
        for (int i = 0; i < 4; ++i)
            frame[i] = static_cast<char>(header >> (24 - 8 * i));
        frame.append(body.begin(), body.end());
        boost::beast::error_code error;
        ws_.write(boost::asio::buffer(frame), error);
        return !error;
    }
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
};

// One client stops reading its replies: the server's one receive thread must not wait on it.
TEST_F(NngServerTest, AClientThatReadsNoRepliesHoldsUpNoOtherClient)
{
    install(std::vector<Display>(8)); // replies of some size, which soon fill the socket buffers
    const unsigned short port = free_port();
    const std::string ws = "ws://127.0.0.1:" + std::to_string(port) + "/driver";
    for (const std::string& url : {ipc_url(), ws}) {
        SCOPED_TRACE(url);
        auto server = start(url);
        std::atomic<bool> stop{false};
        std::thread poller([&] { // as the service's poller, but quicker, so the test is short
            for (int i = 0; i < 20000 && !stop; ++i) {
                server->poll_communications();
                std::this_thread::sleep_for(1ms);
            }
        });
        // A scope guard: a shared_ptr runs its deleter even for a null pointer. A failed ASSERT
        // therefore still stops and joins the poller. It is declared before both clients, so they
        // are destroyed while the polling goes on.
        const auto stop_polling = std::shared_ptr<void>(nullptr, [&](void*) {
            stop = true;
            poller.join();
        });
        Client other(url, 2000);
        // Info on the other client, answered within 2 s.
        const auto answered_soon = [&] {
            // The order of the conditions matters: the wait starts only after a successful send,
            // and `reply` is read only once it has arrived.
            std::optional<OJson> reply;
            return other.send(cbor(kInfo)) == 0 && eventually([&] { return other.try_receive(reply); }, 2000ms) &&
                   (*reply)["error"] == 0;
        };
        ASSERT_TRUE(answered_soon());
        // The logger is shared by both rounds of the loop, so warnings from the first URL are
        // counted here and left out of the later comparisons.
        const size_t warnings = lines_with("NNGServer: Could not send the reply");
        std::unique_ptr<UnreadingClient> unreading;
        // Over TCP the server's send buffer grows to 4 MiB: thousands of replies of this size may
        // fit in it, so the WebSocket client asks for enough to fill it whatever the pace.
        if (url == ws)
            unreading = std::make_unique<UnreadingWsClient>(port, 10000);
        else
            unreading = std::make_unique<UnreadingIpcClient>(url, 1000);
        // Until the unreading client has written all it could, 3 s on and a reply dropped (a
        // slow server may still be reading what it wrote): the other client is asked throughout.
        const auto began = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> finished;
        int answered = 0;
        const auto settled = [&] {
            return finished && std::chrono::steady_clock::now() - *finished >= 3s &&
                   lines_with("NNGServer: Could not send the reply") > warnings;
        };
        while (std::chrono::steady_clock::now() - began < 30s && !settled()) {
            // Notes the moment only once, so the 3 s in settled() run from the first sighting and
            // do not start again each round.
            if (!finished && unreading->finished())
                finished = std::chrono::steady_clock::now();
            if (!answered_soon()) {
                ADD_FAILURE() << "no reply within 2 s after " << answered << " replies";
                // Leaves only the loop, so the checks on the warnings below still run after a
                // failure.
                break;
            }
            ++answered;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(finished) << "the unreading client was never done";
        // One Warning for its pipe (a client that dials again has a new one).
        std::set<std::string> pipes;
        size_t dropped = 0;
        for (const auto& [level, line] : logger->narrow_entries())
            if (line.rfind("NNGServer: Could not send the reply (pipeid: ", 0) == 0 && level == ILogger::Warning) {
                ++dropped;
                // The text up to the closing bracket identifies the pipe. Two warnings for one
                // pipe would share an entry, leaving the set smaller than `dropped`. Both numbers
                // cover the lines of both rounds.
                pipes.insert(line.substr(0, line.find(')')));
            }
        EXPECT_GE(dropped - warnings, 1u);
        EXPECT_EQ(pipes.size(), dropped) << "a Warning per pipe, not per reply";
        unreading.reset();
        other.close();
    }
}

// Holds the receive thread inside the Warning of a dropped reply until the test opens the
// gate, so the client can leave between the failed send and what follows it.
class HoldingLogger : public testsupport::RecordingLogger {
public:
    using RecordingLogger::log_message;
    // The line is recorded before the thread is held, so a test can find it in the log while the
    // gate is still closed.
    Results log_message(Level level, const std::string& text) override
    {
        RecordingLogger::log_message(level, text);
        if (text.rfind("NNGServer: Could not send the reply", 0) == 0)
            gate.enter();
        return Completion;
    }
    testsupport::Gate gate{20s};
};

TEST_F(NngServerTest, APipeRemovedWhileItsReplyFailsLeavesNoIdBehind)
{
    // The logger is exchanged before start(), so it is in place before the server is created.
    auto holding = std::make_shared<HoldingLogger>();
    logger = holding;
    ClassFactory::set_logger(logger);
    install(std::vector<Display>(8));
    const std::string url = ipc_url();
    auto server = start(url);
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        for (int i = 0; i < 30000 && !stop; ++i) {
            server->poll_communications();
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto stop_polling = std::shared_ptr<void>(nullptr, [&](void*) {
        // The gate opens first: after a failed ASSERT the receive thread could still be held in
        // the logger while the rest is torn down.
        holding->gate.open();
        stop = true;
        poller.join();
    });
    auto unreading = std::make_unique<UnreadingIpcClient>(url, 1000);
    ASSERT_TRUE(holding->gate.wait_entered()) << "no reply was dropped";
    unreading.reset(); // its writes give up, then it closes
    // The pipe's removal is confirmed while the receive thread is still held, which fixes the
    // order: failed send, removal, then whatever follows the Warning.
    ASSERT_TRUE(logged("NNGServer: Client disconnected with appid: ")) << "nng removed the pipe";
    holding->gate.open();
    // A round trip on another client: the receive thread is past the dropped reply.
    Client other(url);
    const auto reply = other.request(*server, kInfo);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"], 0);
    // An id noted after its pipe was removed would have no later removal to clear it, and would
    // show here as a count above 0.
    EXPECT_EQ(server->dropped_pipe_count(), 0u);
}

TEST_F(NngServerTest, TheTransportKeepsOneServerPerEndpointUntilItGoes)
{
    auto transport = std::make_shared<NNGExtraProcessCommunication>();
    std::shared_ptr<IEPCServer> first, second;
    ASSERT_EQ(transport->create_server(ipc_url(), first), Completion);
    ASSERT_EQ(transport->create_server(ipc_url(), second), Completion);
    // The second call for the same URL hands out the existing server, not another one that would
    // compete for the endpoint.
    EXPECT_EQ(first, second);
    ASSERT_TRUE(eventually([&] { return transport->poll_communications() == Completion; }));
    Client client(ipc_url());
    ASSERT_EQ(client.send(cbor(kInfo)), 0);
    std::optional<OJson> reply;
    ASSERT_TRUE(eventually([&] {
        // Here the polls go through the transport, which must pass them on to its server for the
        // reply to come.
        transport->poll_communications();
        return client.try_receive(reply);
    }));
    client.close();
    // The test still holds the server through `first` and `second`, and the transport reports
    // InTeardown; polls give the same answer from then on.
    EXPECT_EQ(transport->teardown_process(), InTeardown);
    EXPECT_EQ(transport->poll_communications(), InTeardown);
    // Both references are dropped first, so that the test no longer keeps the server alive when
    // the transport goes.
    first.reset();
    second.reset();
    const auto began = std::chrono::steady_clock::now();
    transport.reset(); // tears its servers down
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

} // namespace
