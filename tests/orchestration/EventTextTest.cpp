// The texts of the events, byte for byte, as a subscriber receives them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OrchestrationFakes.h"
#include "core/Helpers.h"

using namespace orchtest;

namespace {

// One member of the JSON form of a Variant.
std::string entry(const std::string& name, const std::string& type, const std::string& value)
{
    // The name appears twice, as the key and as a member. The value is pasted in as it stands, so
    // numbers and booleans are passed bare and strings go through text(): entry("index",
    // "UNSIGNED_INT", "3") gives "index":{"name":"index","type":"UNSIGNED_INT","value":3}.
    return "\"" + name + "\":{\"name\":\"" + name + "\",\"type\":\"" + type + "\",\"value\":" + value + "}";
}

// Adds the quotes but escapes nothing, so a value that contains a quote must be passed in its
// escaped JSON form.
std::string text(const std::string& value) { return "\"" + value + "\""; }

// The whole event: `payload` holds the members after "event", already in key order.
std::string event(const std::string& guid, const std::string& kind, const std::vector<std::string>& payload,
                  const std::string& status)
{
    // "event" can go first without sorting because it comes before each of the other payload keys
    // used in these cases.
    std::string members = entry("event", "WSTRING", text(kind));
    // Members are appended in the order given. A list out of key order would produce a text the
    // sink never receives, and the comparison would fail.
    for (const auto& member : payload)
        members += "," + member;
    // The outer members are in key order too: name, orchestration, payload, status. After the
    // payload members, the first brace closes the map and the second closes the payload entry
    // around it.
    return "{\"name\":\"value\"," + entry("orchestration", "WSTRING", text(guid)) + ",\"payload\":{\"name\":\"payload\","
           "\"type\":\"VARIANT_MAP\",\"value\":{" + members + "}}," + entry("status", "WSTRING", text(status)) + "}";
}

// Pairs one broadcast call with the text it must produce. The expectation is a function and not a
// finished string because it contains the GUID, which is known only once the test has made its
// orchestration.
struct TextCase {
    // Used as the test's name, so it must be unique in the list and consist of letters, digits and
    // underscores.
    const char* label;
    std::function<void(Orchestration&)> raise;
    std::function<std::string(const std::string& guid)> expected;
};

// Printed in test names and failure messages as what it is, not as its bytes.
[[maybe_unused]] void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.label;
}

// RegistryTest gives the set-up shared with the other tests, and the second base supplies
// GetParam(), which TEST_P needs.
class OrchestrationEventTextTest : public RegistryTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(OrchestrationEventTextTest, IsTheCompactJsonOfTheEvent)
{
    auto orchestration = std::make_shared<Orchestration>();
    auto sink = std::make_shared<RecordingSink>();
    // The sink has to be there before the event is raised, since an event without one is lost.
    ASSERT_EQ(orchestration->add_event_sink(L"client", sink), Completion);
    GetParam().raise(*orchestration);
    // ASSERT, because front() on an empty list would be undefined if the event did not arrive.
    ASSERT_TRUE(sink->wait_for(1));
    // The whole text is compared, so a changed key order, number format, type name or stray space
    // fails the case.
    EXPECT_EQ(sink->texts().front(), GetParam().expected(wide_to_utf8_lossy(orchestration->GUID())));
}

// Each case runs as a test of its own with a fresh orchestration and sink, so nothing cached by
// one case can appear in another. The arguments are often passed in a different order from the one
// expected, since the members are written in key order.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OrchestrationEventTextTest,
    ::testing::Values(
        TextCase{"Pause", [](Orchestration& o) { o.broadcast_transport_control_pause(); },
                 [](const std::string& g) {
                     // Written out in full and so independent of event() and entry(), which the
                     // other cases in this list rely on. A mistake in those helpers cannot hide
                     // here.
                     return "{\"name\":\"value\",\"orchestration\":{\"name\":\"orchestration\",\"type\":\"WSTRING\","
                            "\"value\":\"" + g + "\"},\"payload\":{\"name\":\"payload\",\"type\":\"VARIANT_MAP\","
                            "\"value\":{\"event\":{\"name\":\"event\",\"type\":\"WSTRING\",\"value\":\"Transport "
                            "Control Pause\"}}},\"status\":{\"name\":\"status\",\"type\":\"WSTRING\",\"value\":"
                            "\"Completion\"}}";
                 }},
        TextCase{"Play", [](Orchestration& o) { o.broadcast_transport_control_play(); },
                 [](const std::string& g) { return event(g, "Transport Control Play", {}, "Completion"); }},
        TextCase{"Next", [](Orchestration& o) { o.broadcast_transport_control_next(); },
                 [](const std::string& g) { return event(g, "Transport Control Next", {}, "Completion"); }},
        TextCase{"Previous", [](Orchestration& o) { o.broadcast_transport_control_previous(); },
                 [](const std::string& g) { return event(g, "Transport Control Previous", {}, "Completion"); }},
        TextCase{"ProgressStartIsPending",
                 [](Orchestration& o) { o.broadcast_progress_start(L"Playlist Progress", L"Playlist on SetFrameSource"); },
                 [](const std::string& g) {
                     // The progress type is passed first but comes out second, because "message"
                     // sorts before "progress_type". The status is Pending, as something has begun
                     // and not ended.
                     return event(g, "Progress Start",
                                  {entry("message", "WSTRING", text("Playlist on SetFrameSource")),
                                   entry("progress_type", "WSTRING", text("Playlist Progress"))},
                                  "Pending");
                 }},
        TextCase{"ProgressUpdateWritesTheFloatAsADoubleAndDropsTheLastArgument",
                 [](Orchestration& o) { o.broadcast_progress_update(L"Sync Progress", 0.1f, L"frame update", 0.25f); },
                 [](const std::string& g) {
                     // The float nearest to 0.1 is not exactly 0.1; widened to a double and
                     // printed with enough digits for a double, it reads 0.10000000149011612. The
                     // 0.25 passed last must not appear anywhere in the text.
                     return event(g, "Progress Update",
                                  {entry("message", "WSTRING", text("frame update")),
                                   entry("progress", "FLOAT", "0.10000000149011612"),
                                   entry("progress_type", "WSTRING", text("Sync Progress"))},
                                  "Completion");
                 }},
        TextCase{"ProgressEndSaysCompletion",
                 [](Orchestration& o) {
                     o.broadcast_progress_end(L"Sync Progress", L"completed lenticular encoding of: \"out.mp4\"");
                 },
                 [](const std::string& g) {
                     // The file name was raised with plain quotes and must arrive with a backslash
                     // before each. The triple backslash and quote in this literal stand for
                     // exactly those two characters.
                     return event(g, "Progress Completion",
                                  {entry("message", "WSTRING", text("completed lenticular encoding of: \\\"out.mp4\\\"")),
                                   entry("progress_type", "WSTRING", text("Sync Progress"))},
                                  "Completion");
                 }},
        TextCase{"SyncCompleteWritesHeadIndexMinusOneUnsigned",
                 [](Orchestration& o) {
                     // -1 converted to a 32-bit unsigned is 4294967295, which is what a subscriber
                     // gets for this head index. The entry has type UNSIGNED_INT, so it must not
                     // turn up as -1.
                     o.broadcast_sync_playlist_complete(L"0f1e2d3c-aaaa-bbbb-cccc-000000000000",
                                                        static_cast<unsigned>(-1), L"Show", L"play playlist complete");
                 },
                 [](const std::string& g) {
                     return event(g, "Sync/Play Playlist Complete",
                                  {entry("head_index", "UNSIGNED_INT", "4294967295"),
                                   entry("id", "WSTRING", text("0f1e2d3c-aaaa-bbbb-cccc-000000000000")),
                                   entry("message", "WSTRING", text("play playlist complete")),
                                   entry("name", "WSTRING", text("Show"))},
                                  "Completion");
                 }},
        TextCase{"SyncCancelled",
                 [](Orchestration& o) {
                     o.broadcast_sync_playlist_cancelled(L"P", 2, L"Schau \u00fcber", L"playing playlist cancelled");
                 },
                 [](const std::string& g) {
                     return event(g, "Sync/Play Playlist Cancelled",
                                  {entry("head_index", "UNSIGNED_INT", "2"), entry("id", "WSTRING", text("P")),
                                   entry("message", "WSTRING", text("playing playlist cancelled")),
                                   entry("name", "WSTRING", text("Schau \xc3\xbc" "ber"))},
                                  "Completion");
                 }},
        TextCase{"NewItemPlayingIsPending",
                 [](Orchestration& o) { o.broadcast_new_item_playing(L"Show", 3, L"intro"); },
                 [](const std::string& g) {
                     // The playlist's name goes under "playlist_name" here, while the other
                     // playlist events use "name". This event is Pending as well.
                     return event(g, "New Item Playing",
                                  {entry("index", "UNSIGNED_INT", "3"),
                                   entry("playlist_name", "WSTRING", text("Show")), entry("tag", "WSTRING", text("intro"))},
                                  "Pending");
                 }},
        TextCase{"PlaylistInstance", [](Orchestration& o) { o.broadcast_playlist_instance(L"Show", L"created playlist"); },
                 [](const std::string& g) {
                     // Same members as the delete event below; only the event text and the message
                     // tell the two apart.
                     return event(g, "Playlist Instance",
                                  {entry("message", "WSTRING", text("created playlist")),
                                   entry("name", "WSTRING", text("Show"))},
                                  "Completion");
                 }},
        TextCase{"PlaylistDelete", [](Orchestration& o) { o.broadcast_playlist_delete(L"Show", L"deleted playlist"); },
                 [](const std::string& g) {
                     return event(g, "Playlist Delete",
                                  {entry("message", "WSTRING", text("deleted playlist")),
                                   entry("name", "WSTRING", text("Show"))},
                                  "Completion");
                 }},
        TextCase{"PlaylistInsert",
                 [](Orchestration& o) { o.broadcast_playlist_insert(7, L"intro", L"/m/a.png", L"inserted into playlist"); },
                 [](const std::string& g) {
                     // The slashes in the path arrive as they are: the JSON writer does not escape
                     // them.
                     return event(g, "Playlist Insert",
                                  {entry("index", "UNSIGNED_INT", "7"),
                                   entry("message", "WSTRING", text("inserted into playlist")),
                                   entry("tag", "WSTRING", text("intro")), entry("uri", "WSTRING", text("/m/a.png"))},
                                  "Completion");
                 }},
        TextCase{"PlaylistParametersUpdated", [](Orchestration& o) { o.broadcast_playlist_parameters_update(); },
                 [](const std::string& g) { return event(g, "Playlist Parameters Updated", {}, "Completion"); }},
        TextCase{"SyncPlaylistIsPending",
                 [](Orchestration& o) {
                     o.broadcast_sync_playlist(L"P", static_cast<unsigned>(-1), L"Show", L"playing playlist");
                 },
                 [](const std::string& g) {
                     // Same members as the complete and cancelled events, but with status Pending,
                     // because the playlist has only been started.
                     return event(g, "Sync/Play Playlist",
                                  {entry("head_index", "UNSIGNED_INT", "4294967295"), entry("id", "WSTRING", text("P")),
                                   entry("message", "WSTRING", text("playing playlist")),
                                   entry("name", "WSTRING", text("Show"))},
                                  "Pending");
                 }},
        TextCase{"LoopSingle", [](Orchestration& o) { o.broadcast_transport_control_loop_single(true); },
                 [](const std::string& g) {
                     // The payload key is itself "value", so the text has a "value" entry with its
                     // own "value" member inside. The boolean is written bare, without quotes.
                     return event(g, "Transport Control Loop Single", {entry("value", "BOOLEAN", "true")}, "Completion");
                 }},
        TextCase{"SeekToIndex", [](Orchestration& o) { o.broadcast_transport_control_seek_to_index(3); },
                 [](const std::string& g) {
                     return event(g, "Transport Control Seek To Index", {entry("index", "UNSIGNED_INT", "3")},
                                  "Completion");
                 }},
        TextCase{"TestResult",
                 [](Orchestration& o) {
                     o.broadcast_test_result(L"/t/good.png", false, 0.25f,
                                             L"Test failed! -- pixels don't match check: /t/run.png");
                 },
                 [](const std::string& g) {
                     // Two different things are called status. The BOOLEAN in the payload is the
                     // outcome of the test, false here, while the outer one stays Completion even
                     // for a failed test. 0.25 is exact in binary, so unlike 0.1 it keeps its
                     // short form.
                     return event(g, "Test Result",
                                  {entry("message", "WSTRING", text("Test failed! -- pixels don't match check: /t/run.png")),
                                   entry("name", "WSTRING", text("/t/good.png")),
                                   entry("percent_different", "FLOAT", "0.25"), entry("status", "BOOLEAN", "false")},
                                  "Completion");
                 }},
        TextCase{"TestCreateAsset",
                 [](Orchestration& o) {
                     o.broadcast_test_create_asset(L"/t/good.png", L"Known good asset missing. Creating new.");
                 },
                 [](const std::string& g) {
                     // Has no "status" or "percent_different" in its payload, since no comparison
                     // has been made at this point.
                     return event(g, "Test Create Asset",
                                  {entry("message", "WSTRING", text("Known good asset missing. Creating new.")),
                                   entry("name", "WSTRING", text("/t/good.png"))},
                                  "Completion");
                 }},
        TextCase{"MonitorDisconnectNeverCarriesProblems",
                 [](Orchestration& o) {
                     // The position is signed and the size is not: a display left of the origin
                     // has x = -1536 and must not wrap to a large number.
                     o.broadcast_monitor_disconnect(pellin, 0, L"N", -1536, 0, 1536, 2048, true,
                                                    L"monitor disconnect detected during status poll");
                 },
                 [](const std::string& g) {
                     // The long and short hardware names are not arguments of the call; they
                     // follow from the hardware value, 4. They have type STRING where the message
                     // has WSTRING. event() writes no problems block, so equality also proves
                     // there is none.
                     return event(g, "Monitor Disconnect",
                                  {entry("head_index", "UNSIGNED_INT", "0"), entry("height", "UNSIGNED_INT", "2048"),
                                   entry("hw", "UNSIGNED_INT", "4"), entry("hw_long_name", "STRING", text("Veyra Pellin")),
                                   entry("hw_short_name", "STRING", text("pellin")),
                                   entry("made_by_veyra", "BOOLEAN", "true"),
                                   entry("message", "WSTRING", text("monitor disconnect detected during status poll")),
                                   entry("name", "WSTRING", text("N")), entry("width", "UNSIGNED_INT", "1536"),
                                   entry("x", "INT", "-1536"), entry("y", "INT", "0")},
                                  "Completion");
                 }}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.label); });

// Display 1 of the system information: a hardware-version 4 display at 1920, 0 whose only
// problem is its bit depth.
class OrchestrationMonitorConnectTest : public RegistryTest {
protected:
    // Must run before the connect is broadcast: bit depth and scale are not arguments of that
    // call, so the problems can only come from the system information installed here.
    void install(unsigned bit_depth, nv::vec2<float> scale)
    {
        // The other maker's display takes index 0 and pushes the one under test to index 1, which
        // is the index the broadcasts pass.
        ScriptedDisplay desktop{"Desk", false, thirdparty, RECT(0, 0, 1080, 1920)};
        // RECT takes top, left, bottom, right here: (0, 1920, 2048, 3456) is x 1920, y 0, width
        // 3456 - 1920 = 1536 and height 2048, the same figures the broadcast passes.
        ScriptedDisplay maker{"N", true, pellin, RECT(0, 1920, 2048, 1920 + 1536), scale, MonitorOrientation0,
                              bit_depth};
        ClassFactory::set_system_information(scripted_system_information({desktop, maker}));
    }
    // Raises the connect for display 1 and gives back its text. A timeout is recorded as a failure
    // and yields an empty string, so front() is not called on an empty list and the caller's
    // checks still run.
    std::string connect_text()
    {
        auto orchestration = std::make_shared<Orchestration>();
        auto sink = std::make_shared<RecordingSink>();
        orchestration->add_event_sink(L"client", sink);
        orchestration->broadcast_monitor_connect(pellin, 1, L"N", 1920, 0, 1536, 2048, true,
                                                 L"monitor connect detected during status poll");
        EXPECT_TRUE(sink->wait_for(1));
        return sink->texts().empty() ? "" : sink->texts().front();
    }
};

TEST_F(OrchestrationMonitorConnectTest, CarriesTheDisplayProblemsFoundWhenItIsBuilt)
{
    // 24 bits against the expected 32 fails one check, while the scale of 1 passes.
    install(24, {1.0f, 1.0f});
    auto orchestration = std::make_shared<Orchestration>();
    const std::string g = wide_to_utf8_lossy(orchestration->GUID());
    auto sink = std::make_shared<RecordingSink>();
    orchestration->add_event_sink(L"client", sink);
    // Nothing in these arguments mentions the bit depth. The index 1 is what links the event to
    // the installed display and its 24 bits.
    orchestration->broadcast_monitor_connect(pellin, 1, L"N", 1920, 0, 1536, 2048, true,
                                             L"monitor connect detected during status poll");
    ASSERT_TRUE(sink->wait_for(1));
    // The problems block stands at the top level beside the payload, not inside it. It comes first
    // because capital letters sort before small ones, so "Display Problems" precedes "name". The
    // status is Completion in spite of the problem.
    EXPECT_EQ(sink->texts().front(),
              "{\"Display Problems\":{\"name\":\"Display Problems\",\"type\":\"VARIANT_MAP\",\"value\":{\"Invalid Bit "
              "Depth\":{\"name\":\"Invalid Bit Depth\",\"type\":\"VARIANT_MAP\",\"value\":{\"errorType\":{\"name\":"
              "\"errorType\",\"type\":\"WSTRING\",\"value\":\"Invalid Bit Depth\"},\"expectedBitDepth\":{\"name\":"
              "\"expectedBitDepth\",\"type\":\"UNSIGNED_INT\",\"value\":32},\"observedBitDepth\":{\"name\":"
              "\"observedBitDepth\",\"type\":\"UNSIGNED_INT\",\"value\":24}}}}},\"name\":\"value\",\"orchestration\":"
              "{\"name\":\"orchestration\",\"type\":\"WSTRING\",\"value\":\"" + g + "\"},\"payload\":{\"name\":"
              "\"payload\",\"type\":\"VARIANT_MAP\",\"value\":{\"event\":{\"name\":\"event\",\"type\":\"WSTRING\","
              "\"value\":\"Monitor Connect\"},\"head_index\":{\"name\":\"head_index\",\"type\":\"UNSIGNED_INT\","
              "\"value\":1},\"height\":{\"name\":\"height\",\"type\":\"UNSIGNED_INT\",\"value\":2048},\"hw\":{\"name\":"
              "\"hw\",\"type\":\"UNSIGNED_INT\",\"value\":4},\"hw_long_name\":{\"name\":\"hw_long_name\",\"type\":"
              "\"STRING\",\"value\":\"Veyra Pellin\"},\"hw_short_name\":{\"name\":\"hw_short_name\",\"type\":\"STRING\","
              "\"value\":\"pellin\"},\"made_by_veyra\":{\"name\":\"made_by_veyra\",\"type\":\"BOOLEAN\",\"value\":true},"
              "\"message\":{\"name\":\"message\",\"type\":\"WSTRING\",\"value\":\"monitor connect detected during "
              "status poll\"},\"name\":{\"name\":\"name\",\"type\":\"WSTRING\",\"value\":\"N\"},\"width\":{\"name\":"
              "\"width\",\"type\":\"UNSIGNED_INT\",\"value\":1536},\"x\":{\"name\":\"x\",\"type\":\"INT\",\"value\":"
              "1920},\"y\":{\"name\":\"y\",\"type\":\"INT\",\"value\":0}}},\"status\":{\"name\":\"status\",\"type\":"
              "\"WSTRING\",\"value\":\"Completion\"}}");
}

TEST_F(OrchestrationMonitorConnectTest, ADisplayThatPassesEveryCheckHasNoProblemsBlock)
{
    install(32, {1.0f, 1.0f});
    const std::string connect = connect_text();
    // rfind() with position 0 can match only at the start, so this is a test for a prefix. The
    // block would come before "name", and the text starting with "name" shows that no empty block
    // is left there either.
    EXPECT_EQ(connect.rfind("{\"name\":\"value\",\"orchestration\":", 0), 0u) << connect;
    EXPECT_EQ(connect.find("Display Problems"), std::string::npos);
}

TEST_F(OrchestrationMonitorConnectTest, TwoFailedChecksGiveTwoEntriesInKeyOrder)
{
    // 16 bits against 32 and a scale of 2 against 1: two checks fail, while resolution and
    // orientation stay right.
    install(16, {2.0f, 2.0f});
    const std::string connect = connect_text();
    // The whole entry is spelled out to fix the number format too: whole floats keep their
    // decimal, 1.0 and 2.0. Both axes are listed.
    const std::string scale = "\"Invalid Scale\":{\"name\":\"Invalid Scale\",\"type\":\"VARIANT_MAP\",\"value\":{"
                              "\"errorType\":{\"name\":\"errorType\",\"type\":\"WSTRING\",\"value\":\"Invalid Scale\"},"
                              "\"expectedScaleX\":{\"name\":\"expectedScaleX\",\"type\":\"FLOAT\",\"value\":1.0},"
                              "\"expectedScaleY\":{\"name\":\"expectedScaleY\",\"type\":\"FLOAT\",\"value\":1.0},"
                              "\"observedScaleX\":{\"name\":\"observedScaleX\",\"type\":\"FLOAT\",\"value\":2.0},"
                              "\"observedScaleY\":{\"name\":\"observedScaleY\",\"type\":\"FLOAT\",\"value\":2.0}}}";
    // The colon makes the search match the key alone. The same words also appear as a name and as
    // the errorType, where no colon follows.
    const auto depth = connect.find("\"Invalid Bit Depth\":");
    const auto scale_at = connect.find(scale);
    // ASSERT, because npos is the largest possible value and would make the order check below
    // meaningless.
    ASSERT_NE(depth, std::string::npos) << connect;
    ASSERT_NE(scale_at, std::string::npos) << connect;
    // "Invalid Bit Depth" comes before "Invalid Scale" in key order, since B sorts before S.
    EXPECT_LT(depth, scale_at);
    EXPECT_EQ(connect.find("Invalid Resolution"), std::string::npos);
    EXPECT_EQ(connect.find("Invalid Orientation"), std::string::npos);
}

TEST_F(OrchestrationMonitorConnectTest, ADisplayThatCannotBeValidatedHasNoProblemsBlock)
{
    // Display 1 has a real problem, its 24 bits. If the lookup fell back to it for either index
    // below, a problems block would appear and the test would fail.
    install(24, {1.0f, 1.0f});
    auto orchestration = std::make_shared<Orchestration>();
    auto sink = std::make_shared<RecordingSink>();
    orchestration->add_event_sink(L"client", sink);
    // Index 0 is not the maker's, index 5 names no display.
    orchestration->broadcast_monitor_connect(thirdparty, 0, L"Desk", 0, 0, 1920, 1080, false, L"m");
    // The arguments claim one of the maker's displays, but with two displays installed index 5
    // finds nothing to check. The event must still go out, just without the block.
    orchestration->broadcast_monitor_connect(pellin, 5, L"gone", 0, 0, 1, 1, true, L"m");
    // Both events have to be through before the texts are read, as the loop and the count below
    // look at what has arrived by then.
    ASSERT_TRUE(drain(*orchestration));
    // The loop would also pass on an empty list, so the count after it is needed to show that both
    // events were really examined.
    for (const auto& connect : sink->texts_of("Monitor Connect")) {
        EXPECT_EQ(connect.find("Display Problems"), std::string::npos) << connect;
    }
    // Unregistered, it hears nothing of the subscription's display broadcast: only the two.
    EXPECT_EQ(sink->texts_of("Monitor Connect").size(), 2u);
}

} // namespace
