/*
 * Uploads known bytes into pixel and storage buffers and reads them back on a real context. The
 * pixel buffer tests look at how rows are copied when the buffer's pitch and the image's differ,
 * at who owns the image returned, and at the binding left behind. The storage buffer test reads
 * the contents through GL directly.
 */
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "GpuTestSupport.h"
#include "gpu/OpenGLBuffer.h"
#include "gpu/OpenGLPixelBuffer.h"
#include "ParamName.h"

using gputest::name_of;

namespace {

// Because 7 is odd, any 256 successive bytes are all different, so a row copied from the wrong
// offset shows. Index 36 gives 255 and index 37 wraps to 6.
std::vector<uint8_t> numbered(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 7 + 3);
    return bytes;
}

class GlPixelBuffer : public gputest::GpuFixture {};

struct PitchCase {
    unsigned width, height, pitch;
};

void PrintTo(const PitchCase& c, std::ostream* os)
{
    *os << c.width << "x" << c.height << " RGBA, pitch " << c.pitch;
}

// Adds the parameter to the plain fixture, which remains usable for the tests below that take
// none.
class GlPixelBufferPitch : public GlPixelBuffer, public testing::WithParamInterface<PitchCase> {};

TEST_P(GlPixelBufferPitch, ReadbackCopiesEachRowWithinTheImage)
{
    const auto& c = GetParam();
    const auto bytes = numbered(size_t(c.height) * c.pitch);
    OpenGLPixelBuffer buffer(gl, c.width, c.height, c.pitch, bytes.data());
    std::shared_ptr<Image> image;
    ASSERT_EQ(buffer.readback(PF_RGBA, image), Completion);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->Width(), c.width);
    ASSERT_EQ(image->Height(), c.height);
    const size_t row = image->Pitch();
    // With 3 pixels and pitch 16 the image row is 12, so 12 bytes are compared and the padding is
    // skipped. With 4 pixels and pitch 8 only 8 of the 16 are, and the loop below expects zeros in
    // the rest.
    const size_t copied = std::min<size_t>(row, c.pitch);
    for (unsigned y = 0; y < c.height; ++y) {
        EXPECT_EQ(std::memcmp(image->ImageData() + y * row, bytes.data() + size_t(y) * c.pitch, copied), 0)
            << "row " << y;
        for (size_t x = copied; x < row; ++x)
            ASSERT_EQ(image->ImageData()[y * row + x], 0) << "beyond the buffer's row stays zero";
    }
    // Starts at -1 so that a failed query cannot pass for "nothing bound".
    GLint bound = -1;
    gl->GetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0) << "later client-memory reads must not go to the buffer";
}

INSTANTIATE_TEST_SUITE_P(GlPitches, GlPixelBufferPitch,
                         testing::Values(PitchCase{3, 4, 16},  // pitch beyond the 12-byte image row
                                         PitchCase{4, 3, 8},   // pitch short of the 16-byte image row
                                         PitchCase{5, 2, 20}), testsupport::ParamName()); // exactly the image row

TEST_F(GlPixelBuffer, FullHDBufferFillsAnImageOfTheSameRow)
{
    OpenGLPixelBuffer buffer(gl, 1920, 1080, 7680, nullptr);
    EXPECT_EQ(uint64_t(buffer.height()) * buffer.pitch(), 8294400u);
    std::shared_ptr<Image> image;
    ASSERT_EQ(buffer.readback(PF_RGBA, image), Completion);
    EXPECT_EQ(image->Pitch(), 7680u);
}

TEST_F(GlPixelBuffer, EachReadbackGivesANewImageAndAZeroSizeGivesAnEmptyOne)
{
    const auto bytes = numbered(16);
    OpenGLPixelBuffer buffer(gl, 2, 2, 8, bytes.data());
    std::shared_ptr<Image> image;
    ASSERT_EQ(buffer.readback(PF_RGBA, image), Completion);
    // A weak reference does not keep the image alive. It expires only if the second readback made
    // a new image and the buffer held on to no reference of its own.
    std::weak_ptr<Image> first = image;
    ASSERT_EQ(buffer.readback(PF_RGBA, image), Completion);
    EXPECT_TRUE(first.expired()) << "the first image goes when the reference is replaced";

    // No pixels is not an error: readback still completes and must deliver an image object, since
    // the next check dereferences it.
    OpenGLPixelBuffer empty(gl, 0, 0, 0, nullptr);
    ASSERT_EQ(empty.readback(PF_RGBA, image), Completion);
    EXPECT_EQ(image->ByteSize(), 0u);
}

TEST_F(GlPixelBuffer, StorageBufferHoldsItsData)
{
    const auto bytes = numbered(64);
    OpenGLBuffer buffer(gl, 64, bytes.data());
    EXPECT_EQ(buffer.Size(), 64u);
    auto get_sub_data = reinterpret_cast<PFNGLGETBUFFERSUBDATAPROC>(surface->context.proc("glGetBufferSubData"));
    ASSERT_NE(get_sub_data, nullptr);
    // The pattern begins with 3, so a read that wrote nothing would leave zeros and fail the
    // comparison.
    std::vector<uint8_t> stored(64, 0);
    gl->BindBuffer(GL_SHADER_STORAGE_BUFFER, name_of(buffer.NativeHandle()));
    get_sub_data(GL_SHADER_STORAGE_BUFFER, 0, 64, stored.data());
    gl->BindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    EXPECT_EQ(stored, bytes);
}

} // namespace
