// Quilt videos as encoders make them, played through the program as a client plays them, on a
// private Xvfb whose output carries a maker EDID: each clip is four solid colours (a 1 x 1
// quilt in the panel's aspect), and each quadrant of the read-back display must show the colour
// the clip was made from, whatever the clip's matrix, primaries, range and bit depth. A clip of
// tags the display cannot show (HDR curves, constant-luminance BT.2020) fails its item with a
// Warning and the playlist goes on to a still.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "MakerDisplay.h"
#include "PlaylistCycles.h"
#include "ProgramRig.h"
#include "base64/base64.h"
#include "gpu/Image.h"

namespace {

using namespace e2etest;
using nlohmann::json;
using Rgb8 = std::array<int, 3>;

constexpr int kPanelW = 768, kPanelH = 432;
// The clips' quadrants, top left, top right, bottom left, bottom right.
constexpr std::array<Rgb8, 4> kQuadrants = {Rgb8{30, 160, 60}, Rgb8{200, 50, 20}, Rgb8{40, 70, 210},
                                            Rgb8{230, 230, 230}};
// 8-bit YUV rounding and chroma subsampling.
constexpr int kTolerance = 6;
const char* const kQuilt = "_qs1x1a1.77778";

// The largest channel difference.
int colour_distance(const Rgb8& a, const Rgb8& b)
{
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

std::string hex_colour(const Rgb8& c)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X%02X%02X", c[0], c[1], c[2]);
    return text;
}

// The four quadrants as RGB, 2 s at 10 frames a second, 128 x 72, then `convert` (the filters
// that make the clip's YUV from them).
std::string quadrant_clip_graph(const std::string& convert)
{
    std::string graph;
    const char* names[] = {"a", "b", "c", "d"};
    for (size_t k = 0; k < kQuadrants.size(); ++k)
        graph += "color=c=" + hex_colour(kQuadrants[k]) + ":s=64x36:r=10:d=2,format=rgb24[" + names[k] + "];";
    return graph + "[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack," + convert;
}

struct ColourClip {
    const char* name;
    const char* extension;
    std::string convert;            // filters from RGB to the clip's YUV
    std::vector<std::string> codec; // encoder and tags
};

std::vector<ColourClip> colour_clips()
{
    const std::vector<std::string> bt601{"-colorspace", "smpte170m", "-color_primaries", "smpte170m",
                                         "-color_trc", "smpte170m", "-color_range", "tv"};
    const std::vector<std::string> bt709{"-colorspace", "bt709", "-color_primaries", "bt709",
                                         "-color_trc", "bt709", "-color_range", "tv"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::string> x264{"-c:v", "libx264", "-crf", "5"};
    const std::vector<std::string> x265{"-c:v", "libx265", "-crf", "5", "-x265-params", "log-level=error"};
    const std::vector<std::string> vp9{"-c:v", "libvpx-vp9", "-deadline", "realtime", "-crf", "10", "-b:v", "0"};
    const std::string limited601 = "scale=out_color_matrix=bt601:out_range=tv,format=yuv420p";
    const std::string limited709 = "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p";
    // BT.709 YUV kept at 12 bits for ffmpeg's colorspace filter, which makes the clip's 8 bits
    // with `to` (its matrix, or all of BT.2020's properties) in `format`.
    const auto from709 = [](const std::string& to, const std::string& format = "yuv420p") {
        return "scale=out_color_matrix=bt709:out_range=tv,format=yuv444p12le,colorspace=iall=bt709:irange=tv:" + to +
               ":range=tv:format=" + format;
    };
    const auto tagged = [](const std::string& matrix) {
        return std::vector<std::string>{"-colorspace", matrix, "-color_range", "tv"};
    };
    const std::vector<std::string> bt2020{"-colorspace", "bt2020nc", "-color_primaries", "bt2020",
                                          "-color_trc", "bt2020-10", "-color_range", "tv"};
    const auto deep709 = [](const std::string& range, const std::string& format) {
        return "scale=out_color_matrix=bt709:out_range=" + range + ",format=" + format;
    };
    const std::vector<std::string> bt709pc{"-colorspace", "bt709", "-color_primaries", "bt709",
                                           "-color_trc", "bt709", "-color_range", "pc"};
    return {
        {"h264-untagged", "mp4", limited601, x264},
        {"h264-bt601", "mp4", limited601, with(x264, bt601)},
        {"h264-bt709", "mp4", limited709, with(x264, bt709)},
        {"hevc-bt709", "mp4", limited709, with(x265, bt709)},
        {"vp9-bt709", "webm", limited709, with(vp9, bt709)},
        {"h264-bt709-444", "mp4", "scale=out_color_matrix=bt709:out_range=tv,format=yuv444p", with(x264, bt709)},
        {"mjpeg-yuvj420p", "avi", "scale=out_color_matrix=bt601:out_range=pc,format=yuvj420p",
         {"-c:v", "mjpeg", "-q:v", "2"}},
        {"h264-yuv420p-pc", "mp4", "scale=out_color_matrix=bt601:out_range=pc,format=yuv420p",
         with(x264, {"-color_range", "pc"})},
        {"vp9-bt709-pc", "webm", "scale=out_color_matrix=bt709:out_range=pc,format=yuv420p",
         with(vp9, {"-colorspace", "bt709", "-color_range", "pc"})},
        {"h264-bt2020", "mp4", from709("all=bt2020"), with(x264, bt2020)},
        {"h264-smpte240m", "mp4", from709("all=bt709:space=smpte240m"), with(x264, tagged("smpte240m"))},
        {"h264-fcc", "mp4", from709("all=bt709:space=fcc"), with(x264, tagged("fcc"))},
        // The filter's 4:2:0 YCgCo has Co scaled wrong; its 4:4:4 is right.
        {"h264-ycgco-444", "mp4", from709("all=bt709:space=ycgco", "yuv444p"), with(x264, tagged("ycgco"))},
        {"hevc-10bit-bt709", "mp4", deep709("tv", "yuv420p10le"), with(x265, bt709)},
        {"hevc-10bit-bt709-pc", "mp4", deep709("pc", "yuv420p10le"), with(x265, bt709pc)},
        {"hevc-12bit-bt709-444", "mp4", deep709("tv", "yuv444p12le"), with(x265, bt709)},
        {"vp9-10bit-bt709", "webm", deep709("tv", "yuv420p10le"), with(vp9, bt709)},
        {"vp9-10bit-bt709-pc", "webm", deep709("pc", "yuv420p10le"), with(vp9, bt709pc)},
    };
}

// The panel as the program read it back; empty when the readback failed.
std::shared_ptr<Image> read_back_panel(CycleClient& client)
{
    const auto [status, reply] = client.put("/readback", {{"orchestration", client.guid()}, {"head_index", -1}});
    if (status != 200 || !reply.is_object())
        return nullptr;
    const std::string png = base64_decode(reply.value("/payload/value/readback/value"_json_pointer, ""));
    auto picture = Image::LoadImage(FILE_IMAGE_PNG, reinterpret_cast<const unsigned char*>(png.data()),
                                    static_cast<unsigned long>(png.size()), true);
    if (!picture || picture->Width() != unsigned(kPanelW) || picture->Height() != unsigned(kPanelH))
        return nullptr;
    return picture;
}

// What the quadrant (qx, qy) shows over the middle half of it, away from its edges where the
// colours meet and chroma is shared: each channel's brightest subpixel. The panel dims each
// subpixel by its place in the view cone; the brightest ones show the picture undimmed.
Rgb8 quadrant_colour(Image& panel, int qx, int qy)
{
    Rgb8 brightest{0, 0, 0};
    const int w = kPanelW / 2, h = kPanelH / 2;
    for (int y = qy * h + h / 4; y < qy * h + 3 * h / 4; ++y)
        for (int x = qx * w + w / 4; x < qx * w + 3 * w / 4; ++x) {
            const unsigned char* p = panel.ImageData() + size_t(y) * panel.Pitch() + size_t(x) * 4;
            for (int k = 0; k < 3; ++k)
                brightest[k] = std::max(brightest[k], int(p[k]));
        }
    return brightest;
}

std::string rgb_text(const Rgb8& c)
{
    return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

class E2eVideoColoursTest : public EnteredProgramTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(maker.error.empty()) << maker.error;
        start_and_enter(maker.environment(), "colours");
    }

    MakerDisplay maker{kPanelW, kPanelH};
    TempDir media;
};

TEST_F(E2eVideoColoursTest, EachClipShowsTheColoursItWasMadeFromWhateverItsMatrixAndRange)
{
    for (const auto& clip : colour_clips()) {
        SCOPED_TRACE(clip.name);
        const std::string path = (media.path() / (std::string(clip.name) + kQuilt + "." + clip.extension)).string();
        std::vector<std::string> args{"-filter_complex", quadrant_clip_graph(clip.convert)};
        args.insert(args.end(), clip.codec.begin(), clip.codec.end());
        args.push_back(path);
        ASSERT_TRUE(run_ffmpeg(args)) << "ffmpeg could not make the clip";

        std::string failed;
        ASSERT_TRUE(client->build(clip.name, {{path, 1, 1, 128.0 / 72.0}}, true, failed)) << failed;
        ASSERT_TRUE(client->route("/play_playlist", {{"name", clip.name}, {"head_index", -1}}, failed)) << failed;
        std::string last = "no readback";
        const bool shown = testsupport::eventually([&] {
            std::this_thread::sleep_for(100ms);
            const auto panel = read_back_panel(*client);
            if (!panel)
                return false;
            last.clear();
            bool all = true;
            for (int q = 0; q < 4; ++q) {
                const Rgb8 shown = quadrant_colour(*panel, q % 2, q / 2);
                if (colour_distance(shown, kQuadrants[q]) > kTolerance) {
                    all = false;
                    last += " quadrant " + std::to_string(q) + ": " + rgb_text(kQuadrants[q]) + " shows as " +
                            rgb_text(shown);
                }
            }
            return all;
        }, 30s);
        EXPECT_TRUE(shown) << last << "\n" << (shown ? "" : home.log_text());
        // The previous clip showed the same colours: a failed item must not pass for its picture.
        EXPECT_EQ(count_of(home.log_text(), "Unable to show " + path), 0u) << home.log_text();
        ASSERT_TRUE(client->route("/delete_playlist", {{"name", clip.name}}, failed)) << failed;
    }
}

// Clips tagged with what an SDR display has no picture for, and the Warning each gives.
struct UnshowableClip {
    const char* name;
    std::vector<std::string> tags;
    const char* why;
};

TEST_F(E2eVideoColoursTest, ClipsOfUnshowableTagsFailTheirItemsWithOneWarningEachAndThePlaylistShowsTheNextItem)
{
    const std::vector<UnshowableClip> clips = {
        {"pq", {"-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "smpte2084"},
         "colour transfer smpte2084 is not supported"},
        {"hlg", {"-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "arib-std-b67"},
         "colour transfer arib-std-b67 is not supported"},
        {"bt2020-constant-luminance", {"-colorspace", "bt2020c", "-color_primaries", "bt2020", "-color_trc", "bt2020-10"},
         "colour matrix bt2020c is not supported"},
    };
    std::vector<std::string> videos, warnings;
    for (const auto& clip : clips) {
        videos.push_back((media.path() / (std::string(clip.name) + kQuilt + ".mp4")).string());
        std::vector<std::string> args{"-filter_complex", quadrant_clip_graph("format=yuv420p"), "-c:v", "libx264"};
        args.insert(args.end(), clip.tags.begin(), clip.tags.end());
        args.push_back(videos.back());
        ASSERT_TRUE(run_ffmpeg(args)) << clip.name;
        warnings.push_back("Unable to show " + videos.back() + ": " + clip.why + "; it counts as shown");
    }
    const Rgb8 still_colour{200, 120, 40};
    const std::string still = (media.path() / (std::string("still") + kQuilt + ".png")).string();
    {
        Image picture(128, 72, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
        for (uint64_t i = 0; i + 3 < picture.ByteSize(); i += 4) {
            for (int k = 0; k < 3; ++k)
                picture.ImageData()[i + k] = uint8_t(still_colour[k]);
            picture.ImageData()[i + 3] = 255;
        }
        ASSERT_EQ(picture.SaveImage(still, true), Completion);
    }

    std::string failed;
    ASSERT_TRUE(client->route("/instance_playlist", {{"name", "p"}, {"loop", true}}, failed)) << failed;
    std::vector<std::string> items = videos;
    items.push_back(still);
    for (size_t index = 0; index < items.size(); ++index) {
        const auto [status, reply] = client->put(
            "/insert_playlist_entry", {{"orchestration", client->guid()}, {"name", "p"}, {"index", index},
                                       {"uri", items[index]}, {"rows", 1}, {"cols", 1}, {"aspect", 128.0 / 72.0},
                                       {"durationMS", 1000}});
        EXPECT_EQ(reply.value("/status/value"_json_pointer, ""), "Completion") << items[index] << " " << reply.dump();
    }
    const auto [status, played] = client->put("/play_playlist", {{"orchestration", client->guid()}, {"name", "p"},
                                                                 {"head_index", -1}});
    EXPECT_EQ(played.value("/status/value"_json_pointer, ""), "Completion") << played.dump();

    for (const auto& warning : warnings)
        EXPECT_TRUE(testsupport::eventually([&] { return count_of(home.log_text(), warning) == 1; }, 20s))
            << warning << "\n" << home.log_text();
    // The still comes next, and the display shows it.
    std::string last = "no readback";
    EXPECT_TRUE(testsupport::eventually([&] {
        std::this_thread::sleep_for(100ms);
        const auto panel = read_back_panel(*client);
        if (!panel)
            return false;
        const Rgb8 shown = quadrant_colour(*panel, 0, 0);
        last = rgb_text(shown);
        return colour_distance(shown, still_colour) <= 2;
    }, 20s)) << "the still shows as " << last << "\n" << home.log_text();

    // The playlist goes round: the still is shown again in turn, each second or so, and the
    // failing items take their turns without a second Warning inside the minute.
    const std::string still_shown = "Loading " + still;
    const size_t shown_before = count_of(home.log_text(), still_shown);
    std::this_thread::sleep_for(5s);
    const std::string log = home.log_text();
    const size_t shown = count_of(log, still_shown) - shown_before;
    EXPECT_GE(shown, 2u) << log;
    EXPECT_LE(shown, 7u) << "each showing lasts its second\n" << log;
    for (const auto& warning : warnings)
        EXPECT_EQ(count_of(log, warning), 1u) << "one Warning a minute\n" << log;
}

} // namespace
