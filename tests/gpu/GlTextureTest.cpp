/*
 * Uploads known pixels, compressed blocks and interlaced fields into GL textures and compares what
 * is read back with values worked out on the CPU. The fixture makes an initialised texture and
 * reads it into an RGBA image, and the parameterised suites run that path once per format or field
 * layout. The remaining tests cover refused arguments and the life of the GL name. Releasing a
 * texture merely queues the deletion, so those tests run the destructor list by hand before asking
 * GL whether the name is gone.
 */
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "GpuTestSupport.h"
#include "gpu/OpenGLTexture.h"
#include "ParamName.h"

using gputest::name_of;

namespace {

using RGBA = std::array<uint8_t, 4>;

// A step in x adds 37, in y 11 and in channel 5, so a shifted column, a skipped row or swapped
// channels change the value. Sums wrap at 256: x = 7, y = 0, channel 0 gives 260, stored as 4.
uint8_t byte_at(unsigned x, unsigned y, unsigned channel)
{
    return uint8_t(x * 37 + y * 11 + channel * 5 + 1);
}

// Values are multiples of 1/15, which become whole numbers when scaled to 255, so rounding cannot
// blur the comparison. At x = 2, y = 3 the sum is 23, the remainder 7, and 7/15 reads back as 119.
float float_at(unsigned x, unsigned y)
{
    return float((x * 7 + y * 3) % 16) / 15.0f;
}

// Source rows for a format, tightly packed, and the RGBA the GL should read back.
struct UncompressedCase {
    const char* label;
    PixelFormats format;
    // pixel_bytes is the size of a source pixel. For the byte formats it is also the channel
    // count, while for R32F the 4 bytes are a single float.
    unsigned width, height, pixel_bytes;
};

void PrintTo(const UncompressedCase& c, std::ostream* os)
{
    *os << c.label << " " << c.width << "x" << c.height;
}

// Fills the buffer in the source format's own byte order; expected_rgba() has to mirror it, so a
// new format may need a branch in both.
std::vector<uint8_t> source_rows(const UncompressedCase& c)
{
    std::vector<uint8_t> bytes(size_t(c.width) * c.height * c.pixel_bytes);
    for (unsigned y = 0; y < c.height; ++y)
        for (unsigned x = 0; x < c.width; ++x) {
            uint8_t* pixel = &bytes[(size_t(y) * c.width + x) * c.pixel_bytes];
            if (c.format == PF_R32F) {
                const float value = float_at(x, y);
                // Copied bytewise because the buffer is an array of bytes, not of floats.
                std::memcpy(pixel, &value, 4);
            } else {
                for (unsigned channel = 0; channel < c.pixel_bytes; ++channel)
                    pixel[channel] = byte_at(x, y, channel);
            }
        }
    return bytes;
}

// Channels the format lacks read back as 0 for colour and 255 for alpha. For BGRA the first source
// byte is blue, so red comes from channel 2.
RGBA expected_rgba(const UncompressedCase& c, unsigned x, unsigned y)
{
    switch (unsigned(c.format)) {
    case PF_RED: return {byte_at(x, y, 0), 0, 0, 255};
    case PF_RGB: return {byte_at(x, y, 0), byte_at(x, y, 1), byte_at(x, y, 2), 255};
    case PF_BGRA: return {byte_at(x, y, 2), byte_at(x, y, 1), byte_at(x, y, 0), byte_at(x, y, 3)};
    // GL turns the float into a byte by scaling with 255, which lround repeats here: at x = 1, y =
    // 1 the value 10/15 becomes 170.
    case PF_R32F: return {uint8_t(std::lround(float_at(x, y) * 255)), 0, 0, 255};
    default: return {byte_at(x, y, 0), byte_at(x, y, 1), byte_at(x, y, 2), byte_at(x, y, 3)};
    }
}

// Takes its stride from the image, so the lookup holds for padded rows too; the caller keeps x and
// y inside the image.
RGBA pixel(Image& image, unsigned x, unsigned y)
{
    const uint8_t* p = image.ImageData() + size_t(y) * image.Pitch() + size_t(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

std::shared_ptr<Image> rgba_image(unsigned width, unsigned height)
{
    return std::make_shared<Image>(width, height, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
}

class GlTexture : public gputest::GpuFixture {
protected:
    // A failed Initialize() is recorded, but the texture is still returned and the test goes on.
    std::shared_ptr<OpenGLTexture> make(unsigned width, unsigned height, PixelFormats format,
                                        ::Organization organization = ORGANIZATION_FRAME)
    {
        auto texture = std::make_shared<OpenGLTexture>(gl, width, height, format, 1, 1, 1.0f, organization);
        EXPECT_EQ(texture->Initialize(), Completion);
        return texture;
    }
    // The image takes the texture's own size and is always RGBA, whatever format the texture
    // stores, since readback() refuses anything else.
    std::shared_ptr<Image> read(Texture& texture)
    {
        auto image = rgba_image(texture.Width(), texture.Height());
        EXPECT_EQ(texture.readback(image), Completion);
        return image;
    }
};

class GlTextureRoundTrip : public GlTexture, public testing::WithParamInterface<UncompressedCase> {};

TEST_P(GlTextureRoundTrip, ReadsBackWhatWasUploaded)
{
    const auto& c = GetParam();
    auto texture = make(c.width, c.height, c.format);
    auto rows = source_rows(c);
    // The pitch is the exact row length. For 7 RGB pixels that is 21 bytes, where GL's default
    // unpack alignment of 4 would step 24 and skew the rows from the second on; at 1366 pixels the
    // row is 4098 bytes, 2 over a multiple of 4.
    ASSERT_EQ(texture->Update(0, 0, c.width, c.height, c.width * c.pixel_bytes, c.format, rows.data(), 4, 9, 0.75f,
                              ORGANIZATION_FRAME),
              Completion);
    auto image = read(*texture);
    for (unsigned y = 0; y < c.height; ++y)
        for (unsigned x = 0; x < c.width; ++x)
            ASSERT_EQ(pixel(*image, x, y), expected_rgba(c, x, y)) << "at " << x << "," << y;
    // The texture was made with a 1 by 1 layout and aspect 1, so these values can only have come
    // from Update().
    EXPECT_EQ(texture->Columns(), 4u);
    EXPECT_EQ(texture->Rows(), 9u);
    EXPECT_FLOAT_EQ(texture->Aspect(), 0.75f);
}

// Odd widths leave rows whose byte length is no multiple of 4.
INSTANTIATE_TEST_SUITE_P(GlFormats, GlTextureRoundTrip,
                         testing::Values(UncompressedCase{"RGBA", PF_RGBA, 5, 3, 4},
                                         UncompressedCase{"RGB", PF_RGB, 7, 3, 3},
                                         UncompressedCase{"RGB", PF_RGB, 1366, 3, 3},
                                         UncompressedCase{"RED", PF_RED, 5, 4, 1},
                                         UncompressedCase{"BGRA", PF_BGRA, 3, 3, 4},
                                         UncompressedCase{"R32F", PF_R32F, 3, 5, 4}), testsupport::ParamName());

// The rectangle covers columns 2 to 4 and rows 1 to 2 of the texture. Its second row starts at
// byte 12, so stepping by the 9 bytes of pixels instead would pull 0xEE padding into the result.
TEST_F(GlTexture, SubRectangleWithPaddedRowsLandsInPlace)
{
    auto texture = make(6, 4, PF_RGB);
    // A 3x2 RGB rectangle whose rows are 12 bytes apart (9 bytes of pixels, 3 of padding).
    std::vector<uint8_t> rows(24, 0xEE);
    for (unsigned y = 0; y < 2; ++y)
        for (unsigned x = 0; x < 3; ++x)
            for (unsigned c = 0; c < 3; ++c)
                rows[y * 12 + x * 3 + c] = byte_at(x, y, c);
    ASSERT_EQ(texture->Update(2, 1, 3, 2, 12, PF_RGB, rows.data(), 1, 1, 1.0f, ORGANIZATION_FRAME), Completion);
    auto image = read(*texture);
    for (unsigned y = 0; y < 2; ++y)
        for (unsigned x = 0; x < 3; ++x)
            EXPECT_EQ(pixel(*image, 2 + x, 1 + y), (RGBA{byte_at(x, y, 0), byte_at(x, y, 1), byte_at(x, y, 2), 255}));
    // The texture has no alpha channel, which is why untouched pixels are opaque black rather than
    // all zero.
    EXPECT_EQ(pixel(*image, 0, 0), (RGBA{0, 0, 0, 255})) << "outside the rectangle stays as allocated";
}

// --- Block-compressed formats ------------------------------------------------------------

struct CompressedCase {
    const char* label;
    PixelFormats format;
    std::vector<uint8_t> blocks; // two 4x4 blocks side by side: an 8x4 texture
    // Expected colour of columns 0 to 3 and of columns 4 to 7.
    RGBA left, right;
};

void PrintTo(const CompressedCase& c, std::ostream* os)
{
    *os << c.label;
}

// DXT1 colour block: colour0 red (0xF800), colour1 blue (0x001F), every index 0 or every index 1.
const std::vector<uint8_t> kRedBlock = {0x00, 0xF8, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kBlueBlock = {0x00, 0xF8, 0x1F, 0x00, 0x55, 0x55, 0x55, 0x55};
// DXT5 alpha block: alpha0 = 0x80, alpha1 = 0, every index 0 (alpha 128), or every index 1 (0).
const std::vector<uint8_t> kAlpha128 = {0x80, 0x00, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kAlpha0 = {0x80, 0x00, 0x49, 0x92, 0x24, 0x49, 0x92, 0x24};
// RGTC1 block: red0 = 200, red1 = 0, every index 0 (200), or every index 1 (0).
const std::vector<uint8_t> kRed200 = {200, 0, 0, 0, 0, 0, 0, 0};

// The order of the parts is the order in memory. A DXT5 block is its 8 alpha bytes followed by 8
// colour bytes, so the parts alternate alpha, colour, alpha, colour.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

class GlTextureCompressed : public GlTexture, public testing::WithParamInterface<CompressedCase> {};

// Each block is one flat colour, so a wrong block order or pitch shows up as the wrong colour in a
// whole half of the texture.
TEST_P(GlTextureCompressed, BlocksDecodeToTheirColours)
{
    const auto& c = GetParam();
    auto texture = make(8, 4, c.format);
    const auto image_of_blocks = std::make_shared<Image>(8, 4, c.format, ORGANIZATION_FRAME, 1, 1, 1.0f);
    // Two DXT1 blocks of 8 bytes make 16 in all, and two DXT5 blocks of 16 make 32; the size is
    // checked first because the upload below relies on this image's pitch.
    ASSERT_EQ(image_of_blocks->ByteSize(), c.blocks.size()) << "the image's pitch is the block row over 4";
    auto blocks = c.blocks;
    ASSERT_EQ(texture->Update(0, 0, 8, 4, image_of_blocks->Pitch(), c.format, blocks.data(), 1, 1, 1.0f,
                              ORGANIZATION_FRAME),
              Completion);
    auto image = read(*texture);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x)
            ASSERT_EQ(pixel(*image, x, y), x < 4 ? c.left : c.right) << "at " << x << "," << y;
}

// The HapQ case expects the same values as DXT5, since readback returns the stored channels
// without any colour conversion. RGTC1 can borrow the DXT5 alpha block for its right half because
// the two block layouts are the same.
INSTANTIATE_TEST_SUITE_P(
    GlFormats, GlTextureCompressed,
    testing::Values(CompressedCase{"DXT1", PF_DXT1, join({kRedBlock, kBlueBlock}), {255, 0, 0, 255}, {0, 0, 255, 255}},
                    CompressedCase{"DXT5",
                                   PF_DXT5,
                                   join({kAlpha128, kRedBlock, kAlpha0, kBlueBlock}),
                                   {255, 0, 0, 128},
                                   {0, 0, 255, 0}},
                    CompressedCase{"HapQ colour as DXT5",
                                   PF_HAPQ_COLOR,
                                   join({kAlpha128, kRedBlock, kAlpha0, kBlueBlock}),
                                   {255, 0, 0, 128},
                                   {0, 0, 255, 0}},
                    CompressedCase{"RGTC1", PF_RGTC1, join({kRed200, kAlpha0}), {200, 0, 0, 255}, {0, 0, 0, 255}}), testsupport::ParamName());

// --- Fields --------------------------------------------------------------------------------

// Interlaced RGBA data whose every pixel carries its row number in red.
std::vector<uint8_t> numbered_rows(unsigned width, unsigned height)
{
    std::vector<uint8_t> bytes(size_t(width) * height * 4);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            uint8_t* p = &bytes[(size_t(y) * width + x) * 4];
            // Row 5 holds 50, for example. The value fits a byte up to row 25, well above the 7
            // rows used here.
            p[0] = uint8_t(10 * y);
            p[1] = p[2] = 0;
            p[3] = 255;
        }
    return bytes;
}

struct FieldCase {
    ::Organization data;
    unsigned data_height;
    // Source row expected in each texture row; the length of the list is also the height of the
    // texture.
    std::vector<unsigned> rows_taken;
    ::Organization becomes;
};

void PrintTo(const FieldCase& c, std::ostream* os)
{
    *os << "organisation " << c.data << ", " << c.data_height << " rows";
}

class GlTextureField : public GlTexture, public testing::WithParamInterface<FieldCase> {};

// The upload names the full height of the interlaced data, twice that of the texture or more, so
// Update() has to halve it before checking bounds. The texture starts as a top field, and
// bottom-field data must change that.
TEST_P(GlTextureField, TakesEveryOtherRowIntoAHalfHeightTexture)
{
    const auto& c = GetParam();
    const unsigned height = unsigned(c.rows_taken.size());
    auto texture = make(3, height, PF_RGBA, ORGANIZATION_FIELD_TOP);
    auto data = numbered_rows(3, c.data_height);
    ASSERT_EQ(texture->Update(0, 0, 3, c.data_height, 12, PF_RGBA, data.data(), 1, 1, 1.0f, c.data), Completion);
    EXPECT_EQ(texture->Organization(), c.becomes);
    auto image = read(*texture);
    // Texture row 1 of a bottom field comes from source row 3, so its red is 30. With 7 source
    // rows the last one, row 6, has no partner and is dropped.
    for (unsigned y = 0; y < height; ++y)
        EXPECT_EQ(pixel(*image, 1, y)[0], 10 * c.rows_taken[y]) << "texture row " << y;
}

INSTANTIATE_TEST_SUITE_P(GlOrganisations, GlTextureField,
                         testing::Values(FieldCase{ORGANIZATION_INTERLACED_TOP, 6, {0, 2, 4}, ORGANIZATION_FIELD_TOP},
                                         FieldCase{ORGANIZATION_INTERLACED_BOTTOM, 6, {1, 3, 5},
                                                   ORGANIZATION_FIELD_BOTTOM},
                                         FieldCase{ORGANIZATION_INTERLACED_BOTTOM, 7, {1, 3, 5},
                                                   ORGANIZATION_FIELD_BOTTOM}), testsupport::ParamName());

// A frame texture refuses field data and a field texture refuses a whole frame, but a field
// texture accepts the opposite field and takes over its organisation. A refused call can still
// leave the column count changed.
TEST_F(GlTexture, OrganisationMismatchesAreRefusedAfterTakingTheLayout)
{
    auto frame = make(2, 2, PF_RGBA, ORGANIZATION_FRAME);
    auto field = make(2, 2, PF_RGBA, ORGANIZATION_FIELD_TOP);
    auto data = numbered_rows(2, 2);
    EXPECT_EQ(frame->Update(0, 0, 2, 2, 8, PF_RGBA, data.data(), 3, 2, 0.5f, ORGANIZATION_FIELD_BOTTOM), Failure);
    EXPECT_EQ(frame->Columns(), 3u) << "the quilt layout is taken before the organisation check";
    EXPECT_EQ(field->Update(0, 0, 2, 2, 8, PF_RGBA, data.data(), 1, 1, 1.0f, ORGANIZATION_FRAME), Failure);
    EXPECT_EQ(field->Update(0, 0, 2, 2, 8, PF_RGBA, data.data(), 1, 1, 1.0f, ORGANIZATION_FIELD_BOTTOM), Completion);
    EXPECT_EQ(field->Organization(), ORGANIZATION_FIELD_BOTTOM);
}

// --- Guards and life --------------------------------------------------------------------

TEST_F(GlTexture, UpdateRefusesBadArguments)
{
    auto texture = make(4, 4, PF_BGRA);
    // Constructed but never initialised, so it has no GL name to upload into.
    OpenGLTexture unallocated(gl, 4, 4, PF_BGRA, 1, 1, 1.0f, ORGANIZATION_FRAME);
    // Large enough for a full 4x4 upload, so no case fails for want of data.
    std::vector<uint8_t> data(4 * 4 * 4, 1);
    // Each row breaks one rule. In the wrapping cases 0xFFFFFFFF + 2 comes to 1 in 32 bits, which
    // would pass a plain comparison with the size of 4.
    struct Case {
        const char* what;
        Texture* target;
        unsigned x, y, width, height;
        PixelFormats format;
        void* data;
    } cases[] = {
        {"RGBA data into a BGRA texture", texture.get(), 0, 0, 4, 4, PF_RGBA, data.data()},
        {"no data", texture.get(), 0, 0, 4, 4, PF_BGRA, nullptr},
        {"past the right edge", texture.get(), 1, 0, 4, 4, PF_BGRA, data.data()},
        {"past the bottom", texture.get(), 0, 1, 4, 4, PF_BGRA, data.data()},
        {"x + width wraps in 32 bits", texture.get(), 0xFFFFFFFFu, 0, 2, 1, PF_BGRA, data.data()},
        {"y + height wraps in 32 bits", texture.get(), 0, 0xFFFFFFFFu, 1, 2, PF_BGRA, data.data()},
        {"no GL name yet", &unallocated, 0, 0, 4, 4, PF_BGRA, data.data()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.target->Update(c.x, c.y, c.width, c.height, c.width * 4, c.format, c.data, 1, 1, 1.0f,
                                   ORGANIZATION_FRAME),
                  Failure)
            << c.what;
}

// The three images fail for different reasons: there is none, it is one row short, or it has the
// right size in the wrong channel order.
TEST_F(GlTexture, ReadbackWantsAnRGBAImageOfTheTexturesSize)
{
    auto texture = make(4, 3, PF_RGBA);
    std::shared_ptr<Image> none;
    auto smaller = rgba_image(4, 2);
    auto bgra = std::make_shared<Image>(4, 3, PF_BGRA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    EXPECT_EQ(texture->readback(none), ErrorInParams);
    EXPECT_EQ(texture->readback(smaller), ErrorInParams);
    EXPECT_EQ(texture->readback(bgra), ErrorInParams);
}

// A second Initialize() is an error for a texture that owns its name, unlike the mesh, where
// repeating it succeeds.
TEST_F(GlTexture, InitializeOnceAndOnlyForFormatsItCanStore)
{
    OpenGLTexture texture(gl, 4, 4, PF_BGRA, 1, 1, 1.0f, ORGANIZATION_FRAME);
    EXPECT_EQ(texture.Initialize(), Completion);
    EXPECT_NE(name_of(texture.NativeHandle()), 0u);
    EXPECT_EQ(texture.Initialize(), Failure);

    GLint too_big = 0;
    gl->GetIntegerv(GL_MAX_TEXTURE_SIZE, &too_big);
    // Twice the largest size the driver reports, so GL itself must reject the allocation;
    // afterwards the handle holds no name.
    OpenGLTexture refused(gl, unsigned(too_big) * 2, 4, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME);
    EXPECT_EQ(refused.Initialize(), Failure) << "a refused allocation is reported";
    EXPECT_EQ(name_of(refused.NativeHandle()), 0u);

    OpenGLTexture srgb(gl, 4, 4, PF_SRGB, 1, 1, 1.0f, ORGANIZATION_FRAME);
    EXPECT_EQ(srgb.Initialize(), Failure) << "no part of the system allocates it";
}

// The texture object wraps a name made elsewhere, so the test stays its owner and deletes it at
// the end.
TEST_F(GlTexture, ExternalTextureIsNeitherAllocatedNorDeleted)
{
    GLuint name = 0;
    gl->GenTextures(1, &name);
    // GenTextures merely reserves a name. It becomes a texture at its first bind, and without this
    // IsTexture would say no even if nothing had deleted it.
    gl->BindTexture(GL_TEXTURE_2D, name);
    gl->BindTexture(GL_TEXTURE_2D, 0);
    {
        OpenGLTexture wrapped(gl, name, 4, 4, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME, TEXTURE_TYPE_RECTANGLE);
        EXPECT_EQ(wrapped.Initialize(), Completion);
        EXPECT_EQ(name_of(wrapped.NativeHandle()), name);
        EXPECT_EQ(wrapped.Uninitialize(), Pending);
    }
    // The wrapper has left its scope by now, so a deletion it had queued would run here.
    queue->execute_destructors_in_render_thread(nullptr);
    EXPECT_TRUE(is_texture(name));
    gl->DeleteTextures(1, &name);
}

// Uninitialize() gives up the name at once and reports Pending, while the GL texture lives on
// until the list runs. Destroying the object afterwards does not hurry that along.
TEST_F(GlTexture, NameGoesOnlyWhenTheDestructorListRuns)
{
    auto texture = make(4, 4, PF_RGBA);
    const unsigned name = name_of(texture->NativeHandle());
    ASSERT_TRUE(is_texture(name));
    EXPECT_EQ(texture->Uninitialize(), Pending);
    EXPECT_EQ(name_of(texture->NativeHandle()), 0u);
    EXPECT_EQ(texture->Uninitialize(), Pending) << "also without a name";
    texture.reset();
    EXPECT_TRUE(is_texture(name));
    queue->execute_destructors_in_render_thread(nullptr);
    EXPECT_FALSE(is_texture(name));
}

// Equal numbers in two contexts are what make a delete in the wrong one visible: it would take the
// second texture and leave the first.
TEST_F(GlTexture, EachTextureIsDeletedInTheContextThatMadeIt)
{
    auto first = make(4, 4, PF_RGBA);
    gputest::GLSurface other_display;
    auto second = std::make_shared<OpenGLTexture>(other_display.table, 4, 4, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME);
    ASSERT_EQ(second->Initialize(), Completion);
    const unsigned name = name_of(first->NativeHandle());
    ASSERT_EQ(name_of(second->NativeHandle()), name) << "two unshared contexts hand out the same number";

    // The other display's context is current when the list runs; the first texture goes.
    first.reset();
    queue->execute_destructors_in_render_thread(nullptr);
    // IsTexture answers for the current context, so each display is made current before its name
    // is looked up.
    surface->table->MakeCurrent();
    EXPECT_FALSE(is_texture(name)) << "deleted in its own context";
    other_display.table->MakeCurrent();
    EXPECT_TRUE(other_display.table->IsTexture(name)) << "the other display's texture is untouched";
    second.reset();
    queue->execute_destructors_in_render_thread(nullptr);
    EXPECT_FALSE(other_display.table->IsTexture(name));
    // Hands the fixture's own context back for teardown.
    surface->table->MakeCurrent();
}

// With an empty poster the release has nowhere to be queued, and the test expects a log line
// instead of a crash or silence.
TEST_F(GlTexture, WithoutADestructorListTheReleaseIsDroppedAndLogged)
{
    SetGpuReleasePoster({});
    auto texture = make(2, 2, PF_RGBA);
    texture.reset();
    EXPECT_NE(logged().find("GPU object released with no destructor list to run it"), std::string::npos);
}

} // namespace
