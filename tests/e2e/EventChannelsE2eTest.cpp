// The program's event and legacy channels: a WebSocket client follows an orchestration entered
// over HTTP, and a legacy NNG client introduces itself, reads the display's record and shows
// a quilt.
#include <gtest/gtest.h>

#include <memory>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "EdidBuilder.h"
#include "Eventually.h"
#include "ProgramRig.h"
#include "XvfbServer.h"
#include "graph/Image.h"
#include "base64/base64.h"
#include "../servers/WsClient.h"

namespace {

using namespace e2etest;
using nlohmann::json;

constexpr int kScreenW = 768;
constexpr int kScreenH = 432;
const char* const kSerial = "QVT-E2E0001";

class E2eEventChannelsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(xvfb.display().empty()) << xvfb.error();
        ASSERT_TRUE(x11test::change_output_edid(xvfb.display(),
                                                edidtest::EdidBuilder().name(kSerial).product(0x1A2B).bytes()));
        fs::create_directories(drive_root / "KAVRIN/QVT_calibration");
        std::ofstream(drive_root / "KAVRIN/QVT_calibration/visual.json") << visual_json(kSerial, kScreenW, kScreenH);
        rest_port = free_port();
        legacy_port = free_port();
        event_port = free_port();
        std::ofstream(home.settings_file())
            << json{{"autostart_playlists", json::array()}, {"enable_utilization_telemetry", false},
                    {"legacy_tcp_port", free_port()}, {"legacy_websocket_port", legacy_port},
                    {"rest_port", rest_port}, {"websocket_port", event_port}}
                   .dump();
    }
    json put(const std::string& path, const json& body)
    {
        httplib::Client c("127.0.0.1", static_cast<int>(rest_port));
        c.set_read_timeout(30, 0);
        const auto result = c.Put(path.c_str(), body.is_null() ? "" : body.dump(), "application/json");
        return result ? json::parse(result->body, nullptr, false) : json();
    }
    // A legacy request's reply, or null.
    json legacy(nng_socket socket, const json& request)
    {
        auto bytes = json::to_cbor(request);
        void* reply = nullptr;
        size_t size = 0;
        if (nng_send(socket, bytes.data(), bytes.size(), 0) != 0 || nng_recv(socket, &reply, &size, NNG_FLAG_ALLOC) != 0)
            return nullptr;
        const auto* data = static_cast<unsigned char*>(reply);
        json decoded = json::from_cbor(std::vector<unsigned char>(data, data + size));
        nng_free(reply, size);
        return decoded;
    }

    x11test::XvfbServer xvfb{std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24"};
    Home home;
    TempDir drive;
    fs::path drive_root = drive.path() / "media";
    unsigned rest_port = 0, legacy_port = 0, event_port = 0;
};

TEST_F(E2eEventChannelsTest, EventsArriveOverWebSocketAndALegacyClientIsServed)
{
    Program program(home, {}, false, "notify",
                    {{"DISPLAY", xvfb.display()}, {"KAVRIN_DRIVE_ROOTS", drive_root.string()}});
    ASSERT_TRUE(program.wait_ready()) << home.log_text();
    const json entered = put("/enter_orchestration", json{{"name", "events"}});
    ASSERT_TRUE(entered.is_object()) << home.log_text();
    const std::string g = entered["payload"]["value"];

    // The event server starts with the other transports, after the REST one has answered.
    std::unique_ptr<servertest::WsClient> client;
    ASSERT_TRUE(testsupport::eventually([&] {
        client = std::make_unique<servertest::WsClient>(static_cast<unsigned short>(event_port));
        return client->upgraded;
    }, 10s)) << home.log_text();
    auto& events = *client;
    events.send(json{{"subscribe_orchestration_events", g}}.dump());
    ASSERT_TRUE(testsupport::eventually(
        [&] { return home.log_text().find("WebSocketLibServer: Message received: ") != std::string::npos; }, 10s));

    const std::string quilt = (drive.path() / "quilt.png").string();
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i color=c=red:s=64x64 -frames:v 1 -y " + quilt).c_str()), 0);
    put("/instance_playlist", json{{"orchestration", g}, {"name", "p"}});
    put("/insert_playlist_entry", json{{"orchestration", g}, {"name", "p"}, {"index", 0}, {"uri", quilt},
                                       {"rows", 1}, {"cols", 1}, {"aspect", 1.0}, {"view_count", 1}});
    put("/play_playlist", json{{"orchestration", g}, {"name", "p"}, {"head_index", -1}});
    ASSERT_TRUE(testsupport::eventually([&] { return events.count_of("Sync/Play Playlist") > 0; }, 20s))
        << home.log_text();
    std::vector<std::string> order;
    for (const auto& frame : events.frames()) {
        const json event = json::parse(frame, nullptr, false);
        const std::string name = event.value("/payload/value/event/value"_json_pointer, "");
        if (name.rfind("Playlist", 0) == 0 || name.rfind("Sync/Play", 0) == 0)
            if (order.empty() || order.back() != name)
                order.push_back(name);
    }
    ASSERT_GE(order.size(), 3u) << events.frames().front();
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{"Playlist Instance", "Playlist Insert", "Sync/Play Playlist"}));

    nng_socket legacy_socket;
    ASSERT_EQ(nng_req0_open(&legacy_socket), 0);
    nng_socket_set_ms(legacy_socket, NNG_OPT_RECVTIMEO, 20000);
    const std::string url = "ws://127.0.0.1:" + std::to_string(legacy_port) + "/driver";
    ASSERT_EQ(nng_dial(legacy_socket, url.c_str(), nullptr, 0), 0) << home.log_text();
    const json hello = legacy(legacy_socket, json{{"cmd", {{"init", {{"appid", "e2e"}}}}}});
    ASSERT_TRUE(hello.is_object());
    EXPECT_EQ(hello["error"], 0);
    const json info = legacy(legacy_socket, json{{"cmd", {{"info", nullptr}}}});
    ASSERT_EQ(info["devices"].size(), 1u) << info.dump();
    EXPECT_EQ(info["devices"][0]["hwid"], kSerial);
    EXPECT_EQ(info["devices"][0]["calibration"]["pitch"]["value"], 50) << "the drive's calibration";

    // Blue, so the display changes from the playlist's red.
    const std::string blue = (drive.path() / "blue.png").string();
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i color=c=blue:s=64x64 -frames:v 1 -y " + blue).c_str()), 0);
    std::ifstream file(blue, std::ios::binary);
    const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const json shown = legacy(legacy_socket,
                              json{{"cmd", {{"show", {{"source", "bindata"}, {"quilt", {{"name", "q"},
                                   {"settings", {{"vx", 1}, {"vy", 1}, {"aspect", 1.0}}}}}}}}},
                                   {"bin", json::binary(png)}});
    EXPECT_EQ(shown["error"], 0) << shown.dump();
    // The display then shows the blue quilt (a single view: blue wherever the view dimming
    // leaves the colour).
    const auto blue_share = [&] {
        const json reply = put("/readback", json{{"orchestration", g}, {"head_index", -1}});
        const std::string bytes = base64_decode(reply.value("/payload/value/readback/value"_json_pointer, ""));
        const auto picture = Image::LoadImage(FILE_IMAGE_PNG, reinterpret_cast<const unsigned char*>(bytes.data()),
                                              static_cast<unsigned long>(bytes.size()), true);
        if (!picture)
            return 0.0;
        size_t blue_pixels = 0;
        const size_t pixels = size_t(picture->Width()) * picture->Height();
        for (size_t i = 0; i < pixels; ++i) {
            const unsigned char* p = picture->ImageData() + 4 * i;
            blue_pixels += p[2] > 150 && p[0] < 60 && p[1] < 60;
        }
        return double(blue_pixels) / double(pixels);
    };
    EXPECT_TRUE(testsupport::eventually([&] { return blue_share() > 0.5; }, 10s)) << blue_share();
    nng_close(legacy_socket);

    events.close();
}

} // namespace
