// Video files of each codec and pixel layout through the source: every frame, in order, with
// its planes, times, colour tags and the bytes FFmpeg itself decodes; interlaced fields.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "VideoFixtures.h"
#include "TempDir.h"
#include "VideoPlayer.h"
#include "gpu/Image.h"
#include "media/FrameSource.h"

using namespace videotest;

namespace {

// One plane a decoded frame must carry. The slot indexes Frame::planes, and the size and format
// are compared with what its Image reports. A slot that no shape of a case names must be empty.
struct PlaneShape {
    unsigned slot, width, height;
    PixelFormats format;
};

// One file to encode and what its decoded frames must look like. The rows are filled by position
// and may stop after `reference`, where the defaults begin, so a new field belongs at the end with
// a default of its own; elsewhere it would shift the values of existing rows.
struct DecodeCase {
    const char* file;
    std::vector<std::string> args; // after the pattern input
    unsigned width, height;
    int32_t pixel_format;
    std::vector<PlaneShape> planes;
    // Two values are not FFmpeg names but choose another comparison: "dxt1" decodes the blocks
    // here first, and "rgb-of-rgba" compares colour only and wants alpha 255.
    std::string reference; // FFmpeg pixel format to compare the first frame with
    YUVConversion shown_as{YUV_MATRIX_UNSPECIFIED, YUV_RANGE_LIMITED}; // of YUV frames, as the stream is tagged
    int tolerance = 0; // of the first frame against ffmpeg's, where its conversion rounds otherwise
};

// The chroma size is given rather than derived, because it depends on the layout and rounds up at
// odd sizes: 63 x 35 has chroma planes of 32 x 18 in 4:2:0 and of 63 x 35 in 4:4:4.
std::vector<PlaneShape> yuv(unsigned w, unsigned h, unsigned cw, unsigned ch)
{
    return {{0, w, h, PF_RED}, {1, cw, ch, PF_RED}, {2, cw, ch, PF_RED}};
}

std::vector<DecodeCase> decode_cases()
{
    // Up to two B-frames in a row make the stored order differ from the shown order, so the index
    // and time checks also cover reordering. A key frame interval of 12 is longer than the 10
    // frames of a file.
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-bf", "2", "-g", "12"};
    // The list is taken by value, so each row extends its own copy and the shared x264 options
    // stay as they are.
    auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
        a.insert(a.end(), more);
        return a;
    };
    return {
        {"h264-bframes.mp4", with(x264, {"-pix_fmt", "yuv420p"}), 64, 48, FRAME_PIX_FMT_YUV420P,
         yuv(64, 48, 32, 24), "yuv420p"},
        {"h264-422.mp4", with(x264, {"-pix_fmt", "yuv422p"}), 64, 48, FRAME_PIX_FMT_YUV422P, yuv(64, 48, 32, 48),
         "yuv422p"},
        {"h264-444-63x35.mp4", with(x264, {"-pix_fmt", "yuv444p"}), 63, 35, FRAME_PIX_FMT_YUV444P,
         yuv(63, 35, 63, 35), "yuv444p"},
        {"h265.mp4", {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params", "log-level=error"}, 64, 48,
         FRAME_PIX_FMT_YUV420P, yuv(64, 48, 32, 24), "yuv420p"},
        {"h264-bt709.mp4", with(x264, {"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_range", "tv"}), 64, 48,
         FRAME_PIX_FMT_YUV420P, yuv(64, 48, 32, 24), "yuv420p", {YUV_MATRIX_BT709, YUV_RANGE_LIMITED}},
        {"h264-pc.mp4", with(x264, {"-pix_fmt", "yuv420p", "-color_range", "pc"}), 64, 48, FRAME_PIX_FMT_YUVJ420P,
         yuv(64, 48, 32, 24), "yuvj420p", {YUV_MATRIX_UNSPECIFIED, YUV_RANGE_FULL}},
        {"h265-bt2020.mp4",
         {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-colorspace", "bt2020nc", "-x265-params", "log-level=error"},
         64, 48, FRAME_PIX_FMT_YUV420P, yuv(64, 48, 32, 24), "yuv420p",
         {YUV_MATRIX_BT2020, YUV_RANGE_LIMITED, YUV_PRIMARIES_BT2020, YUV_TRANSFER_BT709}},
        {"h264-bt2020-srgb.mp4",
         with(x264, {"-pix_fmt", "yuv420p", "-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc",
                     "iec61966-2-1"}),
         64, 48, FRAME_PIX_FMT_YUV420P, yuv(64, 48, 32, 24), "yuv420p",
         {YUV_MATRIX_BT2020, YUV_RANGE_LIMITED, YUV_PRIMARIES_BT2020, YUV_TRANSFER_SRGB}},
        {"h264-ycgco.mp4", with(x264, {"-pix_fmt", "yuv420p", "-colorspace", "ycgco"}), 64, 48,
         FRAME_PIX_FMT_YUV420P, yuv(64, 48, 32, 24), "yuv420p", {YUV_MATRIX_YCGCO, YUV_RANGE_LIMITED}},
        // Deeper samples come as 8-bit planes of the same chroma layout, their tags and range
        // kept (ffmpeg's own full-range 8 bits are the "J" layouts, which it rounds otherwise).
        {"h265-10bit-422.mp4",
         {"-c:v", "libx265", "-pix_fmt", "yuv422p10le", "-colorspace", "bt709", "-x265-params", "log-level=error"},
         64, 48, FRAME_PIX_FMT_YUV422P, yuv(64, 48, 32, 48), "yuv422p", {YUV_MATRIX_BT709, YUV_RANGE_LIMITED}},
        {"vp9-12bit-63x35.webm", {"-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p12le", "-deadline", "realtime"}, 63, 35,
         FRAME_PIX_FMT_YUV420P, yuv(63, 35, 32, 18), "yuv420p"},
        {"vp9-10bit-444-pc.webm",
         {"-c:v", "libvpx-vp9", "-pix_fmt", "yuv444p10le", "-color_range", "pc", "-deadline", "realtime"}, 64, 48,
         FRAME_PIX_FMT_YUV444P, yuv(64, 48, 64, 48), "yuvj444p", {YUV_MATRIX_UNSPECIFIED, YUV_RANGE_FULL}, 1},
        {"vp9-bt709-pc.webm",
         {"-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_range", "pc", "-deadline",
          "realtime"},
         64, 48, FRAME_PIX_FMT_YUV420P, yuv(64, 48, 32, 24), "yuv420p", {YUV_MATRIX_BT709, YUV_RANGE_FULL}},
        {"vp9-63x35.webm", {"-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p", "-deadline", "realtime"}, 63, 35,
         FRAME_PIX_FMT_YUV420P, yuv(63, 35, 32, 18), "yuv420p"},
        {"png-rgba.mov", {"-c:v", "png", "-pix_fmt", "rgba"}, 64, 48, FRAME_PIX_FMT_RGBA,
         {{FRAME_PLANE_RGBA, 64, 48, PF_RGBA}}, "rgba"},
        {"mjpeg.avi", {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"}, 64, 48, FRAME_PIX_FMT_YUVJ420P, yuv(64, 48, 32, 24),
         "yuvj420p", {YUV_MATRIX_BT601, YUV_RANGE_FULL}},
        {"hap1-snappy.mov", {"-c:v", "hap", "-format", "hap", "-compressor", "snappy"}, 64, 48, FRAME_PIX_FMT_RGB0,
         {{FRAME_PLANE_HAP_COLOR, 64, 48, PF_DXT1}}, "dxt1"},
        {"hap1-none.mov", {"-c:v", "hap", "-format", "hap", "-compressor", "none"}, 64, 48, FRAME_PIX_FMT_RGB0,
         {{FRAME_PLANE_HAP_COLOR, 64, 48, PF_DXT1}}, "dxt1"},
        {"hap1-chunks.mov", {"-c:v", "hap", "-format", "hap", "-chunks", "4"}, 64, 48, FRAME_PIX_FMT_RGB0,
         {{FRAME_PLANE_HAP_COLOR, 64, 48, PF_DXT1}}, "dxt1"},
        {"hap-q.mov", {"-c:v", "hap", "-format", "hap_q"}, 64, 48, FRAME_PIX_FMT_RGBA,
         {{FRAME_PLANE_RGBA, 64, 48, PF_RGBA}}, "rgb-of-rgba"},
        {"hap-alpha.mov", {"-c:v", "hap", "-format", "hap_alpha"}, 64, 48, FRAME_PIX_FMT_RGBA,
         {{FRAME_PLANE_RGBA, 64, 48, PF_RGBA}}, "rgba"},
    };
}

// The planes of `frame` packed as FFmpeg's rawvideo writes them.
std::string packed(const Frame& frame, const std::vector<PlaneShape>& shapes)
{
    // Rows are copied one at a time without the padding that the pitch may add, plane after plane
    // in the order of `shapes`. Every slot named there must hold an image, which the caller
    // asserts beforehand.
    std::string out;
    for (const auto& s : shapes) {
        Image& image = *frame.planes[s.slot];
        // RGBA takes four bytes a pixel, so 64 pixels make a row of 256; the other formats count
        // as one byte a pixel. DXT1 planes hold blocks, not pixel rows, and must not be packed
        // this way.
        const size_t row = s.format == PF_RGBA ? size_t(s.width) * 4 : s.width;
        for (unsigned y = 0; y < image.Height(); ++y)
            out.append(reinterpret_cast<const char*>(image.ImageData()) + size_t(y) * image.Pitch(), row);
    }
    return out;
}

int max_difference(const std::string& a, const std::string& b, bool skip_alpha)
{
    // The comparison stops at the end of the shorter string, so callers assert equal sizes first;
    // otherwise missing bytes would go unnoticed. Bytes are widened as unsigned: 250 against 5
    // differs by 245, where signed chars could give 11. Skipping alpha leaves out every fourth
    // byte and so only suits four-byte pixels.
    int worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (!skip_alpha || i % 4 != 3)
            worst = std::max(worst, std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))));
    return worst;
}

// At 30 frames a second this is a file of about 333 ms, which the duration limits below are set
// around.
const int kFrames = 10;

TEST(VideoDecoding, EveryFormatGivesAllItsFramesInOrderWithFFmpegsPixels)
{
    for (const auto& c : decode_cases()) {
        SCOPED_TRACE(c.file);
        auto args = pattern(kFrames, 30, std::to_string(c.width) + "x" + std::to_string(c.height));
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Fixtures are remembered by name alone, so two cases with different options need
        // different file names, or the second would be given the first one's file.
        const std::string file = fixture(c.file, args);
        ASSERT_FALSE(file.empty());

        Player player;
        std::shared_ptr<IFrameSource> source;
        ASSERT_EQ(FrameSource::instance(file, source), Completion);
        uint32_t w = 0, h = 0;
        source->width(w);
        source->height(h);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        long long duration = 0;
        EXPECT_EQ(source->duration_ms(duration), Completion);
        // Ten frames at 30 a second last 333 ms; the limits leave room for containers that round
        // or count the last frame otherwise.
        EXPECT_GT(duration, 250);
        EXPECT_LT(duration, 450);

        const auto frames = player.all_frames(*source);
        // The rest indexes frames[0] and counts on ten entries, so a wrong number must stop here.
        // An ASSERT leaves the whole test, and the cases after this one do not run.
        ASSERT_EQ(frames.size(), size_t(kFrames));
        for (size_t k = 0; k < frames.size(); ++k) {
            SCOPED_TRACE(k);
            const Frame& f = *frames[k];
            EXPECT_EQ(f.index, k);
            EXPECT_EQ(f.pixel_format, c.pixel_format);
            // The exact time is a fraction for most frames: the second is due at 33.33 ms, and a
            // tolerance of 1 ms accepts both 33 and 34.
            EXPECT_NEAR(double(f.pts_ms), k * 1000.0 / 30.0, 1.0);
            EXPECT_EQ(f.duration_ms, duration);
            // Three planes mark the YUV cases of the table. RGBA and Hap frames have a single
            // plane, and the conversion of their row is left at its default and not compared.
            if (c.planes.size() == 3) {
                const YUVConversion conversion = frame_yuv_conversion(f);
                EXPECT_EQ(int(conversion.matrix), int(c.shown_as.matrix));
                EXPECT_EQ(int(conversion.range), int(c.shown_as.range));
                EXPECT_EQ(int(conversion.primaries), int(c.shown_as.primaries));
                EXPECT_EQ(int(conversion.transfer), int(c.shown_as.transfer));
            }
            // All slots are walked, not just the expected ones, so that a plane too many fails as
            // well as one missing.
            for (unsigned slot = 0; slot < Frame::kPlanes; ++slot) {
                const auto shape = std::find_if(c.planes.begin(), c.planes.end(),
                                                [&](const PlaneShape& s) { return s.slot == slot; });
                if (shape == c.planes.end()) {
                    EXPECT_FALSE(f.planes[slot]) << "plane " << slot;
                    continue;
                }
                // The checks below dereference the plane, and so do the pixel comparisons after
                // the loop, so a missing one has to end the test.
                ASSERT_TRUE(f.planes[slot]) << "plane " << slot;
                EXPECT_EQ(f.planes[slot]->Width(), shape->width) << "plane " << slot;
                EXPECT_EQ(f.planes[slot]->Height(), shape->height) << "plane " << slot;
                EXPECT_EQ(f.planes[slot]->Format(), shape->format) << "plane " << slot;
                EXPECT_EQ(f.planes[slot]->Organization(), ORGANIZATION_FRAME);
            }
        }

        // The plane still holds compressed blocks, so it is decoded in software and compared as
        // RGBA. A difference of 2 is let through, as two decoders may round the 5 and 6 bit
        // channels and their blends differently. Alpha is left out.
        if (c.reference == "dxt1") {
            Image& plane = *frames[0]->planes[FRAME_PLANE_HAP_COLOR];
            const auto rgba = decode_dxt1(plane.ImageData(), plane.Width(), plane.Height());
            const std::string ours(rgba.begin(), rgba.end());
            const std::string theirs = ffmpeg_first_frame(file, "rgba");
            ASSERT_EQ(ours.size(), theirs.size());
            EXPECT_LE(max_difference(ours, theirs, true), 2);
        } else if (c.reference == "rgb-of-rgba") {
            const std::string theirs = ffmpeg_first_frame(file, "rgba");
            const std::string ours = packed(*frames[0], c.planes);
            ASSERT_EQ(ours.size(), theirs.size());
            // Colour must match to the byte, while alpha is skipped here and checked on its own in
            // the loop below.
            EXPECT_EQ(max_difference(ours, theirs, true), 0);
            for (size_t i = 3; i < ours.size(); i += 4) // opaque: RGB0's fourth byte is no alpha
                ASSERT_EQ(uint8_t(ours[i]), 255) << "pixel " << i / 4;
        } else {
            // FFmpeg converts its first frame to the layout named by the case, so both sides are
            // the same planes in the same packing and can be compared byte by byte, alpha
            // included.
            const std::string theirs = ffmpeg_first_frame(file, c.reference);
            const std::string ours = packed(*frames[0], c.planes);
            ASSERT_EQ(ours.size(), theirs.size());
            EXPECT_LE(max_difference(ours, theirs, false), c.tolerance);
        }
        // all_frames has already run into the end. Asking once more must keep answering Failure
        // and must not hand out the last frame again.
        std::shared_ptr<Frame> end;
        EXPECT_EQ(source->get_frame(player.renderer, end), Failure);
        EXPECT_FALSE(end);
    }
}

// The files are coded as interlaced MPEG-2 with the field order set by a filter. Each picture must
// come out as planes of half the height marked with the field they hold, and the reported rate
// must be the doubled one.
TEST(VideoDecoding, InterlacedVideoGivesOneFieldAFrameAtTwiceTheRate)
{
    struct Case {
        const char* file;
        const char* order;
        bool top_first;
    };
    for (const Case c : {Case{"tff.mpg", "setfield=tff", true}, Case{"bff.mpg", "setfield=bff", false}}) {
        SCOPED_TRACE(c.file);
        auto args = pattern(kFrames);
        args.insert(args.end(), {"-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-vf", c.order});
        const std::string file = fixture(c.file, args);
        ASSERT_FALSE(file.empty());
        Player player;
        std::shared_ptr<IFrameSource> source;
        ASSERT_EQ(FrameSource::instance(file, source), Completion);
        const auto frames = player.all_frames(*source);
        // One field comes from each coded picture, so ten pictures give ten frames, not twenty,
        // although the reported rate is twice that of the file.
        ASSERT_EQ(frames.size(), size_t(kFrames));
        const std::string full = ffmpeg_first_frame(file, "yuv420p");
        // A 4:2:0 picture of 64 x 48 is 3072 luma bytes and two chroma planes of 768, 4608 in all.
        // The row comparison below reads `full` directly and relies on that size.
        ASSERT_EQ(full.size(), 64u * 48 * 3 / 2);
        for (size_t k = 0; k < frames.size(); ++k) {
            SCOPED_TRACE(k);
            const Frame& f = *frames[k];
            EXPECT_EQ(f.index, k);
            // The whole && is the condition: with the top field first, even frames are expected as
            // top and odd ones as bottom, while the file with the bottom field first expects
            // bottom throughout.
            const ::Organization expected =
                c.top_first && k % 2 == 0 ? ORGANIZATION_FIELD_TOP : ORGANIZATION_FIELD_BOTTOM;
            ASSERT_TRUE(f.planes[0] && f.planes[1] && f.planes[2]);
            EXPECT_EQ(f.planes[0]->Organization(), expected);
            EXPECT_EQ(f.planes[0]->Width(), 64u);
            // A field has half the 48 rows of the picture, and its 4:2:0 chroma half of those
            // again, 12. The widths are those of the full picture.
            EXPECT_EQ(f.planes[0]->Height(), 24u);
            EXPECT_EQ(f.planes[1]->Width(), 32u);
            EXPECT_EQ(f.planes[1]->Height(), 12u);
        }
        // The first frame's luma field is every second row of FFmpeg's picture.
        const unsigned first = c.top_first ? 0 : 1;
        Image& luma = *frames[0]->planes[0];
        // Row y of the field is row 2y of the picture for top and 2y + 1 for bottom, so row 3 of a
        // bottom field is compared with picture row 7. The image advances by its pitch, the raw
        // picture by exactly 64 bytes.
        for (unsigned y = 0; y < 24; ++y)
            ASSERT_EQ(std::memcmp(luma.ImageData() + y * luma.Pitch(), full.data() + (2 * y + first) * 64, 64), 0)
                << "row " << y;
        float fps = 0;
        EXPECT_EQ(source->video_frame_rate(fps), Completion);
        EXPECT_FLOAT_EQ(fps, 60.0f);
    }
}

// A copy of a 1920 x 1080 Hap1 file whose sample description says `width` (the encoder takes
// multiples of 4 only).
std::string hap1_claiming_width(unsigned width)
{
    // Only the width in the header is changed; the coded picture stays 1920 wide, which is 480
    // blocks a row. The decoder therefore meets a claimed size that differs from what was encoded.
    auto args = pattern(1, 30, "1920x1080");
    args.insert(args.end(), {"-c:v", "hap", "-format", "hap"});
    const std::string wide = fixture("hap1-1920.mov", args);
    if (wide.empty())
        return "";
    std::string bytes = testsupport::read_file(wide);
    // Sample entry: size, "Hap1", 6 reserved, data reference, 16 bytes, then width and height.
    const size_t entry = bytes.find(std::string("Hap1") + std::string(6, '\0'));
    // A function that returns a value cannot use ASSERT, so the failure is recorded here and the
    // return follows by hand.
    EXPECT_NE(entry, std::string::npos);
    if (entry == std::string::npos)
        return "";
    // From the start of "Hap1" the width lies 4 + 6 + 2 + 16 = 28 bytes on, stored with the high
    // byte first. Finding 1920 there, 0x0780, proves the offset before anything is overwritten.
    EXPECT_EQ(uint8_t(bytes[entry + 28]) << 8 | uint8_t(bytes[entry + 29]), 1920);
    // 1918 is 0x077E and becomes the bytes 07 and 7E. The field is two bytes, so a width above
    // 65535 would lose its upper bits.
    bytes[entry + 28] = char(width >> 8);
    bytes[entry + 29] = char(width & 0xFF);
    const std::string out = scratch_path("hap1-" + std::to_string(width) + ".mov");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(out, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return out;
}

// DXT1 stores blocks of 4 x 4 pixels, so 1918 pixels need 479.5 blocks and therefore 480, which
// makes the plane 1920 wide. The source itself goes on reporting the width of the file.
TEST(VideoDecoding, AHap1PictureOfAWidthNotAMultipleOf4FillsAPlaneRoundedUp)
{
    const std::string narrow = hap1_claiming_width(1918);
    ASSERT_FALSE(narrow.empty());

    Player player;
    std::shared_ptr<IFrameSource> source;
    ASSERT_EQ(FrameSource::instance(narrow, source), Completion);
    uint32_t w = 0;
    source->width(w);
    EXPECT_EQ(w, 1918u);
    const auto frames = player.all_frames(*source);
    ASSERT_EQ(frames.size(), 1u);
    const auto& plane = frames[0]->planes[FRAME_PLANE_HAP_COLOR];
    ASSERT_TRUE(plane);
    EXPECT_EQ(plane->Width(), 1920u);
    EXPECT_EQ(plane->Height(), 1080u);
    // 480 blocks across and 270 down at 8 bytes each are 1036800 bytes.
    EXPECT_EQ(plane->ByteSize(), 1036800u);
}

// The file must still open, as the size is only refused once a frame is wanted; the player then
// gets none instead of a cropped or broken picture.
TEST(VideoDecoding, APictureWiderThanAnImageMayBeGivesNoFrame)
{
    const std::string huge = hap1_claiming_width(Image::kMaxSide + 4);
    ASSERT_FALSE(huge.empty());
    Player player;
    std::shared_ptr<IFrameSource> source;
    ASSERT_EQ(FrameSource::instance(huge, source), Completion);
    EXPECT_TRUE(player.all_frames(*source).empty());
}

} // namespace
