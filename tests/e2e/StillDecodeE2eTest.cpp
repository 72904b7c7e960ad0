// Stills through the program as a client plays them, on a private Xvfb with a maker display:
// a playlist whose first items fail one after another still reaches its good picture, and a
// still that takes seconds to decode holds neither the display's picture nor other clients.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "MakerDisplay.h"
#include "PlaylistCycles.h"
#include "ProgramRig.h"
#include "base64/base64.h"
#include "gpu/Image.h"

namespace stilldecodetest {
namespace {

using namespace e2etest;
using nlohmann::json;
using Rgb8 = std::array<int, 3>;

constexpr int kPanelW = 768, kPanelH = 432;

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A solid picture of `colour` saved at `path` in the format of its extension.
bool save_solid(const std::string& path, unsigned width, unsigned height, const Rgb8& colour)
{
    Image picture(width, height, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    if (!picture.ImageData())
        return false;
    for (uint64_t i = 0; i + 3 < picture.ByteSize(); i += 4) {
        for (int k = 0; k < 3; ++k)
            picture.ImageData()[i + k] = uint8_t(colour[k]);
        picture.ImageData()[i + 3] = 255;
    }
    return picture.SaveImage(path, true) == Completion;
}

// The brightest value of each channel over the middle of the panel: the panel dims each
// subpixel by its place in the view cone, the brightest show the picture undimmed.
Rgb8 middle_colour(Image& panel)
{
    Rgb8 brightest{0, 0, 0};
    for (unsigned y = panel.Height() / 4; y < 3 * panel.Height() / 4; ++y)
        for (unsigned x = panel.Width() / 4; x < 3 * panel.Width() / 4; ++x) {
            const unsigned char* p = panel.ImageData() + size_t(y) * panel.Pitch() + size_t(x) * 4;
            for (int k = 0; k < 3; ++k)
                brightest[k] = std::max(brightest[k], int(p[k]));
        }
    return brightest;
}

int colour_distance(const Rgb8& a, const Rgb8& b)
{
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

class E2eStillDecodeTest : public EnteredProgramTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(maker.error.empty()) << maker.error;
        start_and_enter(maker.environment(), "stills");
    }

    std::string status_of(const json& reply) { return reply.value("/status/value"_json_pointer, "<none>"); }

    // The playlist `name` of `uris` (quilts of `columns` x `rows` views), each shown for
    // `shown_ms`, played on the display.
    void play(const std::vector<std::string>& uris, int shown_ms, const std::string& name = "p", int columns = 1,
              int rows = 1)
    {
        std::string failed;
        ASSERT_TRUE(client->route("/instance_playlist", {{"name", name}, {"loop", true}}, failed)) << failed;
        for (size_t i = 0; i < uris.size(); ++i) {
            const auto [status, reply] =
                client->put("/insert_playlist_entry",
                            {{"orchestration", client->guid()}, {"name", name}, {"index", i}, {"uri", uris[i]},
                             {"rows", rows}, {"cols", columns}, {"durationMS", shown_ms}});
            ASSERT_EQ(status_of(reply), "Completion") << uris[i] << " " << reply.dump();
        }
        const auto [status, played] =
            client->put("/play_playlist", {{"orchestration", client->guid()}, {"name", name}, {"head_index", -1}});
        ASSERT_EQ(status_of(played), "Completion") << played.dump();
    }

    // The panel as read back; empty when the readback failed.
    std::shared_ptr<Image> read_back()
    {
        const auto [status, reply] = client->put("/readback", {{"orchestration", client->guid()}, {"head_index", -1}});
        if (status != 200 || status_of(reply) != "Completion")
            return nullptr;
        const std::string png = base64_decode(reply.value("/payload/value/readback/value"_json_pointer, ""));
        auto picture = Image::LoadImage(FILE_IMAGE_PNG, reinterpret_cast<const unsigned char*>(png.data()),
                                        static_cast<unsigned long>(png.size()), true);
        if (!picture || picture->Width() != unsigned(kPanelW) || picture->Height() != unsigned(kPanelH))
            return nullptr;
        return picture;
    }

    MakerDisplay maker{kPanelW, kPanelH};
    TempDir media;
};

TEST_F(E2eStillDecodeTest, APlaylistOfFailingItemsShowsTheGoodPictureAfterThemAndLogsEachFailureOnce)
{
    // An icon whose one entry is an RLE8 bitmap that claims 16384 x 16384 pixels and holds none:
    // it opens as a video, and not one picture decodes.
    const std::string icon = (media.path() / "icon.ico").string();
    {
        const auto le16 = [](std::string& out, unsigned v) { out += char(v & 0xff), out += char(v >> 8); };
        const auto le32 = [&](std::string& out, uint32_t v) { le16(out, v & 0xffff), le16(out, v >> 16); };
        std::string bitmap;
        for (const uint32_t v : {40u, 16384u, 32768u})
            le32(bitmap, v);
        le16(bitmap, 1), le16(bitmap, 8);
        for (const uint32_t v : {1u, 16u, 0u, 0u, 0u, 0u}) // RLE8, then sizes and colour counts
            le32(bitmap, v);
        for (int i = 0; i < 8; ++i)
            bitmap += std::string("\0\1", 2); // end of bitmap
        std::string file;
        le16(file, 0), le16(file, 1), le16(file, 1); // an icon of one entry
        file += std::string(4, '\0');               // 256 x 256, no palette
        le16(file, 1), le16(file, 8);
        le32(file, uint32_t(bitmap.size())), le32(file, 22);
        std::ofstream(icon, std::ios::binary) << file << bitmap;
    }
    // Random bytes behind a PNG's signature: insert takes it (bytes that are no PNG at all are
    // refused there), its load fails.
    const std::string noise = (media.path() / "noise.png").string();
    {
        std::mt19937 random(7);
        std::ofstream out(noise, std::ios::binary);
        out << std::string("\x89PNG\r\n\x1a\n", 8);
        for (int i = 0; i < 4096; ++i)
            out.put(char(random() & 0xff));
    }
    // A video of an HDR curve, which the display has no picture for.
    const std::string hdr = (media.path() / "hdr.mp4").string();
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=128x72:rate=10:duration=1", "-c:v", "libx264",
                            "-color_trc", "smpte2084", hdr}));
    const Rgb8 good_colour{200, 120, 40};
    const std::string good = (media.path() / "good.png").string();
    ASSERT_TRUE(save_solid(good, 128, 72, good_colour));

    play({icon, noise, hdr, good}, 1000);
    const std::array<std::string, 3> failures = {
        "Unable to show " + icon + ": no picture in it decodes", "Unable to load " + noise,
        "Unable to show " + hdr + ": colour transfer smpte2084 is not supported"};
    const bool all_failed = testsupport::eventually([&] {
        const std::string log = home.log_text();
        return std::all_of(failures.begin(), failures.end(), [&](const auto& line) { return count_of(log, line) > 0; });
    }, 20s);
    const auto last_failure = std::chrono::steady_clock::now();
    ASSERT_TRUE(all_failed) << home.log_text();

    bool shown = false;
    Rgb8 last{};
    for (int i = 0; i < 100 && !shown && std::chrono::steady_clock::now() - last_failure < 2s; ++i) {
        if (const auto panel = read_back())
            shown = colour_distance(last = middle_colour(*panel), good_colour) <= 2;
    }
    EXPECT_TRUE(shown) << "shows (" << last[0] << "," << last[1] << "," << last[2] << ")\n" << home.log_text();
    // The log is written behind the picture: its line may come a moment later.
    EXPECT_TRUE(testsupport::eventually([&] { return count_of(home.log_text(), "Loading " + good) >= 1; }, 5s))
        << home.log_text();
    const std::string log = home.log_text();
    for (const auto& line : failures)
        EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
}

bool same_pixels(Image& a, Image& b)
{
    return a.Width() == b.Width() && a.Height() == b.Height() && a.ByteSize() == b.ByteSize() &&
           std::memcmp(a.ImageData(), b.ImageData(), a.ByteSize()) == 0;
}

// A still that takes seconds to decode, played after a shown quilt: the display shows the
// quilt's picture until the still's is there, readbacks are answered pass by pass, and another
// client's requests are not held.
TEST_F(E2eStillDecodeTest, AStillThatTakesSecondsToDecodeHoldsNeitherThePictureShownNorOtherClients)
{
    const std::string quilt = (media.path() / "quilt_qs2x2a1.png").string();
    ASSERT_TRUE(save_solid(quilt, 256, 256, {40, 150, 220}));
    // About two seconds of decoding here; its picture is 512 MiB.
    const std::string big = (media.path() / "big.jpg").string();
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=16384x8192", "-frames:v", "1", "-q:v", "2", big}));

    play({quilt}, 60000, "quilt", 2, 2);
    std::shared_ptr<Image> shown;
    ASSERT_TRUE(testsupport::eventually([&] {
        const auto first = read_back();
        const auto second = read_back();
        shown = second;
        return first && second && middle_colour(*second) != Rgb8{0, 0, 0} && same_pixels(*first, *second);
    }, 20s)) << "the quilt was not shown\n" << home.log_text();

    std::atomic<bool> probing{true};
    std::atomic<long long> slowest_version_ms{0};
    std::atomic<int> versions{0};
    std::thread other([&] {
        httplib::Client version_client("127.0.0.1", static_cast<int>(rest));
        version_client.set_read_timeout(10, 0);
        for (int i = 0; i < 1000 && probing; ++i) {
            const auto sent = std::chrono::steady_clock::now();
            const auto reply = version_client.Put("/kavrin_version", "{}", "application/json");
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
            EXPECT_TRUE(reply && reply->status == 200);
            slowest_version_ms = std::max<long long>(slowest_version_ms, took.count());
            ++versions;
            std::this_thread::sleep_for(50ms);
        }
    });

    play({big}, 60000, "still");
    const auto played = std::chrono::steady_clock::now();
    const auto logged = [&](const std::string& what) { return count_of(home.log_text(), what + big) > 0; };
    // Readbacks while it decodes, not into its upload (on the render thread, as every upload,
    // and the server answers requests one after another).
    int kept = 0;
    std::chrono::milliseconds slowest_readback{0}, any_readback{0};
    for (int i = 0; i < 400 && !logged("Loading ") && std::chrono::steady_clock::now() - played < 700ms; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        const auto panel = read_back();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        ASSERT_TRUE(panel) << "a readback failed\n" << home.log_text();
        any_readback = std::max(any_readback, took);
        if (logged("Loading "))
            break; // this one may have waited for the upload's pass
        EXPECT_TRUE(same_pixels(*panel, *shown)) << "the display let go of the quilt's picture";
        ++kept;
        slowest_readback = std::max(slowest_readback, took);
    }
    EXPECT_TRUE(testsupport::eventually([&] { return logged("Showing "); }, 30s)) << home.log_text();
    probing = false;
    other.join();
    const auto panel = read_back();
    const bool changed = panel && !same_pixels(*panel, *shown);
    EXPECT_TRUE(changed) << "the still was never shown\n" << home.log_text();
    EXPECT_GE(kept, 3) << "the decode was over before the readbacks: they tested nothing";
    EXPECT_GT(versions, 3);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const long long version_bound_ms = 1000, readback_bound_ms = 3000;
#else
    const long long version_bound_ms = 200, readback_bound_ms = 1000;
#endif
    // The server answers one request at a time: a probe sent behind a readback waits for it,
    // and the last readback may have waited for the pass that uploads the picture.
    EXPECT_LT(slowest_version_ms, std::max<long long>(version_bound_ms, any_readback.count() + 100))
        << "another client was held";
    EXPECT_LT(slowest_readback.count(), readback_bound_ms) << "a readback waited on the decode";
}

} // namespace
} // namespace stilldecodetest
