// While the current source has no picture yet (a still being converted answers Pending), the
// window keeps what it shows, draws it again when it lost it, and a readback reads that within a
// pass; the background is drawn for a window that showed nothing yet and for a source that failed.
#include <gtest/gtest.h>

#include <GL/glcorearb.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include "FrameCycleRendererFakes.h"
#include "GlFrameCycleFixture.h"

using namespace framecycletest;

namespace {

constexpr std::array<int, 3> kBackdrop{0, 0, 255}; // the background, as 8-bit channels
constexpr std::array<unsigned char, 4> kRed{200, 40, 40, 255};

class GlKeptPicture : public GlFrameCycleTest {
protected:
    void SetUp() override
    {
        GlFrameCycleTest::SetUp();
        r->SetBackgroundColor(0.0f, 0.0f, 1.0f, 1.0f);
    }
    static std::shared_ptr<ScriptedSource> showing()
    {
        auto source = std::make_shared<ScriptedSource>(L"shown_qs2x1a1.png");
        source->next = rgba_frame(20, 10, kRed);
        return source;
    }
    // A source whose picture is still being made.
    static std::shared_ptr<ScriptedSource> converting()
    {
        auto source = std::make_shared<ScriptedSource>(L"converting.png");
        source->without_frame = Pending;
        return source;
    }
    int area() const { return kOutWidth * kOutHeight; }
    // One pass, with the window read before it is presented (bottom row first, as GL reads it).
    std::shared_ptr<Image> pass_and_read_window()
    {
        auto pixels = std::make_shared<Image>(kOutWidth, kOutHeight, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
        if (r->PreRender() == Completion) {
            r->Render();
            r->ReadPixels(0, 0, kOutWidth, kOutHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels->ImageData());
            r->PostRender(true);
        }
        return pixels;
    }
    static bool same(const std::shared_ptr<Image>& a, const std::shared_ptr<Image>& b)
    {
        return a && b && a->ByteSize() == b->ByteSize() &&
               std::memcmp(a->ImageData(), b->ImageData(), a->ByteSize()) == 0;
    }
};

TEST_F(GlKeptPicture, APendingSourceLeavesTheShownPictureAndAReadbackReadsIt)
{
    struct Case {
        const char* what;
        // Shows a picture: its colour, and what a readback got while it was shown (when one could
        // be asked without changing how it is drawn).
        std::function<std::pair<std::array<int, 3>, std::shared_ptr<Image>>()> show_first;
    };
    const Case cases[] = {
        {"an unchanged picture, kept in its net's output",
         [this] {
             show(showing(), 3);
             return std::make_pair(std::array<int, 3>{kRed[0], kRed[1], kRed[2]}, read(L"RENDERER_VIEW"));
         }},
        {"a picture drawn straight into the window",
         [this] {
             auto source = showing();
             show(source, 2);
             // A new frame each pass: the first is drawn into the net's output, the second
             // straight into the window.
             source->next = rgba_frame(20, 10, {40, 200, 40, 255});
             r->pass();
             source->next = rgba_frame(20, 10, {200, 200, 40, 255});
             r->pass();
             return std::make_pair(std::array<int, 3>{200, 200, 40}, std::shared_ptr<Image>());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [colour, shown] = c.show_first();

        auto pending = converting();
        r->SetFrameSource(pending, nullptr);
        const uint64_t presents = r->presents(), draws = r->window_draws();
        for (int i = 0; i < 3; ++i)
            r->pass();
        EXPECT_GT(pending->pulls, 0);
        EXPECT_EQ(r->presents(), presents) << "a source with no picture yet presents nothing";
        EXPECT_EQ(r->window_draws(), draws);
        const auto meanwhile = read(L"RENDERER_VIEW");
        EXPECT_GT(pixels_near(meanwhile, colour), area() / 2) << "a readback meanwhile reads another picture";
        if (shown) {
            EXPECT_TRUE(same(meanwhile, shown)) << "the kept picture differs from the one read while shown";
        }

        // Exposed or shown again: the next pass draws the kept picture and presents it, and a
        // readback reads what it drew.
        r->Repaint();
        const auto window = pass_and_read_window();
        EXPECT_EQ(r->presents(), presents + 1) << "the window got its picture back";
        EXPECT_GT(pixels_near(window, colour), area() / 2) << "the window shows another picture again";
        const auto after = read(L"RENDERER_VIEW");
        EXPECT_EQ(pixels_near(after, colour), pixels_near(window, colour)) << "a readback differs from the window";
        EXPECT_TRUE(same(after, meanwhile));

        pending->without_frame = Failure; // the still could not be made after all
        r->pass();
        EXPECT_EQ(pixels_near(read(L"RENDERER_VIEW"), kBackdrop), area()) << "a failed source shows the background";
    }
}

TEST_F(GlKeptPicture, AWindowThatShowedNothingShowsItsBackgroundWhileTheFirstPictureIsMade)
{
    auto pending = converting();
    r->SetFrameSource(pending, nullptr);
    r->pass();
    EXPECT_EQ(r->window_draws(), 1u);
    EXPECT_EQ(pixels_near(read(L"RENDERER_VIEW"), kBackdrop), area());

    pending->next = rgba_frame(20, 10, kRed); // the picture is there
    r->pass();
    EXPECT_GT(pixels_near(read(L"RENDERER_VIEW"), {kRed[0], kRed[1], kRed[2]}), area() / 2);
}

TEST_F(GlKeptPicture, AFrameDrawnStraightIntoTheWindowIsLetGoOfOnceItsNetHoldsThePicture)
{
    auto source = showing();
    show(source, 2);
    source->next = rgba_frame(20, 10, {40, 200, 40, 255});
    r->pass();
    source->next = rgba_frame(20, 10, {200, 200, 40, 255}); // drawn straight into the window
    const std::weak_ptr<Frame> last = source->next;
    r->pass();
    source->next.reset();

    r->SetFrameSource(converting(), nullptr);
    r->pass();
    EXPECT_TRUE(last.expired()) << "the renderer still holds the source's last frame";
    EXPECT_GT(pixels_near(read(L"RENDERER_VIEW"), {200, 200, 40}), area() / 2);
}

// A playlist's item that ends inside a pull begins the next, whose picture comes later: the
// window keeps the last picture through that pass too, whichever pull met the end, and draws it
// again as it was drawn, though the playlist now tells of its next item's layout and parameters.
TEST_F(GlKeptPicture, APlaylistMovingOnToAnItemStillBeingMadeKeepsTheLastPicture)
{
    // Two views side by side, red and then red with a green right half.
    const auto halves = [] {
        auto frame = rgba_frame(20, 10, kRed);
        for (unsigned y = 0; y < 10; ++y)
            for (unsigned x = 15; x < 20; ++x)
                frame->planes[FRAME_PLANE_RGBA]->ImageData()[4 * (y * 20 + x) + 1] = 200;
        return frame;
    };
    for (const bool in_the_nets_pull : {false, true}) {
        SCOPED_TRACE(in_the_nets_pull ? "the net's pull" : "the pass's pull");
        auto list = std::make_shared<ScriptedPlaylist>(std::vector<std::wstring>{L"a.mp4", L"b.png"});
        list->set_cols(2);
        list->set_rows(1);
        const auto zoom = [](float value) {
            auto map = std::make_shared<VariantMap>();
            (*map)[L"zoom"] = Variant(value, L"zoom");
            return map;
        };
        list->SetParameters(zoom(1.5f));
        list->next = halves();
        show(list, 2);
        // A new frame each pass: the first is drawn into the net's output, the second straight
        // into the window.
        list->next = halves();
        r->pass();
        list->next = halves();
        const auto direct = pass_and_read_window();
        const uint64_t presents = r->presents();
        const auto move_on = [list, zoom] {
            list->event_sink()->on_playlist_advance();
            list->next.reset();
            list->without_frame = Failure; // the ended item's answer
            list->set_cols(1);
            list->SetParameters(zoom(3.0f));
        };
        list->next = halves();
        if (in_the_nets_pull)
            list->during_pull = [list, move_on] { list->during_pull = move_on; };
        else
            list->during_pull = move_on;
        r->pass();
        EXPECT_EQ(r->presents(), presents) << "the window showed something else between the items";
        list->without_frame = Pending;
        r->pass();
        r->Repaint();
        const auto again = pass_and_read_window();
        EXPECT_EQ(r->presents(), presents + 1);
        EXPECT_TRUE(same(again, direct)) << "drawn again otherwise than it was drawn";
        const auto read_back = read(L"RENDERER_VIEW");
        EXPECT_EQ(pixels_near(read_back, {kRed[0], kRed[1], kRed[2]}),
                  pixels_near(direct, {kRed[0], kRed[1], kRed[2]}));
        r->SetFrameSource(nullptr, nullptr);
        r->pass();
    }
}

// A pass that draws nothing leaves in the window's buffer whatever a swap left there: a request
// made during it is read from the next pass, which draws.
TEST_F(GlKeptPicture, AReadbackAskedDuringAPassThatDrewNothingReadsTheNextPassesDrawing)
{
    r->SetFrameSource(converting(), nullptr);
    r->pass();
    r->pass();
    const uint64_t draws = r->window_draws();
    uint64_t draws_when_read = 0;
    bool called = false;
    ASSERT_EQ(r->PreRender(), Completion);
    r->Render();
    ASSERT_EQ(r->Readback([&](std::shared_ptr<Image> image) {
        called = true;
        draws_when_read = r->window_draws();
        EXPECT_EQ(pixels_near(image, kBackdrop), area());
    }),
              Pending);
    r->PostRender(true);
    for (int i = 0; i < 3 && !called; ++i)
        r->pass();
    ASSERT_TRUE(called);
    EXPECT_GT(draws_when_read, draws) << "read from a pass that drew nothing";
}

} // namespace
