#pragma once
// Small GL helpers for rendering tests and benchmarks, all going through the engine's
// entry-point table on a context that is current on the calling thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu/OpenGLEncapsulation.h"

namespace testsupport {

// An RGBA8 picture, rows bottom to top as OpenGL stores and reads them.
struct RGBA8Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    RGBA8Image() = default;
    RGBA8Image(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 4, 0) {}
    std::uint8_t* at(int x, int y) { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
    const std::uint8_t* at(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
};

// Compiles and links; 0 on failure, with the driver's log in `log` (and at Error in the process
// log). An empty geometry source means no geometry stage.
GLuint build_program(OpenGLEncapsulation& gl, const std::string& vertex, const std::string& geometry,
                     const std::string& fragment, std::string* log = nullptr);
// Compiles one stage; true on success, the driver's log in `log` otherwise.
bool compiles(OpenGLEncapsulation& gl, GLenum stage, const std::string& source, std::string* log);

// A texture of `target` (GL_TEXTURE_2D or GL_TEXTURE_RECTANGLE) with nearest sampling and
// clamped edges; `format` GL_RGBA or GL_RED with byte texels, tightly packed.
GLuint make_texture(OpenGLEncapsulation& gl, GLenum target, int width, int height, GLenum format,
                    const std::uint8_t* texels, GLenum filter);

// Queries the table does not carry, asked of the GL directly in the current context: whether
// `name` is a renderbuffer, and the depth renderbuffer of the bound draw framebuffer (0: none).
bool is_renderbuffer(GLuint name);
GLuint bound_depth_buffer();

// An RGBA8 colour target; bound for drawing while it lives' users call bind().
class ColorTarget {
public:
    ColorTarget(OpenGLEncapsulation& gl, int width, int height);
    ~ColorTarget();
    void bind();
    RGBA8Image read();

private:
    OpenGLEncapsulation& gl_;
    int width_, height_;
    GLuint framebuffer_ = 0, renderbuffer_ = 0;
};

// A quad over the whole target: InputPosition (vec4) -1..1, InputNormal (0,0,1,0), InputUV 0..1
// with (0,0) at the bottom left.
class FullScreenQuad {
public:
    explicit FullScreenQuad(OpenGLEncapsulation& gl);
    ~FullScreenQuad();
    void draw(GLuint program);

private:
    OpenGLEncapsulation& gl_;
    GLuint vertex_array_ = 0, buffer_ = 0;
};

// Uniform setters by name; unknown names are skipped as the engine's setters do.
void set_uniform(OpenGLEncapsulation& gl, GLuint program, const char* name, float value);
void set_uniform(OpenGLEncapsulation& gl, GLuint program, const char* name, int value);
void set_uniform(OpenGLEncapsulation& gl, GLuint program, const char* name, float x, float y);
void set_uniform(OpenGLEncapsulation& gl, GLuint program, const char* name, float x, float y, float z, float w);
void set_uniform_matrix(OpenGLEncapsulation& gl, GLuint program, const char* name, const float* columns,
                        int count = 1);
void set_uniform_array(OpenGLEncapsulation& gl, GLuint program, const char* name, const float* values, int count);

extern const float kIdentity[16];

} // namespace testsupport
