// The program driven over HTTP: a private Xvfb whose RandR output carries a maker EDID, a
// temporary folder as the display's drive, every route visited once, then the error replies.
#include <gtest/gtest.h>
#include <cstring>
#include <cmath>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "EdidBuilder.h"
#include "Eventually.h"
#include "ProgramRig.h"
#include "RawHttpConnection.h"
#include "ScreenCompare.h"
#include "TrickleServer.h"
#include "XvfbServer.h"
#include "base64/base64.h"
#include "core/Helpers.h"
#include "displays/Calibration.h"
#include "gpu/Image.h"
#include "media/FrameSinkFactory.h"
#include "media/FrameSinkInitialization.h"
#include "media/IFrameSink.h"
#include "orchestration/VerbAtlas.h"
#include "shell/ClassFactory.h"
#include "WsClient.h"

namespace {

using namespace e2etest;
using nlohmann::json;
using testsupport::RGBA8Image;
using testsupport::header_of;
using testsupport::RawConnection;
using testsupport::status_of;

// The Xvfb screen, the calibration file and the expected size of the readback picture are all
// built from these two, so changing them here keeps the three in step. They also give the quilt
// entry its aspect, 768 / 432 = 1.78.
constexpr int kScreenW = 768;
constexpr int kScreenH = 432;
// The EDID name and the serial in visual.json carry the same text, so the display and the
// calibration on its drive agree on who they belong to.
const char* const kSerial = "QVT-A123456";

// The verbs this build registers: a route whose verb is not among them answers an empty object.
std::set<std::string> registered_verbs()
{
    // The atlas asked here is the one linked into the test binary, not the running program's, so
    // the two have to be built with the same verbs. Names are wide strings and are turned into
    // UTF-8 to be compared with route paths less their slash.
    std::set<std::string> names;
    for (const auto& name : ClassFactory::instance_verb_atlas()->names())
        names.insert(wide_to_utf8_lossy(name));
    return names;
}

// gtest builds a new fixture for each test, so no X server, home folder, drive or port carries
// over. SetUp prepares these but does not launch the program: a test calls start() itself, after
// any files or settings it wants in place.
class E2eHttpTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so without an X server no
        // test goes on to start the program.
        ASSERT_FALSE(xvfb.display().empty()) << xvfb.error();
        ASSERT_TRUE(xvfb.set_output_edid(edidtest::EdidBuilder().name(kSerial).product(0x1A2B).bytes()));
        fs::create_directories(drive_root / "KAVRIN/QVT_calibration");
        std::ofstream(drive_root / "KAVRIN/QVT_calibration/visual.json") << visual_json(kSerial, kScreenW, kScreenH);
        // These three ports are kept in members because tests connect to them.
        rest_port = free_port();
        legacy_port = free_port();
        event_port = free_port();
        write_settings();
    }
    // Writes the whole settings file afresh, so a second call replaces the first one's content.
    // The test that passes extra keys does so before start().
    void write_settings(const json& extra = json::object())
    {
        json settings{{"autostart_playlists", json::array()}, {"enable_utilization_telemetry", false},
                      {"legacy_tcp_port", free_port()}, {"legacy_websocket_port", legacy_port},
                      {"rest_port", rest_port}, {"websocket_port", event_port}};
        // Merged last and at the top level: a key in extra replaces the default of the same name,
        // and a new key such as allowed_origins is added.
        settings.update(extra);
        std::ofstream(home.settings_file()) << settings.dump();
    }

    // The caller owns the process. Readiness is checked with EXPECT, as ASSERT cannot be used in a
    // function that returns a value; a program that failed to come up is still returned, which is
    // why tests follow with ASSERT_TRUE(served()).
    std::unique_ptr<Program> start()
    {
        auto program = std::make_unique<Program>(
            home, std::vector<std::string>{}, false, "notify",
            std::map<std::string, std::string>{{"DISPLAY", xvfb.display()}, {"KAVRIN_DRIVE_ROOTS", drive_root.string()}});
        EXPECT_TRUE(program->wait_ready()) << home.log_text();
        return program;
    }

    // A new client for each call, so each put() makes a connection of its own and cannot be helped
    // or spoiled by an earlier one's state.
    httplib::Client client()
    {
        httplib::Client c("127.0.0.1", static_cast<int>(rest_port));
        c.set_read_timeout(30, 0);
        c.set_connection_timeout(5, 0);
        return c;
    }
    // The reply of a PUT: status and body parsed (null for an empty body).
    std::pair<int, json> put(const std::string& path, const std::string& body, httplib::Headers headers = {})
    {
        auto c = client();
        const auto result = c.Put(path.c_str(), headers, body, "application/json");
        // No HTTP reply at all (refused connection, timeout, connection cut) becomes status -1,
        // which no expected status equals.
        if (!result)
            return {-1, nullptr};
        if (result->body.empty())
            return {result->status, nullptr};
        // Parsing is done without exceptions: a body that is not JSON gives a discarded value, for
        // which is_object() and is_null() are both false, so the checks fail instead of the test
        // throwing.
        return {result->status, json::parse(result->body, nullptr, false)};
    }
    // The sign of life used throughout: a full round trip through the version verb on a new
    // connection. Tests call it after start() and after requests that were refused.
    bool served()
    {
        const auto [status, reply] = put("/kavrin_version", "");
        // is_object() has to come first, because value() with a JSON pointer throws on anything
        // that is not an object.
        return status == 200 && reply.is_object() && reply.value("/status/value"_json_pointer, "") == "Completion";
    }
    // Plays, looped, a still of 4 GiB (refused unread) and one just under the limit (read, on
    // the render thread, at every showing): their paths.
    std::pair<std::string, std::string> play_large_stills()
    {
        // Writes the opening bytes of a JPEG and then stretches the file with truncate, which
        // leaves a hole, so even the 4 GiB file takes next to no disk space. The length 10 is
        // given because the header contains a zero byte, where a plain C string would end.
        const auto sparse_jpeg = [&](const std::string& name, uint64_t size) {
            const std::string path = (drive.path() / name).string();
            std::ofstream(path, std::ios::binary) << std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10);
            EXPECT_EQ(::truncate(path.c_str(), off_t(size)), 0);
            return path;
        };
        // The 64-bit operand matters: 4 << 30 is 4294967296, one more than 32 bits can hold.
        const std::string huge = sparse_jpeg("huge.jpg", uint64_t(4) << 30);
        // Derived from the loader's own limit, so the file stays 4 KiB below it if the limit
        // changes.
        const std::string large = sparse_jpeg("large.jpg", Image::kMaxInputBytes - 4096);
        const auto [status, entered] = put("/enter_orchestration", R"({"name":"large"})");
        const std::string g = entered.value("/payload/value"_json_pointer, std::string());
        // Looping is what keeps the loads coming: with two entries of 300 ms a round is about 600
        // ms, and both files come up again in the next one.
        put("/instance_playlist",
            json{{"orchestration", g}, {"name", "big"}, {"loop", true}, {"perform_test", false}}.dump());
        for (const auto& [index, uri] : {std::pair{0, huge}, std::pair{1, large}})
            put("/insert_playlist_entry",
                json{{"orchestration", g}, {"name", "big"}, {"index", index}, {"uri", uri}, {"durationMS", 300}}.dump());
        const auto [played_status, played] =
            put("/play_playlist", json{{"orchestration", g}, {"name", "big"}, {"head_index", -1}}.dump());
        EXPECT_EQ(played.value("/status/value"_json_pointer, ""), "Completion");
        return {huge, large};
    }

    x11test::XvfbServer xvfb{std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24"};
    Home home;
    TempDir drive;
    // Initialised from drive, so it must stay declared after it. The program is a local of the
    // test body and is therefore gone before these members are destroyed.
    fs::path drive_root = drive.path() / "media";
    unsigned rest_port = 0, legacy_port = 0, event_port = 0;
};

// One row of the route table: what to send and what may come back. A body written as {} is a null
// json, so the text sent is "null".
struct Visit {
    std::string path;
    json body;
    std::set<std::string> statuses; // for a registered verb; empty: no verb (an empty reply)
    std::vector<std::string> payload_keys;
};

// For routes whose outcome this test does not pin down. The check still has force: a reply without
// a status reads as "", which is not in the set, and so fails.
const std::set<std::string> kAnyStatus{"Completion", "Pending", "Failure", "NotImplemented", "Aborted",
                                        "FileNotFound", "InvalidCast", "ErrorInParams", "Incomplete", "InTeardown",
                                        "VerbNotFound", "UnknownOrchestration", "UnknownWork", "UnknownPlaylist",
                                        "ObjectDeleted", "FramesExhausted"};

// One orchestration is carried through all the routes, so the order of the table is part of the
// test. The error replies come last, after that orchestration has been left.
TEST_F(E2eHttpTest, EveryRouteAnswersAndErrorsLeaveTheServerServing)
{
    auto program = start();
    ASSERT_TRUE(served()) << home.log_text();
    const auto verbs = registered_verbs();
    {
        // No other socket (another process's, say) can share the port.
        const int other = ::socket(AF_INET, SOCK_STREAM, 0);
        // On Linux two sockets may listen on one port if both set SO_REUSEPORT. Setting it on this
        // side means the bind can fail only because the server did not set it on its own.
        int yes = 1;
        setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
        setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(rest_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(other);
    }

    const auto [entered_status, entered] = put("/enter_orchestration", R"({"name":"e2e"})");
    ASSERT_EQ(entered_status, 200);
    ASSERT_TRUE(entered.is_object());
    EXPECT_EQ(entered["status"]["value"], "Completion");
    EXPECT_EQ(entered["orchestration"]["value"], "e2e");
    const std::string g = entered["payload"]["value"];
    // The orchestration's handle is a GUID in text form: 32 hex digits and 4 hyphens.
    ASSERT_EQ(g.size(), 36u);

    const std::string quilt = (drive.path() / "quilt.png").string();
    // 2 x 2 views of 32 x 32, each its own colour; the file's first row is the quilt's top.
    const RGBA8Image views = testsupport::solid_quilt(
        2, 2, 32, 32, {{250, 20, 20, 255}, {20, 240, 30, 255}, {30, 40, 230, 255}, {200, 190, 60, 255}});
    {
        Image file(64, 64, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
        // Rows are copied from the first to the last, 64 * 4 = 256 bytes each, with no flip, so
        // view row 0 becomes row 0 of the file.
        for (int y = 0; y < 64; ++y)
            std::memcpy(file.ImageData() + size_t(y) * 64 * 4, views.at(0, y), 64 * 4);
        ASSERT_EQ(file.SaveImage(quilt, true), Completion);
    }
    const std::string saved = (drive.path() / "saved.png").string();
    // The file exists and can be opened, so the Failure expected from /instance_caldra_playlist
    // comes from its content.
    const std::string not_caldra = (drive.path() / "not-caldra.json").string();
    std::ofstream(not_caldra) << "this is no playlist";

    // Later rows rely on earlier ones: "p" is made, filled and played before the transport and
    // readback routes, and "gone" is made just to be deleted. "p" holds a single entry, so next,
    // previous and seek have no other picture to land on. The filter_mode 0 set here is the mode
    // the reference comparison uses.
    const std::vector<Visit> visits{
        {"/kavrin_version", {}, {"Completion"}, {}},
        {"/api_version", {}, {"Completion"}, {}},
        {"/available_output_devices", {{"orchestration", g}}, {"Completion"}, {"0"}},
        {"/generate_shader_parameters", {{"orchestration", g}, {"head_index", -1}}, {"Completion"},
         {"head_index", "processed_pitch", "processed_slope"}},
        {"/get_camera_parameters", {{"orchestration", g}, {"head_index", -1}}, {"Completion"},
         {"hHOV", "head_index", "vFOV", "viewCone"}},
        {"/instance_playlist", {{"orchestration", g}, {"name", "p"}}, {"Completion"}, {"name"}},
        {"/instance_playlist", {{"orchestration", g}, {"name", "gone"}}, {"Completion"}, {}},
        {"/delete_playlist", {{"orchestration", g}, {"name", "gone"}}, {"Completion"}, {"name"}},
        {"/insert_playlist_entry",
         {{"orchestration", g}, {"name", "p"}, {"uri", quilt}, {"rows", 2}, {"cols", 2},
          {"aspect", double(kScreenW) / kScreenH}},
         {"Completion"}, {"index", "uri"}},
        {"/update_playlist_entry", {{"orchestration", g}, {"name", "p"}, {"index", 0}, {"zoom", 1.0}}, {"Completion", "Pending"}, {}},
        {"/play_playlist", {{"orchestration", g}, {"name", "p"}, {"head_index", -1}}, {"Completion"}, {"id", "message"}},
        {"/update_current_entry", {{"orchestration", g}, {"name", "p"}, {"filter_mode", 0}}, {"Pending"}, {}},
        {"/show_window", {{"orchestration", g}, {"head_index", -1}, {"show_window", true}}, {"Completion"}, {}},
        {"/transport_control_pause", {{"orchestration", g}}, {"Pending"}, {"event"}},
        {"/transport_control_play", {{"orchestration", g}}, {"Pending"}, {"event"}},
        {"/transport_control_next", {{"orchestration", g}}, {"Pending"}, {"event"}},
        {"/transport_control_previous", {{"orchestration", g}}, {"Pending"}, {"event"}},
        {"/transport_control_seek_to_index", {{"orchestration", g}, {"index", 0}}, {"Pending"}, {"event"}},
        {"/transport_control_loop_single", {{"orchestration", g}, {"value", true}}, {"Pending"}, {"event"}},
        {"/readback", {{"orchestration", g}, {"head_index", -1}}, {"Completion"}, {"head_index", "message", "readback"}},
        {"/source_readback", {{"orchestration", g}, {"head_index", -1}, {"source", "QUILT_VIEW"}}, kAnyStatus,
         {"head_index", "message"}},
        {"/source_saveout", {{"orchestration", g}, {"head_index", -1}, {"source", "QUILT_VIEW"}, {"filename", saved}},
         kAnyStatus, {"head_index", "message"}},
        {"/set_named_autostart_playlist", {{"orchestration", g}, {"head_index", -1}, {"playlist_name", "p"}}, kAnyStatus, {}},
        {"/set_autostart_playlist",
         {{"orchestration", g}, {"head_index", -1}, {"playlist_name", ""}, {"playlist_path", ""}}, kAnyStatus, {}},
        {"/get_autostart_playlist", {{"orchestration", g}, {"head_index", -1}}, kAnyStatus, {}},
        {"/instance_caldra_playlist",
         {{"orchestration", g}, {"name", "c"}, {"playlist_path", not_caldra}}, {"Failure"}, {"message"}},
        // The drive holds no synced playlist.
        {"/instance_standalone_playlist", {{"orchestration", g}, {"name", "s"}, {"head_index", -1}}, {"Failure"},
         {"message"}},
        {"/synced_file_hash", {{"orchestration", g}, {"head_index", -1}, {"filename", "visual.json"}}, kAnyStatus, {}},
        {"/sync_overwrite_playlist", {{"orchestration", g}, {"name", "none"}, {"head_index", -1}}, kAnyStatus, {}},
        {"/cancel_pending", {{"orchestration", g}, {"id", "00000000-0000-0000-0000-000000000000"}}, {"UnknownWork"},
         {"id"}},
        {"/delete_playlist_entry", {{"orchestration", g}}, {}, {}},
    };
    // A set, because /instance_playlist is visited twice. The 31 rows give 30 distinct paths, and
    // entering and leaving the orchestration bring them to the 32 checked below.
    std::set<std::string> paths{"/enter_orchestration"};
    json shown;
    for (const auto& visit : visits) {
        paths.insert(visit.path);
        const auto [status, reply] = put(visit.path, visit.body.dump());
        // Fatal, since the rows after a failed one would be testing a state that was never
        // reached.
        ASSERT_EQ(status, 200) << visit.path << "\n" << home.log_text();
        if (visit.path == "/readback")
            shown = reply; // while the playlist plays: later routes hide the window and sync it
        const std::string verb = visit.path.substr(1);
        // Tested before the verb lookup: such a route sends no body at all, which put() turns into
        // null, whereas an unregistered verb sends the object {}.
        if (visit.statuses.empty()) {
            EXPECT_TRUE(reply.is_null()) << visit.path;
            continue;
        }
        ASSERT_TRUE(reply.is_object()) << visit.path;
        if (!verbs.count(verb)) {
            EXPECT_EQ(reply, json::object()) << visit.path << ": no such verb in this build";
            continue;
        }
        const std::string got = reply.value("/status/value"_json_pointer, "");
        // The reply is cut to 400 characters because a readback reply holds a whole picture in
        // base64.
        EXPECT_TRUE(visit.statuses.count(got)) << visit.path << " answered " << reply.dump().substr(0, 400);
        for (const auto& key : visit.payload_keys)
            EXPECT_TRUE(reply["payload"]["value"].contains(key)) << visit.path << " lacks " << key;
    }

    // What the display shows comes back as a PNG of the panel's size.
    ASSERT_TRUE(verbs.count("readback"));
    {
        const json& reply = shown;
        // If the reply carries no picture the default "" is decoded instead, and the ASSERT on
        // picture below reports it along with the reply.
        const std::string png = base64_decode(reply.value("/payload/value/readback/value"_json_pointer, ""));
        const auto picture = Image::LoadImage(FILE_IMAGE_PNG, reinterpret_cast<const unsigned char*>(png.data()),
                                              static_cast<unsigned long>(png.size()), true);
        // Fatal, because the size and pixel checks that follow dereference the picture.
        ASSERT_TRUE(picture) << "the readback is not a PNG: " << reply.dump().substr(0, 400);
        ASSERT_EQ(picture->Width(), unsigned(kScreenW));
        ASSERT_EQ(picture->Height(), unsigned(kScreenH));

        // The reference interleaver with the uniforms the display's calibration gives; mode 0 as
        // set above.
        const auto u = testsupport::calibration_uniforms(Calibration(visual_json(kSerial, kScreenW, kScreenH), ""),
                                                         kScreenW, kScreenH, 2, 2, 0);
        // Pixels within 16 of an edge are left out of the comparison.
        constexpr int kBorder = 16;
        const auto [compared, mismatches, first] =
            testsupport::compare_with_reference(picture->ImageData(), kScreenW, kScreenH, views, u, kBorder);
        EXPECT_EQ(mismatches, 0) << mismatches << " of " << compared << " pixels differ; first " << first;
        // Guards against an empty success: zero mismatches would mean nothing if few pixels had
        // been compared. Inside the border lie 736 * 400 = 294400 pixels, and at least three
        // quarters of them, 220800, must have been looked at.
        EXPECT_GE(compared, (kScreenW - 2 * kBorder) * (kScreenH - 2 * kBorder) * 3 / 4);
    }

    const auto [exit_status, exited] = put("/exit_orchestration", json{{"orchestration", g}}.dump());
    EXPECT_EQ(exit_status, 200);
    EXPECT_EQ(exited.value("/status/value"_json_pointer, ""), "Completion");
    paths.insert("/exit_orchestration");
    EXPECT_EQ(paths.size(), 32u) << "every route is visited";

    // Error replies, each followed by a request that is served.
    const auto [missing_status, missing] = put("/enter_orchestration", R"({"nam":"x"})");
    EXPECT_EQ(missing_status, 200);
    EXPECT_TRUE(missing.is_null()) << "a missing required key gives an empty reply";
    EXPECT_TRUE(served());

    const auto [unknown_status, unknown] =
        put("/instance_playlist", R"({"orchestration":"00000000-0000-0000-0000-000000000000","name":"p"})");
    EXPECT_EQ(unknown_status, 200);
    EXPECT_EQ(unknown.value("/status/value"_json_pointer, ""), "UnknownOrchestration") << unknown.dump();
    EXPECT_TRUE(served());

    // Valid JSON of the wrong kind: an array parses but is not an object. The reply is empty with
    // status 200, and the log line looked for at the end of the test belongs to this request.
    const auto [malformed_status, malformed] = put("/instance_playlist", R"(["not","an","object"])");
    EXPECT_EQ(malformed_status, 200);
    EXPECT_TRUE(malformed.is_null());
    EXPECT_TRUE(served());

    // A key of the wrong type is treated differently from an absent one: text where rows should be
    // a number gives 500, not an empty 200.
    const auto [rows_status, rows] = put("/insert_playlist_entry", R"({"orchestration":"x","rows":"many"})");
    EXPECT_EQ(rows_status, 500);
    EXPECT_TRUE(served());

    // 2u << 20 is 2097152 bytes. The body is all blanks, so it is the size that decides, before
    // any question of what the JSON says.
    const auto [big_status, big] = put("/kavrin_version", std::string(2u << 20, ' '));
    EXPECT_EQ(big_status, 413);
    EXPECT_TRUE(served());

    const auto [foreign_status, foreign] = put("/kavrin_version", "", {{"Host", "evil.example"}});
    EXPECT_EQ(foreign_status, 403);
    EXPECT_TRUE(served());

    program->signal(SIGTERM);
    // Status 0 shows the signal was handled: a process killed by an unhandled SIGTERM has no exit
    // code of its own. The log is read after the exit, when nothing more is written to it.
    EXPECT_EQ(program->wait_exit(15s), std::optional<int>(0));
    const std::string log = home.log_text();
    EXPECT_NE(log.find("Using ENDPOINT_REST: http://127.0.0.1:" + std::to_string(rest_port)), std::string::npos) << log;
    EXPECT_NE(log.find("HTTPLibServer: listening on 127.0.0.1:" + std::to_string(rest_port)), std::string::npos) << log;
    EXPECT_NE(log.find("HTTPLibServer: /instance_playlist endpoint received invalid json: object expected"),
              std::string::npos)
        << log;
}

// The program's resident memory in KiB, 0 when unreadable.
long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The wanted line looks like "VmRSS:     12345 kB". rfind at position 0 is a prefix test, the
    // 6 steps over "VmRSS:", and atol skips the blanks and stops before the unit.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// A complete request without a body. HTTP/1.1 keeps the connection open by default, so it can be
// sent again on the same connection or placed right behind other bytes.
const std::string kVersionRequest = "PUT /kavrin_version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";

// 48 connections are held open while ordinary requests are timed. A server that tied a worker from
// a small pool to each connection would have none left for them.
TEST_F(E2eHttpTest, SlowAndIdleConnectionsLeaveOtherClientsAnsweredWithinASecond)
{
    auto program = start();
    ASSERT_TRUE(served()) << home.log_text();
    std::vector<std::unique_ptr<RawConnection>> idle, slow;
    for (int i = 0; i < 40; ++i)
        idle.push_back(std::make_unique<RawConnection>(rest_port));
    // One kept alive after an answer, like a browser's.
    ASSERT_TRUE(idle.front()->send(kVersionRequest));
    ASSERT_EQ(status_of(idle.front()->response()), 200);
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<RawConnection>(rest_port));
        // The header line is left without its CRLF, so the request never becomes complete, while
        // the bytes added later keep the connection from being idle.
        ASSERT_TRUE(slow.back()->send("PUT /kavrin_version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // At most 40 rounds of 100 ms, about 4 s, and fewer once done is set. The flag is atomic
        // because the main thread sets it while this one reads it.
        for (int n = 0; n < 40 && !done; ++n) {
            for (auto& connection : slow)
                connection->send("a");
            std::this_thread::sleep_for(100ms);
        }
    });
    // The checks up to the join are EXPECTs: an ASSERT would return from the test with the thread
    // still joinable, and destroying such a thread ends the whole process.
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(served());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "request " << i;
    }
    done = true;
    // Must come before the end of the scope, since the thread sends through the connections in
    // slow.
    trickle.join();
}

TEST_F(E2eHttpTest, ChunkedBodiesAboveTheLimitAreRefusedEarlyWithMemoryBounded)
{
    auto program = start();
    ASSERT_TRUE(served()) << home.log_text();
    // Measured after a first answered request, so what the server sets up for serving is already
    // counted and does not look like growth.
    const long before = resident_kib(program->pid());
    // 0 means the value could not be read, and the difference taken later would then say nothing.
    ASSERT_GT(before, 0);
    // 65536 bytes is 0x10000, which is the "10000" written as the chunk's size line below. Change
    // one and the other has to follow.
    constexpr size_t kChunk = 64 * 1024;
    constexpr size_t kMost = 256u << 20; // what each client would send
    // What one client saw. Each thread writes to its own element and the main thread reads them
    // after the joins, so no lock is needed.
    struct Outcome {
        int status = 0;
        std::string connection;
        size_t sent = 0;
    };
    Outcome outcomes[2];
    std::vector<std::thread> clients;
    for (auto& outcome : outcomes)
        clients.emplace_back([&] {
            RawConnection raw(rest_port);
            const std::string chunk = "10000\r\n" + std::string(kChunk, ' ') + "\r\n";
            if (!raw.send("PUT /play_playlist HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"))
                return;
            // Sending stops as soon as an answer is waiting (readable with no wait), when a send
            // fails, or at 256 MiB. The closing zero-size chunk is never sent, so an answer can
            // only come from a server that refuses before the body has ended.
            while (outcome.sent < kMost && !raw.readable(0ms) && raw.send(chunk))
                outcome.sent += kChunk;
            const std::string response = raw.response();
            outcome.status = status_of(response);
            outcome.connection = header_of(response, "Connection");
        });
    for (auto& client : clients)
        client.join();
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.status, 413);
        // The rest of the body is still on its way, so the connection cannot be used for another
        // request.
        EXPECT_EQ(outcome.connection, "close");
        // 32 MiB is an eighth of what would be sent. The room is for bytes that sit in socket
        // buffers or are under way before the client notices the answer.
        EXPECT_LT(outcome.sent, size_t(32) << 20) << "refused once past the limit, not at the body's end";
    }
    // Both sides are in KiB, so the bound is 32 MiB of growth, against up to 512 MiB the two
    // clients would send together.
    EXPECT_LT(resident_kib(program->pid()) - before, 32 * 1024);
    EXPECT_TRUE(served());
}

TEST_F(E2eHttpTest, ARefusedBodyClosesItsConnectionAndTheClientsRetryIsServed)
{
    auto program = start();
    ASSERT_TRUE(served()) << home.log_text();
    const std::string body(2u << 20, ' ');
    // The result of the send below is not checked: the server may answer and close before all of
    // the 2 MiB has gone out, and then the send can fail though the refusal is right.
    RawConnection raw(rest_port);
    // The request behind the refused body is not read out of that body.
    raw.send("PUT /kavrin_version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body + kVersionRequest);
    const std::string refused = raw.response();
    EXPECT_EQ(status_of(refused), 413);
    EXPECT_EQ(header_of(refused, "Connection"), "close");
    // The close also shows that the version request sent behind the body will get no answer on
    // this connection.
    EXPECT_TRUE(raw.closed_within(3000ms));

    // A library client sees the close and sends its next request on a new connection.
    auto c = client();
    const auto first = c.Put("/kavrin_version", body, "application/json");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 413);
    // The same client object as above, so this is the retry of a client that has just been
    // refused, not a fresh start.
    const auto retried = c.Put("/kavrin_version", "", "application/json");
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->status, 200);
}

TEST_F(E2eHttpTest, PipelinedRequestsAreAnsweredInOrderAndTwoHostsRefused)
{
    auto program = start();
    ASSERT_TRUE(served()) << home.log_text();
    RawConnection raw(rest_port);
    std::string requests;
    // Even requests ask for one verb and odd ones for the other, giving an alternating pattern in
    // which a swapped pair of answers would show. All six go out in a single send before any
    // answer is read.
    for (int i = 0; i < 6; ++i)
        requests += i % 2 ? "PUT /api_version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n" : kVersionRequest;
    ASSERT_TRUE(raw.send(requests));
    std::vector<std::string> bodies;
    for (int i = 0; i < 6; ++i) {
        const std::string response = raw.response();
        EXPECT_EQ(status_of(response), 200) << i;
        // Keeps what follows the blank line. If there is none, npos + 4 wraps round to 3, and min
        // holds the position within the text, so substr does not throw and the comparisons below
        // report the problem.
        bodies.push_back(response.substr(std::min(response.size(), response.find("\r\n\r\n") + 4)));
    }
    ASSERT_EQ(bodies.size(), 6u);
    // The order check rests on this: with equal bodies, answers in the wrong order could not be
    // told apart.
    EXPECT_NE(bodies[0], bodies[1]) << "the two verbs answer differently";
    // Answers 2 and 4 must equal answer 0, and 3 and 5 must equal answer 1.
    for (size_t i = 2; i < bodies.size(); ++i)
        EXPECT_EQ(bodies[i], bodies[i % 2]) << "answer " << i << " is out of order";

    // The first Host is acceptable by itself; it is the second that makes the request ambiguous,
    // so it is refused with 400 and not judged by either name.
    RawConnection twice(rest_port);
    ASSERT_TRUE(twice.send("PUT /kavrin_version HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n"
                           "Content-Length: 0\r\n\r\n"));
    EXPECT_EQ(status_of(twice.response()), 400);
    EXPECT_TRUE(twice.closed_within(3000ms));
    EXPECT_TRUE(served());
}

TEST_F(E2eHttpTest, RequestsAreFramedAndRoutedAsHttpSays)
{
    auto program = start();
    ASSERT_TRUE(served()) << home.log_text();
    // It asks for a different route from the request that carries it, so if it ran it would leave
    // its own endpoint line in the log.
    const std::string smuggled = "PUT /api_version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    // In none of these is chunked the last coding, which is what HTTP needs to find the end of a
    // request body. "xchunked" would get past a search for the word, and "chunked, identity" past
    // a look at the first item.
    for (const std::string coding : {"xchunked", "identity", "chunked, identity"}) {
        RawConnection raw(rest_port);
        // A body holding a request: taken as "no body", the request inside it would run.
        ASSERT_TRUE(raw.send("PUT /kavrin_version HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + coding +
                             "\r\n\r\n" + smuggled));
        const std::string response = raw.response();
        EXPECT_EQ(status_of(response), 400) << coding;
        EXPECT_EQ(header_of(response, "Connection"), "close") << coding;
        EXPECT_TRUE(raw.closed_within(3000ms)) << coding;
    }
    const std::string p = std::to_string(rest_port);
    // The request holds the request line and headers; the loop adds Content-Length and the closing
    // blank line.
    struct Case {
        std::string request;
        int status;
        bool answered; // with the version
    };
    // In turn: the absolute form of the target; an escaped path, where %5F is the underscore; no
    // Host at all, which HTTP/1.1 forbids; and an absolute target naming a foreign host beside a
    // local Host header, where the target is the one that counts.
    const Case cases[] = {
        {"PUT http://127.0.0.1:" + p + "/kavrin_version HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n", 200, true},
        {"PUT /kavrin%5Fversion HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n", 200, true},
        {"PUT /kavrin_version HTTP/1.1\r\n", 400, false},
        {"PUT http://evil.example/kavrin_version HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n", 403, false},
    };
    for (const auto& c : cases) {
        RawConnection raw(rest_port);
        ASSERT_TRUE(raw.send(c.request + "Content-Length: 0\r\n\r\n"));
        const std::string response = raw.response();
        EXPECT_EQ(status_of(response), c.status) << c.request;
        // Checked both ways: an accepted request must carry the version reply, and a refused one
        // must not contain it.
        EXPECT_EQ(response.find("\"Completion\"") != std::string::npos, c.answered) << c.request << response;
    }
    EXPECT_TRUE(served());
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(15s), std::optional<int>(0));
    // This works because no other request in the test asks for /api_version: served() and the
    // cases use /kavrin_version. The program has ended by now, so the log is complete.
    EXPECT_EQ(home.log_text().find("HTTPLibServer endpoint: /api_version"), std::string::npos)
        << "a request smuggled in a body ran";
}

TEST_F(E2eHttpTest, WebPagesSeeWhyTheyWereRefusedAndReachDriverOnLocalhost)
{
    auto program = start();
    ASSERT_TRUE(served()) << home.log_text();
    // Same machine but another port, which makes it another origin to a browser.
    const std::string page = "http://localhost:5173";
    RawConnection big(rest_port);
    const std::string body(2u << 20, ' ');
    big.send("PUT /kavrin_version HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + page +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string refused = big.response();
    EXPECT_EQ(status_of(refused), 413);
    // Without this header a browser hides the reply from the page's script, which would see a bare
    // network error in place of the 413.
    EXPECT_EQ(header_of(refused, "Access-Control-Allow-Origin"), page) << refused;

    // The question a browser asks before a cross-origin PUT. The Max-Age of 600 lets it reuse the
    // answer for ten minutes.
    RawConnection preflight(rest_port);
    ASSERT_TRUE(preflight.send("OPTIONS /kavrin_version HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + page +
                               "\r\nAccess-Control-Request-Method: PUT\r\n\r\n"));
    const std::string allowed = preflight.response();
    EXPECT_EQ(status_of(allowed), 200);
    EXPECT_EQ(header_of(allowed, "Access-Control-Max-Age"), "600");

    // The legacy channel of a page on http://localhost, as the page's browser sends it.
    const auto request = json::to_cbor(json{{"cmd", {{"info", nullptr}}}});
    std::string status;
    const auto reply = servertest::legacy_ws_request(static_cast<unsigned short>(legacy_port),
                                                     std::string(request.begin(), request.end()), 5000ms, status,
                                                     "localhost:" + std::to_string(legacy_port), page);
    ASSERT_TRUE(reply) << status;
    const json info = json::from_cbor(*reply, true, false);
    // The default of -1 makes a reply without an "error" key fail like one that reports an error.
    EXPECT_EQ(info.value("error", -1), 0) << info.dump();
    EXPECT_EQ(info["devices"].size(), 1u) << info.dump();
}

// The legacy channel's "info" reply over /driver, sent with that Origin; null when not served.
json legacy_info(unsigned port, const std::string& origin)
{
    nng_socket socket;
    if (nng_req0_open(&socket) != 0)
        return nullptr;
    // With these limits a peer that stays silent leads to the null result after 3 s instead of
    // hanging the test.
    nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, 3000);
    nng_socket_set_ms(socket, NNG_OPT_SENDTIMEO, 3000);
    // Starts as null and is set after connect, send and receive have all succeeded, so a failure
    // at any step gives null.
    json decoded;
    nng_dialer dialer;
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/driver";
    const std::string header = "Origin: " + origin + "\r\n";
    // The order matters: the header has to be on the dialer before it starts, as it is part of the
    // upgrade request. Started with flags 0, the dialer waits for the connection, so a refused
    // upgrade shows up as an error here.
    if (nng_dialer_create(&dialer, socket, url.c_str()) == 0 &&
        nng_dialer_set_string(dialer, NNG_OPT_WS_REQUEST_HEADERS, header.c_str()) == 0 &&
        nng_dialer_start(dialer, 0) == 0) {
        auto bytes = json::to_cbor(json{{"cmd", {{"info", nullptr}}}});
        void* reply = nullptr;
        size_t size = 0;
        // NNG_FLAG_ALLOC has nng allocate the reply. It is then ours to release with nng_free and
        // its exact size, after the bytes have been copied and decoded.
        if (nng_send(socket, bytes.data(), bytes.size(), 0) == 0 && nng_recv(socket, &reply, &size, NNG_FLAG_ALLOC) == 0) {
            const auto* data = static_cast<unsigned char*>(reply);
            decoded = json::from_cbor(std::vector<unsigned char>(data, data + size), true, false);
            nng_free(reply, size);
        }
    }
    nng_close(socket);
    return decoded;
}

TEST_F(E2eHttpTest, WebPagesOfForeignOriginsAreRefusedByEveryServer)
{
    // Replaces the file written by SetUp, keeping the same ports, before the program is started.
    write_settings({{"allowed_origins", {"http://allowed.example"}}});
    auto program = start();
    ASSERT_TRUE(served()) << home.log_text();
    struct Case {
        std::string method;
        std::string origin;
        int status;
    };
    const Case cases[] = {
        {"OPTIONS", "http://evil.example", 403}, {"PUT", "http://evil.example", 403},
        {"OPTIONS", "http://localhost:5173", 200}, {"PUT", "http://127.0.0.1:8080", 200},
        {"PUT", "http://allowed.example", 200},  {"PUT", "http://allowed.example:8080", 403},
    };
    for (const auto& c : cases) {
        RawConnection raw(rest_port);
        ASSERT_TRUE(raw.send(c.method + " /kavrin_version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rest_port) +
                             "\r\nOrigin: " + c.origin + "\r\nAccess-Control-Request-Method: PUT\r\n"
                             "Content-Length: 0\r\n\r\n"));
        const std::string response = raw.response();
        EXPECT_EQ(status_of(response), c.status) << c.method << " " << c.origin;
        // An accepted origin is echoed back exactly, not answered with a wildcard, and a refused
        // one gets no such header.
        EXPECT_EQ(header_of(response, "Access-Control-Allow-Origin"), c.status == 200 ? c.origin : "")
            << c.method << " " << c.origin;
    }

    servertest::WsClient foreign(static_cast<unsigned short>(event_port), "/event_source", "", "http://evil.example");
    EXPECT_FALSE(foreign.upgraded);
    // The client above tells just that the upgrade failed; the same request sent by hand shows the
    // status, so a 403 can be told from a dropped connection.
    RawConnection upgrade(event_port);
    ASSERT_TRUE(upgrade.send("GET /event_source HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\nOrigin: http://evil.example\r\n\r\n"));
    EXPECT_EQ(status_of(upgrade.response()), 403);
    servertest::WsClient local(static_cast<unsigned short>(event_port), "/event_source", "", "http://localhost:5173");
    EXPECT_TRUE(local.upgraded);
    servertest::WsClient allowed(static_cast<unsigned short>(event_port), "/event_source", "", "http://allowed.example");
    EXPECT_TRUE(allowed.upgraded);

    // Null could also mean the channel is down. The call with a local origin that follows rules
    // that out.
    EXPECT_TRUE(legacy_info(legacy_port, "http://evil.example").is_null()) << "a foreign page read the calibration";
    const json info = legacy_info(legacy_port, "http://127.0.0.1:3000");
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["devices"].size(), 1u) << info.dump();

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(15s), std::optional<int>(0));
    const std::string log = home.log_text();
    const auto lines_for = [&log](const std::string& origin) {
        // The quote after the origin is part of the text searched for, so the count for a host
        // does not include lines about the same host with a port.
        const std::string line = "Refused a request from the web origin \"" + origin + "\": add it to \"allowed_origins\"";
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    };
    // This origin was turned away by the REST, event and legacy servers, and more than once by the
    // first two, so a single line shows that they share one record of what has been reported.
    EXPECT_EQ(lines_for("http://evil.example"), 1u) << "once, though refused by three servers" << log;
    EXPECT_EQ(lines_for("http://allowed.example:8080"), 1u);
}

} // namespace

namespace {

// Linux lists one entry per thread under /proc/<pid>/task. The error_code forms are used so that a
// thread or process that vanishes during the walk ends the count instead of throwing; a process
// that is gone counts as 0.
size_t threads_of(pid_t pid)
{
    size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/task", error), end; !error && entry != end;
         entry.increment(error))
        ++count;
    return count;
}

// A 64 x 48 H.264 clip of `frames` frames at 30 a second, written through the engine's own sink.
void write_clip(const std::string& path, int frames)
{
    auto init = std::make_shared<FrameSinkInitialization>();
    init->destination_path = path;
    init->encoder = "h264";
    init->fps = 30.0f;
    init->width = 64;
    init->height = 48;
    init->pixel_format = "yuv420p";
    std::shared_ptr<IFrameSink> sink;
    // An ASSERT in this helper leaves the helper alone; the calling test carries on with the
    // failure recorded.
    ASSERT_EQ(FrameSinkFactory::instance(init, sink), Completion);
    ASSERT_EQ(sink->final_construct(), Completion);
    for (int i = 0; i < frames; ++i) {
        auto picture = std::make_shared<Image>(64, 48, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
        // Fills a frame with one byte value that moves by 7 each time: 0, 7, 14, up to 252 at
        // frame 36, then 3 at frame 37. Neighbouring frames therefore differ.
        std::memset(picture->ImageData(), i * 7 % 256, picture->ByteSize());
        ASSERT_EQ(sink->encode(picture), Completion);
    }
    // The clip is opened by another process afterwards, so the sink has to be closed, and closed
    // successfully, before the program plays it.
    ASSERT_EQ(sink->close(), Completion);
}

} // namespace

// Playlists of a looping video deleted right after their play (before the play reached the
// render thread), deleted while they play, and gone with their orchestration: none leaves a
// decoder thread behind.
TEST_F(E2eHttpTest, PlaylistsLetGoOfLeaveNoDecoderThreads)
{
    const std::string clip = (drive.path() / "clip.mp4").string();
    // 300 frames at 30 a second are 10 s, far longer than the waits below. With looping on top, a
    // decoder that is not stopped would not run out of work by itself.
    write_clip(clip, 300);
    auto program = start();
    ASSERT_TRUE(served()) << home.log_text();
    const auto enter = [&] {
        const auto [status, entered] = put("/enter_orchestration", R"({"name":"sources"})");
        EXPECT_EQ(status, 200);
        return entered.value("/payload/value"_json_pointer, std::string());
    };
    // Not const: the lambdas below hold it by reference, so after it is assigned anew they work in
    // the new orchestration.
    std::string g = enter();
    int made = 0;
    // Plays a new playlist of the clip; returns its name.
    const auto play = [&] {
        // The counter is never reset, so names are unique across the whole test and a new playlist
        // cannot meet one that is still being taken down.
        const std::string name = "p" + std::to_string(made++);
        put("/instance_playlist", json{{"orchestration", g}, {"name", name}, {"loop", true}, {"perform_test", false}}.dump());
        const auto [status, inserted] = put("/insert_playlist_entry",
                                            json{{"orchestration", g}, {"name", name}, {"index", 0}, {"uri", clip}}.dump());
        EXPECT_EQ(inserted.value("/status/value"_json_pointer, ""), "Completion");
        const auto [played_status, played] =
            put("/play_playlist", json{{"orchestration", g}, {"name", name}, {"head_index", -1}}.dump());
        EXPECT_EQ(played.value("/status/value"_json_pointer, ""), "Completion");
        return name;
    };
    const auto remove = [&](const std::string& name) {
        put("/delete_playlist", json{{"orchestration", g}, {"name", name}}.dump());
    };
    // Polls for up to 10 s, because threads may end some time after the delete has been answered.
    // Fewer threads than before are fine; it is extra ones that count as left behind.
    const auto settled = [&](size_t at_most) {
        return testsupport::eventually([&] { return threads_of(program->pid()) <= at_most; }, 10s);
    };

    // One play and delete first: the threads made once for the program's life (a keep-awake
    // hold, caches) are then there before the count is taken.
    const std::string first = play();
    // Long enough for the play to reach the render thread and for decoding to start, so the
    // lasting threads have been created.
    std::this_thread::sleep_for(1500ms);
    remove(first);
    // Taken once the count stays put for a second.
    size_t before = threads_of(program->pid());
    // Up to ten looks a second apart. Two equal counts in a row end the loop; otherwise the latest
    // count becomes the baseline.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(1s);
        const size_t now = threads_of(program->pid());
        if (now == before)
            break;
        before = now;
    }

    // The delete follows the play's answer with no pause, four times over, as the order in which
    // the two reach the render thread can vary.
    for (int i = 0; i < 4; ++i)
        remove(play());
    EXPECT_TRUE(settled(before)) << threads_of(program->pid()) << " threads after deletes right after play, "
                                 << before << " before";
    // Here the 800 ms let the decoder get going, so the delete has to stop threads that are at
    // work.
    for (int i = 0; i < 2; ++i) {
        const std::string name = play();
        std::this_thread::sleep_for(800ms);
        remove(name);
    }
    EXPECT_TRUE(settled(before)) << threads_of(program->pid()) << " threads after deletes of playing playlists, "
                                 << before << " before";
    // A playlist still playing when its client leaves plays on; its threads go once another
    // client's playlist replaces it.
    play();
    std::this_thread::sleep_for(800ms);
    // The playlist is not deleted first: leaving the orchestration is all this client does.
    put("/exit_orchestration", json{{"orchestration", g}}.dump());
    g = enter();
    const std::string replacing = play();
    std::this_thread::sleep_for(800ms);
    // Runs with the new handle in g, so it deletes the replacing playlist in the new
    // orchestration.
    remove(replacing);
    EXPECT_TRUE(settled(before)) << threads_of(program->pid())
                                 << " threads after a playlist left playing was replaced, " << before << " before";
    // Needed for the thread counts to mean anything: a program that had crashed would count 0
    // threads and satisfy the limits above.
    ASSERT_TRUE(served());
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(20s), std::optional<int>(0));
}

// A still of 4 GiB is refused unread; one just under the limit is read, on the render thread,
// and a SIGTERM while it is being read still ends the service at once.
TEST_F(E2eHttpTest, ASigtermWhileALargeStillIsReadEndsTheServiceWithinFiveSeconds)
{
    auto program = start();
    ASSERT_TRUE(served()) << home.log_text();
    const auto [huge, large] = play_large_stills();
    // Both are loaded again and again, once a showing each; the large one is read on a worker,
    // which a loaded machine makes slow, so the end is asked for once each was read at least once.
    const auto both_read = [&] {
        // Both files end in this message, as neither holds a picture beyond its first 10 bytes.
        // For the large one it comes after the read, so its presence shows that a read has been
        // completed.
        const std::string log = home.log_text();
        return log.find("Unable to load " + huge) != std::string::npos &&
               log.find("Unable to load " + large) != std::string::npos;
    };
    // Several rounds of the two 300 ms entries, so the loop is well under way when the signal is
    // sent.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(testsupport::eventually(both_read, 20s)) << home.log_text();
    EXPECT_TRUE(served()) << "the request thread is not held up by the reads";
    const auto asked = std::chrono::steady_clock::now();
    program->signal(SIGTERM);
    // The wait is longer than the 5 s allowed, so a slow end is reported with its real duration
    // and not as a missing exit status.
    EXPECT_EQ(program->wait_exit(20s), std::optional<int>(0));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, 5s) << home.log_text();
}

// Everything that could hold the end up at once: a download trickling a byte a second, a legacy
// client stalled in the middle of its message, and the render thread reading a large still.
// The end signal still ends the service, with status 0, within the one deadline of 5 s.
TEST_F(E2eHttpTest, ASigtermWithADownloadALegacyReaderAndTheRenderThreadAllHeldEndsWithinFiveSeconds)
{
    // A million bytes at one a second would take over eleven days, so the download cannot finish
    // during the test. The server is created before the program and so outlives it.
    testsupport::TrickleServer trickle("HTTP/1.1 200 OK\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n"
                                       "Content-Length: 1000000\r\nContent-Type: video/mp4\r\n\r\n",
                                       "x", 1000ms, false);
    auto program = start();
    ASSERT_TRUE(served()) << home.log_text();
    play_large_stills();

    const auto [status, entered] = put("/enter_orchestration", R"({"name":"remote"})");
    const std::string g = entered.value("/payload/value"_json_pointer, std::string());
    put("/instance_playlist", json{{"orchestration", g}, {"name", "slow"}}.dump());
    // Sent from a thread of its own, so the test can go on setting up the other two obstacles
    // while this request waits on the download.
    std::thread inserting([&, g = g] {
        put("/insert_playlist_entry",
            json{{"orchestration", g}, {"name", "slow"}, {"index", 0}, {"uri", trickle.url("/trickle.mp4")}}.dump());
    });
    // Makes sure the download has really begun; a signal sent earlier would not be testing it.
    ASSERT_TRUE(testsupport::eventually([&] { return trickle.trickles() == 1; }, 10s)) << home.log_text();

    // The upgrade, then a binary frame that announces 1 MiB and stops after a few bytes.
    RawConnection legacy(legacy_port);
    ASSERT_TRUE(legacy.connected());
    ASSERT_TRUE(legacy.send("GET /driver HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: req.sp.nanomsg.org\r\n\r\n"));
    // Gives the server time to finish the upgrade, so that what follows is read as a WebSocket
    // frame.
    std::this_thread::sleep_for(200ms);
    // 0x82 is a final binary frame; 0xFF sets the mask bit and length code 127, meaning an 8-byte
    // length follows. Those bytes read 0x100000 = 1048576. Then come the 4-byte mask key and 3
    // bytes of payload, which leaves the reader waiting for 1048573 more.
    const char frame[] = {'\x82', '\xFF', 0, 0, 0, 0, 0, 0x10, 0, 0, 1, 2, 3, 4, 'a', 'b', 'c'};
    // The size is passed because the frame contains zero bytes.
    ASSERT_TRUE(legacy.send(std::string(frame, sizeof frame)));

    // Lets the legacy reader take in the partial frame and the render thread get back to the large
    // still, so that all three are busy at once.
    std::this_thread::sleep_for(1500ms);
    const auto asked = std::chrono::steady_clock::now();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(10s), std::optional<int>(0)) << home.log_text();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << home.log_text();
    // Joined after the program has ended: that closes the connection, so the waiting put()
    // returns. Its result is ignored, as the request may well have been cut off.
    inserting.join();
}
