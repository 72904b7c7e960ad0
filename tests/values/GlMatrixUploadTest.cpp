/*
 * Checks that a matrix uploaded to OpenGL exactly as it is stored transforms a point in a shader
 * the way the CPU does. ShaderTransform looks up its GL entry points, builds a small program and a
 * one-pixel float target, and then reads the product back as that pixel. The order is fixed: the
 * HeadlessGL object first, then the constructor, then a successful build, then any number of runs,
 * which rely on the program and framebuffer that build left bound.
 */
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "HeadlessGL.h"
#include "core/jMath.h"

namespace {

// A 1x1 float target whose pixel is uniform matrix * uniform point, computed by the shader.
class ShaderTransform {
public:
    // Keeps a reference to gl, so that object has to outlive this one.
    explicit ShaderTransform(const testsupport::HeadlessGL& gl) : gl_(gl)
    {
        load(createShader, "glCreateShader");
        load(shaderSource, "glShaderSource");
        load(compileShader, "glCompileShader");
        load(getShaderiv, "glGetShaderiv");
        load(getShaderInfoLog, "glGetShaderInfoLog");
        load(createProgram, "glCreateProgram");
        load(attachShader, "glAttachShader");
        load(linkProgram, "glLinkProgram");
        load(getProgramiv, "glGetProgramiv");
        load(useProgram, "glUseProgram");
        load(getUniformLocation, "glGetUniformLocation");
        load(uniformMatrix4fv, "glUniformMatrix4fv");
        load(uniform4fv, "glUniform4fv");
        load(genVertexArrays, "glGenVertexArrays");
        load(bindVertexArray, "glBindVertexArray");
        load(drawArrays, "glDrawArrays");
        load(genFramebuffers, "glGenFramebuffers");
        load(bindFramebuffer, "glBindFramebuffer");
        load(genRenderbuffers, "glGenRenderbuffers");
        load(bindRenderbuffer, "glBindRenderbuffer");
        load(renderbufferStorage, "glRenderbufferStorage");
        load(framebufferRenderbuffer, "glFramebufferRenderbuffer");
        load(checkFramebufferStatus, "glCheckFramebufferStatus");
        load(viewport, "glViewport");
        load(readPixels, "glReadPixels");
        load(getError, "glGetError");
    }

    bool build(std::string& log)
    {
        // The positions come from gl_VertexID, so no vertex buffer is needed. The single triangle
        // (-1,-1), (3,-1), (-1,3) encloses the whole -1 to 1 clip square, whose corner (1,1) lies
        // on its long edge, so the one pixel is always covered.
        const char* vertex = R"(#version 410 core
void main() {
    vec2 corners[3] = vec2[](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
    gl_Position = vec4(corners[gl_VertexID], 0.0, 1.0);
})";
        const char* fragment = R"(#version 410 core
uniform mat4 transform;
uniform vec4 point;
out vec4 result;
void main() { result = transform * point; })";
        GLuint program = createProgram();
        for (auto [type, source] : {std::pair{GL_VERTEX_SHADER, vertex}, std::pair{GL_FRAGMENT_SHADER, fragment}}) {
            GLuint shader = createShader(type);
            shaderSource(shader, 1, &source, nullptr);
            compileShader(shader);
            GLint ok = 0;
            getShaderiv(shader, GL_COMPILE_STATUS, &ok);
            if (!ok) {
                char text[1024] = {};
                getShaderInfoLog(shader, sizeof(text), nullptr, text);
                log = text;
                return false;
            }
            attachShader(program, shader);
        }
        linkProgram(program);
        GLint linked = 0;
        getProgramiv(program, GL_LINK_STATUS, &linked);
        if (!linked) {
            log = "link failed";
            return false;
        }
        useProgram(program);
        transform_ = getUniformLocation(program, "transform");
        point_ = getUniformLocation(program, "point");

        GLuint vao = 0, fbo = 0, rbo = 0;
        // A core profile refuses to draw without a bound vertex array object, even when the shader
        // reads no attributes.
        genVertexArrays(1, &vao);
        bindVertexArray(vao);
        genFramebuffers(1, &fbo);
        bindFramebuffer(GL_FRAMEBUFFER, fbo);
        genRenderbuffers(1, &rbo);
        bindRenderbuffer(GL_RENDERBUFFER, rbo);
        // A 32-bit float format stores the product without clamping it to 0..1 or rounding it to 8
        // bits; results such as 4.5 or a negative component would otherwise be lost.
        renderbufferStorage(GL_RENDERBUFFER, GL_RGBA32F, 1, 1);
        framebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo);
        if (checkFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            log = "float framebuffer incomplete";
            return false;
        }
        viewport(0, 0, 1, 1);
        // A uniform that is missing or was optimised away has location -1, and uploads to -1 are
        // silently ignored, so this is caught here.
        return transform_ >= 0 && point_ >= 0 && getError() == GL_NO_ERROR;
    }

    std::array<float, 4> run(const nv::matrix4f& m, const nv::vec4<float>& p)
    {
        // The matrix goes up as stored, transpose off: the engine's upload.
        uniformMatrix4fv(transform_, 1, GL_FALSE, static_cast<const float*>(m));
        const float point[4] = {p.x, p.y, p.z, p.w};
        uniform4fv(point_, 1, point);
        drawArrays(GL_TRIANGLES, 0, 3);
        std::array<float, 4> pixel{};
        readPixels(0, 0, 1, 1, GL_RGBA, GL_FLOAT, pixel.data());
        EXPECT_EQ(getError(), static_cast<GLenum>(GL_NO_ERROR));
        return pixel;
    }

    PFNGLCREATESHADERPROC createShader{};
    PFNGLSHADERSOURCEPROC shaderSource{};
    PFNGLCOMPILESHADERPROC compileShader{};
    PFNGLGETSHADERIVPROC getShaderiv{};
    PFNGLGETSHADERINFOLOGPROC getShaderInfoLog{};
    PFNGLCREATEPROGRAMPROC createProgram{};
    PFNGLATTACHSHADERPROC attachShader{};
    PFNGLLINKPROGRAMPROC linkProgram{};
    PFNGLGETPROGRAMIVPROC getProgramiv{};
    PFNGLUSEPROGRAMPROC useProgram{};
    PFNGLGETUNIFORMLOCATIONPROC getUniformLocation{};
    PFNGLUNIFORMMATRIX4FVPROC uniformMatrix4fv{};
    PFNGLUNIFORM4FVPROC uniform4fv{};
    PFNGLGENVERTEXARRAYSPROC genVertexArrays{};
    PFNGLBINDVERTEXARRAYPROC bindVertexArray{};
    PFNGLDRAWARRAYSPROC drawArrays{};
    PFNGLGENFRAMEBUFFERSPROC genFramebuffers{};
    PFNGLBINDFRAMEBUFFERPROC bindFramebuffer{};
    PFNGLGENRENDERBUFFERSPROC genRenderbuffers{};
    PFNGLBINDRENDERBUFFERPROC bindRenderbuffer{};
    PFNGLRENDERBUFFERSTORAGEPROC renderbufferStorage{};
    PFNGLFRAMEBUFFERRENDERBUFFERPROC framebufferRenderbuffer{};
    PFNGLCHECKFRAMEBUFFERSTATUSPROC checkFramebufferStatus{};
    PFNGLVIEWPORTPROC viewport{};
    PFNGLREADPIXELSPROC readPixels{};
    PFNGLGETERRORPROC getError{};

private:
    // The ASSERT macros contain a return and cannot be used in a constructor, which is why the
    // check sits in this void helper. A failure leaves only the helper, and the constructor goes
    // on to the next name.
    template <typename F>
    void load(F& entry, const char* name)
    {
        entry = reinterpret_cast<F>(gl_.proc(name));
        ASSERT_NE(entry, nullptr) << name;
    }

    const testsupport::HeadlessGL& gl_;
    GLint transform_ = -1;
    GLint point_ = -1;
};

// M·p for a column vector, from the stored layout (row i, column j at 4j + i).
std::array<float, 4> cpu_transform(const nv::matrix4f& m, const nv::vec4<float>& p)
{
    const float v[4] = {p.x, p.y, p.z, p.w};
    std::array<float, 4> out{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[i] += m(i, j) * v[j];
    return out;
}

} // namespace

TEST(GlMatrixUpload, ShaderTransformsAPointLikeTheCpu)
{
    testsupport::HeadlessGL gl(1, 1);
    ShaderTransform shader(gl);
    std::string log;
    // Stops the test here on failure, since run needs the locations and bindings that build sets
    // up.
    ASSERT_TRUE(shader.build(log)) << log;

    const nv::matrix4f world = MatrixYawPitchRoll(0.4f, -0.3f, 0.2f) * MatrixTranslate(0.5f, -1.0f, 2.0f);
    const nv::matrix4f view = MatrixLookAt({1, 2, -5}, {0, 0, 0}, {0, 1, 0});
    const nv::matrix4f projection = MatrixPerspectiveFov(0.8f, 1.6f, 0.1f, 100.0f);
    struct Case {
        const char* label;
        nv::matrix4f m;
    };
    // Shader and CPU receive the same matrix in each case, so the comparison tests the upload and
    // the storage layout, not whether the matrix functions are correct.
    const Case cases[] = {
        {"translation", MatrixTranslate(1, 2, 3)},
        {"world view projection", world * view * projection},
        {"inverse of the view", MatrixInverse(view)},
    };
    // A w of 1 makes the translation column count; with 0 a translation would leave the point
    // where it is.
    const nv::vec4<float> point(0.25f, -0.75f, 1.5f, 1.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto gpu = shader.run(c.m, point);
        const auto cpu = cpu_transform(c.m, point);
        // The tolerance grows with the expected value: 0.0001 around zero and 0.01 for a component
        // of 99, because float error scales with magnitude.
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(gpu[k], cpu[k], 1e-4f * (1.0f + std::abs(cpu[k]))) << "component " << k;
    }
    // A translation only moves the point when it sits where the shader expects it.
    const auto moved = shader.run(MatrixTranslate(1, 2, 3), point);
    // Worked by hand, independently of cpu_transform: 0.25 + 1 = 1.25, -0.75 + 2 = 1.25 and 1.5 +
    // 3 = 4.5. A transposed matrix would leave x, y and z unchanged and put the offsets into w.
    EXPECT_NEAR(moved[0], 1.25f, 1e-5f);
    EXPECT_NEAR(moved[1], 1.25f, 1e-5f);
    EXPECT_NEAR(moved[2], 4.5f, 1e-5f);
}
