// The video-file sink: files encoded here are opened again with FFmpeg and checked for frame
// count, timing, aspect, layout and picture content.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "RecordingLogger.h"
#include "TempDir.h"
#include "gpu/Image.h"
#include "media/FrameSinkFactory.h"
#include "media/FrameSinkInitialization.h"
#include "media/LibAVFrameSink.h"

using testsupport::RecordingLogger;

namespace {

// Encodes small clips of plain colours through LibAVFrameSink and reads the files back with
// FFmpeg, so the checks rest on what was really written. make_init() and solid() prepare settings
// and pictures, and frame_colour() makes each frame recognisable by its mean. reopen() then
// demuxes and decodes the file, while top_level_boxes() looks only at its layout. A sink has to be
// closed or destroyed before its file is read. The last tests check the frame-rate fraction, the
// coded size and the factory without encoding.
constexpr unsigned kWidth = 64, kHeight = 48;

// Gives a valid record for a 64x48 clip at 30 frames per second; tests for other settings change a
// field before they pass it to the sink.
std::shared_ptr<FrameSinkInitialization> make_init(const std::string& path, const std::string& encoder)
{
    auto init = std::make_shared<FrameSinkInitialization>();
    init->destination_path = path;
    init->encoder = encoder;
    init->fps = 30.0f;
    init->width = kWidth;
    init->height = kHeight;
    init->pixel_format = "yuv420p";
    return init;
}

using Rgb = std::array<int, 3>;

// The bytes are stored in R, G, B, A order whatever the format says. That is enough for the
// PF_BGRA picture below, which is refused for its format before its colours matter.
std::shared_ptr<Image> solid(unsigned width, unsigned height, Rgb colour, PixelFormats format = PF_RGBA)
{
    auto image = std::make_shared<Image>(width, height, format, ORGANIZATION_FRAME, 1, 1, 1.0f);
    unsigned char* p = image->ImageData();
    for (unsigned i = 0; i < width * height; ++i, p += 4) {
        p[0] = uint8_t(colour[0]);
        p[1] = uint8_t(colour[1]);
        p[2] = uint8_t(colour[2]);
        p[3] = 255;
    }
    return image;
}

// Frame i of a test clip: a colour that changes from frame to frame.
Rgb frame_colour(int i)
{
    // Frame 0 is {30, 200, 90} and frame 11 is {195, 90, 90}. Red moves by 15 a frame, more than
    // the tolerance of 12 used below, so a neighbouring frame in the wrong place is noticed.
    // Values fit a byte up to frame 15.
    return {30 + 15 * i, 200 - 10 * i, 90};
}

// What FFmpeg finds in a written file.
struct Reopened {
    AVCodecID codec = AV_CODEC_ID_NONE;
    int coded_width = 0, coded_height = 0;
    // 0/1 is FFmpeg's way of saying that no sample aspect ratio is known.
    AVRational sar{0, 1}, frame_rate{0, 1};
    std::vector<int64_t> packet_frames; // packet times in frames, in file order
    std::vector<bool> packet_keys;
    std::vector<Rgb> decoded;           // mean colour of each decoded picture at the sink's size
};

// The scaler context belongs to the caller, who passes the same pointer for each frame and frees
// it at the end.
Rgb mean_colour(const AVFrame* frame, SwsContext*& to_rgba)
{
    // Reuses the context while size and format stay the same and replaces it otherwise. Scaling to
    // 64x48 also takes back the doubled width of a widened picture, 128 to 64.
    to_rgba = sws_getCachedContext(to_rgba, frame->width, frame->height, AVPixelFormat(frame->format), kWidth,
                                   kHeight, AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    // Rows are packed without padding, 256 bytes each, so the sum below can walk the buffer in
    // steps of four and leave out alpha.
    std::vector<uint8_t> rgba(kWidth * kHeight * 4);
    uint8_t* planes[1] = {rgba.data()};
    int strides[1] = {int(kWidth * 4)};
    sws_scale(to_rgba, frame->data, frame->linesize, 0, frame->height, planes, strides);
    std::array<double, 3> sum{};
    for (size_t i = 0; i < rgba.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            sum[c] += rgba[i + c];
    const double n = kWidth * kHeight;
    return {int(std::lround(sum[0] / n)), int(std::lround(sum[1] / n)), int(std::lround(sum[2] / n))};
}

// frame_time is the length of one frame, 1/30 second for these clips, and is the unit in which
// packet times are returned.
Reopened reopen(const std::string& path, AVRational frame_time)
{
    Reopened out;
    AVFormatContext* input = nullptr;
    // On failure FFmpeg frees the context itself, so nothing is left to release; the empty result
    // then fails the caller's own checks.
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    avformat_find_stream_info(input, nullptr);
    EXPECT_EQ(input->nb_streams, 1u);
    AVStream* stream = input->streams[0];
    out.codec = stream->codecpar->codec_id;
    out.coded_width = stream->codecpar->width;
    out.coded_height = stream->codecpar->height;
    out.sar = av_guess_sample_aspect_ratio(input, stream, nullptr);
    out.frame_rate = stream->r_frame_rate;

    const AVCodec* decoder = avcodec_find_decoder(out.codec);
    AVCodecContext* decoding = avcodec_alloc_context3(decoder);
    // Also copies the codec's header data, which MP4 keeps outside the packets and without which
    // H.264 or HEVC could not be decoded.
    avcodec_parameters_to_context(decoding, stream->codecpar);
    EXPECT_GE(avcodec_open2(decoding, decoder, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* to_rgba = nullptr;
    // One packet may give no picture or several, so the decoder is asked until it has none ready.
    auto drain = [&] {
        while (avcodec_receive_frame(decoding, frame) == 0)
            out.decoded.push_back(mean_colour(frame, to_rgba));
    };
    while (av_read_frame(input, packet) >= 0) {
        // Turns a time in stream units into a frame number: with a time base of 1/15360, for
        // example, a pts of 512 becomes 512 * 30 / 15360 = 1.
        out.packet_frames.push_back(av_rescale_q(packet->pts, stream->time_base, frame_time));
        out.packet_keys.push_back(packet->flags & AV_PKT_FLAG_KEY);
        avcodec_send_packet(decoding, packet);
        drain();
        // Each read hands over a new reference to the packet data, which must be dropped before
        // the packet is used again.
        av_packet_unref(packet);
    }
    // A null packet tells the decoder that the input has ended, so it gives out the pictures it
    // still holds; without it the last ones could be missing from decoded.
    avcodec_send_packet(decoding, nullptr);
    drain();
    sws_freeContext(to_rgba);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoding);
    avformat_close_input(&input);
    return out;
}

// Top-level box types of an ISO media file, in order.
std::vector<std::string> top_level_boxes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> boxes;
    for (;;) {
        // A box starts with a four-byte big-endian size and a four-character type.
        unsigned char header[8];
        if (!file.read(reinterpret_cast<char*>(header), 8))
            break;
        // Bytes 00 00 00 20 give 32. The size includes the header, so 24 bytes are skipped to
        // reach the next box.
        uint64_t size = (uint64_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        boxes.emplace_back(reinterpret_cast<char*>(header + 4), 4);
        // Size 1 means that the real size follows as 64 bits. Sixteen bytes have been read by
        // then, hence the 16 taken off before the seek.
        if (size == 1) {
            unsigned char large[8];
            file.read(reinterpret_cast<char*>(large), 8);
            size = 0;
            for (unsigned char b : large)
                size = (size << 8) | b;
            file.seekg(std::streamoff(size - 16), std::ios::cur);
        } else if (size >= 8) {
            file.seekg(std::streamoff(size - 8), std::ios::cur);
        } else {
            // Size 0 means that the box runs to the end of the file, so no other can follow; 2 to
            // 7 could not even hold the header.
            break;
        }
    }
    return boxes;
}

class SinkTest : public testsupport::TempDirTest {
protected:
    // The level holds for the whole process. It silences FFmpeg's own output, not the messages the
    // sink sends to logger.
    void SetUp() override { av_log_set_level(AV_LOG_QUIET); }
    std::string file(const std::string& name) const { return (temp.path() / name).string(); }
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
};

struct CodecCase {
    const char* file;
    const char* encoder;
    AVCodecID codec;
};

// Printed in test names and failure messages as what it is, not as its bytes.
[[maybe_unused]] void PrintTo(const CodecCase& c, std::ostream* os)
{
    *os << c.file << " " << c.encoder;
}

class SinkEncodeTest : public SinkTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(SinkEncodeTest, WritesEveryPictureInOrderWithItsTimeAndAspect)
{
    const CodecCase c = GetParam();
    const std::string path = file(c.file);
    // More than the longest allowed group of ten, so a file whose only key frame is the first
    // fails the check below.
    constexpr int kFrames = 12;
    {
        // The block destroys the sink before the file is opened again.
        auto sink = LibAVFrameSink::instance(make_init(path, c.encoder), logger);
        for (int i = 0; i < kFrames; ++i) {
            auto picture = solid(kWidth, kHeight, frame_colour(i));
            ASSERT_EQ(sink->encode(picture), Completion) << i;
        }
        EXPECT_EQ(sink->close(), Completion);
        EXPECT_EQ(sink->close(), Completion); // a second close does nothing
    }
    EXPECT_TRUE(logger->entries().empty());

    const Reopened file = reopen(path, AVRational{1, 30});
    EXPECT_EQ(file.codec, c.codec);
    // yuv420p halves the chroma horizontally: the coded picture is twice as wide, shown at 1:2.
    EXPECT_EQ(file.coded_width, int(2 * kWidth));
    // Only the width is doubled, although this format halves the chroma vertically as well.
    EXPECT_EQ(file.coded_height, int(kHeight));
    // 128 coded columns at 1:2 show as 64. Ratios are compared by value, so an unreduced one would
    // pass too.
    EXPECT_EQ(av_cmp_q(file.sar, AVRational{1, 2}), 0) << file.sar.num << ":" << file.sar.den;
    EXPECT_EQ(av_cmp_q(file.frame_rate, AVRational{30, 1}), 0) << file.frame_rate.num << "/" << file.frame_rate.den;

    std::vector<int64_t> expected_times(kFrames);
    for (int i = 0; i < kFrames; ++i)
        expected_times[i] = i;
    // Without B-frames the packets come in presentation order.
    EXPECT_EQ(file.packet_frames, expected_times);
    // Stops the test here on a wrong count, since the next line reads the first entry.
    ASSERT_EQ(file.packet_keys.size(), size_t(kFrames));
    EXPECT_TRUE(file.packet_keys[0]);
    int since_key = 0;
    for (bool key : file.packet_keys) {
        // A key frame resets the count and the nine frames after it count 1 to 9; a tenth without
        // a key would reach 10 and fail.
        since_key = key ? 0 : since_key + 1;
        EXPECT_LT(since_key, 10) << "a group of pictures is at most 10 long";
    }

    ASSERT_EQ(file.decoded.size(), size_t(kFrames));
    // Frames 0, 6 and 11 stand for the clip. The tolerance allows for lossy coding and the
    // conversion to YUV and back.
    for (int i : {0, kFrames / 2, kFrames - 1})
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(file.decoded[i][ch], frame_colour(i)[ch], 12) << "frame " << i << " channel " << ch;
}

INSTANTIATE_TEST_SUITE_P(Containers, SinkEncodeTest,
                         ::testing::Values(CodecCase{"out.mp4", "h264", AV_CODEC_ID_H264},
                                           CodecCase{"out.mp4", "h265", AV_CODEC_ID_HEVC},
                                           CodecCase{"out.webm", "vp8", AV_CODEC_ID_VP8},
                                           CodecCase{"out.webm", "vp9", AV_CODEC_ID_VP9}),
                         [](const auto& info) {
                             // A test name may hold only letters, digits and underscores, so the
                             // container is spelled out instead of using the file name with its
                             // dot.
                             return std::string(info.param.encoder) + "_" +
                                    (std::string(info.param.file).ends_with("mp4") ? "mp4" : "webm");
                         });

TEST_F(SinkTest, Mp4PutsItsIndexBeforeTheMediaData)
{
    const std::string path = file("fast.mp4");
    auto sink = LibAVFrameSink::instance(make_init(path, "h264"), logger);
    for (int i = 0; i < 3; ++i) {
        auto picture = solid(kWidth, kHeight, frame_colour(i));
        sink->encode(picture);
    }
    // The index can be completed only when all pictures are known, so the layout is read after the
    // close.
    sink->close();
    const auto boxes = top_level_boxes(path);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    // Both searches must succeed first: a missing box gives end(), and the order of the iterators
    // would then say nothing about the file.
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat);
}

TEST_F(SinkTest, DroppingTheSinkWithoutCloseStillFinishesTheFile)
{
    const std::string path = file("dropped.webm");
    {
        // The sink goes out of scope with no close(), so its destruction has to write out the
        // pictures still queued and finish the container.
        auto sink = LibAVFrameSink::instance(make_init(path, "vp8"), logger);
        for (int i = 0; i < 3; ++i) {
            auto picture = solid(kWidth, kHeight, frame_colour(i));
            sink->encode(picture);
        }
    }
    EXPECT_EQ(reopen(path, AVRational{1, 30}).decoded.size(), 3u);
}

TEST_F(SinkTest, UnwidenedFormatsKeepTheirWidthAndSquarePixels)
{
    const std::string path = file("full.mp4");
    auto init = make_init(path, "h264");
    // This format keeps chroma at full width, so the picture is not widened and needs no aspect
    // correction.
    init->pixel_format = "yuv444p";
    init->width = 63; // odd sizes are coded one larger
    init->height = 47;
    auto sink = LibAVFrameSink::instance(init, logger);
    // width() is the size callers have to deliver, not the coded one: 63 here, while the file
    // holds 64.
    EXPECT_EQ(sink->width(), 63u);
    auto picture = solid(63, 47, {10, 20, 30});
    ASSERT_EQ(sink->encode(picture), Completion);
    sink->close();
    const Reopened file = reopen(path, AVRational{1, 30});
    EXPECT_EQ(file.coded_width, 64);
    EXPECT_EQ(file.coded_height, 48);
    // A file may leave square pixels unstated, so an unknown ratio is accepted as well as 1:1.
    EXPECT_TRUE(file.sar.num == 0 || av_cmp_q(file.sar, AVRational{1, 1}) == 0);
}

TEST_F(SinkTest, PicturesThatAreNotFullSizeRgbaAreRefused)
{
    auto sink = LibAVFrameSink::instance(make_init(file("refused.mp4"), "h264"), logger);
    std::shared_ptr<Image> none;
    // Each refused picture has one thing wrong: this one has the right size but the wrong format,
    // and the next two lack one column or one row.
    auto bgra = solid(kWidth, kHeight, {1, 2, 3}, PF_BGRA);
    auto narrow = solid(kWidth - 1, kHeight, {1, 2, 3});
    auto short_ = solid(kWidth, kHeight - 1, {1, 2, 3});
    EXPECT_EQ(sink->encode(none), ErrorInParams);
    EXPECT_EQ(sink->encode(bgra), ErrorInParams);
    EXPECT_EQ(sink->encode(narrow), ErrorInParams);
    EXPECT_EQ(sink->encode(short_), ErrorInParams);
    // A larger picture gives its top-left part.
    auto larger = solid(kWidth + 8, kHeight + 8, {1, 2, 3});
    EXPECT_EQ(sink->encode(larger), Completion);
    sink->close();
    // The four refusals neither left a frame behind nor stopped the sink, so the one accepted
    // picture is all there is.
    EXPECT_EQ(reopen(file("refused.mp4"), AVRational{1, 30}).decoded.size(), 1u);
}

// Pictures are encoded on the sink's own thread: what the caller does with its picture after
// handing it over must not reach the file.
TEST_F(SinkTest, APictureRefilledRightAfterItWasHandedOverIsEncodedAsGiven)
{
    constexpr int kFrames = 9;
    auto sink = LibAVFrameSink::instance(make_init(file("reused.mp4"), "h264"), logger);
    auto picture = solid(kWidth, kHeight, frame_colour(0));
    for (int i = 0; i < kFrames; ++i) {
        const auto colour = frame_colour(i);
        // Alpha is not written again, so from the second frame on it is 0 after the wipe below;
        // the colours in the file must not depend on it.
        for (unsigned k = 0; k < kWidth * kHeight; ++k)
            for (int c = 0; c < 3; ++c)
                picture->ImageData()[4 * k + c] = uint8_t(colour[c]);
        ASSERT_EQ(sink->encode(picture), Completion) << i;
        // A sink that read the picture only later, on its own thread, would find zeros here and
        // encode black instead of the given colour.
        std::fill(picture->ImageData(), picture->ImageData() + picture->ByteSize(), 0); // gone at once
    }
    sink->close();
    // The new variable already hides the method of the same name inside its own initializer, hence
    // this->.
    const Reopened file = reopen(this->file("reused.mp4"), AVRational{1, 30});
    std::vector<int64_t> expected_times(kFrames);
    for (int i = 0; i < kFrames; ++i)
        expected_times[i] = i;
    EXPECT_EQ(file.packet_frames, expected_times);
    ASSERT_EQ(file.decoded.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i)
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(file.decoded[i][ch], frame_colour(i)[ch], 12) << "frame " << i << " channel " << ch;
}

TEST_F(SinkTest, OpensOnceAndDropsPicturesAfterClose)
{
    auto sink = LibAVFrameSink::instance(make_init(file("once.mp4"), "h264"), logger);
    // An explicit opening is optional: the other tests go straight to encode(), which opens the
    // sink when needed. Only the first attempt counts, so a second call gives Aborted.
    EXPECT_EQ(sink->final_construct(), Completion);
    EXPECT_EQ(sink->final_construct(), Aborted);
    auto picture = solid(kWidth, kHeight, {1, 2, 3});
    EXPECT_EQ(sink->encode(picture), Completion);
    sink->close();
    // A late picture is answered like an accepted one, so a caller still running after the close
    // sees no error; the count of 1 shows that it was dropped.
    EXPECT_EQ(sink->encode(picture), Completion);
    EXPECT_EQ(reopen(file("once.mp4"), AVRational{1, 30}).decoded.size(), 1u);
}

struct OpenFailure {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing and get the
    // folder as an argument.
    void (*change)(FrameSinkInitialization&, const std::string& folder);
    const char* error; // empty: nothing is logged
};

// Printed in test names and failure messages as what it is, not as its bytes.
[[maybe_unused]] void PrintTo(const OpenFailure& c, std::ostream* os)
{
    *os << c.name;
}

class SinkOpenFailureTest : public SinkTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(SinkOpenFailureTest, LogsOnceAndRefusesEveryPicture)
{
    auto init = make_init(file("out.mp4"), "h264");
    // The record is spoiled before the sink is made, as opening starts with the first picture.
    GetParam().change(*init, temp.str());
    auto sink = LibAVFrameSink::instance(init, logger);
    auto picture = solid(kWidth, kHeight, {1, 2, 3});
    EXPECT_EQ(sink->encode(picture), Failure);
    EXPECT_EQ(sink->encode(picture), Failure);
    // The failed attempt used up the one opening, so it is not tried again and the error is not
    // logged for each picture.
    EXPECT_EQ(sink->final_construct(), Aborted);
    sink->close();

    std::vector<std::wstring> expected;
    if (*GetParam().error)
        expected.push_back(utf8_to_wide_lossy(GetParam().error));
    EXPECT_EQ(logger->texts(ILogger::Error), expected);
    // The total is checked beside the error texts, so an extra message at another level would fail
    // too.
    EXPECT_EQ(logger->entries().size(), expected.size());
    // An empty file may remain, which is allowed. Existence is tested first because file_size()
    // throws for a missing path.
    EXPECT_FALSE(std::filesystem::exists(init->destination_path) &&
                 std::filesystem::file_size(init->destination_path) > 0)
        << "a failed opening writes no media";
}

// Each entry spoils one field of an otherwise valid record, so the expected message can be put
// down to that field.
const OpenFailure kOpenFailures[] = {
    {"EmptyPath", [](auto& i, auto&) { i.destination_path.clear(); }, ""},
    {"UnknownExtension", [](auto& i, auto& d) { i.destination_path = d + "/out.nosuchext"; },
     "LibAVFrameSink: can't create output format"},
    {"UnknownEncoder", [](auto& i, auto&) { i.encoder = "av1"; },
     "LibAVFrameSink: currently only supporting h264/5 & vp8/9"},
    {"UnknownPixelFormat", [](auto& i, auto&) { i.pixel_format = "nosuchformat"; },
     "LibAVFrameSink: Failed to open codec"},
    {"ZeroRate", [](auto& i, auto&) { i.fps = 0.0f; }, "LibAVFrameSink: Failed to open codec"},
    {"NegativeRate", [](auto& i, auto&) { i.fps = -30.0f; }, "LibAVFrameSink: Failed to open codec"},
    {"NaNRate", [](auto& i, auto&) { i.fps = std::numeric_limits<float>::quiet_NaN(); },
     "LibAVFrameSink: Failed to open codec"},
    {"ZeroWidth", [](auto& i, auto&) { i.width = 0; }, "LibAVFrameSink: Failed to open codec"},
    {"MissingFolder", [](auto& i, auto& d) { i.destination_path = d + "/missing/out.mp4"; },
     "LibAVFrameSink: Failed to open file"},
};

INSTANTIATE_TEST_SUITE_P(Errors, SinkOpenFailureTest, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

struct RateCase {
    float fps;
    int64_t num, den;
};

// Printed in test names and failure messages as what it is, not as its bytes.
[[maybe_unused]] void PrintTo(const RateCase& c, std::ostream* os)
{
    *os << "fps " << c.fps;
}

// A float is a whole number over a power of two, so its exact fraction exists. 29.97f is
// 15712911/524288, not 2997/100, and 59.94f, twice as much, has half the denominator. The largest
// rate listed is the last float below 2^31.
TEST(SinkFrameRate, IsTheExactFractionOfTheFloat)
{
    const RateCase cases[] = {
        {30.0f, 30, 1},
        {0.5f, 1, 2},
        {29.97f, 15712911, 524288},
        {59.94f, 15712911, 262144},
        {24.0f, 24, 1},
        {0.75f, 3, 4},
        {2147483520.0f, 2147483520, 1},
    };
    for (const RateCase& c : cases) {
        int64_t num = 0, den = 0;
        ASSERT_EQ(LibAVFrameSink::frame_rate(c.fps, num, den), Completion) << c.fps;
        EXPECT_EQ(num, c.num) << c.fps;
        EXPECT_EQ(den, c.den) << c.fps;
        // Exact equality is right here: a double holds both numbers and their quotient without
        // rounding.
        EXPECT_EQ(double(num) / double(den), double(c.fps));
    }
}

TEST(SinkFrameRate, SlowRatesStopAtTheDenominatorBound)
{
    int64_t num = 0, den = 0;
    // The exact fraction of 0.001f needs a denominator of 2^33, above the bound, so the bound
    // itself is used and the numerator is rounded to the nearest whole number.
    ASSERT_EQ(LibAVFrameSink::frame_rate(0.001f, num, den), Completion);
    EXPECT_EQ(den, LibAVFrameSink::kMaxFrameRateDenominator);
    EXPECT_EQ(num, std::llround(double(0.001f) * double(den)));
}

TEST(SinkFrameRate, RefusesRatesWithoutATimeBase)
{
    // Negative zero equals zero, and NaN fails every ordered comparison, so neither can pass as
    // positive. 1e-12 is positive but too slow to be expressed, and 3e9 lies above 2^31.
    const float refused[] = {0.0f, -0.0f, -30.0f, std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(), 1e-12f, 3e9f};
    for (float fps : refused) {
        int64_t num = 0, den = 0;
        EXPECT_EQ(LibAVFrameSink::frame_rate(fps, num, den), Failure) << fps;
    }
}

TEST(SinkCodedSize, WidensOnlyHorizontallySubsampledFormats)
{
    struct Case {
        const char* format;
        bool widen;
        uint32_t width, height, factor;
    } cases[] = {
        {"yuv420p", true, 3840, 1080, 2}, {"yuv422p", true, 3840, 1080, 2}, {"yuvj420p", true, 3840, 1080, 2},
        {"yuvj422p", true, 3840, 1080, 2}, {"yuv444p", true, 1920, 1080, 1}, {"yuv420p", false, 1920, 1080, 1},
        {"rgba", true, 1920, 1080, 1},     {"nosuchformat", true, 1920, 1080, 1},
    };
    // The unknown name is no error at this point: it gets the unwidened size, and the failure
    // comes later, when the codec is opened.
    for (const Case& c : cases) {
        FrameSinkInitialization init;
        // Odd sizes show the order of the steps: 1919 is first rounded up to 1920 and then doubled
        // to 3840. Doubling first would give 3838, already even. The height only goes from 1079 to
        // 1080.
        init.width = 1919;
        init.height = 1079;
        init.pixel_format = c.format;
        init.widen_subsampled_chroma = c.widen;
        const auto size = LibAVFrameSink::coded_size(init);
        EXPECT_EQ(size.width, c.width) << c.format << c.widen;
        EXPECT_EQ(size.height, c.height) << c.format << c.widen;
        EXPECT_EQ(size.width_factor, c.factor) << c.format << c.widen;
    }
}

TEST(SinkFactory, MakesAnUnopenedSinkForARecordOnly)
{
    // Starts with a sink in place, so the null check below proves that a failed call clears the
    // caller's pointer and does not leave the old sink there.
    std::shared_ptr<IFrameSink> sink = LibAVFrameSink::instance(make_init("unused.mp4", "h264"));
    EXPECT_EQ(FrameSinkFactory::instance(nullptr, sink), Failure);
    EXPECT_EQ(sink, nullptr);
    EXPECT_EQ(FrameSinkFactory::instance(make_init("never-written.mp4", "h264"), sink), Completion);
    ASSERT_NE(sink, nullptr);
    // The size is known from the record alone, before anything is opened.
    EXPECT_EQ(sink->width(), kWidth);
    EXPECT_EQ(sink->height(), kHeight);
    // Destroying a sink that never got a picture must not open it just to finish it, so no file
    // may appear.
    sink.reset();
    EXPECT_FALSE(std::filesystem::exists("never-written.mp4"));
}

} // namespace
