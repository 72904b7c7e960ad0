// settings.json as users write it: the program reads what it can, serves on the file's ports and
// keeps the file's other members through a start and a save.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ProgramRig.h"

namespace {

using namespace e2etest;
using nlohmann::json;

// The dot at the end of the prefix leaves out settings.json itself. The order is the directory's
// own, so a caller may rely on the first entry only when there is just one.
std::vector<fs::path> copies_aside(const Home& home)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(home.settings_file().parent_path()))
        if (entry.path().filename().string().rfind("settings.json.", 0) == 0)
            found.push_back(entry.path());
    return found;
}

TEST(E2eSettingsTest, EveryReadableMemberKeepsItsValueThroughAStartAndASave)
{
    // The head index is the largest 32-bit unsigned value, so a member passed through a signed
    // 32-bit number would come back changed.
    const json playlist = {{"playlist", "/home/you/desk.m3u"}, {"name", "desk"}, {"head_index", 4294967295u}};
    const unsigned port = free_port();
    // The text port "33335" differs from the default 33334 on purpose: the saved number shows that
    // the default was taken and the text not converted. Two cases share `port`, which works
    // because they run one after the other.
    const struct {
        const char* what;
        json file;
        const char* bad;   // the member that takes its default; "" for none
        json expected;     // the members checked in the file after the save
        unsigned serves;   // 0: the default port, which another copy may hold
    } cases[] = {
        {"only rest_port", {{"rest_port", port}}, "",
         {{"rest_port", port}, {"autostart_playlists", json::array()}, {"websocket_port", 9724}}, port},
        {"a port as text beside a playlist",
         {{"rest_port", "33335"}, {"autostart_playlists", {playlist}}, {"websocket_port", free_port()}},
         "rest_port", {{"rest_port", 33334}, {"autostart_playlists", {playlist}}}, 0},
        {"the switch as text beside a port and a playlist",
         {{"enable_utilization_telemetry", "yes"}, {"rest_port", port}, {"autostart_playlists", {playlist}},
          {"websocket_port", free_port()}, {"legacy_websocket_port", free_port()}, {"legacy_tcp_port", free_port()}},
         "enable_utilization_telemetry", {{"rest_port", port}, {"autostart_playlists", {playlist}}}, port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Home home;
        const std::string text = c.file.dump(4);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the program starts.
        std::ofstream(home.settings_file()) << text;
        {
            // The inner scope ends this program before its log is read and the verb below starts
            // on the same home folder.
            Program program(home, {});
            ASSERT_TRUE(program.wait_ready()) << home.log_text();
            if (c.serves) {
                httplib::Client client("127.0.0.1", static_cast<int>(c.serves));
                client.set_read_timeout(10, 0);
                const auto answer = client.Put("/kavrin_version", "{}", "application/json");
                ASSERT_TRUE(answer) << "nothing serves on the file's port " << c.serves;
                EXPECT_NE(answer->body.find("Completion"), std::string::npos) << answer->body;
            }
            program.signal(SIGTERM);
            EXPECT_EQ(program.wait_exit(10s), std::optional<int>(0));
        }
        const std::string log = home.log_text();
        const std::string bad = std::string("Settings: \"") + c.bad + "\"";
        // This counts the Warnings about any member and the next check the one naming the bad
        // member, so together they rule out a complaint about a good one.
        EXPECT_EQ(count_of(log, "[Warning] Settings: "), *c.bad ? 1u : 0u) << log;
        if (*c.bad) {
            EXPECT_EQ(count_of(log, "[Warning] " + bad), 1u) << log;
        }
        // A save by another start: the installer's verb records the install.
        Program verb(home, {"/register_install"}, false, "verb");
        EXPECT_EQ(verb.wait_exit(30s), std::optional<int>(0));
        const json saved = json::parse(read_file(home.settings_file()));
        for (const auto& [key, value] : c.expected.items())
            EXPECT_EQ(saved[key], value) << key << " in " << saved.dump();
        // Proves that the save took place. Without it the last case could pass on a file nobody
        // rewrote, since that already holds the expected port and playlist.
        EXPECT_TRUE(saved.contains("install_locations")) << saved.dump();
        if (*c.bad) {
            // The bad member may be missing or hold another value, but its unreadable text must
            // not come back.
            EXPECT_FALSE(saved.contains(c.bad) && saved[c.bad] == c.file[c.bad]) << saved.dump();
        }
        const auto aside = copies_aside(home);
        ASSERT_EQ(aside.size(), *c.bad ? 1u : 0u);
        if (*c.bad) {
            // The copy must match the written text byte for byte, so the value that gave way to a
            // default can still be found there.
            EXPECT_EQ(read_file(aside[0]), text);
        }
    }
}

} // namespace
