// The frame record's size rules and summary, and the frame-source base: metadata, parameter
// maps replaced whole, flags and the defaults of unsupported operations.
#include <gtest/gtest.h>

#include "FilterFakes.h"

using namespace filtertest;

// Width, height and aspect come from the plane or texture that the pixel format selects, not from
// the numbers given to the constructor: 100 and 200 go in here, and Width() still answers 0 while
// the format is -1.
TEST(Frame, SizeFollowsThePixelFormat)
{
    auto frame = std::make_shared<Frame>(7, 100, 200);
    EXPECT_EQ(frame->Type(), 0);
    EXPECT_EQ(frame->pixel_format, -1);
    EXPECT_EQ(frame->playlist_position_ms, -1);
    EXPECT_EQ(frame->Width(), 0u) << "no rule matches";

    // A planar YUV format takes its size from the Y plane, so 64 and the 0.5 aspect come from
    // there, with no U or V plane set.
    frame->pixel_format = FRAME_PIX_FMT_YUVJ422P;
    frame->planes[FRAME_PLANE_Y] = plane(64, 32, PF_RED, ORGANIZATION_FRAME, 1, 1, 0.5f);
    EXPECT_EQ(frame->Width(), 64u);
    EXPECT_FLOAT_EQ(frame->Aspect(), 0.5f);

    frame->pixel_format = FRAME_PIX_FMT_RGBA;
    // The Y plane from above is still in the frame, 64 wide, but an RGBA format doesn't fall back
    // to it.
    EXPECT_EQ(frame->Width(), 0u) << "RGBA without texture or plane 4";
    frame->planes[FRAME_PLANE_RGBA] = plane(10, 10, PF_RGBA);
    // The three candidates differ in width (10, 20 and 30), so the answer alone tells which one
    // was picked.
    frame->prelenticular_texture = std::make_shared<FakeTexture>(20, 20, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME);
    frame->source_texture = std::make_shared<FakeTexture>(30, 15, PF_RGBA, 1, 1, 2.0f, ORGANIZATION_FRAME);
    EXPECT_EQ(frame->Width(), 30u) << "the source texture first";
    EXPECT_EQ(frame->Height(), 15u);

    // Built from a texture, the frame sets its own type and pixel format, so its size is right
    // without further setup.
    auto gpu = std::make_shared<Frame>(std::make_shared<FakeTexture>(40, 8, PF_RGBA, 1, 1, 5.0f, ORGANIZATION_FRAME));
    EXPECT_EQ(gpu->Type(), 2);
    EXPECT_EQ(gpu->pixel_format, FRAME_PIX_FMT_RGBA);
    EXPECT_EQ(gpu->Width(), 40u);
    EXPECT_EQ(gpu->pts_ms, -1);
    EXPECT_EQ(gpu->gl_update_texture_from_interop(nullptr, nullptr), NotImplemented);
}

TEST(Frame, SummaryTable)
{
    // Starts at 99 so that the 0 below proves the failing call wrote to its output.
    FrameSummary s = 99;
    EXPECT_EQ(frame_summarize(nullptr, s), ErrorInParams);
    EXPECT_EQ(s, 0u);
    // These frames hold no planes or textures, so the bits follow from the format alone. YUV420P
    // and YUV444P share 0x4, while full-range YUVJ420P has a bit of its own.
    const std::pair<int32_t, FrameSummary> table[] = {
        {FRAME_PIX_FMT_YUV420P, 0x4}, {FRAME_PIX_FMT_YUV444P, 0x4}, {FRAME_PIX_FMT_YUVJ420P, 0x2},
        {FRAME_PIX_FMT_UYVY422, 0x1}, {FRAME_PIX_FMT_BGRA, 0x8},    {FRAME_PIX_FMT_RGB0, 0x8},
    };
    for (const auto& [format, bits] : table) {
        auto frame = std::make_shared<Frame>(0, 0, 0);
        frame->pixel_format = format;
        EXPECT_EQ(frame_summarize(frame, s), Completion);
        EXPECT_EQ(s, bits) << format;
    }
    auto rect = std::make_shared<Frame>(
        std::make_shared<FakeTexture>(4, 4, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME, TEXTURE_TYPE_RECTANGLE));
    frame_summarize(rect, s);
    // 0x48 is 0x8, the RGB group's bit as in the table, plus 0x40 for the rectangle texture.
    EXPECT_EQ(s, 0x48u);
    EXPECT_TRUE(frame_summary_is(s, 0x40));
    // Asking for no bits answers false, whatever the summary holds.
    EXPECT_FALSE(frame_summary_is(s, 0));
    EXPECT_EQ(frame_summarize(std::make_shared<Frame>(0, 0, 0), s), ErrorInParams);
}

TEST(FrameSource, NewSourceAnswersAbortedForWhatWasNeverSet)
{
    FakeSource source;
    // The outputs start at odd values, so a getter that fails but still writes is noticed: n must
    // be 77 after three aborted calls.
    uint32_t n = 77;
    float a = 7;
    EXPECT_EQ(source.rows(n), Aborted);
    EXPECT_EQ(source.cols(n), Aborted);
    EXPECT_EQ(source.view_count(n), Aborted);
    EXPECT_EQ(source.aspect(a), Aborted);
    EXPECT_EQ(n, 77u);
    std::shared_ptr<ParameterMap> map;
    EXPECT_EQ(source.GetParameters(map), Aborted);
    // Unlike the getters above, this one clears its output even though it aborts.
    bool test = true;
    EXPECT_EQ(source.perform_test(test), Aborted);
    EXPECT_FALSE(test);
    std::wstring id = L"x";
    // An unset orchestration differs from the other unset values twice: the result is Failure, not
    // Aborted, and the string is emptied.
    EXPECT_EQ(source.orchestration(id), Failure);
    EXPECT_TRUE(id.empty());
    EXPECT_EQ(source.width(n), Completion);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(source.next(), NotImplemented);
    uint32_t index = 5;
    EXPECT_EQ(source.get_index(index), NotImplemented);
    EXPECT_EQ(index, 5u);

    EXPECT_EQ(source.set_rows(5), Completion);
    EXPECT_EQ(source.rows(n), Completion);
    EXPECT_EQ(n, 5u);
    // The setter reports NotImplemented yet stores the value, as the next read shows, so a caller
    // can't take that result to mean nothing changed.
    EXPECT_EQ(source.set_view_count(45), NotImplemented);
    EXPECT_EQ(source.view_count(n), Completion);
    EXPECT_EQ(n, 45u);
    source.set_orchestration(L"guid");
    EXPECT_EQ(source.orchestration(id), Completion);
    EXPECT_EQ(id, L"guid");
    source.set_is_prelenticular(true);
    bool flag = false;
    source.is_prelenticular(flag);
    EXPECT_TRUE(flag);
    // The flag is still true from the read before, so false here shows that the unsupported call
    // writes its output; get_index above leaves its own alone.
    EXPECT_EQ(source.get_paused(flag), NotImplemented);
    EXPECT_FALSE(flag);
}

TEST(FrameSource, ParameterMapsAreReplacedWholeNeverEdited)
{
    FakeSource source;
    auto given = std::make_shared<ParameterMap>();
    (*given)[L"zoom"] = Variant(2.0f, L"zoom");
    ASSERT_EQ(source.SetParameters(given), Completion);
    (*given)[L"zoom"] = 3.0f;

    // The given map now says 3, while the source must still hold the 2 it was handed.
    std::shared_ptr<ParameterMap> first, second;
    ASSERT_EQ(source.GetParameters(first), Completion);
    ASSERT_EQ(source.GetParameters(second), Completion);
    EXPECT_EQ(first, second) << "shared, not copied";
    float zoom = 0;
    ASSERT_TRUE(read_parameter(*first, L"zoom", zoom));
    EXPECT_FLOAT_EQ(zoom, 2.0f) << "a copy of what was given";

    // The source takes a fresh copy, now with zoom 3, and puts it in place of the old map. Writing
    // into the old map would change values under a reader that still holds it.
    source.SetParameters(given);
    std::shared_ptr<ParameterMap> third;
    source.GetParameters(third);
    EXPECT_NE(third, first);
    read_parameter(*first, L"zoom", zoom);
    EXPECT_FLOAT_EQ(zoom, 2.0f) << "an earlier reader keeps its map unchanged";

    // Null removes the map, which brings back the answer of a new source.
    source.SetParameters(nullptr);
    EXPECT_EQ(source.GetParameters(third), Aborted);
}

TEST(FrameSource, ParametersAreReadByTheirFirst32Bits)
{
    ParameterMap map;
    map[L"cols"] = Variant(7u, L"cols");
    map[L"rows"] = Variant(9, L"rows");
    map[L"focus"] = Variant(0.25f, L"focus");
    map[L"tag"] = Variant(std::wstring(L"label"), L"tag");
    int32_t i = 0;
    float f = 0;
    ASSERT_TRUE(read_parameter(map, L"cols", i));
    EXPECT_EQ(i, 7);
    ASSERT_TRUE(read_parameter(map, L"rows", i));
    EXPECT_EQ(i, 9);
    ASSERT_TRUE(read_parameter(map, L"focus", i)) << "a float under an integer key is read bit for bit";
    // 0.25 is 2 to the power -2, so its exponent field is 127 - 2 = 125, and 125 shifted left by
    // 23 bits is 0x3E800000. A converted value would have been 0.
    EXPECT_EQ(i, 0x3E800000);
    EXPECT_FALSE(read_parameter(map, L"absent", f));
}
