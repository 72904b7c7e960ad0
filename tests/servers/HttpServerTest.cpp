// The HTTP server on a free loopback port with a recording atlas, driven by real clients.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "ProcessFigures.h"
#include "RawHttpConnection.h"
#include "RecordingLogger.h"
#include "core/Helpers.h"
#include "orchestration/VerbAtlas.h"
#include "servers/HTTPLibExtraProcessCommunication.h"
#include "servers/HTTPLibServer.h"
#include "servers/RestRoute.h"

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::RecordingLogger;
using testsupport::RawConnection;
using testsupport::status_of;
using testsupport::header_of;

// Tests match this as a prefix, because the rest of the warning after the semicolon is not
// compared.
const std::wstring kAtCap = L"HTTPLibServer: 256 connections are open, the most it takes; ";
// A complete request in one string: Content-Length 2 is exactly the body "{}". It has no
// Connection header, so under HTTP/1.1 the connection stays open after the answer, which the tests
// of idle connections rely on.
const std::string kPlay = "PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";

// Counts the descriptors of this process. The server runs inside the test process, so one open
// connection counts twice, once for the client's end and once for the server's.
int open_descriptors() { return testsupport::process_figures(getpid()).descriptors; }

// An atlas that records every call and answers with a scripted result bag.
class RecordingAtlas : public VerbAtlas {
public:
    // Holds copies of the verb and its bag, because the references passed to execute need not
    // outlive that call.
    struct Call {
        std::wstring verb;
        VariantMap in;
    };
    // Runs on the server's threads. The call is recorded before it can block, so wait_for_calls
    // returns while the verb is still held; the reply or the exception comes only after the hold
    // ends.
    Results execute(std::wstring name, const VariantMap& in, VariantMap& out) override
    {
        const int now = ++in_flight_;
        int seen = max_in_flight_.load();
        // Raises the maximum without a lock. A failed exchange reloads seen with the current
        // maximum, so the loop ends either when this count is stored or when another thread has
        // stored one at least as high.
        while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
        }
        {
            std::unique_lock lock(mutex_);
            calls_.push_back({name, in});
            changed_.notify_all();
            // Waiting gives up the mutex, so other calls can be recorded and the test can read
            // them meanwhile. With hold(true) each call stays here; with hold(true, L"readback") a
            // call of transport_control_play passes at once, because its name differs from the
            // held verb.
            changed_.wait(lock, [&] { return !held_ || (!held_verb_.empty() && name != held_verb_); });
        }
        std::this_thread::sleep_for(1ms); // widens any overlap for the check
        --in_flight_;
        // Thrown only after the in-flight count has gone down again, so a failing verb does not
        // leave the count raised for later calls. The out bag is left untouched in that case.
        if (throws_)
            throws_();
        out = reply_;
        return Completion;
    }
    // Returns a copy made under the mutex, so a test can walk through it while server threads
    // still add calls.
    std::vector<Call> calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Starts the count afresh between the cases of a table. Only the recorded calls go; a hold,
    // the reply and the highest in-flight count stay as they are.
    void clear()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // Holds every call, or only those of `verb` when one is named.
    void hold(bool on, const std::wstring& verb = L"")
    {
        {
            // Both fields change under the mutex that the wait in execute uses, so a waiting call
            // cannot miss the change. hold(false) also empties the verb through the default
            // argument, which means a later hold(true) is for all verbs again.
            std::lock_guard lock(mutex_);
            held_ = on;
            held_verb_ = verb;
        }
        changed_.notify_all();
    }
    // Counts calls that have entered execute, finished or not, since the last clear. Returns false
    // after 5 s, so a request that does not arrive fails the test instead of hanging it.
    bool wait_for_calls(size_t n)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return calls_.size() >= n; });
    }
    int max_in_flight() const { return max_in_flight_; }

    // Copied into the out bag of each call that does not throw. Neither this nor throws_ is
    // guarded by the mutex, so set them only while no request is being handled, as the tests do
    // between two requests.
    VariantMap reply_;
    std::function<void()> throws_;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    bool held_ = false;
    std::wstring held_verb_;
    std::atomic<int> in_flight_{0};
    std::atomic<int> max_in_flight_{0};
};

// Builds the smallest reply with a status. The variant is named like its key, the same rule that
// described() checks on the bags coming in.
VariantMap status_bag(const std::wstring& status)
{
    VariantMap bag;
    bag.emplace(L"status", Variant(status, L"status"));
    return bag;
}

class HttpServerTest : public testing::Test {
protected:
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; the
    // number really in use is known only after final_construct, through bound_port.
    void SetUp() override
    {
        server = std::make_shared<HTTPLibServer>("http://127.0.0.1:0", seams());
        ASSERT_EQ(server->final_construct(), 0);
        port = server->bound_port();
        ASSERT_NE(port, 0u);
        ASSERT_TRUE(logger->has(ILogger::Info, L"HTTPLibServer: listening on 127.0.0.1:" + std::to_wstring(port)));
        // The start line has been checked and is dropped here, so that a test can compare the
        // whole log with just the lines it caused.
        logger->clear();
    }
    void TearDown() override
    {
        // Must come before the teardown: a request still held in the atlas would make
        // teardown_process wait until its time limit. The server is null when the test has already
        // reset it.
        atlas->hold(false);
        if (server)
            server->teardown_process();
    }
    // The atlas and the logger are captured as shared pointers by value, so a server thread that
    // outlives the test body still has both. The origins are read through this at each call, which
    // lets a test change allowed_origins while the server runs.
    HttpServerSeams seams(unsigned wanted_port = 0)
    {
        return {[a = atlas] { return a; }, [l = logger] { return l; }, [wanted_port] { return wanted_port; },
                [this] { return allowed_origins; }};
    }
    httplib::Client client()
    {
        // The read timeout is longer than the 5 s waits used in these tests, so a request that is
        // held for a while does not end early on the client's side.
        httplib::Client c("127.0.0.1", static_cast<int>(port));
        c.set_read_timeout(10, 0);
        return c;
    }
    // Makes a new client for each request, so requests from several threads share no connection.
    // The result is false when no HTTP answer came at all, which is why callers assert it before
    // they read the status.
    httplib::Result put(const std::string& path, const std::string& body)
    {
        auto c = client();
        return c.Put(path.c_str(), body, "application/json");
    }

    std::shared_ptr<RecordingAtlas> atlas = std::make_shared<RecordingAtlas>();
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<HTTPLibServer> server;
    unsigned port = 0;
    std::vector<std::string> allowed_origins; // the "allowed_origins" setting
};

// A payload value of type T (the inline buffer need not be aligned for it).
template <typename T>
T payload_of(const Variant& v)
{
    // Copies sizeof(T) bytes without looking at v.type, so the caller must pick the T that belongs
    // to the type, as the switch in describe does.
    T value{};
    std::memcpy(&value, v.payload, sizeof(T));
    return value;
}

// A bag as "key=T:value" texts, for comparing with a table.
std::string describe(const Variant& v)
{
    // The letter in front keeps the type in the comparison: an INT 5 becomes "I:5" and an
    // UNSIGNED_INT 5 becomes "U:5", so a route that fills in the right number with the wrong type
    // still fails.
    char text[64];
    switch (v.type) {
    case Variant::WSTRING: return "W:" + wide_to_utf8_lossy(v.wstring_value);
    case Variant::STRING: return "S:" + v.string_value;
    case Variant::INT: return "I:" + std::to_string(payload_of<int32_t>(v));
    case Variant::UNSIGNED_INT: return "U:" + std::to_string(payload_of<uint32_t>(v));
    case Variant::LONG: return "L:" + std::to_string(payload_of<int64_t>(v));
    // Reads a single byte and takes any value but zero as true.
    case Variant::BOOLEAN: return payload_of<unsigned char>(v) ? "B:true" : "B:false";
    case Variant::FLOAT:
        // Six significant digits hide the rounding of a float: 0.1f widened to double is about
        // 0.100000001, yet it prints as "F:0.1", and 8192 prints as "F:8192".
        std::snprintf(text, sizeof(text), "F:%g", static_cast<double>(payload_of<float>(v)));
        return text;
    // A type without a case here still gives a text with its number, so the comparison fails with
    // a readable difference.
    default: return "?:" + std::to_string(v.type);
    }
}

// Turns the bag into a sorted map of plain strings, so that the comparison does not depend on the
// bag's own order and a failure prints readable text.
std::map<std::string, std::string> described(const VariantMap& bag)
{
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : bag) {
        EXPECT_EQ(value.name(), key) << "every entry is named like its key";
        out[wide_to_utf8_lossy(key)] = describe(value);
    }
    return out;
}

// The bag expected when only orchestration "g" and name "p" are sent. The view count is the
// product of rows and columns, here 5 x 5 = 25, so a case that changes either one has to change
// view_count as well.
const std::map<std::string, std::string> kInsertDefaults{
    {"orchestration", "W:g"}, {"name", "W:p"}, {"index", "U:0"}, {"uri", "W:"}, {"rows", "U:5"}, {"cols", "U:5"},
    {"view_count", "U:25"}, {"aspect", "F:1"}, {"durationMS", "U:20000"}, {"isRGBD", "U:0"}, {"cam_dist", "F:2"},
    {"fov", "F:40"}, {"quilt_size_x", "F:8192"}, {"quilt_size_y", "F:8192"}, {"crop_pos_x", "F:0"},
    {"crop_pos_y", "F:0"}, {"depth_inversion", "U:0"}, {"chroma_depth", "U:0"}, {"depth_loc", "U:2"},
    {"depthiness", "F:0.1"}, {"depth_cutoff", "F:1"}, {"focus", "F:0"}, {"zoom", "F:1"}, {"tag", "W:"}};

// Takes base by value, so the shared defaults stay as they are. A key in changes replaces the one
// in base or is added to it; nothing can be removed this way.
std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& changes)
{
    for (const auto& [k, v] : changes)
        base[k] = v;
    return base;
}

// One request and what the atlas should receive for it. With an empty verb the bag is not looked
// at.
struct RouteCase {
    std::string path;
    std::string body;
    std::string verb; // empty: no verb is called
    std::map<std::string, std::string> bag;
};

// Sends each body over a real connection and compares the verb and the full bag, so an extra,
// missing or wrongly typed entry fails as surely as a wrong value.
TEST_F(HttpServerTest, EveryRouteFillsItsBagAsItsTableSays)
{
    // Conversions worth knowing before changing a row: a head_index of "first_veyra_device" in
    // either case gives -1, "2" gives 2 and "word" gives 0. A boolean sent as text is true only
    // for "true" in any case, so loop "1" gives false although loop defaults to true. Rows 4 and
    // cols "8" give view_count 32. The encoder and crf are put in lower case, but pixel_format
    // keeps its spelling. An update carries just the fields that were sent plus updateRequested,
    // while an insert fills in its defaults.
    const std::vector<RouteCase> cases{
        {"/readback", R"({"orchestration":"g","head_index":"first_veyra_device","filename":"f.png"})", "readback",
         {{"orchestration", "W:g"}, {"head_index", "I:-1"}, {"filename", "W:f.png"}}},
        {"/source_readback", R"({"orchestration":"g","head_index":2,"source":"QUILT_VIEW"})", "source_readback",
         {{"orchestration", "W:g"}, {"head_index", "I:2"}, {"source", "W:QUILT_VIEW"}}},
        {"/source_saveout", R"({"orchestration":"g","head_index":"2","source":"s","filename":"x"})", "source_saveout",
         {{"orchestration", "W:g"}, {"head_index", "I:2"}, {"source", "W:s"}, {"filename", "W:x"}}},
        {"/instance_caldra_playlist", R"({"orchestration":"g","name":"n","playlist_path":"p"})",
         "instance_caldra_playlist",
         {{"orchestration", "W:g"}, {"name", "W:n"}, {"loop", "B:true"}, {"playlist_path", "W:p"}, {"perform_test", "B:false"}}},
        {"/kavrin_version", "not json", "kavrin_version", {}},
        {"/api_version", "", "api_version", {}},
        {"/set_named_autostart_playlist", R"({"orchestration":"g","head_index":"-1","playlist_name":"n"})",
         "set_named_autostart_playlist", {{"orchestration", "W:g"}, {"head_index", "I:-1"}, {"playlist_name", "W:n"}}},
        {"/set_autostart_playlist", R"({"orchestration":"g","head_index":"word","playlist_name":"n","playlist_path":"p"})",
         "set_autostart_playlist",
         {{"orchestration", "W:g"}, {"head_index", "I:0"}, {"playlist_name", "W:n"}, {"playlist_path", "W:p"}}},
        {"/get_autostart_playlist", R"({"orchestration":"g","head_index":-1})", "get_autostart_playlist",
         {{"orchestration", "W:g"}, {"head_index", "I:-1"}}},
        {"/available_output_devices", R"({"orchestration":"g"})", "available_output_devices", {{"orchestration", "W:g"}}},
        {"/available_output_devices", R"({"name":"g"})", "", {}},
        {"/generate_shader_parameters", R"({"orchestration":"g","head_index":0,"render_width":100})",
         "generate_shader_parameters",
         {{"orchestration", "W:g"}, {"head_index", "I:0"}, {"render_pos_x", "U:0"}, {"render_pos_y", "U:0"},
          {"render_width", "U:100"}, {"render_height", "U:0"}}},
        {"/get_camera_parameters", R"({"orchestration":"g","head_index":1})", "get_camera_parameters",
         {{"orchestration", "W:g"}, {"head_index", "I:1"}}},
        {"/enter_orchestration", R"({"name":"default","other":1})", "enter_orchestration", {{"name", "W:default"}}},
        {"/enter_orchestration", R"({"orchestration":"default"})", "", {}},
        {"/exit_orchestration", R"({"orchestration":"g"})", "exit_orchestration", {{"orchestration", "W:g"}}},
        {"/exit_orchestration", R"({})", "", {}},
        {"/instance_playlist", R"({"orchestration":"g","name":"p"})", "instance_playlist",
         {{"orchestration", "W:g"}, {"name", "W:p"}, {"loop", "B:true"}, {"perform_test", "B:false"}}},
        {"/instance_playlist", R"({"orchestration":"g","name":"p","loop":"1","perform_test":"TrUe"})", "instance_playlist",
         {{"orchestration", "W:g"}, {"name", "W:p"}, {"loop", "B:false"}, {"perform_test", "B:true"}}},
        {"/instance_standalone_playlist", R"({"orchestration":"g","name":"p","loop":false,"head_index":0})",
         "instance_standalone_playlist",
         {{"orchestration", "W:g"}, {"name", "W:p"}, {"loop", "B:false"}, {"perform_test", "B:false"}, {"head_index", "I:0"}}},
        {"/delete_playlist", R"({"name":"orchestration","orchestration":"g"})", "delete_playlist",
         {{"orchestration", "W:g"}, {"name", "W:orchestration"}}},
        {"/insert_playlist_entry", R"({"orchestration":"g","name":"p"})", "insert_playlist_entry", kInsertDefaults},
        {"/insert_playlist_entry", R"({"orchestration":"g","name":"p","rows":4,"cols":"8","uri":"C:\\q.png"})",
         "insert_playlist_entry",
         with(kInsertDefaults, {{"rows", "U:4"}, {"cols", "U:8"}, {"view_count", "U:32"}, {"uri", "W:C:\\q.png"}})},
        {"/update_playlist_entry", R"({"orchestration":"g","name":"p","zoom":2})", "update_playlist_entry",
         {{"orchestration", "W:g"}, {"name", "W:p"}, {"index", "U:0"}, {"zoom", "F:2"}, {"updateRequested", "I:1"}}},
        {"/update_current_entry", R"({"orchestration":"g","name":"p","zoom":2,"filter_mode":0,"index":3})",
         "update_current_entry",
         {{"orchestration", "W:g"}, {"name", "W:p"}, {"zoom", "F:2"}, {"filter_mode", "U:0"}, {"updateRequested", "I:1"}}},
        {"/delete_playlist_entry", R"({"orchestration":"g"})", "", {}},
        {"/sync_overwrite_playlist", R"({"orchestration":"g","name":"p","head_index":0,"encoder":"HEVC"})",
         "sync_overwrite_playlist",
         {{"orchestration", "W:g"}, {"name", "W:p"}, {"head_index", "I:0"}, {"show_window", "B:false"},
          {"encoder", "S:hevc"}, {"crf", "S:20"}, {"scale_x", "F:1"}, {"scale_y", "F:1"}, {"pixel_format", "S:yuv420p"}}},
        {"/sync_overwrite_playlist", R"({"crf":"LOW","pixel_format":"YUV444P","scale_x":"0.5","show_window":"true"})",
         "sync_overwrite_playlist",
         {{"show_window", "B:true"}, {"encoder", "S:h264"}, {"crf", "S:low"}, {"scale_x", "F:0.5"}, {"scale_y", "F:1"},
          {"pixel_format", "S:YUV444P"}}},
        {"/show_window", R"({"orchestration":"g","head_index":0})", "show_window",
         {{"orchestration", "W:g"}, {"head_index", "I:0"}, {"show_window", "B:false"}}},
        {"/cancel_pending", R"({"orchestration":"g","id":"i"})", "cancel_pending", {{"orchestration", "W:g"}, {"id", "W:i"}}},
        {"/synced_file_hash", R"({"orchestration":"g","head_index":0,"filename":"f"})", "synced_file_hash",
         {{"orchestration", "W:g"}, {"head_index", "I:0"}, {"filename", "W:f"}}},
        {"/synced_file_hash", R"({"head_index":0,"filename":"f"})", "", {}},
        {"/transport_control_play", R"({})", "transport_control_play", {}},
        {"/transport_control_play", R"([])", "", {}},
        {"/transport_control_pause", R"({"orchestration":"g"})", "transport_control_pause", {{"orchestration", "W:g"}}},
        {"/transport_control_next", R"({"orchestration":"g"})", "transport_control_next", {{"orchestration", "W:g"}}},
        {"/transport_control_previous", R"({"orchestration":"caf\u00e9"})", "transport_control_previous",
         {{"orchestration", "W:caf\xc3\xa9"}}},
        {"/transport_control_seek_to_index", R"({"orchestration":"g","index":"3"})", "transport_control_seek_to_index",
         {{"orchestration", "W:g"}, {"index", "L:3"}}},
        {"/transport_control_seek_to_index", R"({"index":"word"})", "transport_control_seek_to_index", {{"index", "L:0"}}},
        {"/transport_control_loop_single", R"({"orchestration":"g"})", "transport_control_loop_single",
         {{"orchestration", "W:g"}, {"value", "B:true"}}},
        {"/play_playlist", R"({"list":[1,2],"orchestration":"g","name":"p","head_index":"FIRST_VEYRA_DEVICE"})",
         "play_playlist", {{"orchestration", "W:g"}, {"name", "W:p"}, {"head_index", "I:-1"}}},
    };
    std::set<std::string> paths;
    for (const auto& c : cases) {
        paths.insert(c.path);
        // Without this the count of one call below would include the calls of earlier cases.
        atlas->clear();
        const auto result = put(c.path, c.body);
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(result->status, 200) << c.path;
        const auto calls = atlas->calls();
        // A body that lacks a required key is not an HTTP error: the status stays 200, the body is
        // empty and the atlas is not reached.
        if (c.verb.empty()) {
            EXPECT_TRUE(calls.empty()) << c.path << " " << c.body;
            EXPECT_EQ(result->body, "") << c.path;
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << c.path << " " << c.body;
        EXPECT_EQ(wide_to_utf8_lossy(calls[0].verb), c.verb);
        EXPECT_EQ(described(calls[0].in), c.bag) << c.path << " " << c.body;
    }
    // The set counts each path once, however many cases it has, so a new route without a case here
    // makes the number wrong.
    EXPECT_EQ(paths.size(), 32u) << "every route is visited";

    // Every route answers 200 to an empty object.
    for (const auto& route : rest_routes()) {
        const auto result = put(route.path, "{}");
        ASSERT_TRUE(result) << route.path;
        EXPECT_EQ(result->status, 200) << route.path;
    }
}

// Pins the number, both ends and the naming rule of the table: the path is a slash followed by the
// verb. Routes whose body kind is Nothing are left out of that last comparison.
TEST_F(HttpServerTest, TheRoutesAreThe32PathsInOrderEachCallingItsOwnVerb)
{
    ASSERT_EQ(rest_routes().size(), 32u);
    EXPECT_STREQ(rest_routes().front().path, "/readback");
    EXPECT_STREQ(rest_routes().back().path, "/play_playlist");
    for (const auto& route : rest_routes())
        if (route.body != RestRoute::Nothing) {
            EXPECT_EQ(std::string("/") + route.verb, route.path);
        }
}

// The README's route table lists the routes as the server has them.
TEST(RestRouteTable, TheReadmeListsEveryRouteInOrder)
{
    // If the file cannot be opened, no line is read, the list stays empty and the comparison at
    // the end fails.
    std::ifstream readme(KAVRIN_README_PATH);
    std::vector<std::string> listed;
    // Takes table rows that begin with a bar, a space, a backquote and a slash. In a row for
    // /readback the path starts at index 3 and the closing backquote is at 12, so 12 - 3 = 9
    // characters are cut out, which is the path without its quotes.
    for (std::string line; std::getline(readme, line);)
        if (line.rfind("| `/", 0) == 0)
            listed.push_back(line.substr(3, line.find('`', 3) - 3));
    std::vector<std::string> routes;
    for (const auto& route : rest_routes())
        routes.push_back(route.path);
    // Compares the vectors in order, so a row that is missing, added or moved fails.
    EXPECT_EQ(listed, routes);
}

TEST_F(HttpServerTest, CorsHeadersUnroutedRequestsAndUnknownMethods)
{
    auto c = client();
    const auto options = c.Options("/play_playlist", {{"Origin", "http://localhost:5173"}});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 200);
    EXPECT_EQ(options->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
    // The allowed origin in the answer depends on the one in the request, so a cache must not hand
    // this answer to a page from another origin.
    EXPECT_EQ(options->get_header_value("Vary"), "Origin");
    EXPECT_EQ(options->get_header_value("Access-Control-Allow-Headers"),
              "Origin, X-Requested-With, baggage, sentry-trace, Content-Type, Accept");
    EXPECT_EQ(options->get_header_value("Access-Control-Allow-Methods"), "PUT, POST, GET, DELETE, OPTIONS");
    EXPECT_EQ(options->body, "");

    // A path without a route still gets 200 and an empty body, so a client cannot tell from the
    // status that it mistyped a path.
    const auto unrouted = put("/not_a_route", "{}");
    ASSERT_TRUE(unrouted);
    EXPECT_EQ(unrouted->status, 200);
    EXPECT_FALSE(unrouted->has_header("Access-Control-Allow-Origin")) << "no origin, none to allow";
    EXPECT_EQ(unrouted->get_header_value("Access-Control-Allow-Methods"), "PUT, POST, GET, DELETE, OPTIONS");
    EXPECT_EQ(unrouted->body, "");
    // The path exists but the method is GET, so no verb runs; the check on the atlas below covers
    // this request and the two before it.
    const auto get = c.Get("/readback");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_TRUE(atlas->calls().empty());

    // Sent as raw text because the client class has no call for a made-up method.
    RawConnection raw(port);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send("BREW /readback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(status_of(raw.response()), 400);
}

TEST_F(HttpServerTest, ForeignHostsAreRefusedAndLoopbackNamesServed)
{
    const std::string p = std::to_string(port);
    struct Case {
        std::string host_line; // empty: no Host header
        int status;
    };
    // The host is compared without regard to case and with any port. A well-formed name that is
    // not loopback gives 403, even one that merely starts with a loopback name, while a header
    // that is absent or cannot be parsed gives 400. An empty port after a name falls under 403, an
    // empty name before a port under 400.
    const Case cases[] = {
        {"Host: 127.0.0.1:" + p, 200}, {"Host: localhost", 200}, {"Host: LOCALHOST:1", 200}, {"Host: [::1]:" + p, 200},
        {"Host: evil.example", 403},    {"Host: 127.0.0.1.evil.example", 403}, {"Host: localhost:", 403},
        // Absent or malformed: the request itself is bad.
        {"", 400}, {"Host: ", 400}, {"Host: user@127.0.0.1", 400}, {"Host: 127.0.0.1/x", 400},
        {"Host: [::1", 400}, {"Host: :80", 400}, {"Host: 127.0.0.1:80:80", 400},
    };
    for (const auto& c : cases) {
        atlas->clear();
        RawConnection raw(port);
        ASSERT_TRUE(raw.connected());
        // An empty host_line leaves the header out completely, which is a different case from the
        // row that sends the header with an empty value.
        const std::string headers = c.host_line.empty() ? "" : c.host_line + "\r\n";
        ASSERT_TRUE(raw.send("PUT /transport_control_play HTTP/1.1\r\n" + headers +
                             "Connection: close\r\nContent-Length: 2\r\n\r\n{}"));
        const std::string response = raw.response();
        EXPECT_EQ(status_of(response), c.status) << c.host_line;
        // The atlas is checked as well as the status: a refused request must not have run its verb
        // before the refusal.
        EXPECT_EQ(atlas->calls().size(), c.status == 200 ? 1u : 0u) << c.host_line;
        if (c.status != 200) {
            EXPECT_EQ(response.find("Access-Control"), std::string::npos) << c.host_line;
        }
    }
    // An empty prefix matches any text, so this says that there is no warning of any kind.
    EXPECT_FALSE(logger->has_prefix(ILogger::Warning, L"")) << "refusals are not logged";
}

TEST_F(HttpServerTest, TargetsInAbsoluteFormAndPercentEncodedPathsAreRouted)
{
    const std::string p = std::to_string(port);
    struct Case {
        std::string target;
        int status;
        bool routed;
    };
    // The Host header sent below is the loopback address in each case, so a 403 or a 400 here
    // comes from the host inside the target. %5F and %5f both decode to an underscore and reach
    // the route; a broken escape such as %zz or a cut-off %5 matches no route and gets the plain
    // 200 of an unknown path. A query string does not hinder the match.
    const Case cases[] = {
        {"http://127.0.0.1:" + p + "/transport_control_play", 200, true},
        {"HTTP://localhost/transport_control_play?x=1", 200, true},
        {"https://[::1]:" + p + "/transport_control_play", 200, true},
        {"/transport%5Fcontrol%5fplay", 200, true},
        {"http://127.0.0.1/transport%5Fcontrol_play", 200, true},
        {"/transport_control_play%zz", 200, false},
        {"/transport_control_play%5", 200, false},
        {"http://127.0.0.1:" + p, 200, false},
        {"http://evil.example/transport_control_play", 403, false},
        {"http://127.0.0.1.evil.example:" + p + "/transport_control_play", 403, false},
        {"http://user@127.0.0.1/transport_control_play", 400, false},
        {"http:///transport_control_play", 400, false},
    };
    for (const auto& c : cases) {
        atlas->clear();
        RawConnection raw(port);
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.send("PUT " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                             "\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}"));
        EXPECT_EQ(status_of(raw.response()), c.status) << c.target;
        EXPECT_EQ(atlas->calls().size(), c.routed ? 1u : 0u) << c.target;
    }
}

TEST_F(HttpServerTest, EveryAnswerToAnAllowedOriginCarriesItsCorsHeaders)
{
    // One byte above the limit, the smallest body that has to be refused.
    const std::string big(HTTPLibServer::kMaxBodyBytes + 1, 'x');
    struct Case {
        std::string what;
        std::string request; // sent with the Origin below
        int status;
    };
    // These answers arise at different stages, from reading the body to filling the bag, and a
    // browser page can read an error only if it carries the CORS headers too. The last body is
    // exactly the 35 bytes that its length says, so it fails in the conversion of rows and not in
    // the reading.
    const Case cases[] = {
        {"a length above the limit", "PUT /transport_control_play HTTP/1.1\r\nContent-Length: " +
                                         std::to_string(big.size()) + "\r\n\r\n" + big, 413},
        {"a broken chunk", "PUT /transport_control_play HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"an unknown framing", "PUT /transport_control_play HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 400},
        {"a conversion failure", "PUT /insert_playlist_entry HTTP/1.1\r\nContent-Length: 35\r\n\r\n"
                                 R"({"orchestration":"g","rows":"many"})", 500},
    };
    for (const auto& c : cases) {
        RawConnection raw(port);
        ASSERT_TRUE(raw.connected());
        // The position just after the request line. Host and Origin are put in there, ahead of the
        // case's own headers, so the table does not have to repeat them.
        const size_t head_end = c.request.find("\r\n") + 2;
        // The result of send is not checked, since the server may answer and close before it has
        // taken the whole oversized body; what counts is the answer.
        raw.send(c.request.substr(0, head_end) + "Host: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n" +
                 c.request.substr(head_end));
        const std::string response = raw.response();
        EXPECT_EQ(status_of(response), c.status) << c.what;
        EXPECT_EQ(header_of(response, "Access-Control-Allow-Origin"), "http://localhost:5173") << c.what;
        EXPECT_EQ(header_of(response, "Access-Control-Allow-Methods"), "PUT, POST, GET, DELETE, OPTIONS") << c.what;
        EXPECT_EQ(header_of(response, "Access-Control-Max-Age"), "") << c.what << ": only a preflight's";
    }
    // Access-Control-Request-Method together with an Origin is what makes an OPTIONS request a
    // preflight. Its answer may be kept for 600 seconds, so the browser need not ask again before
    // each PUT in that time.
    RawConnection preflight(port);
    ASSERT_TRUE(preflight.send("OPTIONS /play_playlist HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n"
                               "Access-Control-Request-Method: PUT\r\n\r\n"));
    const std::string response = preflight.response();
    EXPECT_EQ(status_of(response), 200);
    EXPECT_EQ(header_of(response, "Access-Control-Max-Age"), "600");
    EXPECT_EQ(header_of(response, "Access-Control-Allow-Origin"), "http://localhost:5173");
}

TEST_F(HttpServerTest, ExceptionsAnswer500AndServingGoesOn)
{
    auto c = client();
    // "many" is not a number, so the conversion throws while the bag is being filled, before the
    // atlas is called.
    const auto rows = c.Put("/insert_playlist_entry", {{"Origin", "http://127.0.0.1:8000"}},
                            R"({"orchestration":"g","rows":"many"})", "application/json");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->status, 500);
    // With libstdc++ the what() text of a failed std::stoul is just the function's name, so this
    // expected value depends on the standard library in use.
    EXPECT_EQ(rows->get_header_value("EXCEPTION_WHAT"), "stoul");
    EXPECT_EQ(rows->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:8000");
    EXPECT_EQ(rows->body, "");
    EXPECT_TRUE(atlas->calls().empty());

    // Half of a surrogate pair stands for no character, so the name cannot be converted and the
    // request ends like any other exception.
    const auto surrogate = put("/play_playlist", R"({"name":"\ud800"})");
    ASSERT_TRUE(surrogate);
    EXPECT_EQ(surrogate->status, 500);

    atlas->throws_ = [] { throw std::runtime_error("verb failed"); };
    const auto thrown = put("/transport_control_play", "{}");
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->status, 500);
    EXPECT_EQ(thrown->get_header_value("EXCEPTION_WHAT"), "verb failed");
    // An int is not derived from std::exception and has no what(), hence the fixed text in the
    // header.
    atlas->throws_ = [] { throw 5; };
    const auto unknown = put("/transport_control_play", "{}");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->get_header_value("EXCEPTION_WHAT"), "UNKNOWN");
    EXPECT_TRUE(logger->entries().empty()) << "nothing is logged for an exception";

    // An empty function tests as false in execute, so the next call answers normally. It shows
    // that four failures in a row have not stopped the thread that runs the handlers.
    atlas->throws_ = nullptr;
    atlas->reply_ = status_bag(L"Completion");
    const auto next = put("/transport_control_play", "{}");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, R"({"name":"value","status":{"name":"status","type":"WSTRING","value":"Completion"}})");
}

TEST_F(HttpServerTest, RepliesAndCallLogLines)
{
    atlas->reply_ = status_bag(L"Pending");
    // Makes the reply hold a second type, so the body shows a number without quotes beside a
    // quoted string. In the expected body payload comes before status although it was added later.
    atlas->reply_.emplace(L"payload", Variant(5, L"payload"));
    const auto fixed = put("/transport_control_play", R"({"orchestration":"g"})");
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->status, 200);
    EXPECT_EQ(fixed->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(fixed->body, R"({"name":"value","payload":{"name":"payload","type":"INT","value":5},)"
                           R"("status":{"name":"status","type":"WSTRING","value":"Pending"}})");
    // Compares the whole log, which works because SetUp cleared it. A status of Pending counts as
    // a success here: one short Info line and no parameters.
    EXPECT_EQ(logger->entries(),
              (std::vector<RecordingLogger::Entry>{{ILogger::Info, L"HTTPLibServer endpoint: /transport_control_play"}}));

    // A status that tells of a failure changes the log line to an Error that lists the parameters
    // and the results, one entry to a line.
    atlas->reply_ = status_bag(L"UnknownOrchestration");
    ASSERT_TRUE(put("/transport_control_pause", R"({"orchestration":"g"})"));
    EXPECT_TRUE(logger->has(ILogger::Error,
                            L"HTTPLibServer endpoint: /transport_control_pause\n\tParams:\n"
                            L"\t{\"name\":\"orchestration\",\"type\":\"WSTRING\",\"value\":\"g\"}\n"
                            L"\n\tResults:\n"
                            L"\t{\"name\":\"status\",\"type\":\"WSTRING\",\"value\":\"UnknownOrchestration\"}\n"));

    // A reply without any status is logged as an Error too, with both lists empty, and the client
    // gets an empty object.
    atlas->reply_.clear();
    const auto empty = put("/transport_control_next", "{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->body, "{}");
    EXPECT_TRUE(logger->has(ILogger::Error, L"HTTPLibServer endpoint: /transport_control_next\n\tParams:\n\n\tResults:\n"));
    // The one Info line is from the first request; the two failures have added only Errors.
    EXPECT_EQ(logger->count(ILogger::Info), 1u);
}

TEST_F(HttpServerTest, MalformedBodiesLogOneWarningAndGetAnEmptyReply)
{
    // Builds an object with n members: members(2) gives {"k0":1,"k1":1}. The comma is left out
    // before the first one.
    auto members = [](int n) {
        std::string body = "{";
        for (int i = 0; i < n; ++i)
            body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
        return body + "}";
    };
    // The last row is about the size of the token array. jsmn uses one token for the object and
    // two for each member, so 99 members need 199 tokens and 100 need 201; the first fits, as the
    // end of the test shows, and the second does not.
    const std::pair<std::string, const wchar_t*> cases[] = {
        {"", L" endpoint received invalid json: object expected"},
        {"[1]", L" endpoint received invalid json: object expected"},
        {"7", L" endpoint received invalid json: object expected"},
        {"{", L" endpoint received invalid json: Too little json data!"},
        {"{]", L" endpoint received invalid json"},
        {members(100), L" endpoint received invalid json: jsmntok_t too small!"},
    };
    for (const auto& [body, tail] : cases) {
        const auto result = put("/transport_control_loop_single", body);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->body, "");
        EXPECT_TRUE(logger->has(ILogger::Warning, std::wstring(L"HTTPLibServer: /transport_control_loop_single") + tail))
            << body;
    }
    // One warning for each case and no more; the check inside the loop alone would not notice a
    // line logged twice.
    EXPECT_EQ(logger->count(ILogger::Warning), std::size(cases));
    EXPECT_TRUE(atlas->calls().empty());
    ASSERT_TRUE(put("/transport_control_loop_single", members(99)));
    EXPECT_EQ(atlas->calls().size(), 1u) << "99 members fit";
}

TEST_F(HttpServerTest, ABodyAboveOneMebibyteIsRefusedAndTheNextRequestServed)
{
    // The text before the x's has 18 characters and the text after them 2, so 18 + (1048576 - 19)
    // + 2 = 1048577 bytes, one more than a mebibyte. The body is valid JSON, so only its size can
    // be the reason for the refusal.
    const std::string big = "{\"orchestration\":\"" + std::string((1u << 20) - 19, 'x') + "\"}";
    ASSERT_EQ(big.size(), (1u << 20) + 1);
    auto c = client();
    const auto refused = c.Put("/transport_control_play", big, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_TRUE(atlas->calls().empty());
    // Uses the same client object again, to show that the refusal leaves it able to send its next
    // request.
    const auto next = c.Put("/transport_control_play", "{}", "application/json");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(atlas->calls().size(), 1u);
    // Cuts off the last 20 characters and closes the JSON again with 2, which gives 1048577 - 20 +
    // 2 = 1048559 bytes, 17 below a mebibyte.
    const auto fits = put("/transport_control_play", big.substr(0, big.size() - 20) + "\"}");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);
}

TEST_F(HttpServerTest, IdleAndHalfSentRequestsDoNotHoldUpOtherClients)
{
    std::vector<std::unique_ptr<RawConnection>> idle;
    // Connections with an even number send nothing at all; those with an odd number announce 10
    // bytes of body and send one, so their requests stay incomplete. If each of them occupied a
    // handler, the three requests below would get no answer.
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port));
        if (i % 2)
            idle.back()->send("PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{");
    }
    for (int i = 0; i < 3; ++i) {
        const auto result = put("/transport_control_pause", "{}");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
    }
    // Exactly the three complete requests reached the atlas, none of the twenty half-sent ones.
    EXPECT_EQ(atlas->calls().size(), 3u);
}

TEST_F(HttpServerTest, AnIdleKeptAliveConnectionDoesNotHoldUpOtherClients)
{
    RawConnection idle(port);
    ASSERT_TRUE(idle.connected());
    const std::string request = "PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
    // Makes one full exchange first, so the connection is idle because it was kept alive after an
    // answer, and not because it has yet to send something.
    ASSERT_TRUE(idle.send(request));
    ASSERT_EQ(status_of(idle.response()), 200);
    // The idle connection stays open while another client is served...
    const auto other = put("/transport_control_pause", "{}");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    // ...and is still alive afterwards, so the other client did not wait for it to end.
    ASSERT_TRUE(idle.send(request));
    EXPECT_EQ(status_of(idle.response()), 200);
}

TEST_F(HttpServerTest, AtTheCapANewClientTakesThePlaceOfTheConnectionIdleLongest)
{
    // Taken before the first client connects, as the level to come back to once all of them are
    // gone.
    const int descriptors = open_descriptors();
    std::vector<std::unique_ptr<RawConnection>> held;
    // Goes well past the cap of 256, so room has to be made again and again. After the loop the
    // connections 144 to 399 are the ones left open, and the request below takes the place of
    // number 144.
    for (int i = 0; i < 400; ++i) {
        held.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(held.back()->send(kPlay)) << i;
        ASSERT_EQ(status_of(held.back()->response()), 200) << i; // then kept alive, idle
    }
    const auto began = std::chrono::steady_clock::now();
    const auto version = put("/kavrin_version", "");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    // The limit of one second shows that the room is made at once, without waiting for an idle
    // connection to time out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_TRUE(held.front()->closed_within(1s)) << "the first idle connection made room";
    ASSERT_TRUE(held.back()->send(kPlay)) << "the newest stay open";
    EXPECT_EQ(status_of(held.back()->response()), 200);
    // More than a hundred connections were closed to make room, yet the log has one line for the
    // whole time at the cap.
    EXPECT_EQ(logger->count(ILogger::Warning), 1u) << "one Warning while at the cap";
    EXPECT_TRUE(logger->has_prefix(ILogger::Warning, kAtCap));
    // Closes the clients' ends; the server then has to notice and close its own. That takes a
    // moment, hence the wait, and a descriptor left open on either side would keep the number
    // above the first one.
    held.clear();
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors; }, 5s))
        << open_descriptors() << " descriptors open, " << descriptors << " before";
}

TEST_F(HttpServerTest, AtTheCapWithNoConnectionIdleANewOneIsClosedAtOnce)
{
    // Keeps the first request inside the atlas, so the others queue behind it and each of the 256
    // connections has a request under way.
    atlas->hold(true);
    std::vector<std::unique_ptr<RawConnection>> busy;
    for (int i = 0; i < 256; ++i) {
        busy.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(busy.back()->send(kPlay)) << i;
    }
    ASSERT_TRUE(atlas->wait_for_calls(1));
    // Of the 256 requests one is running and 255 are waiting. Only at this point is it certain
    // that no connection is idle; a client that came earlier could still have been given the place
    // of one whose request had not been read.
    ASSERT_TRUE(eventually([&] { return server->handlers_waiting() == 255; })) << "all read, none idle";
    RawConnection refused(port);
    // Connecting succeeds even though the server has no place, because the system completes the
    // handshake before the server accepts. The refusal shows as the close that follows.
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.closed_within(1s));
    // Needed before the answers are read, since none of them can come while the first verb is
    // held.
    atlas->hold(false);
    for (auto& connection : busy)
        EXPECT_EQ(status_of(connection->response()), 200) << "the busy ones are all answered";
    EXPECT_EQ(logger->count(ILogger::Warning), 1u);
}

TEST_F(HttpServerTest, TeardownDoesNotWaitLongerThanItsBoundForARequest)
{
    atlas->hold(true);
    RawConnection stuck(port);
    ASSERT_TRUE(stuck.send(kPlay));
    ASSERT_TRUE(atlas->wait_for_calls(1));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(server->teardown_process(), Completion);
    // The bound is 2 s, as the logged line says; the third second leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_TRUE(logger->has(ILogger::Error,
                            L"HTTPLibServer: the request in progress did not end within 2 s; teardown goes on without it"));
    // Gives up the test's own reference while the request is still inside the atlas, so from here
    // on only the worker can keep alive what that request uses. TearDown sees the null pointer and
    // does no second teardown.
    server.reset();
    atlas->hold(false); // the request left running ends on state it still holds
    // The server's callbacks hold copies of the atlas pointer. A count of one, the fixture's own,
    // is reached only when the worker has ended and those callbacks are destroyed.
    EXPECT_TRUE(eventually([&] { return atlas.use_count() == 1; })) << "the worker let go of the server";
}

TEST_F(HttpServerTest, OutOfDescriptorsTheAcceptLoopSaysSoAndServesOnceThereAreSome)
{
    // Client sockets made first, so that only the server's accepts meet the lowered limit.
    std::vector<int> sockets;
    for (int i = 0; i < 5; ++i)
        sockets.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The limit applies to descriptor numbers: with n descriptors open as 0 to n - 1, the next
    // accept would need number n and fails. The hard limit is kept, because the soft one could not
    // be raised again above a lowered hard limit.
    const rlimit lowered{static_cast<rlim_t>(open_descriptors()), limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const int fd : sockets) {
        // Neither call needs the server to accept: the system completes the handshake and stores
        // the sent bytes until the connection is accepted.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::send(fd, kPlay.data(), kPlay.size(), MSG_NOSIGNAL), ssize_t(kPlay.size()));
    }
    // The result is stored and checked later, so that the old limit is back in place first. Other
    // tests share this process and would fail for want of descriptors if this one stopped here.
    const bool said = eventually([&] { return logger->has_prefix(ILogger::Warning, L"HTTPLibServer: Could not accept a connection ("); });
    std::this_thread::sleep_for(300ms); // several retries
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_TRUE(said);
    EXPECT_EQ(logger->count(ILogger::Warning), 1u) << "once a minute, not once a retry";
    // All five requests were sent while accepting was impossible, so they can arrive only if the
    // accept loop kept trying and the connections were still waiting.
    EXPECT_TRUE(atlas->wait_for_calls(sockets.size())) << "the waiting clients are served";
    for (const int fd : sockets)
        ::close(fd);
}

TEST_F(HttpServerTest, HandlersRunOneAtATimeInArrivalOrder)
{
    atlas->hold(true);
    std::vector<std::thread> clients;
    // Has its full size from the start, so each thread writes to its own element and no push_back
    // can move the others.
    std::vector<int> statuses(4, 0);
    // Starts a client thread whose body carries its number, so the order of the recorded calls can
    // be compared with the order of sending. The number is captured by value, since the loop
    // variable changes while the thread runs.
    const auto send = [&](int i) {
        clients.emplace_back([&, i] {
            const auto result = put("/transport_control_play", R"({"orchestration":")" + std::to_string(i) + "\"}");
            statuses[static_cast<size_t>(i)] = result ? result->status : -1;
        });
    };
    send(0);
    ASSERT_TRUE(atlas->wait_for_calls(1));
    for (int i = 1; i < 4; ++i) {
        send(i);
        // Waits until the request just sent is in the queue before the next is sent. Without this
        // the threads would race to the server and there would be no arrival order to check.
        ASSERT_TRUE(eventually([&] { return server->handlers_waiting() == static_cast<size_t>(i); }, 5000ms));
    }
    EXPECT_EQ(atlas->calls().size(), 1u) << "the others wait while the first runs";
    atlas->hold(false);
    for (auto& t : clients)
        t.join();
    const auto calls = atlas->calls();
    ASSERT_EQ(calls.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(statuses[i], 200);
        EXPECT_EQ(calls[i].in.at(L"orchestration").wstring_value, std::to_wstring(i)) << "served in arrival order";
    }
    // The atlas sleeps a millisecond in each call, so two handlers running together would very
    // likely be seen as a count of 2.
    EXPECT_EQ(atlas->max_in_flight(), 1);
}

// A readback waits for the render thread on a worker of its own: the other routes are served
// meanwhile, and the readbacks behind it wait their turn in arrival order.
TEST_F(HttpServerTest, AReadbackWaitingForItsPictureHoldsNoOtherRoute)
{
    // Names the verb, so only "/readback" is stopped in the atlas. The other two paths would pass,
    // which means that their absence from the calls is due to the server's queue.
    atlas->hold(true, L"readback");
    std::vector<std::thread> readers;
    std::vector<int> statuses(3, 0);
    // An assertion that fails below still lets the clients end.
    struct Release {
        RecordingAtlas& atlas;
        std::vector<std::thread>& clients;
        void operator()()
        {
            // Lifting the hold has to come first, as the clients are waiting for answers that the
            // held call delays.
            atlas.hold(false);
            for (auto& t : clients)
                if (t.joinable())
                    t.join();
        }
        // Runs on each way out of the test, also after the explicit call below; joinable() is then
        // false for all threads and nothing more happens. The object is declared after the vectors
        // and so destroyed before them, while the threads may still write to statuses.
        ~Release() { (*this)(); }
    } release{*atlas, readers};
    const std::vector<std::string> paths{"/readback", "/source_readback", "/source_saveout"};
    for (size_t i = 0; i < paths.size(); ++i) {
        readers.emplace_back([&, i] {
            const auto result = put(paths[i], R"({"orchestration":"o","head_index":0,"source":"QUILT_VIEW"})");
            statuses[i] = result ? result->status : -1;
        });
        // The first readback is known to run when the atlas has recorded it; each later one is
        // known to queue when the waiting count equals its index. This fixes the order checked at
        // the end.
        ASSERT_TRUE(i == 0 ? atlas->wait_for_calls(1) : eventually([&] { return server->handlers_waiting() == i; }, 5000ms));
    }
    const auto served = put("/transport_control_play", R"({"orchestration":"o"})");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    // Two calls are recorded, the held readback and the play request, although the play request
    // was sent after the two readbacks that still wait.
    ASSERT_EQ(atlas->calls().size(), 2u) << "the other route waited for the readback";
    EXPECT_EQ(atlas->calls()[0].verb, L"readback");
    EXPECT_EQ(atlas->calls()[1].verb, L"transport_control_play");
    // Joins the clients, so the statuses are complete when they are compared.
    release();
    EXPECT_EQ(statuses, std::vector<int>(3, 200));
    const auto calls = atlas->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].verb, L"source_readback");
    EXPECT_EQ(calls[3].verb, L"source_saveout");
}

TEST_F(HttpServerTest, NoOtherSocketCanShareThePortAndATakenPortFailsWithOneErrorLine)
{
    // Linux lets sockets share a port with SO_REUSEPORT only if each of them has set it. This one
    // sets it, so a bind that succeeded would mean that the server had set it too, and connections
    // could then go to either.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ASSERT_EQ(setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes)), 0);
    ASSERT_EQ(setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << "the port was shared";
    ::close(other);

    HTTPLibExtraProcessCommunication transport(
        [this](const std::string& endpoint) { return std::make_shared<HTTPLibServer>(endpoint, seams(port)); });
    // Has to be still null after the failed call, so that a caller cannot go on with a server that
    // does not listen.
    std::shared_ptr<IEPCServer> second;
    EXPECT_EQ(transport.create_server("http://127.0.0.1:" + std::to_string(port), second), Failure);
    EXPECT_FALSE(second);
    EXPECT_EQ(logger->entries(), (std::vector<RecordingLogger::Entry>{
                                     {ILogger::Error, L"HTTPLibServer: could not listen on 127.0.0.1:" + std::to_wstring(port)}}));

    // 65536 does not fit the 16 bits of a port. Cut down to them it would be 0, which asks for any
    // free port, and the start would appear to succeed on a port that nobody asked for.
    HTTPLibServer too_high("http://127.0.0.1:65536", seams(65536));
    EXPECT_EQ(too_high.final_construct(), Failure);
    EXPECT_TRUE(logger->has(ILogger::Error, L"HTTPLibServer: could not listen on 127.0.0.1:65536"));
}

TEST_F(HttpServerTest, WebOriginsAreServedOnlyWhenLoopbackOrAllowed)
{
    struct Case {
        std::string origin; // empty: no Origin header
        std::vector<std::string> allowed;
        int status;
        std::string allow_origin; // the Access-Control-Allow-Origin answered; empty: none
    };
    // Loopback origins need no setting and are answered with their own name, even when the setting
    // is "*"; another origin allowed by "*" is answered with the star itself. A name that only
    // begins with localhost is foreign, and so is the text "null". A request without an Origin is
    // served, but names no allowed origin.
    const Case cases[] = {
        {"", {}, 200, ""},
        {"http://127.0.0.1:8080", {}, 200, "http://127.0.0.1:8080"},
        {"https://localhost", {}, 200, "https://localhost"},
        {"http://[::1]:3000", {}, 200, "http://[::1]:3000"},
        {"http://table.example", {}, 403, ""},
        {"http://localhost.table.example", {}, 403, ""},
        {"null", {}, 403, ""},
        {"http://table.example", {"http://other.example"}, 403, ""},
        {"http://table.example", {"http://other.example", "http://table.example"}, 200, "http://table.example"},
        {"http://table.example", {"*"}, 200, "*"},
        {"http://localhost:1234", {"*"}, 200, "http://localhost:1234"},
    };
    for (const auto& c : cases) {
        atlas->clear();
        // Changed while no request is under way; the server gets the new list through its
        // callback, without a restart.
        allowed_origins = c.allowed;
        // Each case goes through both methods, because a preflight and the request after it have
        // to agree. Only the PUT calls a verb, so a served case records one call, not two.
        for (const char* method : {"OPTIONS", "PUT"}) {
            RawConnection raw(port);
            ASSERT_TRUE(raw.connected());
            const std::string origin = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
            ASSERT_TRUE(raw.send(std::string(method) + " /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                 origin + "Content-Length: 2\r\n\r\n{}"));
            const std::string response = raw.response();
            EXPECT_EQ(status_of(response), c.status) << method << " " << c.origin;
            EXPECT_EQ(header_of(response, "Access-Control-Allow-Origin"), c.allow_origin) << method << " " << c.origin;
            if (c.status == 403) {
                EXPECT_EQ(response.find("Access-Control"), std::string::npos) << c.origin;
                EXPECT_TRUE(raw.closed_within(2000ms)) << "a refused connection is closed";
            } else {
                // Expected of requests without an Origin as well, since their answer would differ
                // if they had one.
                EXPECT_EQ(header_of(response, "Vary"), "Origin");
            }
        }
        EXPECT_EQ(atlas->calls().size(), c.status == 200 ? 1u : 0u) << c.origin;
    }
    // One line per refused origin, naming the setting, however often it was refused.
    EXPECT_EQ(logger->count(ILogger::Warning), 3u);
    // Four refused cases with two methods each make eight refusals, but only three different
    // origins, hence three lines. The origin refused in two of those cases is named once.
    EXPECT_TRUE(logger->has(ILogger::Warning, L"Refused a request from the web origin \"http://table.example\": add it "
                                              L"to \"allowed_origins\" in settings.json to allow it"));
}

TEST_F(HttpServerTest, PipelinedRequestsAreAllAnsweredInOrder)
{
    atlas->reply_ = status_bag(L"Completion");
    RawConnection raw(port);
    ASSERT_TRUE(raw.connected());
    std::string requests;
    for (int i = 0; i < 6; ++i) {
        // The number in the body marks the request, so the order can be checked on the atlas's
        // side and not just by counting answers.
        const std::string body = R"({"orchestration":")" + std::to_string(i) + "\"}";
        requests += "PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Stands behind the six PUTs without a body or a length. It is answered only if the body of
    // the last PUT was cut at the right byte.
    requests += "GET /readback HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // All seven requests go out in one piece before any answer is read, so the server has to keep
    // what it has read beyond the first request.
    ASSERT_TRUE(raw.send(requests));
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(status_of(raw.response()), 200) << i;
    const auto calls = atlas->calls();
    ASSERT_EQ(calls.size(), 6u);
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].in.at(L"orchestration").wstring_value, std::to_wstring(i));
}

TEST_F(HttpServerTest, RefusedRequestsAreAnsweredAndTheirConnectionClosed)
{
    const std::string big(HTTPLibServer::kMaxBodyBytes + 1, 'x');
    std::string chunked;
    // Each chunk is 65536 bytes, 10000 in hexadecimal, and they go on until their sum exceeds the
    // limit; for a limit of 1048576 bytes that takes 17 chunks. There is no final chunk of size
    // zero, so the refusal has to come from the running sum and not from the finished body.
    for (size_t sent = 0; sent <= HTTPLibServer::kMaxBodyBytes; sent += 65536)
        chunked += "10000\r\n" + std::string(65536, ' ') + "\r\n";
    struct Case {
        std::string what;
        std::string request;
        int status;
    };
    // Different reasons to refuse, with one rule in common: after any of them the server no longer
    // relies on where the next request starts, so it answers once and closes.
    const Case cases[] = {
        {"two Host headers", "PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n"
                             "Content-Length: 2\r\n\r\n{}", 400},
        {"an unknown method", "BREW /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"a foreign Host", "PUT /transport_control_play HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 2\r\n\r\n{}",
         403},
        {"a length above the limit", "PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                         std::to_string(big.size()) + "\r\n\r\n" + big, 413},
        {"a chunked body above the limit",
         "PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 413},
        {"a broken chunk", "PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "zz\r\n", 400},
        // A body whose end is unknown: what follows must not be read as the next request.
        {"a coding other than chunked", "PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Transfer-Encoding: xchunked\r\n\r\n", 400},
        {"identity", "PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: identity\r\n\r\n",
         400},
        {"chunked not last", "PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Transfer-Encoding: chunked, identity\r\n\r\n", 400},
        {"a coding beside a length", "PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", 400},
        {"a coding from HTTP/1.0", "PUT /transport_control_play HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
    };
    const std::string next = "PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
    for (const auto& c : cases) {
        RawConnection raw(port);
        ASSERT_TRUE(raw.connected());
        // The refused request and one behind it: the one behind is never read as a request.
        raw.send(c.request + next);
        const std::string response = raw.response();
        EXPECT_EQ(status_of(response), c.status) << c.what;
        // An HTTP/1.0 answer closes unless it says keep-alive.
        const bool http10 = c.request.find(" HTTP/1.0\r\n") != std::string::npos;
        // Allows for the one case sent as HTTP/1.0, where no Connection header is expected in the
        // answer; the check that the connection closes applies to it all the same.
        EXPECT_EQ(header_of(response, "Connection"), http10 ? "" : "close") << c.what;
        EXPECT_TRUE(raw.closed_within(3000ms)) << c.what;
    }
    // Covers both the refused requests and the valid one sent behind each of them.
    EXPECT_TRUE(atlas->calls().empty());
    // A body without a length is no body: what follows is read as the next request.
    RawConnection raw(port);
    // The first request is complete at its blank line and is answered with 200. The two bytes left
    // over are then taken as the start of another request, which is malformed and gets the 400
    // below.
    ASSERT_TRUE(raw.send("PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n{}"));
    EXPECT_EQ(status_of(raw.response()), 200);
    EXPECT_EQ(status_of(raw.response()), 400);
}

TEST_F(HttpServerTest, AClientThatWaitsForContinueIsToldToSendItsBodyUnlessItIsTooBig)
{
    RawConnection raw(port);
    ASSERT_TRUE(raw.send("PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                         "Content-Length: 2\r\n\r\n"));
    // The interim answer comes before any of the body has been sent. Reading it as a response of
    // its own also keeps it apart from the 200 that follows.
    EXPECT_EQ(status_of(raw.response()), 100);
    ASSERT_TRUE(raw.send("{}"));
    EXPECT_EQ(status_of(raw.response()), 200);
    EXPECT_EQ(atlas->calls().size(), 1u);

    RawConnection big(port);
    // The announced length alone is above the limit, so the refusal comes in place of the 100 and
    // the client is spared sending two million bytes.
    ASSERT_TRUE(big.send("PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                         "Content-Length: 2000000\r\n\r\n"));
    EXPECT_EQ(status_of(big.response()), 413);
}

TEST_F(HttpServerTest, ARequestGetsFiveSecondsForItsHeadAndBodyHoweverItTrickles)
{
    RawConnection slow(port);
    ASSERT_TRUE(slow.connected());
    const auto start = std::chrono::steady_clock::now();
    // Ends inside a header, without the blank line that would complete the head. It is 63
    // characters long, so even the 40 turns of the loop send only part of it and the request
    // cannot become complete.
    const std::string head = "PUT /transport_control_play HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    bool closed = false;
    for (size_t i = 0; i < 40 && !closed; ++i) {
        slow.send(i < head.size() ? head.substr(i, 1) : "a");
        // Also sets the pace, as it waits up to 250 ms for the close. Forty turns take about 10 s,
        // twice the time allowed, so a server that restarted its clock with each byte would leave
        // closed false.
        closed = slow.closed_within(250ms);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed) << "a byte every 250 ms kept the request open";
    // The lower bound shows that the close came from the time limit and not from a rejected byte;
    // the upper one leaves 2 s for a busy machine.
    EXPECT_GE(took, 4500ms);
    EXPECT_LE(took, 7000ms);
    EXPECT_TRUE(atlas->calls().empty());
}

// Works without the fixture, since it makes and ends its servers itself. Repeating the round five
// times gives a race between the start of the listener and its teardown more chances to show.
TEST(HttpServerLifeTest, TeardownRightAfterStartStopsTheListener)
{
    auto logger = std::make_shared<RecordingLogger>();
    auto atlas = std::make_shared<RecordingAtlas>();
    for (int i = 0; i < 5; ++i) {
        HTTPLibExtraProcessCommunication transport([&](const std::string& endpoint) {
            return std::make_shared<HTTPLibServer>(endpoint, HttpServerSeams{[atlas] { return atlas; },
                                                                            [logger] { return logger; }, [] { return 0u; },
                                                                            nullptr});
        });
        std::shared_ptr<IEPCServer> server;
        ASSERT_EQ(transport.create_server("http://127.0.0.1:0", server), Completion);
        // Read now, because the server is gone when the port is needed below. The cast holds
        // because the factory above makes nothing but HTTPLibServer.
        const unsigned port = static_cast<HTTPLibServer*>(server.get())->bound_port();
        std::shared_ptr<IEPCServer> same;
        // A second request for the same endpoint gives back the server that exists and starts no
        // other one; otherwise there would be ten start lines at the end and not five.
        ASSERT_EQ(transport.create_server("http://127.0.0.1:0", same), Completion);
        EXPECT_EQ(same, server);
        // Both references are given up first, so the transport's own reference is what keeps the
        // server until the teardown.
        server.reset();
        same.reset();
        EXPECT_EQ(transport.teardown_process(), Completion);
        EXPECT_EQ(transport.server_count(), 0u);
        // A connection to the old port has to fail at once after teardown_process has returned,
        // which shows that the listening socket was closed before the return and not some time
        // later.
        RawConnection after(port);
        EXPECT_FALSE(after.connected()) << "still listening after teardown";
    }
    EXPECT_EQ(logger->count(ILogger::Info), 5u) << "one start line per server";
}

} // namespace
