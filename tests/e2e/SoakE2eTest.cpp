// The program played and cleared many times over HTTP on a private Xvfb showing the maker's
// display: what one cycle costs must come back, and every GPU release must find its list.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Eventually.h"
#include "MakerDisplay.h"
#include "PlaylistCycles.h"
#include "ProcessFigures.h"
#include "ProgramRig.h"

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

TEST(E2eSoak, PlayedAndClearedManyTimesTheProgramComesBackToItsSize)
{
    MakerDisplay maker(kScreenW, kScreenH, kSerial);
    ASSERT_TRUE(maker.error.empty()) << maker.error;
    Home home;
    const unsigned rest_port = free_port();
    std::ofstream(home.settings_file())
        << json{{"autostart_playlists", json::array()}, {"enable_utilization_telemetry", false},
                {"legacy_tcp_port", free_port()}, {"legacy_websocket_port", free_port()},
                {"rest_port", rest_port}, {"websocket_port", free_port()}}
               .dump();
    const auto media = make_cycle_media(maker.drive.path(), 3072);
    ASSERT_EQ(media.size(), 2u) << "ffmpeg made no media";
    const std::vector<std::vector<Medium>> playlists{{media[0]}, {media[1]}, {media[0], media[1]}};

    Program program(home, {}, false, "notify", maker.environment());
    ASSERT_TRUE(program.wait_ready()) << home.log_text();
    CycleClient client(rest_port);
    ASSERT_TRUE(client.enter("soak")) << home.log_text();
    std::string failed;
    const auto settle = [&] {
        testsupport::wait_until_quiet(program.pid(), 30s); // the render thread lets the sources go
        return process_figures(program.pid());
    };

    // The first cycle makes what stays for the program's life (caches, the window's buffers).
    ASSERT_TRUE(client.cycle("first", playlists[2], 1000ms, true, failed)) << failed << "\n" << home.log_text();
    const ProcessFigures after_first = settle();
    ASSERT_TRUE(after_first.read);

    constexpr int kCycles = 24;
    for (int i = 0; i < kCycles; ++i)
        ASSERT_TRUE(client.cycle("p" + std::to_string(i), playlists[static_cast<size_t>(i) % playlists.size()], 700ms,
                                 i % 2 == 0, failed))
            << "cycle " << i << ": " << failed << "\n" << home.log_text();
    ProcessFigures last = settle();
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            last = process_figures(program.pid());
            return last.threads <= after_first.threads;
        },
        std::chrono::seconds(15)))
        << "threads after the first cycle: " << after_first.threads << ", after " << kCycles << ": " << last.threads;
    EXPECT_LT(last.rss_mb - after_first.rss_mb, kGrowthBoundMb)
        << "after the first cycle " << describe(after_first) << "; after " << kCycles << " more " << describe(last);
    std::cout << "after the first cycle " << describe(after_first) << "\nafter " << kCycles << " more "
              << describe(last) << std::endl;

    EXPECT_TRUE(client.leave());
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0));
    const std::string log = home.log_text();
    const auto dropped = log.find("no destructor list");
    EXPECT_EQ(dropped, std::string::npos)
        << "a GPU release was dropped: " << log.substr(dropped == std::string::npos ? 0 : (dropped > 2000 ? dropped - 2000 : 0), 2400);
}

} // namespace
