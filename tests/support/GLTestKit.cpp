/*
 * Builds the GL objects a rendering test needs, draws with them and reads the pixels back. A
 * typical path builds a program, sets its uniforms, binds a colour target, draws the quad and
 * reads the target into an image. GL is reached through the entry-point table passed in, except
 * for two queries resolved through SDL. The two classes keep a reference to that table, so table
 * and context must outlast them.
 */
#include "GLTestKit.h"

#include <GL/glcorearb.h>
#include <SDL2/SDL.h>

#include <stdexcept>

#include "shell/ClassFactory.h"

namespace testsupport {

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

namespace {

std::string shader_log(OpenGLEncapsulation& gl, GLuint shader)
{
    GLint length = 0;
    gl.GetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // GL counts the closing NUL in the length and reports 0 when there is no log. At least one
    // byte is kept, so length 0 yields an empty string; returning through c_str() cuts the text at
    // the NUL, so a reported 5 gives 4 characters.
    std::string text(static_cast<size_t>(length > 0 ? length : 1), '\0');
    gl.GetShaderInfoLog(shader, length, nullptr, text.data());
    return text.c_str();
}

GLuint compile(OpenGLEncapsulation& gl, GLenum stage, const std::string& source, std::string* log)
{
    const GLuint shader = gl.CreateShader(stage);
    const GLchar* text = source.c_str();
    gl.ShaderSource(shader, 1, &text, nullptr);
    gl.CompileShader(shader);
    GLint status = 0;
    gl.GetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status)
        return shader;
    const std::string message = shader_log(gl, shader);
    ClassFactory::instance_logger()->log_message(ILogger::Error, "test shader failed to compile:\n" + message);
    // Appended, not assigned, so messages from several stages of one program collect in the same
    // string.
    if (log)
        *log += message;
    gl.DeleteShader(shader);
    return 0;
}

GLint location(OpenGLEncapsulation& gl, GLuint program, const char* name)
{
    return gl.GetUniformLocation(program, name);
}

} // namespace

bool compiles(OpenGLEncapsulation& gl, GLenum stage, const std::string& source, std::string* log)
{
    const GLuint shader = compile(gl, stage, source, log);
    gl.DeleteShader(shader);
    return shader != 0;
}

GLuint build_program(OpenGLEncapsulation& gl, const std::string& vertex, const std::string& geometry,
                     const std::string& fragment, std::string* log)
{
    struct Stage {
        GLenum type;
        const std::string& source;
    } stages[] = {{GL_GEOMETRY_SHADER, geometry}, {GL_VERTEX_SHADER, vertex}, {GL_FRAGMENT_SHADER, fragment}};
    const GLuint program = gl.CreateProgram();
    bool ok = true;
    for (const auto& stage : stages) {
        if (stage.source.empty())
            continue;
        // A failure doesn't end the loop, so one call can report errors from more than one stage.
        const GLuint shader = compile(gl, stage.type, stage.source, log);
        ok = ok && shader != 0;
        if (shader) {
            gl.AttachShader(program, shader);
            gl.DeleteShader(shader); // freed with the program
        }
    }
    if (!ok) {
        // Stages that did compile are attached and already marked for deletion, so they go with
        // the program.
        gl.DeleteProgram(program);
        return 0;
    }
    gl.LinkProgram(program);
    GLint status = 0;
    gl.GetProgramiv(program, GL_LINK_STATUS, &status);
    if (status)
        return program;
    GLint length = 0;
    gl.GetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string text(static_cast<size_t>(length > 0 ? length : 1), '\0');
    gl.GetProgramInfoLog(program, length, nullptr, text.data());
    if (log)
        *log += text.c_str();
    gl.DeleteProgram(program);
    return 0;
}

// The caller owns the returned texture, which stays bound to `target` on the active texture unit.
GLuint make_texture(OpenGLEncapsulation& gl, GLenum target, int width, int height, GLenum format,
                    const std::uint8_t* texels, GLenum filter)
{
    GLuint texture = 0;
    gl.GenTextures(1, &texture);
    gl.BindTexture(target, texture);
    // GL expects rows to start on 4-byte boundaries by default. A GL_RED image 3 texels wide has
    // 3-byte rows and would be read skewed without this.
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const GLint internal = format == GL_RED ? GL_R8 : GL_RGBA8;
    gl.TexImage2D(target, 0, internal, width, height, 0, format, GL_UNSIGNED_BYTE, texels);
    gl.TexParameteri(target, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
    gl.TexParameteri(target, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
    gl.TexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Just level 0 is uploaded, so capping the level keeps the texture complete even with a mipmap
    // filter. Rectangle textures have no mipmaps.
    if (target == GL_TEXTURE_2D)
        gl.TexParameteri(target, GL_TEXTURE_MAX_LEVEL, 0);
    return texture;
}

ColorTarget::ColorTarget(OpenGLEncapsulation& gl, int width, int height) : gl_(gl), width_(width), height_(height)
{
    gl_.GenFramebuffers(1, &framebuffer_);
    gl_.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    gl_.GenRenderbuffers(1, &renderbuffer_);
    gl_.BindRenderbuffer(GL_RENDERBUFFER, renderbuffer_);
    gl_.RenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    gl_.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer_);
    if (gl_.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        throw std::runtime_error("colour target incomplete");
}

ColorTarget::~ColorTarget()
{
    gl_.DeleteFramebuffers(1, &framebuffer_);
    gl_.DeleteRenderbuffers(1, &renderbuffer_);
}

// The viewport is not part of a framebuffer, so it is set here too; otherwise drawing would keep
// the size of the previous target.
void ColorTarget::bind()
{
    gl_.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    gl_.Viewport(0, 0, width_, height_);
}

RGBA8Image ColorTarget::read()
{
    RGBA8Image image(width_, height_);
    gl_.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    gl_.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl_.ReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
    return image;
}

// Attribute pointers are left to draw(), because their locations depend on the program.
FullScreenQuad::FullScreenQuad(OpenGLEncapsulation& gl) : gl_(gl)
{
    // position (4), normal (4), uv (2) per vertex; a strip of two triangles.
    const float vertices[] = {
        -1, -1, 0, 1, 0, 0, 1, 0, 0, 0, //
        1,  -1, 0, 1, 0, 0, 1, 0, 1, 0, //
        -1, 1,  0, 1, 0, 0, 1, 0, 0, 1, //
        1,  1,  0, 1, 0, 0, 1, 0, 1, 1,
    };
    gl_.GenVertexArrays(1, &vertex_array_);
    gl_.GenBuffers(1, &buffer_);
    gl_.BindVertexArray(vertex_array_);
    gl_.BindBuffer(GL_ARRAY_BUFFER, buffer_);
    gl_.BufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices, GL_STATIC_DRAW);
    gl_.BindVertexArray(0);
}

FullScreenQuad::~FullScreenQuad()
{
    gl_.DeleteBuffers(1, &buffer_);
    gl_.DeleteVertexArrays(1, &vertex_array_);
}

void FullScreenQuad::draw(GLuint program)
{
    gl_.UseProgram(program);
    gl_.BindVertexArray(vertex_array_);
    // VertexAttribPointer records the buffer bound at that moment, and binding a vertex array
    // doesn't restore GL_ARRAY_BUFFER, so this must come before the loop.
    gl_.BindBuffer(GL_ARRAY_BUFFER, buffer_);
    struct Attribute {
        const char* name;
        GLint size;
        // In bytes: four floats of position put the normal at 16, four more put the uv at 32, and
        // two more make the stride of 40.
        size_t offset;
    } attributes[] = {{"InputPosition", 4, 0}, {"InputNormal", 4, 16}, {"InputUV", 2, 32}};
    for (const auto& attribute : attributes) {
        const GLint index = gl_.GetAttribLocation(program, attribute.name);
        // A program that doesn't use an attribute reports -1; skipping it lets one quad serve
        // programs with different inputs.
        if (index < 0)
            continue;
        gl_.EnableVertexAttribArray(static_cast<GLuint>(index));
        gl_.VertexAttribPointer(static_cast<GLuint>(index), attribute.size, GL_FLOAT, GL_FALSE, 40,
                                reinterpret_cast<const void*>(attribute.offset));
    }
    gl_.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    gl_.BindVertexArray(0);
}

// glUniform calls act on the program in use, so the setters switch to it first and leave it
// current. Location -1, given for an unknown name, is ignored by GL.
void set_uniform(OpenGLEncapsulation& gl, GLuint program, const char* name, float value)
{
    gl.UseProgram(program);
    gl.Uniform1f(location(gl, program, name), value);
}

// Also the one for sampler units. The argument's type picks the overload: 1 comes here, 1.0f goes
// to the float setter.
void set_uniform(OpenGLEncapsulation& gl, GLuint program, const char* name, int value)
{
    gl.UseProgram(program);
    gl.Uniform1i(location(gl, program, name), value);
}

void set_uniform(OpenGLEncapsulation& gl, GLuint program, const char* name, float x, float y)
{
    gl.UseProgram(program);
    gl.Uniform2f(location(gl, program, name), x, y);
}

void set_uniform(OpenGLEncapsulation& gl, GLuint program, const char* name, float x, float y, float z, float w)
{
    gl.UseProgram(program);
    gl.Uniform4f(location(gl, program, name), x, y, z, w);
}

void set_uniform_matrix(OpenGLEncapsulation& gl, GLuint program, const char* name, const float* columns, int count)
{
    gl.UseProgram(program);
    gl.UniformMatrix4fv(location(gl, program, name), count, GL_FALSE, columns);
}

void set_uniform_array(OpenGLEncapsulation& gl, GLuint program, const char* name, const float* values, int count)
{
    gl.UseProgram(program);
    gl.Uniform1fv(location(gl, program, name), count, values);
}

bool is_renderbuffer(GLuint name)
{
    // Looked up once and kept for the process, so the first call needs SDL's GL loaded already. GL
    // answers false for a name that was generated but never bound.
    static const auto query = reinterpret_cast<PFNGLISRENDERBUFFERPROC>(SDL_GL_GetProcAddress("glIsRenderbuffer"));
    return query(name) == GL_TRUE;
}

GLuint bound_depth_buffer()
{
    static const auto query = reinterpret_cast<PFNGLGETFRAMEBUFFERATTACHMENTPARAMETERIVPROC>(
        SDL_GL_GetProcAddress("glGetFramebufferAttachmentParameteriv"));
    // Stays 0 if the query fails. The attachment's type isn't asked, so a depth texture would come
    // back by its texture name.
    GLint name = 0;
    query(GL_DRAW_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
    return GLuint(name);
}

} // namespace testsupport
