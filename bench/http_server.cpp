// HTTP round trips through the service's server (Host check, gate, tokenising, bag building,
// atlas, log line, JSON reply) beside a bare HTTP handler returning the same fixed JSON, both
// on loopback in the same run; and the service's round trips while slow and idle clients hold
// connections, beside the same with none. The ratios are the result.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ILogger.h"
#include "orchestration/VerbAtlas.h"
#include "servers/HTTPLibServer.h"

namespace {

// Sends identical verb requests to two HTTP servers in this process and reports how much longer
// the service's one takes. Both live in one Servers object, built on the first call of servers()
// and shared by all the benchmarks, so start-up stays outside the timed loops. Each benchmark
// checks its error field first, then drives the servers through kept-alive clients and hands its
// own timings to the library. The two must answer alike: a change to the verbs in bench_atlas()
// has to be mirrored in Servers::replies, or round_trip stops with an error.
class QuietLogger : public ILogger {
public:
    bool final_construct() override { return true; }
    Results log_message(Level, const std::wstring&) override { return Completion; }
    Results log_message(Level, const std::string&) override { return Completion; }
    Results flush() override { return Completion; }
};

// Sent in the request body and also written into the bare server's fixed reply, so both uses must
// share this one value for the bodies to compare equal.
const char* const kGuid = "0f8c2a4e-7d1b-4c3a-9e5f-2b6d8a1c4e7f";

std::shared_ptr<VerbAtlas> bench_atlas()
{
    auto atlas = std::make_shared<VerbAtlas>();
    atlas->add(L"kavrin_version", [](const VariantMap&, VariantMap& out) {
        out.insert_or_assign(L"payload", Variant(std::string("2.4.10"), L"payload"));
        out.insert_or_assign(L"status", Variant(std::wstring(L"Completion"), L"status"));
        return Completion;
    });
    atlas->add(L"transport_control_play", [](const VariantMap& in, VariantMap& out) {
        // Echoes the caller's value, so the reply carries kGuid only because the request sent it.
        out.insert_or_assign(L"orchestration", Variant(verb_args::wide(in, L"orchestration"), L"orchestration"));
        out.insert_or_assign(L"status", Variant(std::wstring(L"Pending"), L"status"));
        return Completion;
    });
    return atlas;
}

// The service's server and a bare one, both on free loopback ports, for the whole program.
struct Servers {
    Servers()
    {
        auto atlas = bench_atlas();
        auto logger = std::make_shared<QuietLogger>();
        // Port 0 lets the system choose a free port, which is read back later through
        // bound_port(). The lambdas hold the atlas and the logger by shared pointer, so both
        // outlive this constructor.
        service = std::make_unique<HTTPLibServer>(
            "http://127.0.0.1:0", HttpServerSeams{[atlas] { return atlas; }, [logger] { return logger; }, [] { return 0u; }, nullptr});
        // Zero means started. A failure is only recorded, and the bare server still starts, so the
        // destructor has a running thread to stop and join either way.
        if (service->final_construct() != 0)
            error = "the service's server did not start";
        // The same pool and socket setting as the service's server: only the request's work differs.
        bare.new_task_queue = [] { return new httplib::ThreadPool(8); };
        bare.set_tcp_nodelay(true);
        for (const auto& [path, reply] : replies)
            bare.Put(path, [reply = reply](const httplib::Request&, httplib::Response& response) {
                response.set_content(reply, "application/json");
            });
        // Binding happens before the thread starts, so the port is known here and the thread only
        // has to accept.
        bare_port = bare.bind_to_any_port("127.0.0.1");
        bare_thread = std::thread([this] { bare.listen_after_bind(); });
        // Without this wait a very short run could reach stop() before the listener is running,
        // and the join would then have nothing to end it.
        while (!bare.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Servers()
    {
        service->teardown_process();
        // listen_after_bind() returns only once the server is stopped, so stop() has to come
        // before the join.
        bare.stop();
        bare_thread.join();
    }
    const std::vector<std::pair<std::string, std::string>> replies{
        {"/kavrin_version", R"({"name":"value","payload":{"name":"payload","type":"STRING","value":"2.4.10"},)"
                            R"("status":{"name":"status","type":"WSTRING","value":"Completion"}})"},
        {"/transport_control_play", std::string(R"({"name":"value","orchestration":{"name":"orchestration",)") +
                                        R"("type":"WSTRING","value":")" + kGuid +
                                        R"("},"status":{"name":"status","type":"WSTRING","value":"Pending"}})"}};
    std::unique_ptr<HTTPLibServer> service;
    httplib::Server bare;
    int bare_port = 0;
    std::thread bare_thread;
    std::string error;
};

Servers& servers()
{
    static Servers instance;
    return instance;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::unique_ptr<httplib::Client> kept_alive(int port)
{
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
    // httplib closes the connection after each request by default, which would add a TCP connect
    // to every round trip. The connection is opened by the first request, not here.
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    return client;
}

// One PUT per iteration to each server over its own kept-alive connection.
void round_trip(benchmark::State& state, const std::string& path, const std::string& body)
{
    auto& s = servers();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    auto service = kept_alive(static_cast<int>(s.service->bound_port()));
    auto bare = kept_alive(s.bare_port);
    double service_seconds = 0, bare_seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto a = service->Put(path.c_str(), body, "application/json");
        const double through = seconds_since(start);
        // Only the service's time becomes the reported iteration time; the bare server's shows up
        // in the counters alone.
        state.SetIterationTime(through);
        service_seconds += through;
        start = std::chrono::steady_clock::now();
        auto b = bare->Put(path.c_str(), body, "application/json");
        bare_seconds += seconds_since(start);
        // The results are tested before they are dereferenced, because a transport failure leaves
        // them empty. Comparing the bodies proves both servers did the same job.
        if (!a || !b || a->status != 200 || b->status != 200 || a->body != b->body) {
            state.SkipWithError("a request failed or the replies differ");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["service_us"] = service_seconds / n * 1e6;
    state.counters["bare_us"] = bare_seconds / n * 1e6;
    // Time over time: 150 us through the service against 100 us bare gives 1.5.
    state.counters["ratio"] = service_seconds / bare_seconds;
}

void BM_PutKavrinVersion(benchmark::State& state) { round_trip(state, "/kavrin_version", ""); }

void BM_PutTransportControlPlay(benchmark::State& state)
{
    round_trip(state, "/transport_control_play", std::string(R"({"orchestration":")") + kGuid + "\"}");
}

// Requests per second with 8 clients at once, each on its own kept-alive connection.
double requests_per_second(int port, int per_client)
{
    // Equal to the bare server's 8 pool threads. A kept-alive connection occupies its worker until
    // it closes, so a ninth client would wait for a free one.
    constexpr int kClients = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            auto client = kept_alive(port);
            for (int i = 0; i < per_client; ++i) {
                auto result = client->Put("/kavrin_version", "", "application/json");
                if (!result || result->status != 200)
                    ++failures;
            }
        });
    for (auto& t : clients)
        t.join();
    const double seconds = seconds_since(start);
    // Zero stands for failure, as a finished run has a rate above it. With 200 requests per
    // client, 1600 requests in 0.1 s give 16000.
    return failures ? 0.0 : kClients * per_client / seconds;
}

void BM_EightClientsAtOnce(benchmark::State& state)
{
    auto& s = servers();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    constexpr int kPerClient = 200;
    double service_rps = 0, bare_rps = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double a = requests_per_second(static_cast<int>(s.service->bound_port()), kPerClient);
        state.SetIterationTime(seconds_since(start));
        const double b = requests_per_second(s.bare_port, kPerClient);
        if (a == 0 || b == 0) {
            state.SkipWithError("a request failed");
            return;
        }
        service_rps += a;
        bare_rps += b;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["service_rps"] = service_rps / n;
    state.counters["bare_rps"] = bare_rps / n;
    // Rates are inverted compared with times, so bare goes on top and a value above 1 still means
    // the service is slower: 20000 against 10000 gives 2.
    state.counters["ratio"] = bare_rps / service_rps;
}

// A connection that never finishes a request: idle, or trickling its head.
class CrowdConnection {
public:
    explicit CrowdConnection(unsigned port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    ~CrowdConnection() { ::close(fd_); }
    // MSG_NOSIGNAL keeps a connection the server has closed from killing the process with SIGPIPE,
    // and MSG_DONTWAIT keeps a full buffer from stalling the trickle. The result is ignored, since
    // lost filler bytes do not matter.
    void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

private:
    int fd_ = -1;
};

// Seconds for `count` round trips of "/kavrin_version" on one kept-alive connection; 0 on a failure.
double version_round_trips(unsigned port, int count)
{
    auto client = kept_alive(static_cast<int>(port));
    // The clock starts before the first request connects, so any wait for the server to take up
    // the new connection counts too.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        auto result = client->Put("/kavrin_version", "", "application/json");
        if (!result || result->status != 200)
            return 0;
    }
    return seconds_since(start);
}

// The round trips while 8 connections trickle their heads (a byte each 100 ms) and 40 sit
// idle, beside the same with none. The crowd is made anew each iteration, within the
// server's 5 s request deadline.
void BM_KavrinVersionBesideSlowAndIdleClients(benchmark::State& state)
{
    auto& s = servers();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const unsigned port = s.service->bound_port();
    constexpr int kRoundTrips = 200;
    double quiet_seconds = 0, crowded_seconds = 0;
    for (auto _ : state) {
        const double quiet = version_round_trips(port, kRoundTrips);
        // Held by pointer because a copied CrowdConnection would close the same descriptor twice.
        // Both vectors end with the iteration, which closes the crowd before the next quiet run.
        std::vector<std::unique_ptr<CrowdConnection>> idle, slow;
        for (int i = 0; i < 40; ++i)
            idle.push_back(std::make_unique<CrowdConnection>(port));
        for (int i = 0; i < 8; ++i) {
            slow.push_back(std::make_unique<CrowdConnection>(port));
            // The head stops inside a header value with no blank line after it, so each trickled
            // byte only lengthens X-Slow and the request stays incomplete.
            slow.back()->send("PUT /kavrin_version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        }
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            // At most 40 steps of 100 ms, about 4 s, which keeps the trickle under the deadline
            // even if the round trips are slow.
            for (int n = 0; n < 40 && !done; ++n) {
                for (auto& connection : slow)
                    connection->send("a");
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const double crowded = version_round_trips(port, kRoundTrips);
        done = true;
        // The thread reads slow and done by reference, so it must be joined before they go out of
        // scope, and before the early return below, where destroying a joinable thread would
        // terminate the program.
        trickle.join();
        state.SetIterationTime(crowded);
        if (quiet == 0 || crowded == 0) {
            state.SkipWithError("a request failed");
            return;
        }
        quiet_seconds += quiet;
        crowded_seconds += crowded;
    }
    // Counts round trips, not iterations: 5 iterations of 200 make 1000, so 0.2 s in total reads
    // as 200 us each.
    const double n = static_cast<double>(state.iterations()) * kRoundTrips;
    state.counters["crowded_us"] = crowded_seconds / n * 1e6;
    state.counters["quiet_us"] = quiet_seconds / n * 1e6;
    state.counters["ratio"] = crowded_seconds / quiet_seconds;
}

} // namespace

// The count is fixed because each iteration sets up a whole crowd; left open, the library would
// repeat it until enough manual time had added up.
BENCHMARK(BM_KavrinVersionBesideSlowAndIdleClients)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutKavrinVersion)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PutTransportControlPlay)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EightClientsAtOnce)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
