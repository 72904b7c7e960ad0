/*
 * Checks an off-screen render target and a mesh drawer against a live GL context by clearing to or
 * drawing known colours and reading the pixels back. The first fixture copies a target into an
 * RGBA image; the mesh fixture builds on it with a small program, an 8x4 target cleared to
 * transparent black and the slot of the position attribute. Binding a target also clears it, so
 * tests set the clear colour first and bind afterwards. GL names belong to one context, so when a
 * target is dropped its deletion is checked after the release queue has run and the right context
 * is current.
 */
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "GLTestKit.h"
#include "GpuTestSupport.h"
#include "gpu/OpenGLMesh.h"
#include "gpu/OpenGLProgram.h"
#include "gpu/OpenGLRenderTarget.h"
#include "gpu/OpenGLShader.h"
#include "gpu/Texture.h"

namespace {

using RGBA = std::array<uint8_t, 4>;

// Positions pass through untransformed, so the vertices below are in clip space: x and y from -1
// to 1 span the whole target.
const char* kVertex = R"(#version 410
in vec4 InputPosition;
void main() { gl_Position = InputPosition; }
)";
const char* kFragment = R"(#version 410
uniform vec4 DiffuseMaterial;
out vec4 color;
void main() { color = DiffuseMaterial; }
)";

// Rows are stepped by Pitch() rather than width times 4, so padding after a row does not shift the
// next one. The image must hold 4 bytes a pixel, and x and y are not range-checked.
RGBA pixel(Image& image, unsigned x, unsigned y)
{
    const uint8_t* p = image.ImageData() + size_t(y) * image.Pitch() + size_t(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// With w at 1 the perspective divide changes nothing. On the 8-pixel-wide mesh target x = -1 is
// the left edge, 0 the boundary between columns 3 and 4, and 1 the right edge.
Vertex at(float x, float y)
{
    Vertex v;
    v.position = {x, y, 0, 1};
    return v;
}

class GlRenderTarget : public gputest::GpuFixture {
protected:
    // A failed readback is recorded without stopping the test, and the image is returned either
    // way.
    std::shared_ptr<Image> read(RenderTarget& target)
    {
        auto image = std::make_shared<Image>(target.Width(), target.Height(), PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
        EXPECT_EQ(target.readback(image), Completion);
        return image;
    }
};

TEST_F(GlRenderTarget, BindClearsColourEveryTimeAndDepthOnceAPassAskedForIt)
{
    OpenGLRenderTarget target(gl, 4, 4, PF_RGBA);
    gl->ClearColor(0, 1, 0, 1);
    gl->ClearDepth(0.25);
    // Drains errors left by earlier calls; a recorded error stays until it is fetched and would be
    // taken for the result of the depth read below.
    while (gl->GetError() != GL_NO_ERROR) {
    }
    target.Bind();
    EXPECT_EQ(pixel(*read(target), 2, 2), (RGBA{0, 255, 0, 255}));
    float depth = 0;
    gl->ReadPixels(1, 1, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
    EXPECT_EQ(gl->GetError(), GLenum(GL_INVALID_OPERATION)) << "a target is made without a depth buffer";

    target.Bind();
    target.ensure_depth();
    target.ensure_depth(); // a second call keeps the buffer it has
    // The clear depth moves away from the 0.25 set earlier, so reading 0.75 shows that the next
    // bind cleared the newly attached buffer.
    gl->ClearDepth(0.75);
    target.Bind();
    gl->ReadPixels(1, 1, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
    EXPECT_EQ(gl->GetError(), GLenum(GL_NO_ERROR));
    EXPECT_NEAR(depth, 0.75f, 1e-3f);

    // The target has been bound and cleared before; changing the colour to blue tells a fresh
    // clear from contents left over from the green one.
    gl->ClearColor(0, 0, 1, 1);
    target.Bind();
    EXPECT_EQ(pixel(*read(target), 2, 2), (RGBA{0, 0, 255, 255}));
    GLint viewport[4] = {};
    gl->GetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 4);
    EXPECT_EQ(viewport[3], 4);
    target.Unbind();
    GLint framebuffer = -1;
    gl->GetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    EXPECT_EQ(framebuffer, 0);
}

using testsupport::bound_depth_buffer;
using testsupport::is_renderbuffer;

TEST_F(GlRenderTarget, AReleasedDepthBufferGoesAndTheColourStaysReadable)
{
    OpenGLRenderTarget target(gl, 4, 4, PF_RGBA);
    target.Bind();
    target.ensure_depth();
    // The name is noted while the buffer is attached, because after the release it can no longer
    // be asked of the framebuffer.
    const GLuint depth = bound_depth_buffer();
    ASSERT_TRUE(depth != 0 && is_renderbuffer(depth));
    gl->ClearColor(1, 0, 0, 1);
    target.Bind();
    target.release_depth();
    target.release_depth(); // none left to release
    EXPECT_FALSE(is_renderbuffer(depth));
    // Binding has to work again with no depth attached, and the red read back shows that the
    // colour attachment survived the release.
    target.Bind();
    EXPECT_EQ(bound_depth_buffer(), 0u);
    EXPECT_EQ(pixel(*read(target), 1, 1), (RGBA{255, 0, 0, 255}));
    target.ensure_depth(); // a later depth-testing pass gets a new one
    EXPECT_NE(bound_depth_buffer(), 0u);
    target.Unbind();
}

// The two buffers must share one number for this to prove anything: a delete sent to the wrong
// context would then remove the second target's buffer, which the checks would notice. With
// different numbers it could pass unseen.
TEST_F(GlRenderTarget, ATargetsBuffersAreDeletedInTheContextThatMadeIt)
{
    auto first = std::make_shared<OpenGLRenderTarget>(gl, 4, 4, PF_RGBA);
    first->Bind();
    first->ensure_depth();
    const GLuint depth = bound_depth_buffer();
    first->Unbind();
    gputest::GLSurface other_display;
    auto second = std::make_shared<OpenGLRenderTarget>(other_display.table, 4, 4, PF_RGBA);
    second->Bind();
    second->ensure_depth();
    ASSERT_EQ(bound_depth_buffer(), depth) << "two unshared contexts hand out the same number";
    second->Unbind();

    // Dropped while the other display's context is current, and on another thread.
    std::thread([&first] { first.reset(); }).join();
    EXPECT_TRUE(is_renderbuffer(depth)) << "the other display's depth buffer is untouched";
    // The thread that dropped the target had no GL context of its own, so the deletion waits for
    // this call. The context is switched before asking, because a name is looked up in whichever
    // context is current.
    queue->execute_destructors_in_render_thread(nullptr);
    surface->table->MakeCurrent();
    EXPECT_FALSE(is_renderbuffer(depth)) << "deleted in its own context";
    other_display.table->MakeCurrent();
    EXPECT_TRUE(is_renderbuffer(depth));
    second.reset();
    queue->execute_destructors_in_render_thread(nullptr);
    EXPECT_FALSE(is_renderbuffer(depth));
    // Leaves the fixture's own context current for the teardown.
    surface->table->MakeCurrent();
}

// Red, green and blue are queued in that order. The first finish returns red, the one with the 4x3
// image fails but uses up green, and the next returns blue, after which the queue is empty.
TEST_F(GlRenderTarget, QueuedReadbacksComeBackOldestFirstAndAWrongImageStillTakesOneOff)
{
    OpenGLRenderTarget target(gl, 4, 4, PF_RGBA);
    const std::array<RGBA, 3> colours{RGBA{255, 0, 0, 255}, RGBA{0, 255, 0, 255}, RGBA{0, 0, 255, 255}};
    for (const RGBA& c : colours) {
        gl->ClearColor(c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1);
        target.Bind();
        EXPECT_EQ(target.start_readback(), Completion);
    }
    EXPECT_EQ(target.start_readback(), Failure) << "the ring is full";
    // The refused fourth start neither adds an entry nor pushes out the oldest.
    EXPECT_EQ(target.queued_readbacks(), 3u);
    auto image = std::make_shared<Image>(4, 4, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    auto wrong = std::make_shared<Image>(4, 3, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    ASSERT_EQ(target.finish_readback(image), Completion);
    EXPECT_EQ(pixel(*image, 3, 3), colours[0]);
    EXPECT_EQ(target.finish_readback(wrong), ErrorInParams);
    ASSERT_EQ(target.finish_readback(image), Completion);
    EXPECT_EQ(pixel(*image, 0, 0), colours[2]);
    EXPECT_EQ(target.finish_readback(image), Failure) << "none waits";
    // A pack buffer left bound would make later ReadPixels calls treat their pointer as an offset
    // into that buffer instead of client memory.
    GLint pack = -1;
    gl->GetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack);
    EXPECT_EQ(pack, 0);
    target.Unbind();
}

// A zero-sized attachment cannot make a complete framebuffer, so a 0x0 target brings out the
// message twice: once from the constructor and once from Bind.
TEST_F(GlRenderTarget, IncompleteFramebufferIsLoggedAtConstructionAndBind)
{
    OpenGLRenderTarget target(gl, 0, 0, PF_RGBA);
    target.Bind();
    // The text is kept in a local because the regex iterators point into it while the matches are
    // counted.
    const std::string log = logged();
    const std::regex line(R"(OpenGLRenderTarget: Framebuffer status: (\d+)\n)");
    const auto found = std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
    EXPECT_EQ(found, 2) << log;
    EXPECT_EQ(log.find("Framebuffer status: 36053"), std::string::npos) << "36053 is complete";
}

TEST_F(GlRenderTarget, ReadbackWantsAnRGBAImageOfTheTargetsSize)
{
    OpenGLRenderTarget target(gl, 4, 4, PF_RGBA);
    std::shared_ptr<Image> none;
    auto wrong = std::make_shared<Image>(4, 3, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    EXPECT_EQ(target.readback(none), ErrorInParams);
    EXPECT_EQ(target.readback(wrong), ErrorInParams);
    ASSERT_NE(target.Texture(), nullptr);
    EXPECT_EQ(target.Texture()->Width(), 4u);
}

class GlMesh : public GlRenderTarget {
protected:
    // The program is linked and made active before any test draws, and it stays active for the
    // tests' uniform updates. Undrawn pixels read back as 0,0,0,0 because the target is bound
    // after the clear colour is set.
    void SetUp() override
    {
        GlRenderTarget::SetUp();
        auto vertex = std::make_shared<OpenGLShader>(gl, "test", Shaders::Vertex, kVertex);
        auto fragment = std::make_shared<OpenGLShader>(gl, "test", Shaders::Fragment, kFragment);
        ASSERT_EQ(vertex->Initialize(), Completion);
        ASSERT_EQ(fragment->Initialize(), Completion);
        program = std::make_shared<OpenGLProgram>(gl, vertex, nullptr, fragment);
        ASSERT_EQ(program->Initialize(), Completion);
        ASSERT_EQ(program->SetActive(), Completion);
        target = std::make_unique<OpenGLRenderTarget>(gl, 8, 4, PF_RGBA);
        gl->ClearColor(0, 0, 0, 0);
        target->Bind();
        attributes.position = program->Attribute("InputPosition");
        // GL gives -1 for an attribute it does not find, so a negative slot ends the set-up here.
        ASSERT_GE(attributes.position, 0);
    }
    // The target and the program are let go before the base fixture tears down what they were
    // built on.
    void TearDown() override
    {
        target.reset();
        program->Uninitialize();
        GlRenderTarget::TearDown();
    }

    std::shared_ptr<OpenGLProgram> program;
    std::unique_ptr<OpenGLRenderTarget> target;
    OpenGLMesh::Attributes attributes;
};

// Both sub-meshes use indices 0 to 3, counted from their own first vertex. If the second drew from
// the first one's vertices, it would cover the left half again and leave column 6 at the clear
// colour.
TEST_F(GlMesh, EachSubmeshDrawsFromItsOwnBuffers)
{
    OpenGLMesh mesh(gl);
    // Left half and right half of the target, one sub-mesh each.
    mesh.vertices = {{at(-1, -1), at(0, -1), at(0, 1), at(-1, 1)}, {at(0, -1), at(1, -1), at(1, 1), at(0, 1)}};
    mesh.indices = {{0, 2, 1, 0, 3, 2}, {0, 2, 1, 0, 3, 2}};
    mesh.diffuse = {{1, 0, 0, 1}, {0, 0, 1, 1}};
    EXPECT_FALSE(mesh.Initialized());
    ASSERT_EQ(mesh.Initialize(), Completion);
    EXPECT_TRUE(mesh.Initialized());
    EXPECT_EQ(mesh.Initialize(), Completion);

    std::vector<size_t> visited;
    // The callback runs before its sub-mesh is drawn, which is what lets it set the colour for
    // that draw alone.
    ASSERT_EQ(mesh.Draw(attributes,
                        [&](size_t i) {
                            visited.push_back(i);
                            const auto& c = mesh.diffuse[i];
                            program->UpdateUniform4f("DiffuseMaterial", c.x, c.y, c.z, c.w);
                        }),
              Completion);
    EXPECT_EQ(visited, (std::vector<size_t>{0, 1}));
    auto image = read(*target);
    EXPECT_EQ(pixel(*image, 1, 2), (RGBA{255, 0, 0, 255}));
    EXPECT_EQ(pixel(*image, 6, 2), (RGBA{0, 0, 255, 255}));
}

// The quad moves from the left half to the right half between uploads. White at column 6 and the
// clear colour at column 1 show that the second upload replaced the first.
TEST_F(GlMesh, UninitializeThenInitializeUploadsTheCurrentVectors)
{
    OpenGLMesh mesh(gl);
    mesh.vertices = {{at(-1, -1), at(0, -1), at(0, 1), at(-1, 1)}};
    mesh.indices = {{0, 2, 1, 0, 3, 2}};
    ASSERT_EQ(mesh.Initialize(), Completion);
    // Vectors changed after the upload are not seen until the mesh is made again.
    mesh.vertices[0] = {at(0, -1), at(1, -1), at(1, 1), at(0, 1)};
    EXPECT_EQ(mesh.Uninitialize(), Completion);
    EXPECT_FALSE(mesh.Initialized());
    // Drawing without buffers fails rather than quietly drawing nothing. The empty callback is
    // allowed, as the successful draw below shows.
    EXPECT_EQ(mesh.Draw(attributes, {}), Failure);
    ASSERT_EQ(mesh.Initialize(), Completion);
    program->UpdateUniform4f("DiffuseMaterial", 1, 1, 1, 1);
    ASSERT_EQ(mesh.Draw(attributes, {}), Completion);
    auto image = read(*target);
    EXPECT_EQ(pixel(*image, 1, 2), (RGBA{0, 0, 0, 0}));
    EXPECT_EQ(pixel(*image, 6, 2), (RGBA{255, 255, 255, 255}));
}

// A core profile context cannot draw straight from client memory, so the vertices have to be
// copied into a buffer first. The mesh needs no Initialize() for this path.
TEST_F(GlMesh, ClientVerticesAreDrawnThroughABuffer)
{
    OpenGLMesh stream(gl);
    const Vertex strip[] = {at(-1, -1), at(1, -1), at(-1, 1), at(1, 1)};
    program->UpdateUniform4f("DiffuseMaterial", 0, 1, 0, 1);
    ASSERT_EQ(stream.DrawVertices(GL_TRIANGLE_STRIP, 0, 4, sizeof(Vertex), strip, attributes), Completion);
    auto image = read(*target);
    // Opposite corners are sampled because each belongs to a different triangle of the strip.
    EXPECT_EQ(pixel(*image, 0, 0), (RGBA{0, 255, 0, 255}));
    EXPECT_EQ(pixel(*image, 7, 3), (RGBA{0, 255, 0, 255}));
    // A stride of 0 is refused, although GL itself would read it as tightly packed.
    EXPECT_EQ(stream.DrawVertices(GL_TRIANGLE_STRIP, 0, 4, 0, strip, attributes), ErrorInParams);
}

} // namespace
