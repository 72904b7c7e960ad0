// The transport shape every kind shares, the endpoint texts and the order the service logs them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RecordingLogger.h"
#include "core/Settings.h"
#include "servers/EPCTransport.h"
#include "servers/Endpoints.h"
#include "servers/NNGExtraProcessCommunication.h"
#include "servers/SimpleWebSocketLibExtraProcessCommunication.h"
#include "shell/BaseService.h"
#include "shell/ClassFactory.h"

namespace {

// What the fake servers of one test do and saw.
struct Script {
    std::vector<int> start_answers; // final_construct answers, in order; 0 once exhausted
    // Raised by each FakeServer constructor and read back as an index into the two answer lists,
    // so a test that resets it also starts those lists over.
    int constructed = 0;
    int destroyed = 0;
    int teardowns = 0;
    std::vector<Results> poll_answers{Completion};
};

// Holds no counts of its own: everything goes to the test's Script through a reference. The Script
// must therefore be declared before the transport and outlive each server, because even the
// destructor writes to it.
class FakeServer : public IEPCServer {
public:
    FakeServer(const std::string& endpoint, Script& script) : endpoint(endpoint), script_(script)
    {
        ++script_.constructed;
    }
    ~FakeServer() { ++script_.destroyed; }
    int final_construct()
    {
        // The newest construction picks the answer, which fits as long as a server is started
        // before the next one is built. With start_answers {2, 0, 0} the first server returns 2
        // and fails, the following two return 0, and a fourth would get the 0 after the list's
        // end.
        const size_t n = static_cast<size_t>(script_.constructed - 1);
        return n < script_.start_answers.size() ? script_.start_answers[n] : 0;
    }
    Results poll_communications() override
    {
        const size_t n = static_cast<size_t>(script_.constructed - 1);
        // An index past the end is clamped to the last answer, so the default single Completion
        // serves however many servers there are. The list must not be empty, since size() - 1
        // would then wrap around and the read would go out of bounds.
        return script_.poll_answers[std::min(n, script_.poll_answers.size() - 1)];
    }
    Results teardown_process() override
    {
        ++script_.teardowns;
        return Completion;
    }
    const std::string endpoint;

private:
    Script& script_;
};

using FakeTransport = EPCTransport<FakeServer>;

std::shared_ptr<FakeTransport> transport(Script& script, TransportAnswers answers)
{
    // The factory captures the script by reference, so the returned transport may build servers
    // only while the caller's Script is alive.
    return std::make_shared<FakeTransport>(answers,
                                           [&script](const std::string& e) { return std::make_shared<FakeServer>(e, script); });
}

TEST(TransportTest, OneServerPerEndpointAndAFailedStartKeepsNothingAndIsRetried)
{
    Script script;
    script.start_answers = {2, 0, 0};
    auto kind = transport(script, http_transport_answers());
    // Fills the output with a server beforehand, so that the failing call can be seen to empty it.
    // The count goes back to 0 afterwards, otherwise the first server for "a" would take
    // start_answers[1] and start without error.
    std::shared_ptr<IEPCServer> server = std::make_shared<FakeServer>("stale", script);
    script.constructed = 0;

    EXPECT_EQ(kind->create_server("a", server), Failure);
    EXPECT_FALSE(server) << "the output is emptied";
    EXPECT_EQ(kind->server_count(), 0u);
    EXPECT_EQ(script.destroyed, 2) << "the stale one and the one that did not start are released";

    EXPECT_EQ(kind->create_server("a", server), Completion) << "a later call tries again";
    ASSERT_TRUE(server);
    std::shared_ptr<IEPCServer> again;
    EXPECT_EQ(kind->create_server("a", again), Completion);
    // The same pointer comes back, so the second call for "a" found the kept server and built
    // nothing.
    EXPECT_EQ(again, server);
    std::shared_ptr<IEPCServer> other;
    EXPECT_EQ(kind->create_server("b", other), Completion);
    EXPECT_NE(other, server);
    // The failed "a", the "a" that started and "b" make three; the repeated "a" adds none.
    EXPECT_EQ(script.constructed, 3) << "one construction per endpoint, plus the failed one";
    EXPECT_EQ(kind->server_count(), 2u);
}

// One row per transport kind: the answers it is built with, and what polling and teardown must
// then return.
struct KindCase {
    const char* name;
    TransportAnswers answers;
    Results poll;            // with servers answering 0 and 2
    Results teardown;
    bool servers_torn_down;  // by the transport's teardown
    Results poll_after;
};

class TransportKindTest : public testing::TestWithParam<KindCase> {};

TEST_P(TransportKindTest, PollAndTeardownAnswerAsTheKindSays)
{
    const auto& c = GetParam();
    Script script;
    script.poll_answers = {Completion, Failure};
    {
        // The inner block ends the transport's life before the last check, which is how servers
        // that survive teardown are still seen to be released.
        auto kind = transport(script, c.answers);
        std::shared_ptr<IEPCServer> server;
        ASSERT_EQ(kind->create_server("one", server), Completion);
        ASSERT_EQ(kind->create_server("two", server), Completion);
        // The local pointer still shares the server for "two". Without this reset only one
        // destruction would be counted after a teardown that releases both.
        server.reset();
        EXPECT_EQ(kind->poll_communications(), c.poll);
        EXPECT_EQ(kind->teardown_process(), c.teardown);
        // A kind that tears its servers down calls each once and lets both go. For nng both counts
        // stay 0 here, and the destructions come only with the end of the block.
        EXPECT_EQ(script.teardowns, c.servers_torn_down ? 2 : 0);
        EXPECT_EQ(script.destroyed, c.servers_torn_down ? 2 : 0);
        // Only nng changes its poll answer after teardown, from Failure to InTeardown; the other
        // two rows expect the same value as before.
        EXPECT_EQ(kind->poll_communications(), c.poll_after);
    }
    EXPECT_EQ(script.destroyed, 2) << "the servers go with the transport at the latest";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TransportKindTest,
    testing::Values(KindCase{"nng", nng_transport_answers(), Failure, InTeardown, false, InTeardown},
                    KindCase{"http", http_transport_answers(), NotImplemented, Completion, true, NotImplemented},
                    KindCase{"websocket", websocket_transport_answers(), Aborted, NotImplemented, true, Aborted}),
    [](const auto& info) { return std::string(info.param.name); });

class EndpointTest : public testing::Test {
protected:
    void SetUp() override { ClassFactory::set_logger(logger); }
    void TearDown() override
    {
        // Loads the text that the first case below pairs with the default ports, so that the ports
        // a test has set are not left in the shared settings.
        ClassFactory::instance_settings()->load(LR"({"autostart_playlists":[]})");
        ClassFactory::set_logger(nullptr);
    }
    std::shared_ptr<testsupport::RecordingLogger> logger = std::make_shared<testsupport::RecordingLogger>();
};

TEST_F(EndpointTest, TextsFollowThePortSettings)
{
    struct Case {
        const wchar_t* settings;
        std::string ws, ipc, rest, events, tcp;
    };
    // The second row moves each port-based endpoint by its own setting and uses 1 and 65535, the
    // ends of the usable port range. The ipc text is equal in both rows because no port enters it.
    const Case cases[] = {
        {LR"({"autostart_playlists":[]})", "ws://127.0.0.1:11222/driver", "ipc:///tmp/lumastra-driver.ipc", "http://127.0.0.1:33334",
         "^/event_source/?$:9724", "tcp://localhost:8898"},
        {LR"({"autostart_playlists":[],"legacy_websocket_port":12000,"websocket_port":9800,"rest_port":1,"legacy_tcp_port":65535})",
         "ws://127.0.0.1:12000/driver", "ipc:///tmp/lumastra-driver.ipc", "http://127.0.0.1:1", "^/event_source/?$:9800",
         "tcp://localhost:65535"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ClassFactory::instance_settings()->load(c.settings), Completion);
        EXPECT_EQ(ENDPOINT_WS(), c.ws);
        EXPECT_EQ(ENDPOINT_IPC(), c.ipc);
        EXPECT_EQ(ENDPOINT_REST(), c.rest);
        EXPECT_EQ(ENDPOINT_WS_ASYNC_EVENTS(), c.events);
        EXPECT_EQ(ENDPOINT_TCP(), c.tcp);
        EXPECT_EQ(ENDPOINT_INPROC(), "inproc://driver");
    }
}

// A transport that only records the endpoints it is asked for.
class EndpointRecorder : public IExtraProcessCommunication {
public:
    Results create_server(const std::string& endpoint, std::shared_ptr<IEPCServer>& server) override
    {
        // Answers as a failed start does, with an empty output. The test below still expects four
        // recorded endpoints, so the service has to go on to the next endpoint after a failure.
        server.reset();
        endpoints.push_back(endpoint);
        return Failure;
    }
    Results poll_communications() override { return NotImplemented; }
    Results teardown_process() override { return Completion; }
    std::vector<std::string> endpoints;
};

TEST_F(EndpointTest, ServiceStartLogsTheFourEndpointsInOrderOnEveryCall)
{
    auto recorder = std::make_shared<EndpointRecorder>();
    // The three kinds share one recorder, so its list shows the order across kinds and not just
    // within one.
    for (auto kind : {NNGTransport, HTTPTransport, WebSocketEventTransport})
        ClassFactory::set_transport_maker(kind, [recorder] { return recorder; });
    BaseService service;
    service.final_construct(false);
    // An extra call outside the service start. It accounts for the fifth logged line, while the
    // recorder still holds four endpoints because reading the text asks no transport for a server.
    ENDPOINT_REST();
    ClassFactory::teardown_process(); // releases the logger too
    // The makers are global to the process; clearing them keeps later tests from being handed this
    // recorder.
    for (auto kind : {NNGTransport, HTTPTransport, WebSocketEventTransport})
        ClassFactory::set_transport_maker(kind, nullptr);

    const std::vector<std::string> expected{"ws://127.0.0.1:11222/driver", "ipc:///tmp/lumastra-driver.ipc",
                                            "http://127.0.0.1:33334", "^/event_source/?$:9724"};
    EXPECT_EQ(recorder->endpoints, expected);
    std::vector<std::string> lines;
    for (const auto& [level, text] : logger->narrow_entries())
        if (level == ILogger::Info && text.rfind("Using ", 0) == 0)
            lines.push_back(text);
    EXPECT_EQ(lines, (std::vector<std::string>{"Using ENDPOINT_WS: ws://127.0.0.1:11222/driver",
                                               "Using ENDPOINT_IPC: ipc:///tmp/lumastra-driver.ipc",
                                               "Using ENDPOINT_REST: http://127.0.0.1:33334",
                                               "Using ENDPOINT_WS_ASYNC_EVENTS: ^/event_source/?$:9724",
                                               // built and logged again on every call
                                               "Using ENDPOINT_REST: http://127.0.0.1:33334"}));
}

} // namespace
