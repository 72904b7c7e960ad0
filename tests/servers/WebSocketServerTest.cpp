// The WebSocket event server with a real Beast client on a free port and real orchestrations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <utility> // before Boost 1.74's asio

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ProcessFigures.h"
#include "ProxyDrain.h"
#include "RawHttpConnection.h"
#include "RecordingLogger.h"
#include "ServerFakes.h"
#include "WsClient.h"
#include "orchestration/IOrchestrationEventSink.h"
#include "orchestration/Orchestration.h"
#include "servers/SimpleWebSocketLibExtraProcessCommunication.h"
#include "servers/SimpleWebSocketLibServer.h"

using namespace servertest;
using namespace std::chrono_literals;
using testsupport::drain;
using testsupport::eventually;

namespace {

// Keeps what the orchestration delivers, to compare frames with.
class KeepingSink : public IOrchestrationEventSink {
public:
    Results broadcast_across_sink(const std::string& json) override
    {
        // Events are delivered on a thread other than the test's, so writing and reading the list
        // both take the lock, and texts() hands out a copy.
        std::lock_guard lock(mutex_);
        texts_.push_back(json);
        return Completion;
    }
    std::vector<std::string> texts()
    {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

// The HTTP status that an upgrade request of that target and Host is answered with.
int upgrade_status(unsigned short port, const std::string& target, const std::string& host)
{
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // 11 is Beast's way of writing HTTP/1.1, the lowest version that a WebSocket upgrade allows.
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, host);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    boost::beast::error_code error;
    http::read(socket, buffer, response, error);
    // -1 means that no complete response could be read, for example because the server closed the
    // connection; it matches none of the expected statuses. The socket closes on return, so no
    // connection is left behind.
    return error ? -1 : static_cast<int>(response.result_int());
}

// Runs a real server on top of RootTest. Most tests follow it through its log lines, which are the
// only view they have of what the worker thread has finished.
class WebSocketServerTest : public RootTest {
protected:
    void SetUp() override
    {
        RootTest::SetUp();
        // The logger must be in place before the server starts, because the line naming the port
        // is written then and the first test looks for it.
        ClassFactory::set_logger(logger);
        // Port 0 lets the system choose a free port, so parallel runs do not collide; the real
        // number has to be asked for after the start.
        server = std::make_shared<SimpleWebSocketLibServer>("^/event_source/?$:0");
        ASSERT_EQ(server->final_construct(), 0);
        port = server->bound_port();
    }
    void TearDown() override
    {
        // The server goes first, so no connection is still serving while the orchestrations are
        // removed and the composition root is taken down.
        server.reset();
        for (const auto& orchestration : ClassFactory::instanced_orchestrations())
            ClassFactory::remove_orchestration(orchestration->GUID(), OrchestrationByGUID);
        RootTest::TearDown();
        ClassFactory::set_logger(nullptr);
    }
    static std::shared_ptr<Orchestration> enter(const std::wstring& name)
    {
        auto orchestration = ClassFactory::instance_orchestration(name, OrchestrationByName);
        orchestration->initialize(name);
        return orchestration;
    }
    static std::string subscription(const std::shared_ptr<Orchestration>& orchestration)
    {
        // Builds the one message that subscribes a connection: a JSON object whose single key
        // carries the orchestration's GUID as UTF-8.
        return "{\"subscribe_orchestration_events\": \"" + wide_to_utf8_lossy(orchestration->GUID()) + "\"}";
    }
    size_t lines_with(const std::string& text, ILogger::Level level)
    {
        size_t n = 0;
        // The comparison yields 0 or 1, so this adds one for each line that has both the exact
        // level and the text somewhere in it.
        for (const auto& [l, line] : logger->narrow_entries())
            n += l == level && line.find(text) != std::string::npos;
        return n;
    }
    // Waits until the worker has handled that many messages.
    bool handled(size_t messages)
    {
        // The worker writes this line after it has dealt with a message, not on arrival. The count
        // covers all connections since the start of the test, so callers pass the running total
        // and not a number per client.
        return eventually([&] { return lines_with("WebSocketLibServer: Message received: ", ILogger::Info) >= messages; },
                          5000ms);
    }
    // The sink key of the n-th opened connection: its logged address in decimal.
    std::wstring key_of_connection(size_t n)
    {
        // Counts from 0 in the order the connections were opened, so a test must open its clients
        // in a known order. The log shows the address in hexadecimal while the sink key is
        // decimal: 0x1f in the line becomes L"31". The result is empty if fewer connections were
        // opened.
        size_t seen = 0;
        for (const auto& [l, line] : logger->narrow_entries()) {
            const std::string prefix = "WebSocketLibServer: Opened connection ";
            // seen is raised only for lines that have the prefix, because && stops before it on
            // the others.
            if (line.rfind(prefix, 0) == 0 && seen++ == n)
                return std::to_wstring(std::strtoull(line.c_str() + prefix.size(), nullptr, 16));
        }
        return L"";
    }

    std::shared_ptr<testsupport::RecordingLogger> logger = std::make_shared<testsupport::RecordingLogger>();
    std::shared_ptr<SimpleWebSocketLibServer> server;
    unsigned short port = 0;
};

TEST_F(WebSocketServerTest, UpgradesOnlyOnThePatternForALoopbackHost)
{
    struct Case {
        const char* target;
        std::string host;
        int status;
    };
    const std::vector<Case> cases = {
        {"/event_source", "", 101},           {"/event_source/", "", 101},
        {"/event_source?x=1", "", 101},       {"/event_source", "localhost:" + std::to_string(port), 101},
        {"/x", "", 404},                      {"/event_sourcex", "", 404},
        {"/event_source", "evil.example", 403}, {"/event_source", "127.0.0.1.evil.example", 403},
    };
    for (const auto& c : cases) {
        const std::string host = c.host.empty() ? "127.0.0.1:" + std::to_string(port) : c.host;
        EXPECT_EQ(upgrade_status(port, c.target, host), c.status) << c.target << " " << host;
        if (c.status == 101) {
            EXPECT_TRUE(WsClient(port, c.target, c.host).upgraded) << c.target;
        }
    }
    // The line names the port that was really bound, not the 0 from the endpoint text, and shows
    // the pattern without its port.
    EXPECT_EQ(lines_with("WebSocketLibServer: endpoint = ^/event_source/?$ listening on port " + std::to_string(port),
                         ILogger::Info),
              1u);
}

TEST_F(WebSocketServerTest, ASubscriptionGetsTheCachedEventsThenNewOnesAsTextFrames)
{
    const auto orchestration = enter(L"subscribed");
    auto keeping = std::make_shared<KeepingSink>();
    // This sink receives the same events directly from the orchestration, which gives the exact
    // texts that the frames are compared with.
    orchestration->add_event_sink(L"keeping", keeping);
    orchestration->broadcast_transport_control_play();
    orchestration->broadcast_playlist_instance(L"list", L"made");
    // Both events must have been delivered before the client connects; only then are the two
    // frames it gets first known to come from the cache.
    ASSERT_TRUE(eventually([&] { return keeping->texts().size() == 2; }));

    WsClient client(port);
    ASSERT_TRUE(client.upgraded);
    client.send(subscription(orchestration));
    client.send(subscription(orchestration)); // a repeat is ignored
    ASSERT_TRUE(handled(2));
    ASSERT_TRUE(client.wait_for(2)) << "the two cached events";
    orchestration->broadcast_transport_control_pause();
    // The keeping sink and the client are served separately, so each is waited for before the last
    // entries of both lists are compared.
    ASSERT_TRUE(eventually([&] { return keeping->texts().size() == 3; }));
    ASSERT_TRUE(client.wait_for(3));
    const auto frames = client.frames();
    const auto kept = keeping->texts();
    EXPECT_EQ(std::vector<std::string>(frames.begin(), frames.begin() + 2),
              std::vector<std::string>(kept.begin(), kept.begin() + 2));
    EXPECT_EQ(frames.back(), kept.back());
    // A later event works as a fence: once it has arrived and the queue is drained, a second copy
    // of the pause would have arrived too. Two cached events, one pause and one next make the four
    // frames expected below.
    orchestration->broadcast_transport_control_next();
    ASSERT_TRUE(client.wait_for(4));
    ASSERT_TRUE(drain(*orchestration));
    EXPECT_EQ(client.count_of("Transport Control Pause"), 1u) << "one sink per connection";
    EXPECT_TRUE(client.all_text);
    EXPECT_EQ(client.count(), 4u);
}

// Subscribing hands the displays to the new subscriber alone: however often a client subscribes,
// another orchestration's subscriber hears nothing of it, and the client hears each display once.
TEST_F(WebSocketServerTest, SubscriptionsDoNotFloodOtherSubscribers)
{
    // Replaces the single display from set-up while the server keeps running. RECT is given as
    // top, left, bottom, right, so the second display begins at left 1536, where the first one
    // ends.
    install({Display{"LKG-A", true, pellin, RECT(0, 0, 2048, 1536)},
             Display{"LKG-B", true, pellin, RECT(0, 1536, 2048, 3072)}});
    const auto watched = enter(L"watched");
    const auto joined = enter(L"joined");
    WsClient bystander(port);
    bystander.send(subscription(watched));
    ASSERT_TRUE(handled(1));
    information->monitor_state_broadcast_to_orchestrations(false); // the poller's first: both displays
    ASSERT_TRUE(bystander.wait_for(2));

    WsClient client(port);
    constexpr size_t kRepeats = 50;
    for (size_t i = 0; i < kRepeats; ++i)
        client.send(subscription(joined));
    // One message from the bystander and fifty from the client make 51. Waiting for all of them
    // ensures that no repeat is still to be handled when the frames are counted.
    ASSERT_TRUE(handled(1 + kRepeats));
    ASSERT_TRUE(client.wait_for(2));
    joined->broadcast_transport_control_play(); // behind the welcome on the proxy thread
    ASSERT_TRUE(client.wait_for(3));
    // Anything the fifty subscriptions might have queued for the other orchestration must be
    // delivered before the bystander's count proves something.
    ASSERT_TRUE(drain(*watched));
    EXPECT_EQ(bystander.count(), 2u);
    // Two display announcements and the play event. If each subscription brought its own welcome,
    // there would be a hundred announcements.
    EXPECT_EQ(client.count(), 3u);
    EXPECT_EQ(client.count_of("monitor connect detected during initial client state transfer"), 2u);
    EXPECT_EQ(client.count_of("\"value\":\"LKG-A\""), 1u);
    EXPECT_EQ(client.count_of("\"value\":\"LKG-B\""), 1u);
}

TEST_F(WebSocketServerTest, OneConnectionHearsEveryOrchestrationItJoined)
{
    const auto first = enter(L"first");
    const auto second = enter(L"second");
    WsClient client(port);
    client.send(subscription(first));
    client.send(subscription(second));
    ASSERT_TRUE(handled(2));
    first->broadcast_transport_control_play();
    second->broadcast_transport_control_pause();
    // Each event was sent by a different orchestration, so two frames with one of each show that
    // the second subscription did not replace the first.
    ASSERT_TRUE(client.wait_for(2));
    EXPECT_EQ(client.count_of("Transport Control Play"), 1u);
    EXPECT_EQ(client.count_of("Transport Control Pause"), 1u);
}

TEST_F(WebSocketServerTest, InvalidMessagesSendNothingAndSayWhy)
{
    const auto orchestration = enter(L"quiet");
    // The array ends up with 201 numbers. With the object, the key and the array itself that makes
    // 204 JSON tokens, more than the server's parser has room for.
    std::string many = "{\"a\":[";
    for (int i = 0; i < 200; ++i)
        many += "1,";
    many += "1]}";
    struct Case {
        std::string message;
        const char* warning; // nullptr: none
    };
    // Text that is not a JSON object, the empty message included, draws a warning, and so does an
    // object that is too large or cut off. A well-formed object with an unknown key or an unknown
    // GUID is passed over without one.
    const std::vector<Case> cases = {
        {"[\"" + wide_to_utf8_lossy(orchestration->GUID()) + "\"]", " endpoint received invalid json: object expected"},
        {"", " endpoint received invalid json: object expected"},
        {"{\"subscribe\": 1}", nullptr},
        {"{\"subscribe_orchestration_events\": \"00000000-0000-0000-0000-000000000000\"}", nullptr},
        {many, " endpoint received invalid json: jsmntok_t too small!"},
        {"{\"subscribe_orchestration_events\": ", " endpoint received invalid json: Too little json data!"},
    };
    WsClient client(port);
    size_t messages = 0;
    const std::string prefix = "SimpleWebSocketLibServer: ws/wss::on_message";
    for (const auto& c : cases) {
        // Both counts are taken before sending, so the checks concern this message alone. The
        // first rises for a warning with whatever reason and the second only for the expected one,
        // which together rule out an extra or a different warning.
        const size_t warnings = lines_with(prefix, ILogger::Warning);
        const size_t these = c.warning ? lines_with(prefix + c.warning, ILogger::Warning) : 0;
        client.send(c.message);
        ASSERT_TRUE(handled(++messages)) << c.message;
        EXPECT_EQ(lines_with(prefix, ILogger::Warning), warnings + (c.warning != nullptr)) << c.message;
        if (c.warning) {
            EXPECT_EQ(lines_with(prefix + c.warning, ILogger::Warning), these + 1) << c.message;
        }
    }
    // Had one of the messages above subscribed the client, it would now receive events. The
    // witness shows that the orchestration does deliver, which gives the client's count of 0 its
    // meaning.
    orchestration->broadcast_transport_control_play();
    WsClient witness(port);
    witness.send(subscription(orchestration));
    ASSERT_TRUE(handled(++messages));
    orchestration->broadcast_transport_control_pause();
    ASSERT_TRUE(witness.wait_for(1));
    EXPECT_EQ(client.count(), 0u);
    EXPECT_EQ(lines_with("WebSocketLibServer: Message received: \"{\"subscribe\": 1} on ws/wss::on_message\" from 0x",
                         ILogger::Info),
              1u);
}

TEST_F(WebSocketServerTest, AClosedConnectionLeavesAndCachingGoesOn)
{
    const auto orchestration = enter(L"leaving");
    {
        WsClient client(port);
        client.send(subscription(orchestration));
        ASSERT_TRUE(handled(1));
        client.close();
        ASSERT_TRUE(eventually(
            [&] { return lines_with("WebSocketLibServer: Closed connection ", ILogger::Info) == 1; }));
    }
    ASSERT_TRUE(eventually([&] { return orchestration->remove_event_sink(key_of_connection(0)) == Aborted; }))
        << "the close removed the connection's sink";
    // Sent while no client is subscribed, so the frame that the next client receives can only come
    // from what the orchestration remembered.
    orchestration->broadcast_transport_control_loop_single(true);
    WsClient back(port);
    back.send(subscription(orchestration));
    ASSERT_TRUE(back.wait_for(1)) << "remembered with no sink left";
    EXPECT_EQ(back.count_of("Transport Control Loop Single"), 1u);
    // 1000 is the WebSocket code for a normal close. Only the first client has closed so far,
    // hence one line.
    EXPECT_EQ(lines_with("with status code 1000", ILogger::Info), 1u);
}

// A client that stops reading fills its queue (each event here is 1 MiB) and is told 1008 once
// it reads again; its sink leaves, and another client goes on receiving.
TEST_F(WebSocketServerTest, AClientThatDoesNotReadIsClosedWith1008WhileAnotherReceives)
{
    const auto orchestration = enter(L"flood");
    // The last argument makes the client begin without reading; it stays that way until resume().
    WsClient slow(port, "/event_source", "", "", true);
    ASSERT_TRUE(slow.upgraded);
    slow.send(subscription(orchestration));
    WsClient reader(port);
    reader.send(subscription(orchestration));
    ASSERT_TRUE(handled(2));
    // Each x is one byte in UTF-8, so every event carries 1 MiB of text, and the number appended
    // later keeps the names distinct.
    const std::wstring big(std::size_t(1) << 20, L'x');
    // The queue's bytes, the kernel's buffers on both sides, and some over.
    constexpr size_t kEvents = 64;
    for (size_t i = 0; i < kEvents; ++i) {
        orchestration->broadcast_playlist_instance(big + std::to_wstring(i), L"created playlist");
        // Waiting for the reader after each event keeps its own queue short, so only the client
        // that does not read can fill up. It also proves that the reader misses nothing in the
        // meantime.
        ASSERT_TRUE(eventually([&] { return reader.count() >= i + 1; }, 10000ms)) << i;
        if (lines_with("the client does not read its events", ILogger::Warning) > 0)
            break;
    }
    ASSERT_EQ(lines_with("WebSocketLibServer: Closing connection ", ILogger::Warning), 1u);
    // The close frame comes after data that was already sent, so the client has to read through
    // that before it can see the code 1008.
    slow.resume();
    ASSERT_TRUE(slow.wait_ended(10000ms));
    EXPECT_EQ(slow.close_code(), 1008);
    EXPECT_LT(slow.count(), kEvents);
    ASSERT_TRUE(eventually([&] { return orchestration->remove_event_sink(key_of_connection(0)) == Aborted; }))
        << "the closed connection's sink left";
    orchestration->broadcast_transport_control_play();
    ASSERT_TRUE(eventually([&] { return reader.count_of("Transport Control Play") == 1; }));
    EXPECT_FALSE(reader.ended());
}

TEST_F(WebSocketServerTest, AnOversizedMessageClosesOnlyItsConnection)
{
    const auto orchestration = enter(L"big");
    WsClient other(port);
    other.send(subscription(orchestration));
    ASSERT_TRUE(handled(1));
    WsClient big(port);
    // 65 KiB is 66560 bytes, above what the server accepts in one message. It answers with 1009,
    // the WebSocket code for a message that is too big, before the content matters.
    big.send(std::string(65 * 1024, ' '));
    ASSERT_TRUE(big.wait_ended());
    EXPECT_EQ(big.close_code(), 1009);
    orchestration->broadcast_transport_control_play();
    ASSERT_TRUE(other.wait_for(1));
    EXPECT_FALSE(other.ended());
}

TEST_F(WebSocketServerTest, ASlowSubscriptionDoesNotDelayAnotherClientsFrames)
{
    const auto orchestration = enter(L"slow");
    WsClient fast(port);
    fast.send(subscription(orchestration));
    ASSERT_TRUE(handled(1));
    // Set only after the first subscription is done, so just the second one is held up. The field
    // is a plain value that the worker reads, so tests change it while no subscription is being
    // handled.
    information->rebroadcast_delay = 2000ms;
    WsClient slow(port);
    slow.send(subscription(orchestration)); // the worker now waits in the display re-broadcast
    orchestration->broadcast_transport_control_play();
    ASSERT_TRUE(fast.wait_for(1));
    // The line for the slow subscription is written only at its end, so a count of 1 means that
    // the worker was still waiting when the frame arrived.
    EXPECT_EQ(lines_with("WebSocketLibServer: Message received: ", ILogger::Info), 1u)
        << "the frame came while the other subscription was still being made";
    EXPECT_TRUE(handled(2));
    information->rebroadcast_delay = 0ms;
}

TEST_F(WebSocketServerTest, TeardownClosesConnectedClientsPromptly)
{
    const auto orchestration = enter(L"teardown");
    // One client subscribes and the other only connects, since teardown has to end both kinds of
    // connection.
    WsClient a(port), b(port);
    a.send(subscription(orchestration));
    ASSERT_TRUE(handled(1));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(server->teardown_process(), Completion);
    // The limit lies one second above the 2 s that the server grants a running subscription, as
    // its log line in the next test says.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_TRUE(a.wait_ended());
    EXPECT_TRUE(b.wait_ended());
    EXPECT_EQ(orchestration->remove_event_sink(key_of_connection(0)), Aborted) << "its sink left with it";
    orchestration->broadcast_transport_control_play(); // reaches no released connection
    // A second teardown finds nothing left to do and still answers Completion.
    EXPECT_EQ(server->teardown_process(), Completion);
}

TEST_F(WebSocketServerTest, TeardownDoesNotWaitLongerThanItsBoundForASubscription)
{
    const auto orchestration = enter(L"stuck");
    // Twice the 2 s that teardown is willing to wait, so the subscription is certain to outlast
    // it.
    information->rebroadcast_delay = 4000ms;
    WsClient client(port);
    client.send(subscription(orchestration));
    // Teardown must find the worker in the middle of the hand-out. If it came before the worker
    // had begun, the bound would not be tested.
    ASSERT_TRUE(eventually([&] { return information->rebroadcasts > 0; })) << "the worker is in the re-broadcast";
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(server->teardown_process(), Completion);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_EQ(lines_with("WebSocketLibServer: the subscription in progress did not end within 2 s", ILogger::Error), 1u);
    // The server is released while its worker is still sleeping in the hand-out. About 2 s of the
    // delay remain by then, well inside the 5 s that handled() waits.
    server.reset();
    EXPECT_TRUE(handled(1)) << "the subscription left running finishes on its own";
    information->rebroadcast_delay = 0ms;
    EXPECT_EQ(orchestration->remove_event_sink(key_of_connection(0)), Aborted) << "and leaves no sink";
}

TEST_F(WebSocketServerTest, BadEndpointsAndTakenPortsDoNotStart)
{
    // Each endpoint fails for its own reason: a port above 65535, one that is not a number, a
    // negative one, one that the fixture's server already holds, and a pattern with an unclosed
    // parenthesis.
    const std::vector<std::string> endpoints = {"^/e$:70000", "^/e$:abc", "^/e$:-1", "^/e$:" + std::to_string(port),
                                                "^/e(:0"};
    for (const auto& endpoint : endpoints) {
        const size_t errors = lines_with("WebSocketLibServer: ", ILogger::Error);
        SimpleWebSocketLibServer bad(endpoint);
        EXPECT_EQ(bad.final_construct(), Failure) << endpoint;
        // Exactly one more error line per endpoint, so a failed start is neither silent nor
        // reported twice.
        EXPECT_EQ(lines_with("WebSocketLibServer: ", ILogger::Error), errors + 1) << endpoint;
    }
}

TEST_F(WebSocketServerTest, PastTheCapNewConnectionsAreClosedAtOnce)
{
    const auto descriptors = [] { return testsupport::process_figures(getpid()).descriptors; };
    // Client and server share this process, so the figure covers both ends of each connection, and
    // a socket kept by either side would show up at the end.
    const int before = descriptors();
    std::vector<std::unique_ptr<testsupport::RawConnection>> held;
    for (int i = 0; i < 300; ++i)
        held.push_back(std::make_unique<testsupport::RawConnection>(port));
    // Connections 0 to 255 fill the 256 places although they never send a byte; the 44 from 256 to
    // 299 must be closed. The warning checked below is written once, not 44 times.
    for (int i = 256; i < 300; ++i)
        EXPECT_TRUE(held[i]->closed_within(1s)) << i;
    EXPECT_FALSE(held[255]->closed_within(100ms)) << "those within the cap stay open";
    EXPECT_EQ(lines_with("WebSocketLibServer: 256 connections are open, the most it takes; new ones are closed at once",
                         ILogger::Warning),
              1u);
    held.erase(held.begin(), held.begin() + 10);
    // The server notices the ten closed connections in its own time, so each round tries with a
    // new client until one is let in.
    ASSERT_TRUE(eventually([&] {
        WsClient client(port);
        return client.upgraded;
    })) << "room again once some have closed";
    held.clear();
    EXPECT_TRUE(eventually([&] { return descriptors() <= before; }, 5000ms)) << descriptors() << " open, " << before << " before";
}

// Connections that never finish their upgrade hold the cap only for the handshake's time,
// trickled bytes included; then a subscriber is served again.
TEST_F(WebSocketServerTest, ConnectionsThatSendNoUpgradeAreClosedAfterTheHandshakeTime)
{
    // Taken from the server's own constant, so the limits below move along when that time is
    // changed.
    const auto handshake = std::chrono::duration_cast<std::chrono::milliseconds>(SimpleWebSocketLibServer::kHandshakeTime);
    const auto began = std::chrono::steady_clock::now();
    // Opened first, so it holds one of the 256 places. The silent connections 0 to 254 take the
    // other 255, and those from 255 to 298 are past the cap.
    testsupport::RawConnection trickling(port);
    std::vector<std::unique_ptr<testsupport::RawConnection>> silent;
    for (int i = 0; i < 299; ++i)
        silent.push_back(std::make_unique<testsupport::RawConnection>(port));
    for (int i = 255; i < 299; ++i)
        EXPECT_TRUE(silent[i]->closed_within(1s)) << "past the cap " << i;
    {
        WsClient refused(port);
        EXPECT_FALSE(refused.upgraded) << "the cap is full";
    }
    // The request never reaches the blank line that ends its headers. Once this text is used up,
    // each further "a" only lengthens the X-Slow value, so the connection stays active without
    // completing its upgrade.
    const std::string head = "GET /event_source HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    bool closed = false;
    // closed_within() also sets the pace of about one byte every 250 ms. The time limit ends the
    // loop even if the server never closes the connection.
    for (size_t i = 0; !closed && std::chrono::steady_clock::now() - began < handshake + 3s; ++i) {
        trickling.send(i < head.size() ? head.substr(i, 1) : "a");
        closed = trickling.closed_within(250ms);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(closed) << "a byte every 250 ms kept the upgrade open";
    // The lower bound shows that the connection was not dropped early, and the upper one that
    // arriving bytes do not start the handshake time again.
    EXPECT_GE(took, handshake - 500ms);
    EXPECT_LE(took, handshake + 2s);
    for (int i = 0; i < 255; ++i)
        EXPECT_TRUE(silent[i]->closed_within(2s)) << i;

    const auto orchestration = enter(L"after the silent ones");
    WsClient subscriber(port);
    ASSERT_TRUE(subscriber.upgraded);
    subscriber.send(subscription(orchestration));
    ASSERT_TRUE(handled(1));
    orchestration->broadcast_transport_control_play();
    EXPECT_TRUE(subscriber.wait_for(1));
    size_t warnings = 0;
    for (const auto& [level, line] : logger->narrow_entries())
        warnings += level == ILogger::Warning;
    // The refused connections share one warning, and those closed after the handshake time add
    // none.
    EXPECT_EQ(warnings, 1u) << "the cap's one line";
}

TEST_F(WebSocketServerTest, TheTransportKeepsOneServerPerEndpoint)
{
    SimpleWebSocketLibExtraProcessCommunication transport;
    std::shared_ptr<IEPCServer> first, second;
    // Servers are kept by endpoint text, not by bound port, so asking twice for port 0 gives one
    // server and not two on different ports.
    ASSERT_EQ(transport.create_server("^/event_source/?$:0", first), Completion);
    ASSERT_EQ(transport.create_server("^/event_source/?$:0", second), Completion);
    EXPECT_EQ(first, second);
    EXPECT_EQ(transport.create_server("^/e$:70000", second), Failure);
    EXPECT_FALSE(second);
    EXPECT_EQ(transport.poll_communications(), Aborted);
    // The real transport gives the answers listed in the websocket row of the transport tests:
    // NotImplemented is returned although the servers are dropped, as the count of 0 shows.
    EXPECT_EQ(transport.teardown_process(), NotImplemented);
    EXPECT_EQ(transport.server_count(), 0u);
}

} // namespace
