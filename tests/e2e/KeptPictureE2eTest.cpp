// The program on a private Xvfb with one maker display, playing a picture and then an RGB-D
// still whose 8192 x 8192 quilt takes many passes to make: hidden and shown again, or covered by
// another window and uncovered, meanwhile, the window shows the last picture again within a pass,
// and a readback equals what the screen shows.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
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

constexpr int kWindowW = 768, kWindowH = 432;
// The same picture copied to the window, read through X or through a PNG.
constexpr int kCopyTolerance = 2;

// RGB bytes of the panel, top row first.
using PanelPixels = std::vector<unsigned char>;

std::optional<PanelPixels> grab_panel(Display* display)
{
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, kWindowW, kWindowH, AllPlanes, ZPixmap);
    if (!image)
        return std::nullopt;
    PanelPixels rgb;
    rgb.reserve(size_t(kWindowW) * kWindowH * 3);
    for (int y = 0; y < kWindowH; ++y)
        for (int x = 0; x < kWindowW; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            rgb.insert(rgb.end(), {static_cast<unsigned char>(pixel >> 16), static_cast<unsigned char>(pixel >> 8),
                                   static_cast<unsigned char>(pixel)});
        }
    XDestroyImage(image);
    return rgb;
}

// Pixels of `a` farther than the tolerance from `b` in some channel.
int differing(const PanelPixels& a, const PanelPixels& b)
{
    if (a.size() != b.size())
        return kWindowW * kWindowH;
    int n = 0;
    for (size_t i = 0; i < a.size(); i += 3)
        n += std::abs(a[i] - b[i]) > kCopyTolerance || std::abs(a[i + 1] - b[i + 1]) > kCopyTolerance ||
             std::abs(a[i + 2] - b[i + 2]) > kCopyTolerance;
    return n;
}

int bright(const PanelPixels& s)
{
    int n = 0;
    for (size_t i = 0; i < s.size(); i += 3)
        n += s[i] + s[i + 1] + s[i + 2] > 60;
    return n;
}

class E2eKeptPictureTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(maker.error.empty()) << maker.error;
        rest_port = write_settings_on_free_ports(home);
        display = XOpenDisplay(maker.xvfb.display().c_str());
        ASSERT_TRUE(display);
        // The program's windows come and go while this looks at them.
        xlib_handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    void TearDown() override
    {
        if (display)
            XCloseDisplay(display);
        XSetErrorHandler(xlib_handler);
    }
    json put(const std::string& path, const json& body)
    {
        const auto [status, reply] = CycleClient(rest_port).put(path, body);
        return status == 200 ? reply : json(nullptr);
    }
    static std::string status(const json& reply) { return reply.value("/status/value"_json_pointer, "<none>"); }
    size_t logged(const std::string& line) const
    {
        const std::string text = home.log_text();
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++count;
        return count;
    }
    // The panel as a readback answers it, as RGB; empty when it failed.
    std::optional<PanelPixels> read_back(const std::string& guid)
    {
        const json reply = put("/readback", {{"orchestration", guid}, {"head_index", -1}});
        const std::string png = base64_decode(reply.value("/payload/value/readback/value"_json_pointer, ""));
        const auto picture = Image::LoadImage(FILE_IMAGE_PNG, reinterpret_cast<const unsigned char*>(png.data()),
                                              static_cast<unsigned long>(png.size()), true);
        if (status(reply) != "Completion" || !picture || picture->Width() != unsigned(kWindowW) ||
            picture->Height() != unsigned(kWindowH))
            return std::nullopt;
        PanelPixels rgb;
        const unsigned char* p = picture->ImageData();
        for (int i = 0; i < kWindowW * kWindowH; ++i, p += 4)
            rgb.insert(rgb.end(), {p[0], p[1], p[2]});
        return rgb;
    }
    // How long the panel took to show `expected` again (within `timeout`), polled every 20 ms.
    std::optional<std::chrono::steady_clock::duration> time_to_show(const PanelPixels& expected, std::chrono::milliseconds timeout)
    {
        const auto from = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - from < timeout) {
            if (const auto now = grab_panel(display); now && differing(*now, expected) == 0)
                return std::chrono::steady_clock::now() - from;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // Plays `first` (an entry of its own), then the RGB-D still; once that is converting, hides and
    // shows the window and covers and uncovers it: each time the last picture is back within a
    // pass, and a readback equals the screen.
    void check_kept_through_conversion(const json& first);

    MakerDisplay maker{kWindowW, kWindowH, "QVT-A246802"};
    Home home;
    unsigned rest_port = 0;
    Display* display = nullptr;
    XErrorHandler xlib_handler = nullptr;
};

void E2eKeptPictureTest::check_kept_through_conversion(const json& first)
{
    const std::string rgbd = home.path("rgbd.png").string();
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=256x192", "-f", "lavfi", "-i", "gradients=size=256x192",
                            "-filter_complex", "[0][1]hstack", "-frames:v", "1", "-update", "1", rgbd}));
    auto env = maker.environment();
    Program program(home, {}, false, "notify", env);
    ASSERT_TRUE(program.wait_ready()) << home.log_text();
    const json entered = put("/enter_orchestration", {{"name", "kept"}});
    const std::string guid = entered.value("/payload/value"_json_pointer, "");
    ASSERT_EQ(guid.size(), 36u);
    const auto show_window = [&](bool shown) {
        return status(put("/show_window", {{"orchestration", guid}, {"head_index", -1}, {"show_window", shown}}));
    };
    ASSERT_EQ(show_window(true), "Completion");
    ASSERT_EQ(status(put("/instance_playlist", {{"orchestration", guid}, {"name", "p"}})), "Completion");
    json entry = first;
    entry.update({{"orchestration", guid}, {"name", "p"}, {"index", 0}});
    ASSERT_EQ(status(put("/insert_playlist_entry", entry)), "Completion");
    ASSERT_EQ(status(put("/insert_playlist_entry", rgbd_entry(guid, "p", 1, rgbd))), "Completion");
    ASSERT_EQ(status(put("/play_playlist", {{"orchestration", guid}, {"name", "p"}, {"head_index", -1}})),
              "Completion");

    const std::string loading = "Loading " + rgbd, showing = "Showing " + rgbd;
    for (int i = 0; i < 600 && !logged(loading); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(logged(loading), 1u) << "the conversion did not begin\n" << home.log_text();
    const auto conversion_began = std::chrono::steady_clock::now();
    // The window shows the first item's last picture while the quilt is made. Past the passes
    // that make the quilt's two buffers, which cost more than a view's.
    std::this_thread::sleep_for(3s);
    const auto last = grab_panel(display);
    ASSERT_TRUE(last);
    ASSERT_GT(bright(*last), kWindowW * kWindowH / 4) << "the first item showed nothing\n" << home.log_text();

    struct Spell {
        const char* what;
        std::function<void()> lose; // takes the picture off the screen
        std::function<void()> restore;
    };
    Window cover = 0;
    const Spell spells[] = {
        {"hidden and shown again", [&] { EXPECT_EQ(show_window(false), "Completion"); },
         [&] { EXPECT_EQ(show_window(true), "Completion"); }},
        {"covered and uncovered",
         [&] {
             XSetWindowAttributes over{};
             over.override_redirect = True;
             over.background_pixel = 0x20E020;
             cover = XCreateWindow(display, DefaultRootWindow(display), 0, 0, kWindowW, kWindowH, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &over);
             XMapRaised(display, cover);
             XSync(display, False);
         },
         [&] {
             XDestroyWindow(display, cover);
             XSync(display, False);
         }},
    };
    std::vector<std::chrono::steady_clock::duration> back_after;
    for (const auto& spell : spells) {
        SCOPED_TRACE(spell.what);
        spell.lose();
        const bool lost = testsupport::eventually(
            [&] {
                const auto now = grab_panel(display);
                return now && differing(*now, *last) > kWindowW * kWindowH / 2;
            },
            5s);
        ASSERT_TRUE(lost) << "the picture did not leave the screen";
        spell.restore();
        const auto back = time_to_show(*last, 30s);
        EXPECT_TRUE(back) << "the window did not show its last picture again";
        if (back)
            back_after.push_back(*back);
        const auto read = read_back(guid);
        const auto screen = grab_panel(display);
        ASSERT_TRUE(read && screen);
        EXPECT_EQ(differing(*read, *screen), 0) << "the readback differs from the screen";
        EXPECT_EQ(logged(showing), 0u) << "the conversion was over: this tested nothing";
    }

    for (int i = 0; i < 1800 && !logged(showing); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(logged(showing), 1u) << "the converted picture was not drawn";
    // One pass of the conversion draws a view of the quilt: the picture is back in the pass
    // after the window asked (a pass under way finishes first), bounded by three of this
    // machine's passes (45 views, the quilt's two buffers), or 2 s where passes are fast.
    // Sanitizers slow our side of each pass unevenly: there, within 5 s.
    const auto pass = (std::chrono::steady_clock::now() - conversion_began) / 47;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::chrono::steady_clock::duration bound = 5s;
#else
    const auto bound = std::max<std::chrono::steady_clock::duration>(2s, 3 * pass);
#endif
    for (const auto& back : back_after)
        EXPECT_LT(back, bound)
            << "a pass took " << std::chrono::duration_cast<std::chrono::milliseconds>(pass).count() << " ms";

    expect_clean_end(program, home);
}

TEST_F(E2eKeptPictureTest, AVideosLastPictureIsShownAgainDuringAnRgbdConversionAndReadBackAsShown)
{
    // Bars that stand still: every frame is the same picture, so what the screen showed at the
    // end is the last frame's, whichever frame that was. 25 frames a second, each drawn straight
    // into the window; drawn with the next item's layout (a quilt of 5 x 9), it would differ.
    const std::string clip = home.path("clip_qs1x1a1.77778.mp4").string();
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "smptebars=size=192x108:rate=25:duration=2", "-c:v", "mpeg4",
                            "-q:v", "2", clip}));
    check_kept_through_conversion({{"uri", clip}, {"rows", 1}, {"cols", 1}});
}

TEST_F(E2eKeptPictureTest, AQuiltsPictureIsShownAgainDuringAnRgbdConversionAndReadBackAsShown)
{
    const std::string quilt = home.path("quilt_qs5x9a1.77778.png").string();
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=960x972", "-frames:v", "1", "-update", "1", quilt}));
    check_kept_through_conversion({{"uri", quilt}, {"rows", 9}, {"cols", 5}, {"durationMS", 2000}});
}

} // namespace
