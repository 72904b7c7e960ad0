/*
 * Allocates 2D textures, or wraps names owned elsewhere, then fills them from CPU rows and reads
 * them back as RGBA. One format table serves both allocation and upload, so Update accepts only
 * data in the texture's own format. Initialize must give the texture a name before Update or
 * readback can work. Update first decides which rows to take from the two organisations, then
 * uploads alternate rows, compressed blocks or a plain rectangle. Where direct state access is
 * supported, uncompressed uploads address the texture by name, otherwise through the 2D binding.
 */
#include "gpu/OpenGLTexture.h"

#include <GL/glcorearb.h>

#include "gpu/GLErrorCheck.h"
#include "gpu/GLPixelStore.h"
#include "gpu/GpuRelease.h"
#include "gpu/OpenGLEncapsulation.h"

#ifndef GL_COMPRESSED_RGB_S3TC_DXT1_EXT
#define GL_COMPRESSED_RGB_S3TC_DXT1_EXT 0x83F0
#define GL_COMPRESSED_RGBA_S3TC_DXT5_EXT 0x83F3
#endif

namespace {

// How a texture of each format is allocated and filled. Compressed formats go up as blocks in
// `block_format`; the upload format and type then serve only the allocation.
struct FormatInfo {
    GLint internal;
    GLenum upload_format;
    GLenum upload_type;
    // Multiplied by the width to give the bytes of one row: 1920 pixels of PF_BGRA take 7680, of
    // PF_RGBA32F 30720.
    unsigned pixel_bytes; // 0 for compressed formats
    GLenum block_format;  // 0 for uncompressed formats
};

// Returns false and leaves info untouched for a format without a case, such as PF_SRGB or
// PF_RGB10_A2. Initialize and Update both turn that into Failure.
bool format_info(PixelFormats format, FormatInfo& info)
{
    switch (unsigned(format)) {
    // Hap Q colour is stored as the DXT5 blocks it is made of; the YCoCg decode is the shader's.
    case PF_HAPQ_COLOR:
        info = {GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, 0,
                GL_COMPRESSED_RGBA_S3TC_DXT5_EXT};
        return true;
    case PF_RED: info = {GL_RED, GL_RED, GL_UNSIGNED_BYTE, 1, 0}; return true;
    case PF_RGB: info = {GL_RGB, GL_RGB, GL_UNSIGNED_BYTE, 3, 0}; return true;
    case PF_RGBA: info = {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, 4, 0}; return true;
    // Core GL has no BGRA internal format: the storage is RGBA8, BGRA only the upload order.
    case PF_BGRA: info = {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, 4, 0}; return true;
    case PF_R32F: info = {GL_R32F, GL_RED, GL_FLOAT, 4, 0}; return true;
    case PF_DXT1:
        info = {GL_COMPRESSED_RGB_S3TC_DXT1_EXT, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, 0,
                GL_COMPRESSED_RGB_S3TC_DXT1_EXT};
        return true;
    case PF_DXT5:
        info = {GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, 0,
                GL_COMPRESSED_RGBA_S3TC_DXT5_EXT};
        return true;
    case PF_RGBA32F: info = {GL_RGBA32F, GL_RGBA, GL_FLOAT, 16, 0}; return true;
    case PF_RGTC1: info = {GL_COMPRESSED_RED_RGTC1, GL_RED, GL_UNSIGNED_BYTE, 0, GL_COMPRESSED_RED_RGTC1}; return true;
    default: return false;
    }
}

// Which rows of the data an upload takes, from the texture's organisation and the data's.
struct RowPlan {
    bool refused = false;
    bool field = false;
    unsigned field_index = 0;
    ::Organization texture_organization;
};

// A frame texture takes frame or interlaced data whole but refuses a lone field. A field texture
// refuses a full frame, takes one field out of interlaced data, and takes field data whole. An
// interlaced texture takes whatever comes, with its organisation unchanged.
RowPlan plan_rows(::Organization texture, ::Organization data)
{
    RowPlan plan{false, false, 0, texture};
    if (texture == ORGANIZATION_FRAME) {
        plan.refused = data == ORGANIZATION_FIELD_TOP || data == ORGANIZATION_FIELD_BOTTOM;
    } else if (texture == ORGANIZATION_FIELD_TOP || texture == ORGANIZATION_FIELD_BOTTOM) {
        if (data == ORGANIZATION_FRAME) {
            plan.refused = true;
        } else if (data == ORGANIZATION_INTERLACED_TOP || data == ORGANIZATION_INTERLACED_BOTTOM) {
            plan.field = true;
            plan.field_index = data == ORGANIZATION_INTERLACED_TOP ? 0 : 1;
            // The texture follows the parity of the data: a top-field texture given bottom-first
            // interlaced data takes rows 1, 3, 5 and becomes a bottom-field texture.
            plan.texture_organization = data == ORGANIZATION_INTERLACED_TOP ? ORGANIZATION_FIELD_TOP
                                                                            : ORGANIZATION_FIELD_BOTTOM;
        } else if (data == ORGANIZATION_FIELD_TOP || data == ORGANIZATION_FIELD_BOTTOM) {
            plan.texture_organization = data;
        }
    }
    return plan;
}

} // namespace

OpenGLTexture::OpenGLTexture(std::shared_ptr<OpenGLEncapsulation> table, unsigned width, unsigned height,
                             PixelFormats format, unsigned columns, unsigned rows, float aspect,
                             ::Organization organization)
    : Texture(width, height, format, columns, rows, aspect, organization, TEXTURE_TYPE_2D), table_(std::move(table))
{
}

// The name is set from the start, so Update and readback work without Initialize.
OpenGLTexture::OpenGLTexture(std::shared_ptr<OpenGLEncapsulation> table, unsigned name, unsigned width,
                             unsigned height, PixelFormats format, unsigned columns, unsigned rows, float aspect,
                             ::Organization organization, TextureTypes type)
    : Texture(width, height, format, columns, rows, aspect, organization, type), external_(true), name_(name),
      table_(std::move(table))
{
}

OpenGLTexture::~OpenGLTexture()
{
    if (!external_)
        Uninitialize();
}

Results OpenGLTexture::Initialize()
{
    // Clears errors left by earlier calls, so that the GetError below can only report this
    // allocation.
    _CheckGLError(__FILE__, __LINE__);
    // Must come before the name test, since a wrapped texture already has a name and would
    // otherwise fail.
    if (external_)
        return Completion;
    if (name_ != 0)
        return Failure;
    FormatInfo info;
    if (!format_info(format_, info))
        return Failure;

    auto& gl = *table_;
    bool refused = false;
    if (gl.IsExtensionSupported("GL_ARB_direct_state_access")) {
        gl.CreateTextures(GL_TEXTURE_2D, 1, &name_);
        gl.TextureImage2D(name_, GL_TEXTURE_2D, 0, info.internal, GLsizei(width_), GLsizei(height_), 0,
                          info.upload_format, info.upload_type, nullptr);
        refused = gl.GetError() != GL_NO_ERROR;
    } else {
        gl.GenTextures(1, &name_);
        _CheckGLError(__FILE__, __LINE__);
        gl.BindTexture(GL_TEXTURE_2D, name_);
        _CheckGLError(__FILE__, __LINE__);
        gl.TexImage2D(GL_TEXTURE_2D, 0, info.internal, GLsizei(width_), GLsizei(height_), 0, info.upload_format,
                      info.upload_type, nullptr);
        // The earlier errors were drained just before: an error now is the allocation's.
        refused = !_CheckGLError(__FILE__, __LINE__).empty();
        gl.BindTexture(GL_TEXTURE_2D, 0);
        _CheckGLError(__FILE__, __LINE__);
    }
    // Both branches meet here. Deleting name 0 is ignored by the GL, so one path serves a refused
    // allocation and a missing name.
    if (refused || name_ == 0) {
        gl.DeleteTextures(1, &name_);
        name_ = 0;
        return Failure;
    }

    // Only level 0 exists, while the GL's default minifying filter expects mipmaps; without
    // GL_LINEAR the texture would be incomplete and could not be sampled properly.
    gl.BindTexture(GL_TEXTURE_2D, name_);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    _CheckGLError(__FILE__, __LINE__);
    return Completion;
}

Results OpenGLTexture::Uninitialize()
{
    if (name_ != 0 && !external_) {
        // The release may run after this object is gone, so it captures a copy of the number and
        // not the object. Clearing name_ afterwards keeps a second call from posting the same
        // deletion twice.
        const GLuint name = name_;
        PostGpuRelease({table_, [name](OpenGLEncapsulation& gl) { gl.DeleteTextures(1, &name); }});
        name_ = 0;
    }
    return Pending;
}

Results OpenGLTexture::Update(unsigned x, unsigned y, unsigned width, unsigned height, unsigned pitch,
                              PixelFormats format, void* data, unsigned columns, unsigned rows, float aspect,
                              ::Organization organization)
{
    FormatInfo info;
    if (name_ == 0 || format != format_ || !data || !format_info(format, info))
        return Failure;
    // Planned from the organisation left by the previous upload, which may differ from the one
    // given at construction.
    const RowPlan plan = plan_rows(organization_, organization);
    // A field upload fills half the data's rows; the bounds are those of the rows written.
    const uint64_t rows_written = plan.field ? height / 2 : height;
    // Summed in 64 bits: x = 4294967295 with width 1 would wrap to 0 in 32 bits and pass. For a
    // field plan, 1080 rows of data need only 540 rows of texture from y.
    if (uint64_t(x) + width > width_ || uint64_t(y) + rows_written > height_)
        return Failure;
    // These describe the latest data offered and change even when the plan refuses the upload;
    // organization_ changes only once the plan is accepted.
    columns_ = columns;
    rows_ = rows;
    aspect_ = aspect;
    if (plan.refused)
        return Failure;
    organization_ = plan.texture_organization;

    auto& gl = *table_;
    const bool dsa = gl.IsExtensionSupported("GL_ARB_direct_state_access");
    const auto* bytes = static_cast<const unsigned char*>(data);
    const uint64_t row_bytes = uint64_t(width) * info.pixel_bytes;

    if (plan.field) {
        // Each call below sends one row, so the unpack layout is tightly packed and the row
        // pointer does the stepping.
        ScopedPixelRows layout(gl, false, row_bytes, row_bytes, info.pixel_bytes);
        // Starts at the field's first row and then skips the other field's rows. With pitch 7680
        // and the bottom field, the offsets are 7680, 23040, 38400, landing in texture rows y,
        // y+1, y+2.
        const unsigned char* row = bytes + uint64_t(plan.field_index) * pitch;
        if (!dsa)
            gl.BindTexture(GL_TEXTURE_2D, name_);
        for (uint64_t j = 0; j < rows_written; ++j, row += 2 * uint64_t(pitch)) {
            if (dsa)
                gl.TextureSubImage2D(name_, 0, GLint(x), GLint(y + j), GLsizei(width), 1, info.upload_format,
                                     info.upload_type, row);
            else
                gl.TexSubImage2D(GL_TEXTURE_2D, 0, GLint(x), GLint(y + j), GLsizei(width), 1, info.upload_format,
                                 info.upload_type, row);
        }
        return Completion;
    }

    if (info.block_format != 0) {
        // The pitch counts bytes for one row of pixels, not of blocks, so pitch times height is
        // the size of all blocks. DXT5 at 1920x1080 with pitch 1920 gives 2073600, which equals
        // 480 x 270 blocks of 16 bytes. The GL takes the size as a signed 32-bit value, hence the
        // limit.
        const uint64_t image_size = uint64_t(pitch) * height;
        if (image_size > INT32_MAX)
            return Failure;
        gl.BindTexture(GL_TEXTURE_2D, name_);
        gl.CompressedTexSubImage2D(GL_TEXTURE_2D, 0, GLint(x), GLint(y), GLsizei(width), GLsizei(height),
                                   info.block_format, GLsizei(image_size), data);
        gl.BindTexture(GL_TEXTURE_2D, 0);
        return Completion;
    }

    // A single row needs no stepping, whatever pitch came with it.
    ScopedPixelRows layout(gl, false, row_bytes, height > 1 ? uint64_t(pitch) : row_bytes, info.pixel_bytes);
    // A pitch the pixel-store layout cannot express ends the upload before any pixel is sent.
    if (!layout.valid())
        return Failure;
    if (dsa) {
        gl.TextureSubImage2D(name_, 0, GLint(x), GLint(y), GLsizei(width), GLsizei(height), info.upload_format,
                             info.upload_type, data);
    } else {
        gl.BindTexture(GL_TEXTURE_2D, name_);
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, GLint(x), GLint(y), GLsizei(width), GLsizei(height), info.upload_format,
                         info.upload_type, data);
        gl.BindTexture(GL_TEXTURE_2D, 0);
    }
    return Completion;
}

Results OpenGLTexture::readback(std::shared_ptr<Image>& image)
{
    // The caller supplies the image: it must already have pixels, the texture's exact size and
    // PF_RGBA, because the GL writes straight into its memory.
    if (!image || image->Width() != width_ || image->Height() != height_ || image->Format() != PF_RGBA ||
        !image->ImageData() || name_ == 0)
        return ErrorInParams;
    auto& gl = *table_;
    // Four bytes a pixel whatever the texture's own format, as the GL converts to RGBA; the
    // image's pitch places each row.
    ScopedPixelRows layout(gl, true, uint64_t(width_) * 4, image->Pitch(), 4);
    gl.BindTexture(GL_TEXTURE_2D, name_);
    gl.GetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, image->ImageData());
    gl.BindTexture(GL_TEXTURE_2D, 0);
    return Completion;
}
