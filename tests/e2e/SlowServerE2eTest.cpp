// The program fetching a remote video from a server on 127.0.0.1 that trickles its body at one
// byte a second: the insert gives up at the service's own flow bound, the other clients are
// answered as soon as it has, and the end signal ends the service during such a download, also
// one of an autostart playlist on the main thread.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "EdidBuilder.h"
#include "ProgramRig.h"
#include "TrickleServer.h"
#include "XvfbServer.h"

namespace {

using namespace e2etest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

class E2eSlowServerTest : public testing::Test {
protected:
    void SetUp() override { rest_port = write_settings_on_free_ports(home); }

    std::unique_ptr<Program> start()
    {
        auto program = std::make_unique<Program>(home, std::vector<std::string>{});
        EXPECT_TRUE(program->wait_ready()) << home.log_text();
        return program;
    }
    // The reply body of a PUT, or null when there was no answer within 60 s.
    json put(const std::string& path, const json& body)
    {
        httplib::Client c("127.0.0.1", static_cast<int>(rest_port));
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(60, 0);
        const auto result = c.Put(path.c_str(), body.dump(), "application/json");
        if (!result || result->status != 200)
            return nullptr;
        return json::parse(result->body, nullptr, false);
    }
    static std::string status(const json& reply)
    {
        return reply.is_object() ? reply.value("/status/value"_json_pointer, "<none>") : "<no answer>";
    }
    // An orchestration with an empty playlist "slow": its GUID.
    std::string playlist()
    {
        const json entered = put("/enter_orchestration", {{"name", "slow"}});
        const std::string g = entered.is_object() ? entered.value("/payload/value"_json_pointer, "") : "";
        put("/instance_playlist", {{"orchestration", g}, {"name", "slow"}, {"loop", true}, {"perform_test", false}});
        return g;
    }
    json insert(const std::string& g, const std::string& uri)
    {
        return put("/insert_playlist_entry", {{"orchestration", g}, {"name", "slow"}, {"index", 0}, {"uri", uri}});
    }
    std::vector<std::string> cached_files() const
    {
        std::vector<std::string> found;
        const fs::path folder = home.home() / ".cache/Veyra/Kavrin/FileCache";
        if (fs::exists(folder))
            for (const auto& entry : fs::directory_iterator(folder))
                found.push_back(entry.path().filename().string());
        return found;
    }

    Home home;
    unsigned rest_port = 0;
    // A header request is answered at once, a download with one byte a second.
    testsupport::TrickleServer server{"HTTP/1.1 200 OK\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n"
                                      "Content-Length: 1000000\r\nContent-Type: video/mp4\r\n\r\n",
                                      "x", 1000ms, false};
};

TEST_F(E2eSlowServerTest, ATricklingDownloadFailsAtTheFlowBoundAndHoldsOtherClientsNoLonger)
{
    auto program = start();
    const std::string g = playlist();
    ASSERT_FALSE(g.empty()) << home.log_text();
    const std::string uri = server.url("/trickle.mp4");

    std::atomic<bool> inserted {false};
    Clock::time_point insert_answered;
    json reply;
    const auto asked = Clock::now();
    std::thread inserting([&] {
        reply = insert(g, uri);
        insert_answered = Clock::now();
        inserted = true;
    });
    // A second client, asking while the download trickles: it waits behind the insert.
    for (int i = 0; i < 100 && server.trickles() == 0; ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(inserted) << "the download still trickles";
    const json version = put("/kavrin_version", json::object());
    const auto version_answered = Clock::now();
    inserting.join();

    EXPECT_EQ(status(reply), "Failure") << reply.dump();
    EXPECT_LT(insert_answered - asked, 15s);
    EXPECT_EQ(status(version), "Completion") << version.dump();
    EXPECT_LT(version_answered - insert_answered, 1s);
    EXPECT_TRUE(cached_files().empty()) << "the partial file is removed: " << cached_files().front();

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(5s), std::optional<int>(0));
    const std::string log = home.log_text();
    const std::string warning = "[Warning] Failed to download uri: " + uri + " -- fewer than 16384 bytes in 10 s";
    ASSERT_NE(log.find(warning), std::string::npos) << log;
    EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << "one Warning: " << log;
}

TEST_F(E2eSlowServerTest, TheEndSignalDuringATricklingDownloadEndsTheServiceWithinFiveSeconds)
{
    auto program = start();
    const std::string g = playlist();
    ASSERT_FALSE(g.empty()) << home.log_text();
    std::thread inserting([&] { insert(g, server.url("/trickle.mp4")); });
    for (int i = 0; i < 100 && server.trickles() == 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.trickles(), 1);
    std::this_thread::sleep_for(2s);
    const auto asked = Clock::now();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(5s), std::optional<int>(0)) << home.log_text();
    EXPECT_LT(Clock::now() - asked, 5s);
    inserting.join();
    EXPECT_TRUE(cached_files().empty());
}

// The autostart playlist is loaded on the main thread, which reads the end signal only between
// its passes: the signal still ends the download at once.
TEST_F(E2eSlowServerTest, TheEndSignalDuringAnAutostartDownloadOnTheMainThreadEndsTheServiceWithinFiveSeconds)
{
    x11test::XvfbServer xvfb("768x432x24");
    ASSERT_FALSE(xvfb.display().empty()) << xvfb.error();
    ASSERT_TRUE(xvfb.set_output_edid(edidtest::EdidBuilder().name("QVT-A112233").product(0x1A2B).bytes()));
    const fs::path m3u = home.path("remote.m3u");
    std::ofstream(m3u) << server.url("/autostart.mp4") << "\n";
    std::ofstream(home.settings_file())
        << json{{"autostart_playlists", json::array({{{"head_index", 0}, {"name", "remote"}, {"playlist", m3u.string()}}})},
                {"enable_utilization_telemetry", false}, {"legacy_tcp_port", free_port()},
                {"legacy_websocket_port", free_port()}, {"rest_port", rest_port}, {"websocket_port", free_port()}}
               .dump();
    const fs::path drives = home.path("drives");
    fs::create_directories(drives);
    Program program(home, {}, false, "notify", {{"DISPLAY", xvfb.display()}, {"KAVRIN_DRIVE_ROOTS", drives.string()}});
    ASSERT_TRUE(program.wait_ready()) << home.log_text();
    for (int i = 0; i < 600 && server.trickles() == 0; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(server.trickles(), 1) << home.log_text();
    std::this_thread::sleep_for(1s);
    const auto asked = Clock::now();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(5s), std::optional<int>(0)) << home.log_text();
    EXPECT_LT(Clock::now() - asked, 5s);
    EXPECT_TRUE(cached_files().empty());
}

} // namespace
