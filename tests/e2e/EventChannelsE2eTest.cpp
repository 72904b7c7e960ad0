// The program's event and legacy channels: a WebSocket client follows an orchestration entered
// over HTTP through a play and a sync, and a legacy NNG client introduces itself, reads the
// display's record and shows a quilt, which the display then shows as the reference interleaver
// has it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "EdidBuilder.h"
#include "Eventually.h"
#include "HostileIcon.h"
#include "ProgramRig.h"
#include "ScreenCompare.h"
#include "XvfbServer.h"
#include "displays/Calibration.h"
#include "gpu/Image.h"
#include "base64/base64.h"
#include "WsClient.h"

namespace {

using namespace e2etest;
using nlohmann::json;
using testsupport::RGBA8Image;

// Drives the program from outside as its clients do: REST requests change playlists, WebSocket
// subscribers receive the resulting events, and legacy requests in CBOR go over `/driver`. The
// fixture first prepares an X display, a drive with a calibration for that display's serial, and a
// settings file with free ports; only then does a test start the program. The checks compare
// replies, events, log text, files on the drive and the pixels read back. Since the listeners
// start at different moments and events arrive on their own time, the tests poll with a time limit
// before they assert.
constexpr int kScreenW = 768;
constexpr int kScreenH = 432;
const char* const kSerial = "QVT-E2E0001";

class E2eEventChannelsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(xvfb.display().empty()) << xvfb.error();
        // The display must carry this EDID before the program starts. Its serial is the one
        // written into the calibration file below, and the legacy `info` reply is later expected
        // to name the same serial as the device's `hwid`.
        ASSERT_TRUE(x11test::change_output_edid(xvfb.display(),
                                                edidtest::EdidBuilder().name(kSerial).product(0x1A2B).bytes()));
        fs::create_directories(drive_root / "KAVRIN/QVT_calibration");
        std::ofstream(drive_root / "KAVRIN/QVT_calibration/visual.json") << visual_json(kSerial, kScreenW, kScreenH);
        rest_port = free_port();
        legacy_port = free_port();
        event_port = free_port();
        // The ports are fixed here, before a program reads the file, and kept in the fixture for
        // the clients. The TCP legacy port is not kept, since the legacy requests here use the
        // WebSocket port. The empty autostart list leaves no playlist to start playing by itself
        // and add events to those a test counts.
        std::ofstream(home.settings_file())
            << json{{"autostart_playlists", json::array()}, {"enable_utilization_telemetry", false},
                    {"legacy_tcp_port", free_port()}, {"legacy_websocket_port", legacy_port},
                    {"rest_port", rest_port}, {"websocket_port", event_port}}
                   .dump();
    }
    // A null body is sent as an empty one. No answer gives null, and an answer that is not JSON
    // gives a discarded value instead of an exception; neither is an object, so `is_object()`
    // tells a caller about both.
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
        // A request socket takes a send and then its receive, so one call is one complete
        // exchange. With `NNG_FLAG_ALLOC` nng allocates the reply, and it must be given back
        // through `nng_free` with the same size. The bytes are decoded into a JSON value of its
        // own before that, so nothing returned points into the freed buffer.
        if (nng_send(socket, bytes.data(), bytes.size(), 0) != 0 || nng_recv(socket, &reply, &size, NNG_FLAG_ALLOC) != 0)
            return nullptr;
        const auto* data = static_cast<unsigned char*>(reply);
        json decoded = json::from_cbor(std::vector<unsigned char>(data, data + size));
        nng_free(reply, size);
        return decoded;
    }

    // The program started on the display and drive, ready.
    std::unique_ptr<Program> start()
    {
        auto program = std::make_unique<Program>(
            home, std::vector<std::string>{}, false, "notify",
            std::map<std::string, std::string>{{"DISPLAY", xvfb.display()}, {"KAVRIN_DRIVE_ROOTS", drive_root.string()}});
        EXPECT_TRUE(program->wait_ready()) << home.log_text();
        return program;
    }
    // The GUID of the orchestration entered under that name; empty when there is none.
    std::string enter(const std::string& name)
    {
        const json entered = put("/enter_orchestration", json{{"name", name}});
        return entered.value("/payload/value"_json_pointer, "");
    }
    // An upgraded event client (the event server starts after the REST one answered).
    std::unique_ptr<servertest::WsClient> subscriber(bool paused = false)
    {
        std::unique_ptr<servertest::WsClient> client;
        testsupport::eventually([&] {
            client = std::make_unique<servertest::WsClient>(static_cast<unsigned short>(event_port), "/event_source",
                                                            "", "", paused);
            return client->upgraded;
        }, 10s);
        return client;
    }
    static std::string subscription(const std::string& guid)
    {
        return json{{"subscribe_orchestration_events", guid}}.dump();
    }
    // Counts occurrences rather than lines: the search goes on one character after each hit, so a
    // text found twice in one line counts twice. The log is read once per call, and a caller that
    // waits for a count must call again.
    size_t log_lines_with(const std::string& text)
    {
        const std::string log = home.log_text();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    x11test::XvfbServer xvfb{std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24"};
    Home home;
    TempDir drive;
    // Built from `drive`, so it must stay declared after it: members are initialised in the order
    // of their declaration.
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
    // The subscription counts only once the server has taken it. Making the playlist before this
    // log line could lose its first event, and the order checked below begins with "Playlist
    // Instance".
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
    // Reduces the frames to the order of their kinds. Other events, such as those about the
    // monitor, are passed over, and neighbours with the same name become one. Only the first three
    // names are compared, so events that follow the start of the play do not matter.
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

    // A sync of a one-still playlist while "p" plays on the display: its events in their order,
    // then its files on the drive.
    const std::string still = (drive.path() / "still.png").string();
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i color=c=green:s=64x64 -frames:v 1 -y " + still).c_str()), 0);
    put("/instance_playlist", json{{"orchestration", g}, {"name", "s"}});
    put("/insert_playlist_entry", json{{"orchestration", g}, {"name", "s"}, {"index", 0}, {"uri", still}, {"rows", 1},
                                       {"cols", 1}, {"aspect", 1.0}, {"view_count", 1}, {"durationMS", 500}});
    const json synced = put("/sync_overwrite_playlist", json{{"orchestration", g}, {"name", "s"}, {"head_index", -1}});
    // "Completion" here answers the request, not the sync, which goes on afterwards and reports
    // through events. The id in the reply, 36 characters as a GUID is written, is what ties those
    // events to this request.
    ASSERT_EQ(synced.value("/status/value"_json_pointer, ""), "Completion") << synced.dump();
    const std::string sync_id = synced.value("/payload/value/id/value"_json_pointer, "");
    ASSERT_EQ(sync_id.size(), 36u) << synced.dump();
    // Picks the sync's events out of everything the subscriber has received, including the events
    // of "p". An event belongs if it carries the sync's id or if its progress type is "Sync
    // Progress", so a progress event is found without that id too.
    const auto sync_events = [&] {
        std::vector<json> found;
        for (const auto& frame : events.frames()) {
            json event = json::parse(frame, nullptr, false);
            if (event.value("/payload/value/id/value"_json_pointer, "") == sync_id ||
                event.value("/payload/value/progress_type/value"_json_pointer, "") == "Sync Progress")
                found.push_back(std::move(event));
        }
        return found;
    };
    const auto event_name = [](const json& event) {
        return event.value("/payload/value/event/value"_json_pointer, "");
    };
    // Until its end event (complete or cancelled) is in.
    ASSERT_TRUE(testsupport::eventually([&] {
        // The text stops after the "C", so it matches both "Complete" and "Cancelled", but not the
        // start event, whose name ends before it. A cancelled sync therefore ends the wait at once
        // and fails in the comparison of kinds, instead of using up the 60 s.
        for (const auto& frame : events.frames())
            if (frame.find(sync_id) != std::string::npos && frame.find("\"Sync/Play Playlist C") != std::string::npos)
                return true;
        return false;
    }, 60s)) << home.log_text();
    const auto sync = sync_events();
    std::vector<std::string> kinds;
    std::map<std::string, json> first_of;
    // Repeated neighbours are folded, so however many updates the encoding sends, `kinds` holds
    // "Progress Update" once between start and completion. `emplace` does not replace an existing
    // key, so `first_of` keeps the earliest event of each name, and the checks below look at that
    // one.
    for (const auto& event : sync) {
        const std::string name = event_name(event);
        if (kinds.empty() || kinds.back() != name)
            kinds.push_back(name);
        first_of.emplace(name, event);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"Sync/Play Playlist", "Progress Start", "Progress Update",
                                               "Progress Completion", "Sync/Play Playlist Complete"}));
    const struct {
        std::string event, status, message;
    } expected[] = {
        {"Sync/Play Playlist", "Pending", "syncing playlist"},
        {"Progress Start", "Pending", "Started lenticular encoding of: \"s\""},
        {"Progress Update", "Completion", "frame update"},
        {"Progress Completion", "Completion", "completed lenticular encoding of: \"s\""},
        {"Sync/Play Playlist Complete", "Completion", "syncing playlist complete"},
    };
    for (const auto& e : expected) {
        const json& event = first_of[e.event];
        EXPECT_EQ(event.value("/status/value"_json_pointer, ""), e.status) << event.dump();
        EXPECT_EQ(event.value("/payload/value/message/value"_json_pointer, ""), e.message) << event.dump();
        EXPECT_EQ(event.value("/orchestration/value"_json_pointer, ""), g) << event.dump();
    }
    for (const char* name : {"Sync/Play Playlist", "Sync/Play Playlist Complete"}) {
        const json& payload = first_of[name]["payload"]["value"];
        EXPECT_EQ(payload["name"]["value"], "s") << payload.dump();
        // The -1 that was sent comes back as an unsigned 32-bit number: 2^32 - 1 = 4294967295.
        EXPECT_EQ(payload["head_index"]["value"], 4294967295u) << payload.dump();
    }
    const json progress = first_of["Progress Update"].value("/payload/value/progress/value"_json_pointer, json());
    EXPECT_TRUE(progress.is_number() && progress >= 0.0 && progress <= 1.0) << progress;
    const fs::path synced_folder = drive_root / "KAVRIN";
    // The still "still.png" becomes a video with the same stem, and the playlist on the drive
    // names it relative to its own folder.
    EXPECT_EQ(testsupport::read_file(synced_folder / "playlist.m3u"), "still.mp4\n");
    std::error_code size_error;
    EXPECT_GT(fs::file_size(synced_folder / "still.mp4", size_error), 0u) << size_error.message();

    nng_socket legacy_socket;
    ASSERT_EQ(nng_req0_open(&legacy_socket), 0);
    // Without a receive timeout a reply that never comes would hang the test; with it, `legacy`
    // returns null after 20 s and the next assertion fails.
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

    // A quilt of 2 x 2 distinct views in the panel's aspect; the file's first row is the quilt's
    // top.
    const RGBA8Image views = testsupport::solid_quilt(
        2, 2, 32, 32, {{250, 20, 20, 255}, {20, 240, 30, 255}, {30, 40, 230, 255}, {200, 190, 60, 255}});
    const std::string quilt_file = (drive.path() / "shown.png").string();
    {
        Image file(64, 64, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
        // Four views of 32 x 32 in two columns and two rows make 64 x 64 pixels. Rows are copied
        // in their order, 64 * 4 = 256 bytes each, so row 0 of the quilt becomes row 0 of the
        // image.
        for (int y = 0; y < 64; ++y)
            std::memcpy(file.ImageData() + size_t(y) * 64 * 4, views.at(0, y), 64 * 4);
        ASSERT_EQ(file.SaveImage(quilt_file, true), Completion);
    }
    std::ifstream file(quilt_file, std::ios::binary);
    const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The picture travels inside the request: "bindata" names the source, and `json::binary` makes
    // CBOR carry the PNG as a byte string instead of an array of numbers. The aspect is the
    // screen's, 768 / 432, or about 1.78.
    const json shown = legacy(legacy_socket,
                              json{{"cmd", {{"show", {{"source", "bindata"}, {"quilt", {{"name", "q"},
                                   {"settings", {{"vx", 2}, {"vy", 2}, {"aspect", double(kScreenW) / kScreenH}}}}}}}}},
                                   {"bin", json::binary(png)}});
    EXPECT_EQ(shown["error"], 0) << shown.dump();
    // The display then shows that quilt through the drive's calibration, as the reference
    // interleaver has it. A legacy show sets no filter mode: the pass's own, 2.
    const auto u = testsupport::calibration_uniforms(Calibration(visual_json(kSerial, kScreenW, kScreenH), ""),
                                                     kScreenW, kScreenH, 2, 2, 2);
    constexpr int kBorder = 16;
    testsupport::ScreenComparison compared;
    // The reply to the show may come before the display has drawn the quilt, so the screen is read
    // back until it matches. A picture that cannot be decoded or has another size counts as not
    // yet matching. `compared` keeps the last comparison, which the failure message then reports.
    const bool matched = testsupport::eventually([&] {
        const json reply = put("/readback", json{{"orchestration", g}, {"head_index", -1}});
        const std::string bytes = base64_decode(reply.value("/payload/value/readback/value"_json_pointer, ""));
        const auto picture = Image::LoadImage(FILE_IMAGE_PNG, reinterpret_cast<const unsigned char*>(bytes.data()),
                                              static_cast<unsigned long>(bytes.size()), true);
        if (!picture || picture->Width() != unsigned(kScreenW) || picture->Height() != unsigned(kScreenH))
            return false;
        compared = testsupport::compare_with_reference(picture->ImageData(), kScreenW, kScreenH, views, u, kBorder);
        return compared.mismatches == 0;
    }, 15s);
    EXPECT_TRUE(matched) << compared.mismatches << " of " << compared.compared << " pixels differ; first "
                         << compared.first;
    // Zero mismatches would mean little if few pixels had been compared. Inside the border lie
    // (768 - 32) * (432 - 32) = 294400 pixels, and three quarters of them, 220800, must have taken
    // part.
    EXPECT_GE(compared.compared, (kScreenW - 2 * kBorder) * (kScreenH - 2 * kBorder) * 3 / 4);
    nng_close(legacy_socket);

    events.close();
}

// A client subscribing again and again, to another orchestration, floods no one: the other
// orchestration's subscriber hears the display once, and so does the client.
TEST_F(E2eEventChannelsTest, RepeatedSubscriptionsFloodNoSubscriber)
{
    const auto program = start();
    const std::string watched = enter("watched");
    const std::string joined = enter("joined");
    ASSERT_FALSE(watched.empty()) << home.log_text();
    const auto bystander = subscriber();
    ASSERT_TRUE(bystander->upgraded) << home.log_text();
    bystander->send(subscription(watched));
    // From the welcome or from the poller's first broadcast, whichever came later.
    ASSERT_TRUE(testsupport::eventually([&] { return bystander->count_of("\"Monitor Connect\"") == 1; }, 10s))
        << home.log_text();

    const auto client = subscriber();
    constexpr size_t kRepeats = 100;
    for (size_t i = 0; i < kRepeats; ++i)
        client->send(subscription(joined));
    // One message is the bystander's subscription and 100 are the client's. The playlists are made
    // only when all 101 have been received, so the effects of the repeats come before them.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return log_lines_with("WebSocketLibServer: Message received: ") >= 1 + kRepeats; }, 20s));
    // These two events mark the end of what is counted. A connection delivers in order, so a
    // surplus event sent earlier to a subscriber has arrived by the time its own "Playlist
    // Instance" does. "joined" goes first, so that its event, if it leaked to the bystander, would
    // come ahead of the bystander's own.
    put("/instance_playlist", json{{"orchestration", joined}, {"name", "after"}});
    put("/instance_playlist", json{{"orchestration", watched}, {"name", "after"}});
    ASSERT_TRUE(client->wait_for(2));
    ASSERT_TRUE(testsupport::eventually([&] { return bystander->count_of("Playlist Instance") == 1; }, 10s));
    EXPECT_EQ(client->count_of("\"Monitor Connect\""), 1u);
    EXPECT_EQ(client->count_of("Playlist Instance"), 1u);
    EXPECT_EQ(client->count(), 2u);
    EXPECT_EQ(bystander->count(), 2u) << "its display and its own playlist, nothing of the other client";
}

// A subscriber that stops reading while big events pour in is closed with 1008; its events no
// longer queue up, and the service answers and another subscriber follows on as before.
TEST_F(E2eEventChannelsTest, ASubscriberThatStopsReadingIsClosedWith1008AndTheServiceStaysWell)
{
    const auto program = start();
    const std::string g = enter("busy");
    ASSERT_FALSE(g.empty()) << home.log_text();
    // Starts paused, so its events pile up on the server's side, while `reader` subscribes to the
    // same orchestration and shows what a client that keeps reading gets.
    const auto slow = subscriber(true);
    ASSERT_TRUE(slow->upgraded) << home.log_text();
    slow->send(subscription(g));
    const auto reader = subscriber();
    reader->send(subscription(g));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return log_lines_with("WebSocketLibServer: Message received: ") >= 2; }, 10s));
    // One name, so the orchestration keeps one playlist however often it is made.
    const std::string name(512 * 1024, 'n');
    constexpr int kAttempts = 200;
    int made = 0;
    while (made < kAttempts && log_lines_with("the client does not read its events") == 0) {
        put("/instance_playlist", json{{"orchestration", g}, {"name", name}});
        ++made;
    }
    ASSERT_LT(made, kAttempts) << "the queue never filled";
    // The paused client cannot see the close until it reads again. What was already sent to it
    // arrives first, then the close code 1008, which WebSocket defines as a policy violation.
    slow->resume();
    ASSERT_TRUE(slow->wait_ended(10s));
    EXPECT_EQ(slow->close_code(), 1008);
    // Fewer events than playlists made shows that some were dropped for this client, not merely
    // delivered late.
    EXPECT_LT(slow->count_of("Playlist Instance"), static_cast<size_t>(made));

    const json version = put("/kavrin_version", json::object());
    EXPECT_EQ(version.value("/status/value"_json_pointer, ""), "Completion") << version.dump();
    put("/instance_playlist", json{{"orchestration", g}, {"name", "small"}});
    // The quotes are part of the text, so it matches the complete name and not the long one made
    // of "n". Exactly one hit shows that the other subscriber still gets its events, and gets them
    // once.
    ASSERT_TRUE(testsupport::eventually([&] { return reader->count_of("\"small\"") == 1; }, 10s));
    EXPECT_FALSE(reader->ended());
}

// A real quilt of more than 4 MiB shown over `/driver` in one WebSocket frame, as a client other
// than nng sends it.
TEST_F(E2eEventChannelsTest, AFourMiBLegacyShowOverDriverIsAnswered)
{
    const auto program = start();
    Image noise(1200, 1000, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    // A generator with a fixed seed makes the same noise in each run, its unsigned arithmetic
    // wrapping at 2^32. The top eight bits are taken because the low bits of such a generator
    // repeat after short periods. Noise hardly compresses, so the 1200 * 1000 * 4 = 4800000 raw
    // bytes stay above 4 MiB (4194304) as a PNG, which the assertion below confirms.
    std::uint32_t state = 12345;
    for (size_t i = 0; i < size_t(1200) * 1000 * 4; ++i) {
        state = state * 1664525u + 1013904223u;
        noise.ImageData()[i] = static_cast<unsigned char>(state >> 24);
    }
    const std::string file = (drive.path() / "noise.png").string();
    ASSERT_EQ(noise.SaveImage(file, true), Completion);
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(png.size(), size_t(4) << 20);
    const auto request = json::to_cbor(
        json{{"cmd", {{"show", {{"source", "bindata"}, {"quilt", {{"name", "noise"}, {"settings", {{"vx", 4}, {"vy", 4}}}}}}}}},
             {"bin", json::binary(png)}});
    std::optional<std::string> reply;
    std::string status;
    // The legacy listener starts with the other transports.
    testsupport::eventually([&] {
        reply = servertest::legacy_ws_request(static_cast<unsigned short>(legacy_port),
                                              std::string(request.begin(), request.end()), 20000ms, status);
        return reply.has_value() || status.find("refused") == std::string::npos;
    }, 10s);
    ASSERT_TRUE(reply) << status << "\n" << home.log_text();
    const json decoded = json::from_cbor(*reply);
    EXPECT_EQ(decoded["error"], 0) << decoded.dump();
}

// The 126-byte icon that once overflowed a heap buffer inside the service, cached over `/driver`:
// the bad-image error, and the service goes on taking pictures and answering.
TEST_F(E2eEventChannelsTest, AHostileIconCachedOverDriverIsABadImageAndTheServiceLivesOn)
{
    const auto program = start();
    nng_socket socket;
    ASSERT_EQ(nng_req0_open(&socket), 0);
    nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, 20000);
    const std::string url = "ws://127.0.0.1:" + std::to_string(legacy_port) + "/driver";
    // Unlike in the first test, nothing has yet shown that the legacy listener is up, so the dial
    // is repeated. With flags of 0 it waits for the connection and returns an error if there is
    // none.
    testsupport::eventually([&] { return nng_dial(socket, url.c_str(), nullptr, 0) == 0; }, 10s);
    const std::string icon = testsupport::overflowing_icon();
    const auto cache = [&](const std::string& name, std::vector<std::uint8_t> bin) {
        return legacy(socket, json{{"cmd", {{"cache", {{"quilt", {{"name", name}}}}}}}, {"bin", json::binary(bin)}});
    };
    // The same icon is sent three times, so harm done by one round has later requests in which to
    // show. A null reply, as after a crash or a timeout, stops the test at the first assertion.
    for (int round = 0; round < 3; ++round) {
        const json refused = cache("icon", std::vector<std::uint8_t>(icon.begin(), icon.end()));
        ASSERT_TRUE(refused.is_object()) << home.log_text();
        EXPECT_EQ(refused["error"], 3) << refused.dump();
    }
    // A sound picture made in memory goes the same way as the icon. Its acceptance shows that the
    // refusals were about the icon and not about the request's form.
    std::shared_ptr<unsigned char> buffer;
    size_t length = 0;
    ASSERT_EQ(Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 16, 16)->SaveImage("png", buffer, length), Completion);
    const json taken = cache("bars", std::vector<std::uint8_t>(buffer.get(), buffer.get() + length));
    EXPECT_EQ(taken["error"], 0) << taken.dump();
    EXPECT_EQ(legacy(socket, json{{"cmd", {{"info", nullptr}}}})["devices"].size(), 1u) << home.log_text();
    nng_close(socket);
}

// Every sync working folder in the home's cache, of any copy of the program.
std::vector<fs::path> working_folders(const Home& home)
{
    std::vector<fs::path> found;
    std::error_code error;
    const fs::path root = home.home() / ".cache/Veyra/Kavrin/Sync";
    // Folders lie two levels below the root, inside a group. The overloads with an error code do
    // not throw, so a missing root gives an empty list. An error inside one group ends that group
    // only: a successful `increment` clears the code before the outer condition reads it again.
    for (auto group = fs::directory_iterator(root, error); !error && group != fs::directory_iterator();
         group.increment(error))
        for (auto folder = fs::directory_iterator(group->path(), error); !error && folder != fs::directory_iterator();
             folder.increment(error))
            found.push_back(folder->path());
    return found;
}

// A partly encoded video in a working folder.
bool encoding_under_way(const Home& home)
{
    for (const auto& folder : working_folders(home)) {
        std::error_code error;
        // On failure `file_size` returns the largest possible value, which is above zero, so a
        // missing file would pass without the test of `error`. The name follows from the still
        // "long.png" that the test below syncs.
        if (fs::file_size(folder / "long.mp4", error) > 0 && !error)
            return true;
    }
    return false;
}

TEST_F(E2eEventChannelsTest, SyncWorkingFoldersDoNotOutliveTheirProgramKilledOrEnded)
{
    const std::string still = (drive.path() / "long.png").string();
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i color=c=blue:s=64x64 -frames:v 1 -y " + still).c_str()), 0);
    const struct {
        const char* what;
        int signal;
    } endings[] = {{"killed mid-way", SIGKILL}, {"ended by SIGTERM mid-way", SIGTERM}};
    // The order of the endings matters, because both rounds share one home and one drive. The kill
    // leaves its folder behind, and the second round's start must remove it before the check for
    // emptiness; in the first round that check finds a fresh home.
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.what);
        Program program(home, {}, false, "notify",
                        {{"DISPLAY", xvfb.display()}, {"KAVRIN_DRIVE_ROOTS", drive_root.string()}});
        ASSERT_TRUE(program.wait_ready()) << home.log_text();
        EXPECT_TRUE(working_folders(home).empty()) << "a start removes what an earlier copy left";
        const json entered = put("/enter_orchestration", json{{"name", "sync"}});
        ASSERT_TRUE(entered.is_object()) << home.log_text();
        const std::string g = entered["payload"]["value"];
        put("/instance_playlist", json{{"orchestration", g}, {"name", "s"}});
        // Two minutes of video keep the encoder at work long enough for the signal to arrive while
        // the file is still partial.
        put("/insert_playlist_entry", json{{"orchestration", g}, {"name", "s"}, {"index", 0}, {"uri", still},
                                           {"rows", 1}, {"cols", 1}, {"aspect", 1.0}, {"view_count", 1},
                                           {"durationMS", 120000}});
        const json synced = put("/sync_overwrite_playlist", json{{"orchestration", g}, {"name", "s"}, {"head_index", -1}});
        ASSERT_EQ(synced.value("/status/value"_json_pointer, ""), "Completion") << synced.dump();
        // The signal must not come before something has been written, or the round would end a
        // sync that had left nothing to remove.
        ASSERT_TRUE(testsupport::eventually([&] { return encoding_under_way(home); }, 30s)) << home.log_text();

        program.signal(ending.signal);
        const auto status = program.wait_exit(30s);
        ASSERT_TRUE(status.has_value()) << "the program ended";
        if (ending.signal == SIGKILL) {
            EXPECT_FALSE(working_folders(home).empty()) << "a killed copy cannot clean up";
        } else {
            EXPECT_EQ(*status, 0);
            EXPECT_TRUE(working_folders(home).empty()) << "removed at shutdown";
        }
    }
    // Checked after both rounds, so it covers the kill and the orderly end alike. The folder
    // itself exists from the set-up, so what is missing is the playlist and not its parent.
    EXPECT_FALSE(fs::exists(drive_root / "KAVRIN/playlist.m3u")) << "an unfinished sync puts nothing on the drive";
}

} // namespace
