/*
 * Renders into a colour texture through a framebuffer, with an optional depth buffer, and reads
 * the picture back. readback copies straight into an image; start_readback and finish_readback
 * split the work over a ring of pack buffers so that the copy can proceed in between. Pictures
 * leave the ring in the order they were queued, tracked by oldest_ and queued_. Apart from
 * destruction, which posts its deletions, the methods call the GL directly and need the table's
 * context current.
 */
#include "gpu/OpenGLRenderTarget.h"

#include <GL/glcorearb.h>

#include <cstring>

#include "core/ProcessLogger.h"
#include "gpu/GLPixelStore.h"
#include "gpu/GpuRelease.h"
#include "gpu/OpenGLEncapsulation.h"
#include "gpu/OpenGLTexture.h"

OpenGLRenderTarget::OpenGLRenderTarget(std::shared_ptr<OpenGLEncapsulation> table, unsigned width, unsigned height,
                                       PixelFormats format)
    : RenderTarget(width, height, format), table_(std::move(table))
{
    // The texture has to exist before the framebuffer can refer to its name. The framebuffer is
    // then checked while still bound, and framebuffer 0 is left bound at the end.
    auto texture = std::make_shared<OpenGLTexture>(table_, width, height, format, 1, 1, 1.0f, ORGANIZATION_FRAME);
    // A colour texture that failed to allocate leaves the framebuffer incomplete, which is logged.
    texture->Initialize();
    color_texture_ = texture;
    auto& gl = *table_;

    gl.GenFramebuffers(1, &framebuffer_);
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                            *static_cast<unsigned*>(texture->NativeHandle()), 0);
    check_status();
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Adds depth on first demand and does nothing afterwards. The storage has the colour texture's
// size, and this target's framebuffer stays bound when it is created.
void OpenGLRenderTarget::ensure_depth()
{
    if (renderbuffer_ != kNone)
        return;
    auto& gl = *table_;
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    gl.GenRenderbuffers(1, &renderbuffer_);
    gl.BindRenderbuffer(GL_RENDERBUFFER, renderbuffer_);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, GLsizei(width_), GLsizei(height_));
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, renderbuffer_);
}

void OpenGLRenderTarget::release_depth()
{
    if (renderbuffer_ == kNone)
        return;
    auto& gl = *table_;
    // The draw binding is saved so that depth can be dropped while another framebuffer is being
    // drawn to.
    GLint drawing = 0;
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawing);
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    // Detached explicitly, because deleting a renderbuffer detaches it only from the framebuffer
    // bound at that time.
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, GLuint(drawing));
    gl.DeleteRenderbuffers(1, &renderbuffer_);
    renderbuffer_ = kNone;
}

OpenGLRenderTarget::~OpenGLRenderTarget()
{
    // Like the colour texture's, the names go to the context that made them: the last holder
    // may drop the target on another thread, or while another display's context is current.
    const unsigned framebuffer = framebuffer_, renderbuffer = renderbuffer_;
    // The names are captured by value because the deletion may run after this object is gone; the
    // request also holds the table, which keeps it alive until then.
    const auto pack_buffers = pack_buffers_;
    // The pack buffers are generated together, so the first name tells whether the ring exists.
    if (framebuffer == kNone && renderbuffer == kNone && pack_buffers[0] == 0)
        return;
    PostGpuRelease({table_, [framebuffer, renderbuffer, pack_buffers](OpenGLEncapsulation& gl) {
                        if (framebuffer != kNone)
                            gl.DeleteFramebuffers(1, &framebuffer);
                        if (renderbuffer != kNone)
                            gl.DeleteRenderbuffers(1, &renderbuffer);
                        if (pack_buffers[0] != 0)
                            gl.DeleteBuffers(GLsizei(pack_buffers.size()), pack_buffers.data());
                    }});
}

// Examines whatever is bound to GL_FRAMEBUFFER, so callers bind this target first. An incomplete
// framebuffer is logged and the caller carries on.
void OpenGLRenderTarget::check_status()
{
    const GLenum status = table_->CheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE)
        process_logger()->log_message(
            ILogger::Error, "OpenGLRenderTarget: Framebuffer status: " + std::to_string(status) + "\n");
}

// Also sets the viewport to the whole target; Unbind does not put the earlier viewport back, so
// the next pass must set its own.
void OpenGLRenderTarget::Bind()
{
    auto& gl = *table_;
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    gl.Viewport(0, 0, GLsizei(width_), GLsizei(height_));
    check_status();
    if (clear_on_bind_)
        gl.Clear(renderbuffer_ == kNone ? GL_COLOR_BUFFER_BIT : GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void OpenGLRenderTarget::Unbind()
{
    table_->BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Reads directly into client memory, so the picture is in the image on return. The image must
// already have this target's size and the PF_RGBA format; its pitch may exceed width * 4.
Results OpenGLRenderTarget::readback(std::shared_ptr<Image>& image)
{
    const unsigned name = color_texture_ ? *static_cast<unsigned*>(color_texture_->NativeHandle()) : 0;
    if (!image || image->Width() != width_ || image->Height() != height_ || image->Format() != PF_RGBA ||
        !image->ImageData() || name == 0)
        return ErrorInParams;
    auto& gl = *table_;
    ScopedPixelRows layout(gl, true, uint64_t(width_) * 4, image->Pitch(), 4);
    gl.BindTexture(GL_TEXTURE_2D, name);
    gl.GetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, image->ImageData());
    gl.BindTexture(GL_TEXTURE_2D, 0);
    return Completion;
}

// Queues a copy of the current picture. NotImplemented means there is no colour texture to read,
// while Failure means the ring is full and finish_readback must free a slot first.
Results OpenGLRenderTarget::start_readback()
{
    const unsigned name = color_texture_ ? *static_cast<unsigned*>(color_texture_->NativeHandle()) : 0;
    if (name == 0)
        return NotImplemented;
    if (queued_ == pack_buffers_.size())
        return Failure;
    auto& gl = *table_;
    // Four bytes a pixel without row padding: 640 x 480 needs 1228800 bytes. The size is fixed
    // when the ring is made.
    const GLsizeiptr size = GLsizeiptr(uint64_t(width_) * height_ * 4);
    if (pack_buffers_[0] == 0) {
        gl.GenBuffers(GLsizei(pack_buffers_.size()), pack_buffers_.data());
        for (const unsigned buffer : pack_buffers_) {
            gl.BindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
            gl.BufferData(GL_PIXEL_PACK_BUFFER, size, nullptr, GL_STREAM_READ);
        }
    }
    // The first free slot follows the queued ones. In a ring of three, oldest_ 2 and queued_ 2
    // would give 4 % 3 = 1.
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, pack_buffers_[(oldest_ + queued_) % pack_buffers_.size()]);
    {
        // Read from the framebuffer: GL can then copy on its own side, without waiting here.
        ScopedPixelRows layout(gl, true, uint64_t(width_) * 4, uint64_t(width_) * 4, 4);
        // Only the read binding is changed and restored, so a pass in progress keeps its draw
        // framebuffer.
        GLint reading = 0;
        gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &reading);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
        gl.ReadBuffer(GL_COLOR_ATTACHMENT0);
        // With a pack buffer bound, the null pointer is offset 0 in that buffer, not client
        // memory.
        gl.ReadPixels(0, 0, GLsizei(width_), GLsizei(height_), GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(reading));
    }
    // A pack buffer left bound would turn later client-memory reads into reads of this buffer.
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    ++queued_;
    return Completion;
}

// Delivers the oldest queued picture and may wait in the mapping until the GL has finished that
// copy. An unsuitable image or a failed mapping loses the picture, as its slot is already given
// up.
Results OpenGLRenderTarget::finish_readback(std::shared_ptr<Image>& image)
{
    if (queued_ == 0)
        return Failure;
    // The picture is taken off the ring whatever becomes of it, so a caller's loop always ends.
    const unsigned buffer = pack_buffers_[oldest_];
    oldest_ = (oldest_ + 1) % pack_buffers_.size();
    --queued_;
    if (!image || image->Width() != width_ || image->Height() != height_ || image->Format() != PF_RGBA ||
        !image->ImageData())
        return ErrorInParams;
    auto& gl = *table_;
    const uint64_t row = uint64_t(width_) * 4;
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
    const auto* mapped = static_cast<const unsigned char*>(
        gl.MapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(row * height_), GL_MAP_READ_BIT));
    if (mapped) {
        unsigned char* pixels = image->ImageData();
        // Equal pitches allow one copy. Otherwise the rows are spread out: at width 5 a row has 20
        // bytes, and with an image pitch of 32 row 2 moves from offset 40 to 64.
        if (image->Pitch() == row)
            std::memcpy(pixels, mapped, row * height_);
        else
            for (uint64_t y = 0; y < height_; ++y)
                std::memcpy(pixels + y * image->Pitch(), mapped + y * row, row);
        gl.UnmapBuffer(GL_PIXEL_PACK_BUFFER);
    }
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // The pointer serves only as a success flag here; its memory is no longer accessible after the
    // unmap.
    return mapped ? Completion : Failure;
}
