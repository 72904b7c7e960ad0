// The program played and cleared many times over HTTP on a private Xvfb showing the maker's
// display: what one cycle costs must come back, and every GPU release must find its list.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Eventually.h"
#include "PlaylistCycles.h"
#include "ProcessFigures.h"
#include "ProgramRig.h"
#include "MakerDisplay.h"
#include "base64/base64.h"

namespace {

using namespace e2etest;
using nlohmann::json;
using testsupport::describe;
using testsupport::process_figures;
using testsupport::ProcessFigures;

constexpr int kScreenW = 768;
constexpr int kScreenH = 432;
const char* const kSerial = "QVT-A123456";
// A 3072 x 3072 still is 36 MB as a texture: a cycle that kept it would pass this in a few.
constexpr double kGrowthBoundMb = 120;

// The program on a private Xvfb showing the maker's display, a temporary folder as its drive,
// and the media the cycles play.
class E2eSoak : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(maker.error.empty()) << maker.error;
        rest_port = write_settings_on_free_ports(home);
        media = make_cycle_media(maker.drive.path(), 3072);
        ASSERT_EQ(media.size(), 2u) << "ffmpeg made no media";
        program = std::make_unique<Program>(
            home, std::vector<std::string>{}, false, "notify", maker.environment());
        ASSERT_TRUE(program->wait_ready()) << home.log_text();
    }
    // What the program holds once the render thread let the sources go.
    ProcessFigures settle()
    {
        testsupport::wait_until_quiet(program->pid(), 30s);
        return process_figures(program->pid());
    }
    // Waits (at most 15 s) for the threads to come back to `before`'s, and checks the memory.
    void expect_back_to(const ProcessFigures& before, const std::string& after_what)
    {
        ProcessFigures last = settle();
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                last = process_figures(program->pid());
                return last.threads <= before.threads;
            },
            std::chrono::seconds(15)))
            << "threads before: " << before.threads << ", after " << after_what << ": " << last.threads;
        EXPECT_LT(last.rss_mb - before.rss_mb, kGrowthBoundMb)
            << "before " << describe(before) << "; after " << after_what << " " << describe(last);
        std::cout << "before " << describe(before) << "\nafter " << after_what << " " << describe(last) << std::endl;
    }
    void end_program()
    {
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait_exit(30s), std::optional<int>(0));
        const std::string log = home.log_text();
        const auto dropped = log.find("no destructor list");
        EXPECT_EQ(dropped, std::string::npos)
            << "a GPU release was dropped: "
            << log.substr(dropped == std::string::npos ? 0 : (dropped > 2000 ? dropped - 2000 : 0), 2400);
    }

    MakerDisplay maker{kScreenW, kScreenH, kSerial};
    Home home;
    unsigned rest_port = 0;
    std::vector<Medium> media;
    std::unique_ptr<Program> program;
};

TEST_F(E2eSoak, PlayedAndClearedManyTimesTheProgramComesBackToItsSize)
{
    const std::vector<std::vector<Medium>> playlists{{media[0]}, {media[1]}, {media[0], media[1]}};
    CycleClient client(rest_port);
    ASSERT_TRUE(client.enter("soak")) << home.log_text();
    std::string failed;

    // The first cycle makes what stays for the program's life (caches, the window's buffers).
    ASSERT_TRUE(client.cycle("first", playlists[2], 1000ms, true, failed)) << failed << "\n" << home.log_text();
    const ProcessFigures after_first = settle();
    ASSERT_TRUE(after_first.read);

    constexpr int kCycles = 24;
    for (int i = 0; i < kCycles; ++i)
        ASSERT_TRUE(client.cycle("p" + std::to_string(i), playlists[static_cast<size_t>(i) % playlists.size()], 700ms,
                                 i % 2 == 0, failed))
            << "cycle " << i << ": " << failed << "\n" << home.log_text();
    expect_back_to(after_first, std::to_string(kCycles) + " more cycles");

    EXPECT_TRUE(client.leave());
    end_program();
}

// Clients that play and leave without clearing: each picture stays on the display after its
// client left, and ends once the next one replaces it.
TEST_F(E2eSoak, APictureOutlivesItsClientAndWhatItHeldComesBackOnceReplaced)
{
    CycleClient warm(rest_port);
    ASSERT_TRUE(warm.enter("warm")) << home.log_text();
    std::string failed;
    ASSERT_TRUE(warm.cycle("first", {media[0], media[1]}, 1000ms, true, failed)) << failed << "\n" << home.log_text();
    ASSERT_TRUE(warm.leave());
    const ProcessFigures after_first = settle();
    ASSERT_TRUE(after_first.read);

    // What the display shows, read by a client of orchestration `guid`: "" when it is not a PNG.
    const auto readback = [&](CycleClient& client, const std::string& guid) {
        const auto [status, reply] = client.put("/readback", {{"orchestration", guid}, {"head_index", -1}});
        const std::string bytes = reply.is_object() ? reply.value("/payload/value/readback/value"_json_pointer, "") : "";
        return base64_decode(bytes);
    };
    // A client that plays a looping playlist and leaves without clearing it.
    const auto play_and_leave = [&](const std::string& name, const std::vector<Medium>& items) {
        CycleClient client(rest_port);
        if (!client.enter(name) || !client.build(name, items, true, failed) ||
            !client.route("/play_playlist", {{"name", name}, {"head_index", -1}}, failed))
            return false;
        std::this_thread::sleep_for(700ms);
        return client.leave();
    };

    // A looping still quilt, shown when its client leaves, is what a new client reads back.
    {
        CycleClient player(rest_port);
        ASSERT_TRUE(player.enter("player"));
        std::string blank, shown, again;
        ASSERT_TRUE(testsupport::eventually([&] { return !(blank = readback(player, player.guid())).empty(); }, 15s));
        ASSERT_TRUE(player.build("still", {media[0]}, true, failed) &&
                    player.route("/play_playlist", {{"name", "still"}, {"head_index", -1}}, failed))
            << failed;
        // Settled: two readbacks in a row alike, and not the empty display.
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                shown = std::exchange(again, readback(player, player.guid()));
                return !again.empty() && again == shown && again != blank;
            },
            30s))
            << "the still never reached the display\n" << home.log_text();
        ASSERT_TRUE(player.leave());
        std::this_thread::sleep_for(2500ms);
        CycleClient watcher(rest_port);
        ASSERT_TRUE(watcher.enter("watcher"));
        EXPECT_TRUE(readback(watcher, watcher.guid()) == shown) << "the display let the picture go with its client";
        ASSERT_TRUE(watcher.leave());
    }

    // Pictures (a large still and a video with its decoder) left on the display by one client
    // after another, each replacing the one before, then cleared by a last client.
    constexpr int kLeavers = 6;
    for (int i = 0; i < kLeavers; ++i)
        ASSERT_TRUE(play_and_leave("left" + std::to_string(i), {media[0], media[1]}))
            << "leaver " << i << ": " << failed << "\n" << home.log_text();
    CycleClient last(rest_port);
    ASSERT_TRUE(last.enter("last"));
    ASSERT_TRUE(last.cycle("clear", {media[0]}, 700ms, false, failed)) << failed;
    // Measured as the first was: with no client in (an orchestration has a thread of its own).
    ASSERT_TRUE(last.leave());
    expect_back_to(after_first, std::to_string(kLeavers) + " clients that left their picture");
    end_program();
}

// An RGB-D picture is converted at the route's default quilt size (8192 x 8192: a quilt and its
// depth of 256 MiB each) a slice of views per pass; its window hidden and its playlist deleted
// meanwhile, the conversion goes, though a hidden window draws nothing.
TEST_F(E2eSoak, AConversionOnAWindowHiddenMeanwhileGoesWithItsPlaylist)
{
    const std::string rgbd = (maker.drive.path() / "rgbd.png").string();
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1024x1024", "-f", "lavfi", "-i",
                            "gradients=size=1024x1024", "-filter_complex", "[0][1]hstack", "-frames:v", "1", rgbd}));
    const nlohmann::json extra{{"isRGBD", 1}, {"depth_loc", 2}};
    CycleClient client(rest_port);
    ASSERT_TRUE(client.enter("hider")) << home.log_text();
    std::string failed;
    // A small conversion first, for what the first one makes once (programs, the grid).
    ASSERT_TRUE(client.cycle("warm", {media[0]}, 1000ms, false, failed)) << failed;
    const ProcessFigures before = settle();
    ASSERT_TRUE(before.read);

    ASSERT_TRUE(client.build("rgbd", {{rgbd, 5, 9, 0.75}}, true, failed, extra) &&
                client.route("/play_playlist", {{"name", "rgbd"}, {"head_index", -1}}, failed))
        << failed;
    std::this_thread::sleep_for(700ms); // a few slices drawn
    ASSERT_TRUE(client.route("/show_window", {{"head_index", -1}, {"show_window", false}}, failed)) << failed;
    ASSERT_TRUE(client.route("/delete_playlist", {{"name", "rgbd"}}, failed)) << failed;
    ASSERT_TRUE(client.leave());
    const ProcessFigures after = settle();
    ASSERT_TRUE(after.read);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator keeps what was freed (the quilt among it).
    EXPECT_LT(after.rss_mb - before.rss_mb, 150) << "before " << describe(before) << "; after " << describe(after);
#endif
    end_program();
}

} // namespace
