/*
 * Hands stored source text to the GL compiler and keeps the resulting name in shader_, where 0
 * means nothing is held. Initialize refuses to run while a name is held, so Uninitialize must come
 * between two compilations. The destructor goes through Uninitialize too, which deletes at once
 * and therefore needs the context current.
 */
#include "gpu/OpenGLShader.h"

#include <GL/glcorearb.h>

#include <cstdio>
#include <string>

#include "core/ProcessLogger.h"
#include "gpu/OpenGLEncapsulation.h"

OpenGLShader::OpenGLShader(std::shared_ptr<OpenGLEncapsulation> table, std::string name, Shaders stage,
                           std::string source)
    : Shader(std::move(name), stage, std::move(source)), table_(std::move(table))
{
}

OpenGLShader::~OpenGLShader()
{
    Uninitialize();
}

Results OpenGLShader::Initialize()
{
    if (shader_ != 0)
        return Failure;
    auto& gl = *table_;
    shader_ = gl.CreateShader(GLenum(stage_));
    const GLchar* text = source_.c_str();
    gl.ShaderSource(shader_, 1, &text, nullptr);
    gl.CompileShader(shader_);
    GLint status = 0;
    gl.GetShaderiv(shader_, GL_COMPILE_STATUS, &status);
    if (status != 0)
        return Completion;

    GLint length = 0;
    gl.GetShaderiv(shader_, GL_INFO_LOG_LENGTH, &length);
    if (length == 0)
        return Failure; // the name stays; the destructor deletes it
    if (length > 0) {
        std::string log(size_t(length), '\0');
        gl.GetShaderInfoLog(shader_, length, nullptr, log.data());
        // The reported length counts the terminator, so the text is cut at its first NUL: length
        // 10 leaves 9 characters.
        log.resize(log.find('\0') == std::string::npos ? log.size() : log.find('\0'));
        char stage[16];
        // The stage is printed as its hexadecimal GL value, so a fragment shader reads 8b30.
        std::snprintf(stage, sizeof stage, "%x", unsigned(stage_));
        process_logger()->log_message(
            ILogger::Error, "Could not compile shader of type" + std::string(stage) + ":\n" + source_ + "\n" + log);
    }
    gl.DeleteShader(shader_);
    // Back to 0, so that a later Initialize may try again.
    shader_ = 0;
    return Failure;
}

Results OpenGLShader::Uninitialize()
{
    if (shader_ != 0) {
        table_->DeleteShader(shader_);
        shader_ = 0;
    }
    return Completion;
}
