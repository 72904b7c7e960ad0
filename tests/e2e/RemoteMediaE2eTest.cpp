// The program playing a remote still beside a local one, on a private Xvfb whose output carries a
// maker EDID: the remote copy is removed from the file cache while it plays and its server stops
// answering for 30 s. The display goes on drawing (readbacks answer at once), and once the
// server answers again a later showing finds the copy.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "Eventually.h"
#include "MakerDisplay.h"
#include "ProgramRig.h"
#include "gpu/Image.h"
#include "media/BaseFileCache.h"

namespace {

using namespace e2etest;
using nlohmann::json;

// Serves one picture; until `answer_from` it holds every request (a server that does not answer).
class StallingServer {
public:
    // The port is bound here, before the thread starts, so uri() is already right when the
    // constructor returns. The wait for the listener is bounded at 5000 sleeps of 1 ms, so a
    // server that cannot start does not hang the test.
    explicit StallingServer(std::string body) : body_(std::move(body))
    {
        server_.Get("/media/remote.png", [this](const httplib::Request&, httplib::Response& response) {
            // Counted before the hold, so a request still waiting for its answer is in the number
            // too.
            ++requests;
            // Polled every 20 ms, so a request already held notices a new answer_from or the
            // closing soon after it is set.
            while (!closing_ && std::chrono::steady_clock::now() < answer_from.load())
                std::this_thread::sleep_for(20ms);
            response.set_header("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
            response.set_content(body_, "image/png");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 5000 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(1ms);
    }
    ~StallingServer()
    {
        // Set before stop(), because a handler still holding a request would otherwise keep the
        // join below waiting until answer_from has passed.
        closing_ = true;
        server_.stop();
        thread_.join();
    }
    std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/media/remote.png"; }

    // The default is the clock's epoch, which is in the past, so requests are answered at once
    // until the test moves it. Atomic because the test writes it while handler threads read it.
    std::atomic<std::chrono::steady_clock::time_point> answer_from{std::chrono::steady_clock::time_point{}};
    std::atomic<int> requests{0};

private:
    const std::string body_;
    std::atomic<bool> closing_{false};
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// Writes an opaque one-colour PNG to `path` and gives back the file's bytes: the server sends
// those bytes, while the local item is played from the file itself.
std::string solid_png(const fs::path& path, uint8_t red, uint8_t green, uint8_t blue)
{
    Image picture(64, 36, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    for (uint64_t i = 0; i + 3 < picture.ByteSize(); i += 4) {
        picture.ImageData()[i] = red;
        picture.ImageData()[i + 1] = green;
        picture.ImageData()[i + 2] = blue;
        picture.ImageData()[i + 3] = 255;
    }
    EXPECT_EQ(picture.SaveImage(path.string(), true), Completion);
    return read_file(path);
}

// Searches on from the next character, so overlapping matches count as well. The log only grows
// during a run, so callers compare counts instead of looking for a single line.
size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(E2eRemoteMediaTest, ARemoteCopyGoneWhileItsServerStallsHoldsUpNoDrawingAndALaterShowingFindsItAgain)
{
    MakerDisplay maker(768, 432);
    ASSERT_TRUE(maker.error.empty()) << maker.error;
    Home home;
    const unsigned rest = write_settings_on_free_ports(home);
    StallingServer server(solid_png(maker.drive.path() / "served.png", 230, 30, 30));
    const fs::path local = maker.drive.path() / "local.png";
    solid_png(local, 30, 30, 230);

    // Declared after the server and the home folder, so it is destroyed before them.
    Program program(home, {}, false, "notify", maker.environment());
    ASSERT_TRUE(program.wait_ready()) << home.log_text();
    // A PUT's reply and how long it took.
    const auto put = [&](const std::string& path, const json& body) {
        // A new client for each call, so no PUT depends on the connection of an earlier one.
        httplib::Client client("127.0.0.1", static_cast<int>(rest));
        client.set_read_timeout(30, 0);
        client.set_connection_timeout(5, 0);
        const auto asked = std::chrono::steady_clock::now();
        const auto result = client.Put(path.c_str(), body.dump(), "application/json");
        const auto took = std::chrono::steady_clock::now() - asked;
        // No answer or an empty body gives a null value, and text that is not JSON gives a
        // discarded one instead of an exception.
        json reply = result && !result->body.empty() ? json::parse(result->body, nullptr, false) : json();
        return std::pair{reply, took};
    };
    const auto status = [](const json& reply) { return reply.value("/status/value"_json_pointer, std::string()); };

    const std::string g = put("/enter_orchestration", {{"name", "remote"}}).first.value("/payload/value"_json_pointer, "");
    ASSERT_FALSE(g.empty()) << home.log_text();
    ASSERT_EQ(status(put("/instance_playlist", {{"orchestration", g}, {"name", "p"}, {"loop", true}}).first), "Completion");
    for (const auto& [index, uri] : {std::pair{0, server.uri()}, std::pair{1, local.string()}})
        ASSERT_EQ(status(put("/insert_playlist_entry", {{"orchestration", g}, {"name", "p"}, {"index", index},
                                                        {"uri", uri}, {"durationMS", 1000}})
                             .first),
                  "Completion")
            << uri << "\n" << home.log_text();
    ASSERT_EQ(status(put("/play_playlist", {{"orchestration", g}, {"name", "p"}, {"head_index", -1}}).first),
              "Completion");

    // The name comes from the program's own naming function, so the test watches the very file the
    // cache uses for this address.
    const fs::path copy = home.home() / ".cache/Veyra/Kavrin/FileCache" / BaseFileCache::cached_name(server.uri());
    ASSERT_TRUE(fs::exists(copy)) << "fetched at insert";
    const std::string showing = "Loading " + server.uri();
    // A second showing means the loop has come round, so the copy is taken away from a playlist
    // that is already repeating.
    ASSERT_TRUE(testsupport::eventually([&] { return occurrences(home.log_text(), showing) >= 2; }, 20s))
        << "the remote still is shown in turn\n" << home.log_text();

    // The stall starts before the copy is removed. The other way round, a fetch between the two
    // lines could be answered at once and put the copy back.
    server.answer_from = std::chrono::steady_clock::now() + 30s;
    fs::remove(copy);
    // The remote item is due every other second: each readback meanwhile is answered at once.
    const auto watch_until = std::chrono::steady_clock::now() + 6s;
    int readbacks = 0;
    // Even if each reply took the full second allowed, a turn would last about 1.2 s, so 6 s has
    // room for five, above the four required below.
    while (std::chrono::steady_clock::now() < watch_until) {
        const auto [reply, took] = put("/readback", {{"orchestration", g}, {"head_index", -1}});
        EXPECT_EQ(status(reply), "Completion");
        EXPECT_LT(took, 1s) << "a readback waited on the remote item";
        ++readbacks;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GE(readbacks, 4);
    const std::string failed = "Unable to load " + server.uri() + "; it counts as shown";
    // The 6 s of readbacks and these 10 s both fit in the 30 s stall, so the failure is looked for
    // while the server is still silent.
    ASSERT_TRUE(testsupport::eventually([&] { return occurrences(home.log_text(), failed) == 1; }, 10s))
        << home.log_text();
    EXPECT_GE(server.requests.load(), 1) << "fetched again in the background";

    // Once the server answers, the copy comes back and a later showing draws it.
    ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(copy); }, 90s)) << home.log_text();
    // Taken once the copy is back: the log keeps its earlier lines, so only a higher count proves
    // a new showing.
    const size_t shown_before = occurrences(home.log_text(), showing);
    EXPECT_TRUE(testsupport::eventually([&] { return occurrences(home.log_text(), showing) > shown_before; }, 20s))
        << home.log_text();
    // Counted again at the end, so a second Warning logged after the first check would fail here.
    EXPECT_EQ(occurrences(home.log_text(), failed), 1u) << "one Warning a minute";

    expect_clean_end(program, home);
}

} // namespace
