#include "gpu/PassContext.h"

#include <GL/glcorearb.h>

#include "core/ProcessLogger.h"
#include "gpu/IGLContext.h"
#include "gpu/OpenGLEncapsulation.h"

PassContext::PassContext(OpenGLEncapsulation& gl, unsigned color, unsigned depth, unsigned width, unsigned height)
    : gl_(gl)
{
    auto* owner = static_cast<IGLContext*>(gl.GetOpenGLContext());
    if (!owner || color == 0)
        return;
    // A clear in the pass is the owner's clear.
    GLfloat clear[4] = {0, 0, 0, 0};
    gl.GetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    // Objects are seen whole by another context only once the commands that filled them ended.
    gl.Finish();
    context_ = owner->make_shared_context();
    if (!context_) {
        gl.MakeCurrent();
        return;
    }
    gl.GenFramebuffers(1, &framebuffer_);
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color, 0);
    if (depth != 0)
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
    const GLenum status = gl.CheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        process_logger()->log_message(ILogger::Error,
                                      "PassContext: Framebuffer status: " + std::to_string(status));
        end();
        return;
    }
    gl.Viewport(0, 0, GLsizei(width), GLsizei(height));
    gl.ClearColor(clear[0], clear[1], clear[2], clear[3]);
}

PassContext::~PassContext()
{
    if (context_) {
        // The owner samples what the pass drew as soon as it is current again.
        gl_.Finish();
        end();
    }
}

void PassContext::end()
{
    if (framebuffer_ != 0)
        gl_.DeleteFramebuffers(1, &framebuffer_);
    framebuffer_ = 0;
    context_.reset();
    gl_.MakeCurrent();
}
