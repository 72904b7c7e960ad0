// The client servers' latencies, each beside a bare library baseline in the same run:
// an event raised on an orchestration until its WebSocket frame arrives (bare: a Beast server
// writing the same text), the same while the orchestration's thread is busy with a batch
// (bare: a Beast echo round trip, taken in turn with each event), and legacy NNG round trips with the hand-over polled back to back or
// by a 33 ms poller (bare: an nng REQ/REP echo of the same bytes). p50 and p99 in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility> // before Boost 1.74's asio
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include "core/ILogger.h"
#include "orchestration/IOrchestrationEventSink.h"
#include "orchestration/Orchestration.h"
#include "servers/NNGServer.h"
#include "servers/SimpleWebSocketLibServer.h"
#include "shell/ClassFactory.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

class QuietLogger : public ILogger {
public:
    bool final_construct() override { return true; }
    Results log_message(Level, const std::wstring&) override { return Completion; }
    Results log_message(Level, const std::string&) override { return Completion; }
    Results flush() override { return Completion; }
};

void quiet()
{
    static const bool done = [] {
        ClassFactory::set_logger(std::make_shared<QuietLogger>());
        return true;
    }();
    (void)done;
}

// The p99 of the samples, also set as the counters "<prefix>p50_us" and "<prefix>p99_us"; 0 without any.
double report(benchmark::State& state, std::vector<double> micros, const std::string& prefix = "")
{
    if (micros.empty())
        return 0.0;
    std::sort(micros.begin(), micros.end());
    const double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters[prefix + "p50_us"] = micros[micros.size() / 2];
    state.counters[prefix + "p99_us"] = p99;
    return p99;
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

websocket::stream<tcp::socket> connect_client(net::io_context& io, unsigned short port)
{
    websocket::stream<tcp::socket> client(io);
    client.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    client.handshake("127.0.0.1:" + std::to_string(port), "/event_source");
    return client;
}

class NoSink : public IOrchestrationEventSink {
public:
    Results broadcast_across_sink(const std::string&) override { return Completion; }
};

// An event server on a free port, an orchestration of that name, and a client subscribed to it.
// The client has read the one event that the orchestration remembered for it, so it hears
// every event raised from then on.
struct Subscribed {
    explicit Subscribed(const std::wstring& orchestration_name) : name(orchestration_name)
    {
        quiet();
        server = std::make_shared<SimpleWebSocketLibServer>("^/event_source/?$:0");
        if (server->final_construct() != 0)
            return;
        orchestration = ClassFactory::instance_orchestration(name, OrchestrationByName);
        // With a sink once added the orchestration remembers its events.
        orchestration->add_event_sink(L"bench", std::make_shared<NoSink>());
        orchestration->broadcast_transport_control_play();
        client.emplace(connect_client(io, server->bound_port()));
        client->write(net::buffer("{\"subscribe_orchestration_events\":\"" +
                                  wide_to_utf8_lossy(orchestration->GUID()) + "\"}"));
        beast::flat_buffer buffer;
        client->read(buffer);
        orchestration->remove_event_sink(L"bench");
    }
    ~Subscribed()
    {
        beast::error_code ignored;
        if (client)
            client->next_layer().close(ignored);
        server->teardown_process();
        ClassFactory::remove_orchestration(name, OrchestrationByName);
    }

    const std::wstring name;
    std::shared_ptr<SimpleWebSocketLibServer> server;
    std::shared_ptr<Orchestration> orchestration;
    net::io_context io;
    std::optional<websocket::stream<tcp::socket>> client; // none when the server did not start
};

void BM_EventToFrame(benchmark::State& state)
{
    Subscribed bench(L"bench");
    if (!bench.client) {
        state.SkipWithError("the event server did not start");
        return;
    }
    auto& client = *bench.client;
    beast::flat_buffer buffer;
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        bench.orchestration->broadcast_progress_update(L"Playlist Progress", 0.5f, L"frame update", 0.0f);
        client.read(buffer);
        micros.push_back(since(start));
        buffer.consume(buffer.size());
    }
    report(state, micros);
}
BENCHMARK(BM_EventToFrame)->Iterations(2000)->UseRealTime();

// A bare Beast server that sends back every message it reads, on a thread of its own.
class EchoServer {
public:
    EchoServer() : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0})
    {
        thread_ = std::thread([this] {
            beast::error_code error;
            websocket::stream<tcp::socket> peer(acceptor_.accept());
            peer.accept(error);
            beast::flat_buffer buffer;
            while (!error) {
                peer.read(buffer, error);
                if (!error)
                    peer.write(buffer.data(), error);
                buffer.consume(buffer.size());
            }
        });
    }
    ~EchoServer() { thread_.join(); } // the client's close ends the loop
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    net::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// The orchestration's thread is running a batch when the event is raised, and the batch ends
// right after with nothing else queued: the event must go out then, not at the thread's next
// timed wake-up. Each event is taken in turn with an echo round trip of a frame of its size.
void BM_EventToFrameWhileBusy(benchmark::State& state)
{
    Subscribed bench(L"busy bench");
    if (!bench.client) {
        state.SkipWithError("the event server did not start");
        return;
    }
    auto& client = *bench.client;
    const auto& orchestration = bench.orchestration;
    auto& io = bench.io;
    auto echo_server = std::make_unique<EchoServer>();
    auto echo = connect_client(io, echo_server->port());
    const std::string text(400, 'x'); // about a seek event's size
    beast::flat_buffer buffer;
    std::vector<double> micros, echo_micros;
    for (auto _ : state) {
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto raised = std::make_shared<std::atomic<bool>>(false);
        orchestration->execute_on_proxy_thread([started, raised] {
            *started = true;
            const auto give_up = Clock::now() + std::chrono::seconds(1);
            while (!*raised && Clock::now() < give_up)
                std::this_thread::yield();
        });
        while (!*started)
            std::this_thread::yield();
        const auto start = Clock::now();
        orchestration->broadcast_transport_control_seek_to_index(static_cast<unsigned>(micros.size()));
        *raised = true;
        client.read(buffer);
        micros.push_back(since(start));
        buffer.consume(buffer.size());

        const auto echo_start = Clock::now();
        echo.write(net::buffer(text));
        echo.read(buffer);
        echo_micros.push_back(since(echo_start));
        buffer.consume(buffer.size());
    }
    const double p99 = report(state, micros);
    const double echo_p99 = report(state, echo_micros, "echo_");
    if (echo_p99 > 0.0)
        state.counters["p99_over_echo"] = p99 / echo_p99;
    beast::error_code ignored;
    echo.close(websocket::close_code::normal, ignored);
}
BENCHMARK(BM_EventToFrameWhileBusy)->Iterations(500)->UseRealTime();

// The same text posted to a bare Beast server's io thread and written to the same client.
void BM_BareBeastFrame(benchmark::State& state)
{
    const std::string text(520, 'x'); // about a progress event's size
    net::io_context server_io;
    tcp::acceptor acceptor(server_io, {net::ip::make_address("127.0.0.1"), 0});
    std::unique_ptr<websocket::stream<tcp::socket>> peer;
    std::thread accept_thread([&] {
        peer = std::make_unique<websocket::stream<tcp::socket>>(acceptor.accept());
        peer->accept();
    });
    net::io_context io;
    auto client = connect_client(io, acceptor.local_endpoint().port());
    accept_thread.join();
    auto guard = net::make_work_guard(server_io);
    std::thread server_thread([&] { server_io.run(); });
    beast::flat_buffer buffer;
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        net::post(server_io, [&] { peer->write(net::buffer(text)); });
        client.read(buffer);
        micros.push_back(since(start));
        buffer.consume(buffer.size());
    }
    report(state, micros);
    guard.reset();
    server_io.stop();
    server_thread.join();
}
BENCHMARK(BM_BareBeastFrame)->Iterations(2000)->UseRealTime();

std::vector<std::uint8_t> request(const char* command)
{
    return nlohmann::json::to_cbor(nlohmann::json{{"cmd", {{command, nullptr}}}});
}

std::string bench_url(const char* name)
{
    return std::string("ipc:///tmp/kavrin-bench-") + name + "-" + std::to_string(getpid()) + ".ipc";
}

// Round trips of one command with the hand-over polled by a thread every `period`.
void legacy_round_trips(benchmark::State& state, const char* command, std::chrono::milliseconds period)
{
    quiet();
    const std::string url = bench_url(command);
    auto server = std::make_shared<NNGServer>(url);
    server->final_construct();
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop) {
            server->poll_communications();
            if (period.count() > 0)
                std::this_thread::sleep_for(period);
            else
                std::this_thread::yield(); // lets the receive thread take the message lock
        }
    });
    nng_socket client;
    nng_req0_open(&client);
    nng_socket_set_ms(client, NNG_OPT_RECVTIMEO, 5000);
    int dialed = -1;
    for (int attempt = 0; attempt < 200 && dialed != 0; ++attempt) {
        dialed = nng_dial(client, url.c_str(), nullptr, 0);
        if (dialed != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto bytes = request(command);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        void* reply = nullptr;
        size_t size = 0;
        if (nng_send(client, bytes.data(), bytes.size(), 0) != 0 ||
            nng_recv(client, &reply, &size, NNG_FLAG_ALLOC) != 0) {
            state.SkipWithError("no reply");
            break;
        }
        nng_free(reply, size);
        micros.push_back(since(start));
    }
    report(state, micros);
    nng_close(client);
    stop = true;
    poller.join();
    server->teardown_process();
}

void BM_LegacyOptOut(benchmark::State& state) { legacy_round_trips(state, "optout", std::chrono::milliseconds(0)); }
void BM_LegacyInfo(benchmark::State& state) { legacy_round_trips(state, "info", std::chrono::milliseconds(0)); }
void BM_LegacyOptOutUnder33msPoller(benchmark::State& state)
{
    legacy_round_trips(state, "optout", std::chrono::milliseconds(33));
}
BENCHMARK(BM_LegacyOptOut)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_LegacyInfo)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_LegacyOptOutUnder33msPoller)->Iterations(60)->UseRealTime();

// The same request bytes echoed by a bare REP socket.
void BM_BareNngEcho(benchmark::State& state)
{
    const std::string url = bench_url("echo");
    nng_socket rep, req;
    nng_rep0_open(&rep);
    nng_listen(rep, url.c_str(), nullptr, 0);
    std::thread echo([&] {
        for (;;) {
            nng_msg* message = nullptr;
            if (nng_recvmsg(rep, &message, 0) != 0)
                return;
            if (nng_sendmsg(rep, message, 0) != 0)
                nng_msg_free(message);
        }
    });
    nng_req0_open(&req);
    nng_dial(req, url.c_str(), nullptr, 0);
    auto bytes = request("optout");
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        void* reply = nullptr;
        size_t size = 0;
        nng_send(req, bytes.data(), bytes.size(), 0);
        nng_recv(req, &reply, &size, NNG_FLAG_ALLOC);
        nng_free(reply, size);
        micros.push_back(since(start));
    }
    report(state, micros);
    nng_close(req);
    nng_close(rep);
    echo.join();
}
BENCHMARK(BM_BareNngEcho)->Iterations(2000)->UseRealTime();

} // namespace
