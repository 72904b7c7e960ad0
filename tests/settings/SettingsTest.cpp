/*
 * Exercises how Settings finds, reads, repairs and writes its JSON file inside a temporary home. A
 * typical test puts bytes on disk with write_settings, runs final_construct, then compares the
 * returned status, the getters, the rewritten file and the names of files set aside next to it.
 * Three outcomes are kept apart: unparsable input gives Failure and a moved "unreadable-" file,
 * parsable input with bad members gives Completion and a "partly-read-" copy, and a missing file
 * gives FileNotFound. Tests that count warnings swap in a process-wide recording logger, so they
 * hand it back at the end. The document tests load and save text in memory, without the file.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RecordingLogger.h"
#include "TempDir.h"
#include "core/ProcessLogger.h"
#include "core/Settings.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using testsupport::read_file;

// Matches on the file name alone, since rfind with position 0 can only succeed at the start. The
// folder must exist, because directory_iterator throws otherwise. The order of the result is
// unspecified, so callers check the size or expect a single entry.
std::vector<fs::path> files_starting_with(const fs::path& folder, const std::string& prefix)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(entry.path());
    return found;
}

// These are the values a port takes when it is missing or unusable. Tests copy this object and
// change the copy. Comparing parsed objects ignores key order and spacing, so exact layout is left
// to the golden text further down.
const json kDefaultPorts = {
    {"legacy_tcp_port", 8898}, {"legacy_websocket_port", 11222}, {"rest_port", 33334}, {"websocket_port", 9724}};

// Each test gets its own home from the base class, and the settings file lies two folders below
// the configuration home. Neither folder is made here, which lets a test start without them.
class SettingsFileTest : public testsupport::XdgHomeTest {
protected:
    fs::path folder() const { return config_home() / "Veyra/Kavrin"; }
    fs::path file() const { return folder() / "settings.json"; }
    void write_settings(const std::string& text) const
    {
        // The folders have to come first, because an ofstream does not create missing parents. The
        // stream is a temporary that closes at the end of its statement, so the bytes are on disk
        // before a Settings object reads them.
        fs::create_directories(folder());
        std::ofstream(file(), std::ios::binary) << text;
    }
    // Parsing throws on malformed text, so a half-written file fails the test here instead of
    // comparing unequal.
    json file_json() const { return json::parse(read_file(file())); }
};

// FileNotFound reports that there was nothing to read, not that the start failed: the file exists
// afterwards with the defaults. The telemetry switch reads as false yet is absent from the file,
// because an unset optional member is not written.
TEST_F(SettingsFileTest, FirstStartCreatesFoldersAndWritesEmptyListAndPorts)
{
    Settings settings;
    EXPECT_EQ(settings.final_construct(), FileNotFound);
    json expected = kDefaultPorts;
    expected["autostart_playlists"] = json::array();
    EXPECT_EQ(file_json(), expected);
    EXPECT_EQ(settings.get_rest_port(), 33334u);
    EXPECT_FALSE(settings.enable_utilization_telemetry());
}

TEST_F(SettingsFileTest, MissingPortsAreFilledAndTheRestIsKept)
{
    // Only rest_port is given, so the three other ports must be added, and that is what causes the
    // rewrite. The head_index is 2^32 - 1, the largest 32-bit unsigned value, which would come
    // back changed if it passed through a signed 32-bit integer.
    write_settings(R"({"autostart_playlists":[{"playlist":"/p.m3u","name":"a","head_index":4294967295}],
                      "rest_port":4000,"enable_utilization_telemetry":true})");
    Settings settings;
    EXPECT_EQ(settings.final_construct(), Completion);
    json expected = kDefaultPorts;
    expected["rest_port"] = 4000;
    expected["enable_utilization_telemetry"] = true;
    // The outermost braces make an array and the next pair its single object. With one pair fewer,
    // the list would become an object.
    expected["autostart_playlists"] = {{{"playlist", "/p.m3u"}, {"name", "a"}, {"head_index", 4294967295u}}};
    EXPECT_EQ(file_json(), expected);
    EXPECT_EQ(settings.get_rest_port(), 4000u);
    EXPECT_TRUE(settings.enable_utilization_telemetry());
    // The prefix ends in a dot, so settings.json itself does not match, while temporary,
    // unreadable and partly-read names do.
    EXPECT_TRUE(files_starting_with(folder(), "settings.json.").empty()) << "no temporary or moved file is left";
}

// The text is compact, whereas a save indents by four spaces, so comparing bytes instead of parsed
// values reveals even a rewrite that changes no value. With all four ports present there is
// nothing to fill in, and an unknown member alone is no reason to write.
TEST_F(SettingsFileTest, CompleteFileIsNotRewritten)
{
    const std::string text = R"({"autostart_playlists":[],"legacy_tcp_port":1,"legacy_websocket_port":2,)"
                             R"("rest_port":3,"websocket_port":4,"unknown":"kept until the next save"})";
    write_settings(text);
    Settings settings;
    EXPECT_EQ(settings.final_construct(), Completion);
    EXPECT_EQ(read_file(file()), text);
    EXPECT_EQ(settings.get_legacy_tcp_port(), 1u);
    EXPECT_EQ(settings.get_websocket_port(), 4u);
}

// A file that is not JSON at all is moved aside whole, and the log says why.
TEST_F(SettingsFileTest, BytesThatAreNotJsonAreMovedAsideAndDefaultsUsed)
{
    const struct {
        const char* text;
        const wchar_t* reason;
    } cases[] = {
        {R"({"autostart_playlists":[] )", L"parse error at line 1, column 27"},
        {"{\n  \"rest_port\": 4000,\n}", L"parse error at line 3, column 1"},
        {"", L"parse error at line 1, column 1"},
    };
    const auto logger = std::make_shared<testsupport::RecordingLogger>();
    // The logger is global to the process, so it is set before any Settings object runs and reset
    // to null after the loop. Otherwise later tests would go on writing into this one.
    set_process_logger(logger);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case needs an empty folder and log. A file set aside by the previous case would
        // raise the count below to two, and its warning could satisfy the search for this one.
        fs::remove_all(folder());
        logger->clear();
        write_settings(c.text);
        Settings settings;
        // Failure describes the read only. The object still falls back to defaults and writes a
        // new file in place of the one moved away.
        EXPECT_EQ(settings.final_construct(), Failure);
        json expected = kDefaultPorts;
        expected["autostart_playlists"] = json::array();
        EXPECT_EQ(file_json(), expected);
        const auto aside = files_starting_with(folder(), "settings.json.unreadable-");
        // This has to be an assertion that stops the test, since the next line indexes the first
        // element.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]), c.text);
        // All conditions must hold for one and the same warning. The last one rejects the JSON
        // library's own "[json.exception..." prefix, so the message shows the position without the
        // library's internal error name.
        bool told = false;
        for (const auto& text : logger->texts(ILogger::Warning))
            told = told || (text.find(L"could not be read (") != std::wstring::npos &&
                            text.find(c.reason) != std::wstring::npos && text.find(L"[json.") == std::wstring::npos);
        EXPECT_TRUE(told);
    }
    set_process_logger(nullptr);
}

// A member that does not convert takes its default with one warning naming it; every other
// member keeps its value, also after the file is rewritten, and the file as it was is aside.
TEST_F(SettingsFileTest, AMemberThatDoesNotConvertLosesOnlyItself)
{
    const json good_entry = {{"playlist", "/p.m3u"}, {"name", "a"}, {"head_index", 4294967295u}};
    // Every member here is valid and none equals its default, so a member that was reset by
    // mistake shows up in the comparison. Each case replaces or removes one member of a copy.
    const json base = {{"autostart_playlists", {good_entry}},
                       {"enable_utilization_telemetry", true},
                       {"install_locations", {{{"version", "1"}, {"path", "/x"}}}},
                       {"legacy_tcp_port", 4003},
                       {"legacy_websocket_port", 4002},
                       {"rest_port", 4000},
                       {"websocket_port", 4001}};
    // Numbers must fit as well as have the right type. 4294967296 is 2^32 and would become 0 if
    // cut to 32 bits, 70000 is above the highest port 65535, and 0 is refused as a port too. In a
    // list only the bad entry goes: a playlist entry without a playlist path is dropped while
    // good_entry beside it stays. Optional members that fail are left out instead of getting a
    // default.
    const struct {
        const char* member;
        json value;    // in the file
        json after;    // as rewritten; null: left out
        bool warned = true;
    } cases[] = {
        {"rest_port", "33335", 33334},
        {"rest_port", {1}, 33334},
        {"rest_port", -1, 33334},
        {"rest_port", 1.5, 33334},
        {"rest_port", 4294967296u, 33334},
        {"rest_port", true, 33334},
        {"rest_port", 0, 33334},
        {"websocket_port", 70000, 9724},
        {"legacy_tcp_port", "x", 8898},
        {"enable_utilization_telemetry", "yes", nullptr},
        {"enable_utilization_telemetry", 1, nullptr},
        {"autostart_playlists", json::object(), json::array()},
        {"autostart_playlists", {{{"name", "x"}}, good_entry}, {good_entry}},
        {"autostart_playlists", {"/q.m3u", good_entry}, {good_entry}},
        {"autostart_playlists", {{{"playlist", 7}}, good_entry}, {good_entry}},
        {"autostart_playlists", {{{"playlist", "/q.m3u"}, {"head_index", "1"}}, good_entry}, {good_entry}},
        {"install_locations", {{{"path", "/x"}}}, json::array()},
        {"calibration_overrides", {{{"name", "a"}}}, json::array()},
        {"autostart_playlists", nullptr, json::array(), false}, // missing: the empty list, no warning
    };
    const auto logger = std::make_shared<testsupport::RecordingLogger>();
    set_process_logger(logger);
    for (const auto& c : cases) {
        json file_member = base;
        file_member[c.member] = c.value;
        // A null value in the table means that the member is absent. It is erased because dump
        // would otherwise write an explicit null, which is a different input.
        if (c.value.is_null())
            file_member.erase(c.member);
        const std::string text = file_member.dump();
        SCOPED_TRACE(text);
        fs::remove_all(folder());
        logger->clear();
        write_settings(text);
        Settings settings;
        EXPECT_EQ(settings.final_construct(), Completion);
        const auto warnings = logger->texts(ILogger::Warning);
        // One bad member gives exactly one warning, also when the fault lies in an entry deep
        // inside a list.
        ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            // The quotes belong to the search text. Without them, websocket_port would also be
            // found inside legacy_websocket_port.
            EXPECT_NE(warnings[0].find(L"\"" + utf8_to_wide_lossy(c.member) + L"\""), std::wstring::npos)
                << wide_to_utf8_lossy(warnings[0]);
        }
        // Saving explicitly makes the comparison below independent of whether final_construct has
        // already written the file.
        EXPECT_EQ(settings.save_to_file(file().wstring()), Completion);
        json expected = base;
        expected[c.member] = c.after;
        if (c.after.is_null())
            expected.erase(c.member);
        EXPECT_EQ(file_json(), expected);
        const auto aside = files_starting_with(folder(), "settings.json.partly-read-");
        ASSERT_EQ(aside.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            // The copy holds the original text although the file has been saved since, so it must
            // be taken before the first write.
            EXPECT_EQ(read_file(aside[0]), text);
        }
        // Copied once: a later save leaves it be.
        EXPECT_EQ(settings.set_enable_utilization_telemetry(false), Completion);
        EXPECT_EQ(files_starting_with(folder(), "settings.json.partly-read-").size(), c.warned ? 1u : 0u);
        EXPECT_TRUE(files_starting_with(folder(), "settings.json.unreadable-").empty());
    }
    set_process_logger(nullptr);
}

// The text parses, so this is not the unreadable case: the result is Completion and the original
// is kept as a partly-read copy. An array has no members to take, hence every port and the
// playlist list come from the defaults.
TEST_F(SettingsFileTest, ADocumentThatIsNoObjectTakesEveryDefault)
{
    write_settings("[1, 2]");
    Settings settings;
    EXPECT_EQ(settings.final_construct(), Completion);
    json expected = kDefaultPorts;
    expected["autostart_playlists"] = json::array();
    EXPECT_EQ(file_json(), expected);
    const auto aside = files_starting_with(folder(), "settings.json.partly-read-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), "[1, 2]");
}

// The second text breaks off after the colon. Port 5 can only come from the first load, so a
// failed parse must not clear or partly replace what is held.
TEST_F(SettingsFileTest, LoadRejectionLeavesTheDocumentAsItWas)
{
    Settings settings;
    ASSERT_EQ(settings.load(LR"({"autostart_playlists":[],"rest_port":5})"), Completion);
    EXPECT_EQ(settings.load(LR"({"autostart_playlists":[],"rest_port":)"), Failure);
    EXPECT_EQ(settings.get_rest_port(), 5u);
}

// The one member users are told to edit by hand: a text is a list of one, any other shape is
// ignored with one warning, and the rest of the file (ports, autostart) is taken.
TEST_F(SettingsFileTest, AMistypedAllowedOriginsLosesOnlyItself)
{
    // The optional serves as expected value and as switch: when it holds a list, no warning may
    // appear, otherwise exactly one. In the mixed case a single number spoils the whole list,
    // unlike the playlists, where only the bad entry is dropped.
    const struct {
        const char* value;
        std::optional<std::vector<std::string>> taken; // empty: ignored
    } cases[] = {
        {R"("http://studio.example")", std::vector<std::string>{"http://studio.example"}},
        {"8080", std::nullopt},
        {R"({"origin": "http://studio.example"})", std::nullopt},
        {R"(["http://a.example", 1])", std::nullopt},
        {"true", std::nullopt},
    };
    const auto logger = std::make_shared<testsupport::RecordingLogger>();
    set_process_logger(logger);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        fs::remove_all(folder());
        logger->clear();
        // The value is pasted in as raw JSON text, so each case controls its exact shape. Three
        // ports are missing on purpose, which makes final_construct rewrite the file and lets the
        // checks at the end see what a save does with the value.
        write_settings(std::string(R"({"autostart_playlists": [{"playlist": "/p.m3u", "name": "a"}], )") +
                       R"("rest_port": 4000, "allowed_origins": )" + c.value + "}");
        Settings settings;
        EXPECT_EQ(settings.final_construct(), Completion);
        EXPECT_EQ(settings.get_rest_port(), 4000u);
        size_t count = 0;
        settings.get_autostart_playlist_count(count);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(settings.document().allowed_origins(), c.taken);
        EXPECT_TRUE(files_starting_with(folder(), "settings.json.unreadable-").empty());
        size_t warnings = 0;
        for (const auto& [level, text] : logger->entries())
            if (level == ILogger::Warning) {
                ++warnings;
                EXPECT_NE(text.find(L"\"allowed_origins\""), std::wstring::npos) << wide_to_utf8_lossy(text);
            }
        EXPECT_EQ(warnings, c.taken ? 0u : 1u);
        // Rewritten with the missing ports: a text as the list it means, anything else as it came.
        const json written = file_json();
        // An ignored value goes back into the file unchanged, so 8080 is still the number 8080 and
        // the user can correct it. This differs from a bad port, which is overwritten with its
        // default.
        EXPECT_EQ(written["allowed_origins"], c.taken ? json(*c.taken) : json::parse(c.value));
        EXPECT_EQ(written["rest_port"], 4000);
        EXPECT_EQ(written["legacy_tcp_port"], 8898);
    }
    set_process_logger(nullptr);
}

// A kept byte and a real character of the range the kept bytes cross in stay apart, whether
// the real one is written out or escaped; members this version does not know keep their bytes.
TEST_F(SettingsFileTest, KeptBytesAndRealCharactersNeverMeet)
{
    const std::string real = "\xF4\x8F\xBE\xAC"; // U+10FFAC
    // A byte that is not valid UTF-8 is held as 0xDC00 plus the byte, so 0xD9 becomes 0xDCD9 and
    // turns into the single byte again on writing. The escaped pair DBFF DFAC means 0x10FFAC, and
    // DBFF DF7F means 0x10FF7F. Both must come out as ordinary four-byte characters, not as kept
    // bytes. The wide strings need a 32-bit wchar_t.
    const struct {
        const char* what;
        std::string file;
        std::wstring path;           // the playlist path as read
        std::string written_path;    // and as written back
    } cases[] = {
        {"raw", "{\"autostart_playlists\": [{\"playlist\": \"\xD9" + real + "\"}]}", std::wstring{wchar_t(0xDCD9), wchar_t(0x10FFAC)},
         "\xD9" + real},
        {"escaped", "{\"autostart_playlists\": [{\"playlist\": \"\xD9\\uDBFF\\uDFAC\\udbff\\udf7f\"}]}",
         std::wstring{wchar_t(0xDCD9), wchar_t(0x10FFAC), wchar_t(0x10FF7F)}, "\xD9" + real + "\xF4\x8F\xBD\xBF"},
        {"no byte kept", "{\"autostart_playlists\": [{\"playlist\": \"" + real + "\"}]}", std::wstring{wchar_t(0x10FFAC)},
         real},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder());
        write_settings(c.file);
        Settings settings;
        ASSERT_EQ(settings.final_construct(), Completion); // no ports: rewritten at once
        ASSERT_EQ(settings.document().autostart_playlists().size(), 1u);
        EXPECT_EQ(settings.document().autostart_playlists().front().playlist(), c.path);
        // The raw text is searched instead of parsed, because a strict parser would reject the
        // lone byte.
        const std::string written = read_file(file());
        EXPECT_NE(written.find("\"playlist\": \"" + c.written_path + "\""), std::string::npos) << written;
        // Reading the written file into a second object and comparing documents shows that the
        // round trip loses nothing in either direction.
        Settings again;
        ASSERT_EQ(again.load_from_file(file().wstring()), Completion);
        EXPECT_EQ(again.document(), settings.document());
    }

    // A member this version does not know, holding a byte that is not UTF-8, after the start-up
    // save and a later one.
    fs::remove_all(folder());
    // The first unknown member holds the lone byte E9, the second U+10FFAC written out and
    // U+10FFFF as an escaped pair. After saving, the escape is expected as the bytes F4 8F BF BF,
    // so the character stays the same though its spelling changes.
    write_settings("{\"autostart_playlists\": [], \"zzz\": \"caf\xE9\", \"yyy\": [\"" + real + "\", \"\\uDBFF\\uDFFF\"]}");
    Settings settings;
    ASSERT_EQ(settings.final_construct(), Completion);
    ASSERT_EQ(settings.set_enable_utilization_telemetry(true), Completion);
    const std::string written = read_file(file());
    EXPECT_NE(written.find("\"zzz\": \"caf\xE9\""), std::string::npos) << written;
    EXPECT_NE(written.find("\"" + real + "\""), std::string::npos) << written;
    EXPECT_NE(written.find("\"\xF4\x8F\xBF\xBF\""), std::string::npos) << written;
}

TEST_F(SettingsFileTest, FilesThatAreNotSettingsAreRefusedAtOnce)
{
    // A FIFO would block the read for ever; a file over 16 MiB is no settings file.
    fs::create_directories(folder());
    ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
    Settings fifo;
    EXPECT_EQ(fifo.final_construct(), Failure);
    // Only the name is counted. Opening the moved FIFO to compare its content would block this
    // test too.
    EXPECT_EQ(files_starting_with(folder(), "settings.json.unreadable-").size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(file()));
    fs::remove_all(folder());

    // The text is valid JSON with a proper playlist list, so only its size can cause the refusal.
    // It exceeds kMaxFileBytes by the 35 characters around the padding.
    std::string huge = R"({"autostart_playlists":[],"pad":")";
    huge += std::string(Settings::kMaxFileBytes, 'x') + "\"}";
    write_settings(huge);
    Settings big;
    EXPECT_EQ(big.final_construct(), Failure);
    const auto aside = files_starting_with(folder(), "settings.json.unreadable-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside[0]), huge.size()) << "the user's file is kept whole";
}

TEST_F(SettingsFileTest, TemporaryFilesOfAnInterruptedSaveAreRemoved)
{
    write_settings(R"({"autostart_playlists":[]})");
    // A leftover is recognised by the exact prefix plus six characters. The name ending in
    // "toolong" has seven, another has a different base name, and the third lacks the tmp- part,
    // so all three must survive.
    for (const char* name : {"settings.json.tmp-a1B2c3", "settings.json.tmp-ZZZZZZ"})
        std::ofstream(folder() / name) << "{\"half";
    const char* kept[] = {"settings.json.tmp-toolong", "other.json.tmp-a1B2c3", "settings.json.bak"};
    for (const char* name : kept)
        std::ofstream(folder() / name) << "not ours";
    Settings settings;
    ASSERT_EQ(settings.final_construct(), Completion);
    // Comparing with the full expected list proves both things at once: the two six-character
    // files are gone and the longer name is still there.
    EXPECT_TRUE(files_starting_with(folder(), "settings.json.tmp-") ==
                std::vector<fs::path>{folder() / "settings.json.tmp-toolong"});
    for (const char* name : kept)
        EXPECT_TRUE(fs::exists(folder() / name)) << name;
}

TEST_F(SettingsFileTest, ADanglingLinkIsWrittenThroughAndALoopIsRefused)
{
    fs::create_directories(folder());
    // The target's folder is created but not the target, so the link dangles. Its path is relative
    // to the folder holding the link: three steps up from Kavrin lead through Veyra and the
    // configuration home to the home folder.
    const fs::path real = home() / "dotfiles/settings.json";
    fs::create_directories(real.parent_path());
    fs::create_symlink("../../../dotfiles/settings.json", file()); // relative, target not there yet
    Settings settings;
    // A link without a target counts as a missing file. The save must then create the target and
    // leave the link in place, since replacing the link would detach the settings from the place
    // the user chose.
    EXPECT_EQ(settings.final_construct(), FileNotFound);
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(json::parse(read_file(real))["rest_port"], 33334);

    fs::remove(file());
    // The two links point at each other, so no real file can be resolved. The save has to fail
    // without replacing either link by a file.
    fs::create_symlink(folder() / "loop.json", file());
    fs::create_symlink(file(), folder() / "loop.json");
    EXPECT_EQ(settings.save_to_file(file().wstring()), Failure);
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_TRUE(fs::is_symlink(folder() / "loop.json"));
}

// The input lists its keys in descending order, so ascending output cannot come from keeping the
// input order. The comparison also fixes the four-space indent, the unescaped λ and the absence of
// a final newline.
TEST(SettingsDocument, SavesKeysInAscendingOrder)
{
    Settings settings;
    ASSERT_EQ(settings.load(LR"({
        "websocket_port": 4, "rest_port": 3, "legacy_websocket_port": 2, "legacy_tcp_port": 1,
        "install_locations": [{"version": "2.4.10", "path": "/opt/kavrin"}],
        "enable_utilization_telemetry": false,
        "calibration_overrides": [{"name": "LKG-A", "calibration_path": "/c/visual.json"}],
        "autostart_playlists": [{"playlist": "/p/λ.m3u", "head_index": 4294967295}, {"playlist": "/q.json", "name": "n"}],
        "kept": {"anything": 1},
        "allowed_origins": ["https://app.example", "*"]
    })"), Completion);
    EXPECT_EQ(settings.get_allowed_origins(), (std::vector<std::string>{"https://app.example", "*"}));
    std::wstring text;
    ASSERT_EQ(settings.save(text), Completion);
    // The two playlists show the difference between plain and optional fields: the first gives no
    // name but is written with one, while the second gives no head_index and gets none. Unknown
    // members such as "kept" are sorted in among the known ones.
    const std::wstring golden = LR"({
    "allowed_origins": [
        "https://app.example",
        "*"
    ],
    "autostart_playlists": [
        {
            "head_index": 4294967295,
            "name": "",
            "playlist": "/p/λ.m3u"
        },
        {
            "name": "n",
            "playlist": "/q.json"
        }
    ],
    "calibration_overrides": [
        {
            "calibration_path": "/c/visual.json",
            "name": "LKG-A"
        }
    ],
    "enable_utilization_telemetry": false,
    "install_locations": [
        {
            "path": "/opt/kavrin",
            "version": "2.4.10"
        }
    ],
    "kept": {
        "anything": 1
    },
    "legacy_tcp_port": 1,
    "legacy_websocket_port": 2,
    "rest_port": 3,
    "websocket_port": 4
})";
    EXPECT_EQ(text, golden);
}

// An explicit null is treated like a missing member and disappears on saving, whereas an empty
// list is a value and stays. The document's accessor keeps "not set" apart from "empty", but
// get_allowed_origins returns an empty list when nothing is set.
TEST(SettingsDocument, OptionalFieldsAreWrittenOnlyWhenSet)
{
    Settings settings;
    ASSERT_EQ(settings.load(LR"({"autostart_playlists":[],"calibration_overrides":[],"rest_port":null})"), Completion);
    std::wstring text;
    settings.save(text);
    EXPECT_EQ(json::parse(text), json::parse(R"({"autostart_playlists":[],"calibration_overrides":[]})"));
    const SettingsSettings document = settings.document();
    EXPECT_FALSE(document.rest_port());
    EXPECT_FALSE(document.install_locations());
    EXPECT_FALSE(document.allowed_origins());
    EXPECT_TRUE(settings.get_allowed_origins().empty());
    ASSERT_TRUE(document.calibration_overrides());
    EXPECT_TRUE(document.calibration_overrides()->empty());
}

// Each call replaces the list instead of appending, so two entries remain after the second call,
// not three. Setting an empty list of install locations leaves the member present, which is not
// the same as never setting it.
TEST(SettingsDocument, RecordWritersReplaceTheirLists)
{
    SettingsSettings document;
    document.replace_autostart_playlists({SettingsPlaylist(L"/a", L"a", std::nullopt)});
    document.replace_autostart_playlists({SettingsPlaylist(L"/b", L"b", 1u), SettingsPlaylist(L"/c", L"", 2u)});
    ASSERT_EQ(document.autostart_playlists().size(), 2u);
    EXPECT_EQ(document.autostart_playlists().front(), SettingsPlaylist(L"/b", L"b", 1u));
    document.set_install_locations({});
    ASSERT_TRUE(document.install_locations());
    EXPECT_TRUE(document.install_locations()->empty());
    document.clear_autostart_playlists();
    EXPECT_TRUE(document.autostart_playlists().empty());
}

class SettingsFolderTest : public testsupport::XdgHomeTest {};

TEST_F(SettingsFolderTest, ConfigHomeFollowsXdgThenHome)
{
    struct Case {
        const char* xdg; // nullptr: unset
        std::string expected;
    };
    const std::string home_config = home().string() + "/.config";
    // Only an absolute path in the variable is taken. With the variable unset, or holding a
    // relative path, the result is .config below the home folder.
    const Case cases[] = {
        {nullptr, home_config},
        {"", home_config},
        {"relative/path", home_config},
        {"/abs/config", "/abs/config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        // Unset and set are separate states of the environment, so a null pointer must never reach
        // set. The trace above guards against it for the same reason.
        if (c.xdg)
            env.set("XDG_CONFIG_HOME", c.xdg);
        else
            env.unset("XDG_CONFIG_HOME");
        EXPECT_EQ(fs::path(settings_config_home()).string(), c.expected);
    }
}

// Asking for the deepest folder is enough to create the ones above it. The mask looks at the
// owner's bits alone, so the result does not depend on what the umask leaves to group and others.
TEST_F(SettingsFolderTest, FoldersAreCreatedOutermostFirst)
{
    const std::wstring folder = Settings::default_test_assets_folder();
    EXPECT_EQ(fs::path(folder), config_home() / "Veyra/Kavrin/Testing");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(fs::status(config_home() / "Veyra").permissions() & fs::perms::owner_all, fs::perms::owner_all);
}

// The folder to create lies below a regular file, so it cannot be made. The message names the
// prefix that failed, with its trailing slash, and not the full path that was asked for, which
// tells the user where the obstacle is.
TEST_F(SettingsFolderTest, EnsureDirRaisesWhenAPrefixIsAFile)
{
    temp.write("plain", "x");
    const std::wstring path = (temp.path() / "plain/below").wstring();
    try {
        Settings::ensure_dir(path);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to create directory: " + temp.str() + "/plain/");
    }
}

} // namespace
