/*
 * Checks how a texture cuts a queued image into bands of rows and uploads one band per call.
 * RecordingTexture replaces only the device side, so the tests need no GL context and can read
 * back the row, height, pitch and pointer the base class handed down. QueueMultipassUpdate fills
 * the list shown by PendingBands and UpdateNextPass works it off, so a test queues before it asks
 * for passes and then compares the results with the recorded calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "gpu/Texture.h"
#include "ParamName.h"

namespace {

// A texture whose upload only records what it was asked for; the banding is the base class's.
class RecordingTexture : public Texture {
public:
    RecordingTexture() : Texture(64, 2000, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME, TEXTURE_TYPE_2D) {}
    struct Call {
        unsigned y, height, pitch;
        const unsigned char* data;
    };
    void* NativeHandle() override { return nullptr; }
    Results Initialize() override { return Completion; }
    Results Uninitialize() override { return Pending; }
    // Stores the pointer, not the rows behind it. A test may look at it after the image is gone,
    // so it may be compared as an address but not read.
    Results Update(unsigned, unsigned y, unsigned, unsigned height, unsigned pitch, PixelFormats, void* data, unsigned,
                   unsigned, float, ::Organization) override
    {
        calls.push_back({y, height, pitch, static_cast<const unsigned char*>(data)});
        return next_result;
    }
    Results readback(std::shared_ptr<Image>&) override { return Completion; }

    std::vector<Call> calls;
    Results next_result = Completion;
};

std::shared_ptr<Image> image_of(unsigned width, unsigned height, PixelFormats format = PF_RGBA)
{
    return std::make_shared<Image>(width, height, format, ORGANIZATION_FRAME, 1, 1, 1.0f);
}

using Band = std::pair<uint32_t, uint32_t>;

struct BandCase {
    unsigned height;
    unsigned long passes;
    size_t bands;
    Band first, last;
};

void PrintTo(const BandCase& c, std::ostream* os)
{
    *os << c.height << " rows over " << c.passes << " passes";
}

class TextureBands : public testing::TestWithParam<BandCase> {};

// The last band takes what the division leaves: 1080 rows over 7 passes give six bands of 154, and
// the seventh starts at 924 with 156. With 5 rows over 8 passes the first seven bands are empty
// and the eighth holds all 5.
TEST_P(TextureBands, SplitIntoEqualBandsWithTheRemainderLast)
{
    const auto& c = GetParam();
    RecordingTexture texture;
    ASSERT_EQ(texture.QueueMultipassUpdate(image_of(4, c.height), c.passes), Completion);
    const auto& bands = texture.PendingBands();
    ASSERT_EQ(bands.size(), c.bands);
    EXPECT_EQ(bands.front(), c.first);
    EXPECT_EQ(bands.back(), c.last);
    uint64_t covered = 0;
    for (const auto& [start, count] : bands) {
        EXPECT_EQ(start, covered) << "bands follow each other without gaps";
        covered += count;
    }
    EXPECT_EQ(covered, c.height);
}

INSTANTIATE_TEST_SUITE_P(Cases, TextureBands,
                         testing::Values(BandCase{1080, 7, 7, {0, 154}, {924, 156}},
                                         BandCase{1080, 1, 1, {0, 1080}, {0, 1080}},
                                         BandCase{5, 8, 8, {0, 0}, {0, 5}},
                                         BandCase{9, 3, 3, {0, 3}, {6, 3}}), testsupport::ParamName());

TEST(TextureMultipass, EachPassUploadsOneBandFromItsRowsAndTheLastReleasesTheImage)
{
    RecordingTexture texture;
    auto image = image_of(3, 10);
    const unsigned char* base = image->ImageData();
    // Moving the image in gives up the test's own reference, so the weak pointer expires when the
    // texture lets go.
    std::weak_ptr<Image> watch = image;
    ASSERT_EQ(texture.QueueMultipassUpdate(std::move(image), 3), Completion);

    EXPECT_EQ(texture.UpdateNextPass(), Incomplete);
    EXPECT_EQ(texture.UpdateNextPass(), Incomplete);
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(texture.UpdateNextPass(), Completion);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(texture.UpdateNextPass(), Completion) << "nothing pending";

    ASSERT_EQ(texture.calls.size(), 3u);
    const unsigned pitch = 3 * 4;
    // Ten rows in three passes: 10 / 3 = 3, so the bands start at 0, 3 and 6 and the last has 4
    // rows. At a pitch of 12 bytes its data begins 72 bytes into the image.
    const unsigned expected[][2] = {{0, 3}, {3, 3}, {6, 4}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(texture.calls[i].y, expected[i][0]);
        EXPECT_EQ(texture.calls[i].height, expected[i][1]);
        EXPECT_EQ(texture.calls[i].pitch, pitch);
        EXPECT_EQ(texture.calls[i].data, base + expected[i][0] * pitch);
    }
}

TEST(TextureMultipass, ARefusedBandReportsTheRefusal)
{
    RecordingTexture texture;
    ASSERT_EQ(texture.QueueMultipassUpdate(image_of(2, 4), 2), Completion);
    texture.next_result = Failure;
    EXPECT_EQ(texture.UpdateNextPass(), Failure);
    texture.next_result = Completion;
    // The refused band is not tried again: this pass takes the second and last one, hence
    // Completion and two recorded calls.
    EXPECT_EQ(texture.UpdateNextPass(), Completion);
    EXPECT_EQ(texture.calls.size(), 2u);
}

TEST(TextureMultipass, AnImageFormatWithoutBandsStaysPending)
{
    RecordingTexture texture;
    ASSERT_EQ(texture.QueueMultipassUpdate(image_of(2, 4, PF_RGB), 2), Completion);
    // One pass more than there are bands, so a band dropped on refusal would show.
    for (int pass = 0; pass < 3; ++pass)
        EXPECT_EQ(texture.UpdateNextPass(), NotImplemented);
    EXPECT_EQ(texture.PendingBands().size(), 2u);
    EXPECT_TRUE(texture.calls.empty());
}

TEST(TextureMultipass, QueuesAppendAndBandsBeyondTheLaterImageAreNotRead)
{
    RecordingTexture texture;
    ASSERT_EQ(texture.QueueMultipassUpdate(image_of(2, 100), 2), Completion);
    ASSERT_EQ(texture.QueueMultipassUpdate(image_of(2, 10), 1), Completion);
    ASSERT_EQ(texture.PendingBands().size(), 3u);
    // (0,50) fits no 10-row image, nor (50,50); the last band (0,10) does.
    EXPECT_EQ(texture.UpdateNextPass(), Failure);
    // A band that does not fit is used up without an upload, otherwise the third call could not
    // reach (0,10).
    EXPECT_EQ(texture.UpdateNextPass(), Failure);
    EXPECT_EQ(texture.UpdateNextPass(), Completion);
    ASSERT_EQ(texture.calls.size(), 1u);
    EXPECT_EQ(texture.calls[0].height, 10u);
}

TEST(TextureMultipass, ArgumentGuards)
{
    RecordingTexture texture;
    EXPECT_EQ(texture.QueueMultipassUpdate(nullptr, 3), ErrorInParams);
    EXPECT_EQ(texture.QueueMultipassUpdate(image_of(2, 2), 0), ErrorInParams);
    EXPECT_TRUE(texture.PendingBands().empty());
}

} // namespace
