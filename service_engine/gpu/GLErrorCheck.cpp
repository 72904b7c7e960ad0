#include "gpu/GLErrorCheck.h"

#include <GL/glcorearb.h>

#include "core/ProcessLogger.h"

// glGetError is read through the platform's OpenGL library, not the renderer's table, so that
// code without a table at hand can drain the errors too.
extern "C" GLenum glGetError(void);

namespace {

const char* error_name(GLenum error)
{
    switch (error) {
    case GL_INVALID_ENUM: return "INVALID_ENUM";
    case GL_INVALID_VALUE: return "INVALID_VALUE";
    case GL_INVALID_OPERATION: return "INVALID_OPERATION";
    case GL_OUT_OF_MEMORY: return "OUT_OF_MEMORY";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "INVALID_FRAMEBUFFER_OPERATION";
    default: return "";
    }
}

} // namespace

void log_gl_error(const std::string& text)
{
    process_logger()->log_message(ILogger::Error, text);
}

std::string _CheckGLError(const char* file, int line)
{
    std::string result;
    for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError()) {
        result = std::string("GL_") + error_name(error) + " - " + file + ":" + std::to_string(line) + "\n";
        log_gl_error(result);
    }
    return result;
}
