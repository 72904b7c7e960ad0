/*
 * Checks the GL function table in three situations: with scripted contexts and renderer strings,
 * with no context at all, and on a real llvmpipe context. A table is used by giving it a context,
 * calling MakeCurrent and then calling its entries; the first MakeCurrent also settles the vendor
 * number, once for the table's life. The early tests need no driver, because their context
 * resolves no entry points. The last ones compare what the table reports with the state of the
 * driver itself.
 */
#include <GL/glcorearb.h>
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "HeadlessGL.h"
#include "linux/LinuxOpenGLEncapsulation.h"
#include "linux/SDLGLContext.h"
#include "gpu/IGLContext.h"
#include "ParamName.h"

namespace {

// A context that only counts how often it was made current; it offers no entry points, so the
// table's GL entries stay inert.
class CountingContext : public IGLContext {
public:
    int made_current = 0;
    // Reports success, so the table treats this context as current although no GL stands behind
    // it.
    bool make_current() override { ++made_current; return true; }
    void clear_current() override {}
    bool is_current() const override { return made_current > 0; }
    void swap_buffers() override {}
    void* proc_address(const char*) const override { return nullptr; }
};

// A table whose renderer string is scripted; MakeCurrent must read it through this entry.
class ScriptedRendererTable : public LinuxOpenGLEncapsulation {
public:
    // Keeps the pointer and not a copy, so the string must outlive the table; the tests pass
    // literals or null.
    explicit ScriptedRendererTable(const char* renderer) : renderer_(renderer) {}
    const GLubyte* GetString(GLenum name) override
    {
        // Counts calls for any name, so a count of 1 also shows that detection asks for no string
        // besides the renderer.
        ++reads;
        return name == GL_RENDERER ? reinterpret_cast<const GLubyte*>(renderer_) : nullptr;
    }
    // Public so that a test can change it after the first MakeCurrent and show that the new text
    // is never looked at.
    const char* renderer_;
    int reads = 0;
};

// A renderer string and the number it must give. Zero stands both for "not recognised" and for
// "not yet detected".
struct VendorCase {
    const char* renderer;
    int vendor;
};

// Streaming a null char pointer is undefined, so the row without a string needs its own text.
void PrintTo(const VendorCase& c, std::ostream* os)
{
    *os << (c.renderer ? c.renderer : "no renderer string") << " -> " << c.vendor;
}

class OpenGLEncapsulationVendor : public testing::TestWithParam<VendorCase> {};

TEST_P(OpenGLEncapsulationVendor, FirstMakeCurrentDetectsTheVendorFromTheRendererString)
{
    // Declared before the table, so it is destroyed after it; the table gets only its address.
    CountingContext context;
    ScriptedRendererTable table(GetParam().renderer);
    EXPECT_EQ(table.RendererVendor(), 0) << "nothing is detected before MakeCurrent";
    table.SetOpenGLContext(&context);
    EXPECT_EQ(table.MakeCurrent(), &context);
    EXPECT_EQ(context.made_current, 1);
    EXPECT_EQ(table.RendererVendor(), GetParam().vendor) << GetParam().renderer;
}

// One row mixes the words of two vendors and must give 3, not 2, which fixes which of them wins.
// Unknown names and a null string give 0.
INSTANTIATE_TEST_SUITE_P(Renderers, OpenGLEncapsulationVendor,
                         testing::Values(VendorCase{"NVIDIA GeForce RTX 3080/PCIe/SSE2", 1},
                                         VendorCase{"Quadro P4000", 1}, VendorCase{"GEFORCE GTX", 1},
                                         VendorCase{"AMD Radeon Pro 5500M", 3}, VendorCase{"ATI Technologies", 3},
                                         VendorCase{"Intel(R) Iris(TM) with Radeon words", 3},
                                         VendorCase{"Intel(R) UHD Graphics 630", 2},
                                         VendorCase{"llvmpipe (LLVM 15.0.6, 256 bits)", 0},
                                         VendorCase{"Apple M1", 0}, VendorCase{nullptr, 0}), testsupport::ParamName());

TEST(OpenGLEncapsulation, VendorDetectionRunsOnceEvenAfterTheContextChanges)
{
    CountingContext first, second;
    ScriptedRendererTable table("NVIDIA");
    table.SetOpenGLContext(&first);
    table.MakeCurrent();
    // A second detection would now give 2 in place of 1, so the vendor check at the end would
    // notice it as well as the read count.
    table.renderer_ = "Intel";
    table.SetOpenGLContext(&second);
    EXPECT_EQ(table.MakeCurrent(), &second);
    EXPECT_EQ(second.made_current, 1);
    EXPECT_EQ(table.reads, 1);
    EXPECT_EQ(table.RendererVendor(), 1);
}

// Even without a context the first MakeCurrent reads the renderer string and settles the vendor at
// 0. A context supplied after that call does not start detection again.
TEST(OpenGLEncapsulation, WithoutAContextNothingIsMadeCurrentAndDetectionCountsAsDone)
{
    ScriptedRendererTable table(nullptr);
    EXPECT_EQ(table.MakeCurrent(), nullptr);
    // Must simply return, as there is no context to pass the call to.
    table.SwapBuffers();
    table.renderer_ = "NVIDIA";
    table.MakeCurrent();
    EXPECT_EQ(table.reads, 1);
    EXPECT_EQ(table.RendererVendor(), 0);
}

// Despite its name, instance() shares nothing: each call gives a separate table. A context set on
// one is unknown to the others, so whoever needs the same table must pass it along.
TEST(OpenGLEncapsulation, EveryInstanceIsANewTableWithNoExtensions)
{
    auto first = OpenGLEncapsulation::instance();
    auto second = OpenGLEncapsulation::instance();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->GetOpenGLContext(), nullptr);
    EXPECT_FALSE(first->IsExtensionSupported("GL_ARB_direct_state_access"));
    EXPECT_FALSE(first->IsExtensionSupported(""));
}

TEST(OpenGLEncapsulation, NoOpEntriesReturnNeutralValuesWithNoContextCurrent)
{
    auto table = OpenGLEncapsulation::instance();
    // 0xFFFFFFFF is GL_INVALID_INDEX, the answer GL itself gives for a block that is not found.
    EXPECT_EQ(table->GetProgramResourceIndex(1, GL_SHADER_STORAGE_BLOCK, "block"), 0xFFFFFFFFu);
    EXPECT_EQ(table->MapNamedBufferRange(1, 0, 16, GL_MAP_READ_BIT), nullptr);
    EXPECT_EQ(table->UnmapNamedBuffer(1), GL_FALSE);

    // The sevens are markers: a call that reports no messages must leave them alone. The first
    // elements of the five arrays then still add up to 35.
    GLenum sources[2] = {7, 7}, types[2] = {7, 7}, severities[2] = {7, 7};
    GLuint ids[2] = {7, 7};
    GLsizei lengths[2] = {7, 7};
    GLchar log[8] = "kept";
    EXPECT_EQ(table->GetDebugMessageLog(2, sizeof log, sources, types, ids, severities, lengths, log), 0u);
    EXPECT_EQ(sources[0] + types[0] + ids[0] + severities[0] + static_cast<unsigned>(lengths[0]), 35u);
    EXPECT_STREQ(log, "kept");

    // The creation entries leave the caller's array as it was, so the names must not be taken from
    // it as if buffers or textures had been made.
    GLuint names[2] = {41, 42};
    table->CreateBuffers(2, names);
    table->CreateTextures(GL_TEXTURE_2D, 2, names);
    EXPECT_EQ(names[0], 41u);
    EXPECT_EQ(names[1], 42u);

    // The rest only have to return without touching GL.
    table->GenerateTextureMipmap(1);
    table->NamedBufferData(1, 4, nullptr, GL_STATIC_DRAW);
    table->TextureSubImage2D(1, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    table->TextureImage2D(1, GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    table->DispatchCompute(1, 1, 1);
    table->DebugMessageCallback(nullptr, nullptr);
    table->CopyNamedBufferSubData(1, 2, 0, 0, 4);
    table->MemoryBarrier(GL_ALL_BARRIER_BITS);
    table->SwapInterval(1);
}

// Without a loaded driver these entries must return null or zero and not jump through an empty
// function pointer.
TEST(OpenGLEncapsulation, ForwardingEntriesAreInertBeforeAnyContextIsMadeCurrent)
{
    auto table = OpenGLEncapsulation::instance();
    EXPECT_EQ(table->GetString(GL_RENDERER), nullptr);
    EXPECT_EQ(table->GetError(), 0u);
    EXPECT_EQ(table->CreateShader(GL_VERTEX_SHADER), 0u);
}

// --- On a real llvmpipe context -------------------------------------------------------------

TEST(GlOpenGLEncapsulation, ForwardsToTheDriverAndDetectsNoVendorOnLlvmpipe)
{
    testsupport::HeadlessGL gl(8, 8);
    auto table = OpenGLEncapsulation::instance();
    table->SetOpenGLContext(static_cast<IGLContext*>(&gl.context()));
    EXPECT_EQ(table->MakeCurrent(), static_cast<IGLContext*>(&gl.context()));
    const auto* renderer = reinterpret_cast<const char*>(table->GetString(GL_RENDERER));
    ASSERT_NE(renderer, nullptr);
    // The helper's own reading of the name is the reference, which shows that the table reaches
    // the same driver.
    EXPECT_EQ(std::string(renderer), gl.renderer_name());
    EXPECT_NE(std::string(renderer).find("llvmpipe"), std::string::npos);
    EXPECT_EQ(table->RendererVendor(), 0);

    table->ClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    table->Clear(GL_COLOR_BUFFER_BIT);
    // Starts at zero, so a read that wrote nothing would fail the check for green.
    unsigned char pixel[4] = {};
    table->ReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    // GL keeps an error until it is asked for, so this one query covers the clear as well as the
    // read.
    EXPECT_EQ(table->GetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(pixel[0], 0);
    EXPECT_EQ(pixel[1], 255);
    table->SwapBuffers();
}

TEST(GlOpenGLEncapsulation, SwapIntervalEntryLeavesTheContextsIntervalAlone)
{
    testsupport::HeadlessGL gl(8, 8);
    auto table = OpenGLEncapsulation::instance();
    table->SetOpenGLContext(static_cast<IGLContext*>(&gl.context()));
    table->MakeCurrent();
    const int before = SDL_GL_GetSwapInterval();
    // Picks a value that differs from the present one, 0 for 1 and otherwise 1, so that a request
    // passed on to the context would show.
    table->SwapInterval(before == 1 ? 0 : 1);
    EXPECT_EQ(SDL_GL_GetSwapInterval(), before);
}

TEST(GlOpenGLEncapsulation, DebugVAOStateReportsTheBoundArrayAndItsEnabledAttributes)
{
    testsupport::HeadlessGL gl(8, 8);
    auto table = OpenGLEncapsulation::instance();
    table->SetOpenGLContext(static_cast<IGLContext*>(&gl.context()));
    table->MakeCurrent();

    GLuint vao = 0, buffers[3] = {};
    table->GenVertexArrays(1, &vao);
    // The attribute setup and the index buffer binding below are stored in the bound vertex array,
    // so this has to come first.
    table->BindVertexArray(vao);
    table->GenBuffers(3, buffers);
    const float vertices[8] = {};
    const unsigned indices[3] = {0, 1, 2};
    // Attribute 0 from the first buffer, attribute 3 from the second; the third holds indices.
    table->BindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    table->BufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices, GL_STATIC_DRAW);
    // The pointer call records whichever buffer is bound to GL_ARRAY_BUFFER at this moment.
    // Binding the second buffer later does not change attribute 0.
    table->VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    table->EnableVertexAttribArray(0);
    table->BindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    table->BufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices, GL_STATIC_DRAW);
    table->VertexAttribPointer(3, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    table->EnableVertexAttribArray(3);
    table->BindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[2]);
    // Three unsigned indices take 12 bytes, the size expected in the report.
    table->BufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof indices, indices, GL_STATIC_DRAW);
    ASSERT_EQ(table->GetError(), static_cast<GLenum>(GL_NO_ERROR));

    testing::internal::CaptureStdout();
    table->DebugVAOState();
    const std::string report = testing::internal::GetCapturedStdout();
    // The whole text is compared, wording and line breaks included. Attributes 1 and 2 are not
    // enabled and must not be listed.
    const std::string expected = " ... querying VAO state:\n  VAO: " + std::to_string(vao) +
                                 "\n  IBO: " + std::to_string(buffers[2]) + ", size=12\n  attrib #0: VBO=" +
                                 std::to_string(buffers[0]) + "\n  attrib #3: VBO=" + std::to_string(buffers[1]) +
                                 "\n\n";
    EXPECT_EQ(report, expected);
}

} // namespace
