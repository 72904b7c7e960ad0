/*
 * Checks the shader texts that OpenGLEmbeddedShaders hands out, first as plain strings and then on
 * a headless GL context. The table kEntries drives both the check of version lines and the compile
 * check, so a new row is covered by both. The GL tests share a fixture that creates a context,
 * gives it to OpenGLEncapsulation and makes it current before anything is compiled or linked. Two
 * groups go further and draw: one feeds single-texel YUV planes through a linked program, the
 * other renders an RGB-D grid. Both read the target back and compare pixels with values worked out
 * on the CPU.
 */
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "GLTestKit.h"
#include "HeadlessGL.h"
#include "linux/SDLGLContext.h"
#include "gpu/EmbeddedShaders.h"
#include "gpu/IGLContext.h"
#include "gpu/YUVConversion.h"

using testsupport::build_program;
using testsupport::RGBA8Image;

namespace {

// One lookup key, name plus stage, with the result expected for it. The same name may occur under
// several stages, as "Default" does.
struct Entry {
    const char* name;
    Shaders stage;
    const char* version; // expected first line; null when the entry is the empty text
};

const Entry kEntries[] = {
    {"Default", Shaders::Vertex, "#version 410"},
    {"Default", Shaders::Geometry, nullptr},
    {"Default", Shaders::Fragment, "#version 410"},
    {"Default_Rect", Shaders::Fragment, "#version 410"},
    {"Default_No_GS", Shaders::Vertex, "#version 410"},
    {"RGBD_frag", Shaders::Fragment, "#version 330 core"},
    {"RGBD_vert", Shaders::Vertex, "#version 330 core"},
    {"RGBALenticular", Shaders::Fragment, "#version 410"},
    {"Lenticular_With_Aspect", Shaders::Vertex, "#version 410"},
    {"Lenticular_RGBA_With_Aspect", Shaders::Fragment, "#version 410"},
    {"Lenticular_RGBA_With_Aspect_Rect", Shaders::Fragment, "#version 410"},
    {"YUVPlanar", Shaders::Fragment, "#version 410"},
    {"UYUV", Shaders::Fragment, "#version 410"},
    {"depth_paper_tiger", Shaders::Vertex, "#version 410"},
    {"depth_paper_tiger", Shaders::Fragment, "#version 410"},
    {"YUV_depth_paper_tiger", Shaders::Fragment, "#version 410"},
    {"UYVY_depth_paper_tiger", Shaders::Fragment, "#version 410"},
    {"pprmd_depth_paper_tiger", Shaders::Fragment, "#version 410"},
    {"pprmd_background", Shaders::Fragment, "#version 410"},
    {"avg_4", Shaders::Fragment, "#version 410"},
};

// Without a newline, find gives npos and substr returns the whole text. An empty source therefore
// yields "", which fails the comparison with a version line instead of throwing.
std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

TEST(EmbeddedShaders, EachEntryStartsWithItsVersionLine)
{
    const OpenGLEmbeddedShaders shaders;
    for (const auto& entry : kEntries) {
        const std::string source = shaders.GetShader(entry.name, entry.stage);
        if (entry.version)
            EXPECT_EQ(first_line(source), entry.version) << entry.name;
        else
            EXPECT_EQ(source, "") << entry.name;
    }
}

TEST(EmbeddedShaders, StageValuesAreTheGLShaderTypes)
{
    // EverySourceCompiles casts an entry's stage straight to GLenum, so these values must stay
    // equal to the GL constants.
    EXPECT_EQ(static_cast<unsigned>(Shaders::Vertex), static_cast<unsigned>(GL_VERTEX_SHADER));
    EXPECT_EQ(static_cast<unsigned>(Shaders::Fragment), static_cast<unsigned>(GL_FRAGMENT_SHADER));
    EXPECT_EQ(static_cast<unsigned>(Shaders::Geometry), static_cast<unsigned>(GL_GEOMETRY_SHADER));
}

TEST(EmbeddedShaders, AbsentNamesWrongStagesAndOtherCaseGiveTheEmptyText)
{
    const OpenGLEmbeddedShaders shaders;
    EXPECT_EQ(shaders.GetShader("External", Shaders::Fragment), "");
    EXPECT_EQ(shaders.GetShader("ExternalLenticular", Shaders::Fragment), "");
    EXPECT_EQ(shaders.GetShader("default", Shaders::Vertex), "");
    // The name exists, but only for the vertex stage. A lookup must match name and stage together,
    // and must not fall back to another stage of the same name.
    EXPECT_EQ(shaders.GetShader("RGBD_vert", Shaders::Fragment), "");
    EXPECT_EQ(shaders.GetShader("", Shaders::Vertex), "");
}

TEST(EmbeddedShaders, RGBDStagesCarryTheSharedPrelude)
{
    const OpenGLEmbeddedShaders shaders;
    for (const auto stage : {Shaders::Fragment, Shaders::Vertex}) {
        // The name has to follow the stage, because a mismatched pair gives the empty text and
        // every search below would fail.
        const std::string source = shaders.GetShader(stage == Shaders::Fragment ? "RGBD_frag" : "RGBD_vert", stage);
        for (const char* function : {"rgb2hsv", "SampleDepth", "GetColorPosition", "GetDepthPosition",
                                     "depthGradient", "CheckDepth", "random"})
            EXPECT_NE(source.find(function), std::string::npos) << function;
    }
}

TEST(EmbeddedShaders, InterleaversDeclareTheCellArraySizeRightAfterTheVersionLine)
{
    const OpenGLEmbeddedShaders shaders;
    for (const char* name : {"Lenticular_RGBA_With_Aspect", "Lenticular_RGBA_With_Aspect_Rect"}) {
        const std::string source = shaders.GetShader(name, Shaders::Fragment);
        // rfind with start position 0 can match only at index 0, so this is a prefix test: 0 when
        // the source begins with the two lines, npos otherwise. Text in front of the version line
        // or between the two lines makes it fail.
        EXPECT_EQ(source.rfind("#version 410\nconst int MAX_SUBPIXELS = 10;\n", 0), 0u) << name;
    }
}

// --- On llvmpipe ---------------------------------------------------------------------------

class GlEmbeddedShaders : public testing::Test {
protected:
    // The order matters: the context must exist before its address is passed on, and it must be
    // current before a test issues GL calls. Each test gets a context of its own.
    void SetUp() override
    {
        context_ = std::make_unique<testsupport::HeadlessGL>(8, 8);
        gl_ = OpenGLEncapsulation::instance();
        gl_->SetOpenGLContext(static_cast<IGLContext*>(&context_->context()));
        gl_->MakeCurrent();
    }

    // Builds a program from two named sources. The geometry text is the empty one listed in
    // kEntries, and a fragment name without a source also arrives as empty text. A failed build
    // records a non-fatal failure with the log and still returns 0, so a caller that goes on to
    // use the program has to assert on the result.
    GLuint link(const char* vertex, const char* fragment)
    {
        std::string log;
        const GLuint program = build_program(*gl_, shaders_.GetShader(vertex, Shaders::Vertex),
                                             shaders_.GetShader("Default", Shaders::Geometry),
                                             shaders_.GetShader(fragment, Shaders::Fragment), &log);
        EXPECT_NE(program, 0u) << vertex << " + " << fragment << ": " << log;
        return program;
    }

    // gl_ is given a plain pointer into this object, so the context has to outlive its use.
    // Members are destroyed in reverse order of declaration, which releases gl_ before context_;
    // keep the two in this order.
    std::unique_ptr<testsupport::HeadlessGL> context_;
    std::shared_ptr<OpenGLEncapsulation> gl_;
    const OpenGLEmbeddedShaders shaders_;
};

TEST_F(GlEmbeddedShaders, EverySourceCompiles)
{
    for (const auto& entry : kEntries) {
        // A null version marks an entry whose text is empty, so there is nothing to compile.
        if (!entry.version)
            continue;
        std::string log;
        EXPECT_TRUE(testsupport::compiles(*gl_, static_cast<GLenum>(entry.stage),
                                          shaders_.GetShader(entry.name, entry.stage), &log))
            << entry.name << ": " << log;
    }
}

TEST_F(GlEmbeddedShaders, EveryPairTheEngineUsesLinks)
{
    const char* pairs[][2] = {
        {"Default", "Default"},
        {"Default", "Default_Rect"},
        {"Default_No_GS", "Lenticular_RGBA_With_Aspect"},
        {"Default_No_GS", "Lenticular_RGBA_With_Aspect_Rect"},
        {"Default_No_GS", "YUVPlanar"},
        {"RGBD_vert", "RGBD_frag"},
        {"Default", "External"}, // no such fragment source: a vertex-only program
    };
    // link reports a failure by itself and the loop goes on to the next pair. GL ignores a delete
    // of program 0, so a failed pair needs no special case.
    for (const auto& pair : pairs)
        gl_->DeleteProgram(link(pair[0], pair[1]));
}

// Draws `program` over an 8 x 8 target and returns the picture.
RGBA8Image draw_quad(OpenGLEncapsulation& gl, GLuint program)
{
    // The target and the quad live only for this call. Textures, samplers and the other uniforms
    // are not touched here, so the caller sets them beforehand.
    testsupport::ColorTarget target(gl, 8, 8);
    testsupport::FullScreenQuad quad(gl);
    target.bind();
    testsupport::set_uniform_matrix(gl, program, "WorldViewProj", testsupport::kIdentity);
    testsupport::set_uniform_matrix(gl, program, "WorldViewIT", testsupport::kIdentity);
    testsupport::set_uniform_matrix(gl, program, "DiffuseTextureTransform", testsupport::kIdentity);
    quad.draw(program);
    return target.read();
}

TEST_F(GlEmbeddedShaders, PlanarYUVShowsBlackAndWhiteOfEitherRangeAsBlackAndWhite)
{
    const GLuint program = link("Default_No_GS", "YUVPlanar");
    ASSERT_NE(program, 0u);
    // U and V stay at 128, the neutral chroma value, so the result must be grey. Limited range
    // puts black at 16 and white at 235: (235 - 16) * 255 / 219 = 255. Full range uses 0 and 255
    // directly.
    struct Case {
        std::uint8_t y, u, v, expected;
        YUVRange range;
    } cases[] = {{16, 128, 128, 0, YUV_RANGE_LIMITED},
                 {235, 128, 128, 255, YUV_RANGE_LIMITED},
                 {0, 128, 128, 0, YUV_RANGE_FULL},
                 {255, 128, 128, 255, YUV_RANGE_FULL}};
    for (const auto& c : cases) {
        // As the YUV pass sets them for a BT.601 frame of this range.
        const YUVUniforms u = yuv_uniforms({YUV_MATRIX_BT601, c.range});
        // glUniform calls write to the program in use, so this must come before the Uniform4f and
        // Uniform3f calls below.
        gl_->UseProgram(program);
        gl_->Uniform4f(gl_->GetUniformLocation(program, "YUVCoefficients"), u.coefficients[0], u.coefficients[1],
                       u.coefficients[2], u.coefficients[3]);
        gl_->Uniform3f(gl_->GetUniformLocation(program, "YUVOffset"), u.offset[0], u.offset[1], u.offset[2]);
        gl_->Uniform3f(gl_->GetUniformLocation(program, "YUVScale"), u.scale[0], u.scale[1], u.scale[2]);
        // Each plane is a single texel, so the colour does not depend on where in the picture a
        // fragment samples. One byte is all such an upload reads, which is why the address of a
        // Case member is enough.
        const GLuint planes[3] = {
            testsupport::make_texture(*gl_, GL_TEXTURE_2D, 1, 1, GL_RED, &c.y, GL_LINEAR),
            testsupport::make_texture(*gl_, GL_TEXTURE_2D, 1, 1, GL_RED, &c.u, GL_LINEAR),
            testsupport::make_texture(*gl_, GL_TEXTURE_2D, 1, 1, GL_RED, &c.v, GL_LINEAR),
        };
        const char* samplers[3] = {"YTexture", "UTexture", "VTexture"};
        // Plane i is bound to texture unit i and its sampler is set to the same i. The order of
        // samplers must therefore match the order of planes.
        for (int i = 0; i < 3; ++i) {
            gl_->ActiveTexture(GL_TEXTURE0 + i);
            gl_->BindTexture(GL_TEXTURE_2D, planes[i]);
            testsupport::set_uniform(*gl_, program, samplers[i], i);
        }
        testsupport::set_uniform(*gl_, program, "DiffuseMaterial", 1.0f, 1.0f, 1.0f, 1.0f);
        const RGBA8Image image = draw_quad(*gl_, program);
        // The tolerance of 1 allows for rounding in the conversion from YUV. Alpha is checked
        // exactly below, as it does not come from the planes.
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(image.at(3, 3)[channel], c.expected, 1) << "Y " << int(c.y) << " channel " << channel;
        EXPECT_EQ(image.at(3, 3)[3], 255);
        gl_->DeleteTextures(3, planes);
    }
    gl_->DeleteProgram(program);
}

// The RGB-D pair over a flat grid with identity view and projection: each fragment's uv is its
// own position in -1..1.
class GlRGBD : public GlEmbeddedShaders {
protected:
    static constexpr int kSize = 16;

    // Colour half (top, as depth_location 0 has it): red rises with x, green with y; depth half: 0.
    void SetUp() override
    {
        // Must run first: it sets up gl_, which the texture upload and link below depend on.
        GlEmbeddedShaders::SetUp();
        RGBA8Image image(kImageWidth, kImageHeight);
        for (int y = 0; y < kImageHeight; ++y)
            for (int x = 0; x < kImageWidth; ++x) {
                auto* texel = image.at(x, y);
                const bool colour_half = y >= kImageHeight / 2; // depth_location 0: colour on top
                // Red steps by 255 / 15 = 17 per column: x = 1 gives 17 and x = 15 gives 255.
                // Green does the same per row of the upper half: y = 16 gives 0 and y = 31 gives
                // 255. Each colour texel thus has its own red and green pair, and a sample from
                // the wrong place shows up.
                texel[0] = colour_half ? static_cast<std::uint8_t>(x * 255 / (kImageWidth - 1)) : 0;
                texel[1] = colour_half ? static_cast<std::uint8_t>((y - kImageHeight / 2) * 255 / (kImageHeight / 2 - 1)) : 0;
                texel[2] = 0;
                texel[3] = 255;
            }
        // Kept so that the tests can look up the texel a pixel should show.
        image_ = image;
        // Nearest filtering returns texels unblended, which lets the tests compare bytes for
        // equality.
        texture_ = testsupport::make_texture(*gl_, GL_TEXTURE_2D, kImageWidth, kImageHeight, GL_RGBA,
                                             image.pixels.data(), GL_NEAREST);
        program_ = link("RGBD_vert", "RGBD_frag");
        // A fatal failure in SetUp skips the test body, but TearDown still runs. The handles start
        // at 0, so deleting them stays valid then.
        ASSERT_NE(program_, 0u);
        // All 100 matrices are the identity, so the picture cannot depend on which of them the
        // shader picks.
        float matrices[100 * 16];
        for (int i = 0; i < 100; ++i)
            std::copy(testsupport::kIdentity, testsupport::kIdentity + 16, matrices + i * 16);
        testsupport::set_uniform_matrix(*gl_, program_, "view_mat", matrices, 100);
        testsupport::set_uniform_matrix(*gl_, program_, "proj_mat", matrices, 100);
        // depth_location and searchStartOffset are left out here; each test sets both before it
        // calls draw_grid.
        testsupport::set_uniform(*gl_, program_, "tex", 0);
        testsupport::set_uniform(*gl_, program_, "frame_scale", 1.0f);
        testsupport::set_uniform(*gl_, program_, "content_aspect", 1.0f);
        testsupport::set_uniform(*gl_, program_, "crop_pos", 0.0f, 0.0f);
        testsupport::set_uniform(*gl_, program_, "depthiness", 0.0f);
        testsupport::set_uniform(*gl_, program_, "index", 3);
        testsupport::set_uniform(*gl_, program_, "depth_off", 0.01f);
        testsupport::set_uniform(*gl_, program_, "depth_cutoff", 0.1f);
    }

    void TearDown() override
    {
        gl_->DeleteProgram(program_);
        gl_->DeleteTextures(1, &texture_);
    }

    // A 5 x 5 grid over -1..1 as triangles, into a kSize x kSize target.
    RGBA8Image draw_grid()
    {
        constexpr int n = 5;
        std::vector<float> vertices;
        // Appends the position of grid point (i, j) as two floats. With n = 5, the indices 0 to 4
        // map to -1, -0.5, 0, 0.5 and 1, so the grid covers the whole clip-space square.
        auto at = [&](int i, int j) {
            vertices.push_back(-1.0f + 2.0f * i / (n - 1));
            vertices.push_back(-1.0f + 2.0f * j / (n - 1));
        };
        for (int j = 0; j + 1 < n; ++j)
            for (int i = 0; i + 1 < n; ++i) {
                // Each cell becomes two counter-clockwise triangles that share the diagonal from
                // (i + 1, j) to (i, j + 1). The 4 x 4 cells give 4 * 4 * 6 = 96 vertices.
                at(i, j), at(i + 1, j), at(i, j + 1);
                at(i + 1, j), at(i + 1, j + 1), at(i, j + 1);
            }
        testsupport::ColorTarget target(*gl_, kSize, kSize);
        target.bind();
        GLuint vao = 0, buffer = 0;
        gl_->GenVertexArrays(1, &vao);
        // A core profile needs a bound vertex array for the attribute setup and for the draw.
        gl_->BindVertexArray(vao);
        gl_->GenBuffers(1, &buffer);
        gl_->BindBuffer(GL_ARRAY_BUFFER, buffer);
        gl_->BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(float)), vertices.data(),
                        GL_STATIC_DRAW);
        gl_->EnableVertexAttribArray(0);
        // Records the buffer bound to GL_ARRAY_BUFFER at this moment, so the bind above has to
        // come first. A stride of 0 means tightly packed pairs of floats.
        gl_->VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        gl_->ActiveTexture(GL_TEXTURE0);
        gl_->BindTexture(GL_TEXTURE_2D, texture_);
        gl_->UseProgram(program_);
        gl_->DrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(vertices.size() / 2));
        // Also catches errors raised by earlier calls, since GL keeps an error until it is read.
        // The check is non-fatal, so the clean-up below still runs.
        EXPECT_EQ(gl_->GetError(), static_cast<GLenum>(GL_NO_ERROR));
        RGBA8Image image = target.read();
        gl_->DeleteBuffers(1, &buffer);
        gl_->DeleteVertexArrays(1, &vao);
        return image;
    }

    // Two 16 x 16 halves stacked on each other. Each half has as many texels per side as the
    // target has pixels, so pixel centres can fall on texel centres.
    static constexpr int kImageWidth = 16, kImageHeight = 32;
    RGBA8Image image_;
    GLuint texture_ = 0, program_ = 0;
};

TEST_F(GlRGBD, ALayoutOutsideZeroToThreeShowsTheImagesCentreEverywhere)
{
    testsupport::set_uniform(*gl_, program_, "depth_location", 5);
    testsupport::set_uniform(*gl_, program_, "searchStartOffset", 0.1f);
    const RGBA8Image out = draw_grid();
    // The centre coordinate 0.5, 0.5 lies on a texel border, and rounding down picks texel (8,
    // 16). That is the first row of the colour half: red 8 * 17 = 136, green 0.
    const std::uint8_t* centre = image_.at(kImageWidth / 2, kImageHeight / 2);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(out.at(x, y)[c], centre[c]) << x << "," << y;
}

TEST_F(GlRGBD, WithSearchOffsetZeroAHoleShowsTheFragmentsOwnColour)
{
    // A cut-off of 0 fails every continuity test, so every fragment takes the hole-filling path.
    testsupport::set_uniform(*gl_, program_, "depth_location", 0);
    testsupport::set_uniform(*gl_, program_, "depth_cutoff", 0.0f);
    testsupport::set_uniform(*gl_, program_, "searchStartOffset", 0.0f);
    const RGBA8Image out = draw_grid();
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            // uv = the pixel centre in -1..1; colour position (0.5 x + 0.5, 1 - (0.25 y + 0.25)).
            const float px = -1.0f + (2.0f * x + 1.0f) / kSize, py = -1.0f + (2.0f * y + 1.0f) / kSize;
            // Pixel centres land on texel centres. For y = 0, py is -0.9375 and v is 0.984375,
            // which times 32 is 31.5, so row 31; for y = 15 it is 16.5, so row 16. The lookup
            // therefore stays inside the colour half, and the cast to int is never near a texel
            // border.
            const float u = 0.5f * px + 0.5f, v = 1.0f - (0.25f * py + 0.25f);
            const std::uint8_t* expected = image_.at(static_cast<int>(u * kImageWidth), static_cast<int>(v * kImageHeight));
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(out.at(x, y)[c], expected[c]) << x << "," << y << " channel " << c;
        }
}

} // namespace
