/*
 * Compiles small shaders on a real context, links them into programs and reads the results back
 * through GL. Most tests generate a fragment stage that declares chosen uniforms, fill a
 * FakeRendererState, call UpdateUniforms and then query uniform values and texture bindings. The
 * fixture supplies the table and the builders, and a counting table can stand in for it to watch
 * location lookups. The last part runs a table of cases in which the textures in the state and the
 * samplers in the program together decide what is bound.
 */
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "FakeRendererState.h"
#include "GpuTestSupport.h"
#include "linux/LinuxOpenGLEncapsulation.h"
#include "gpu/OpenGLProgram.h"
#include "gpu/OpenGLShader.h"
#include "gpu/OpenGLTexture.h"
#include "ParamName.h"

using gputest::FakeRendererState;
using gputest::name_of;

namespace {

const char* kVertex = R"(#version 410
in vec4 InputPosition;
out vec2 uv;
void main() { uv = InputPosition.xy; gl_Position = InputPosition; }
)";

// A fragment stage that declares `uniforms` ("type name" each) and uses every one of them, so
// that the linker keeps them all.
std::string fragment_using(const std::vector<std::string>& uniforms)
{
    std::string text = "#version 410\nin vec2 uv;\nout vec4 color;\n";
    std::string body = "    vec4 sum = vec4(0.0);\n";
    for (const auto& uniform : uniforms) {
        // Splits at the first space: "float weights[3]" gives the type "float" and the name
        // "weights[3]".
        const auto space = uniform.find(' ');
        const std::string type = uniform.substr(0, space), name = uniform.substr(space + 1);
        text += "uniform " + uniform + ";\n";
        if (type == "sampler2D" || type == "sampler2DRect")
            body += "    sum += texture(" + name + ", uv);\n";
        else if (type == "usampler2D")
            body += "    sum += vec4(texture(" + name + ", uv));\n";
        else if (type == "float" && name.find('[') != std::string::npos) {
            // For "weights[3]" the base is "weights" and the count 3, as stoi stops at the
            // bracket. Each element is read in the shader, because a linker may shorten an array
            // to the highest index in use.
            const std::string base = name.substr(0, name.find('['));
            const int count = std::stoi(name.substr(name.find('[') + 1));
            for (int i = 0; i < count; ++i)
                body += "    sum += vec4(" + base + "[" + std::to_string(i) + "]);\n";
        } else if (type == "int")
            body += "    sum += vec4(float(" + name + "));\n";
        else if (type == "vec2")
            body += "    sum += vec4(" + name + ", 0.0, 0.0);\n";
        else if (type == "vec3")
            body += "    sum += vec4(" + name + ", 0.0);\n";
        else if (type == "vec4")
            body += "    sum += " + name + ";\n";
    }
    return text + "void main() {\n" + body + "    color = sum;\n}\n";
}

class GlProgram : public gputest::GpuFixture {
protected:
    // Without a table the shader uses the fixture's own.
    std::shared_ptr<OpenGLShader> shader(Shaders stage, const std::string& source,
                                         std::shared_ptr<OpenGLEncapsulation> table = {})
    {
        auto made = std::make_shared<OpenGLShader>(table ? table : gl, "test", stage, source);
        // EXPECT is used and not ASSERT, since ASSERT returns without a value and so works only in
        // void functions.
        EXPECT_EQ(made->Initialize(), Completion) << source;
        return made;
    }
    std::shared_ptr<OpenGLProgram> program(const std::string& vertex, const std::string& fragment,
                                           std::shared_ptr<OpenGLEncapsulation> table = {})
    {
        // The null pointer is the geometry stage, which is optional.
        auto linked = std::make_shared<OpenGLProgram>(table ? table : gl, shader(Shaders::Vertex, vertex, table),
                                                      nullptr, shader(Shaders::Fragment, fragment, table));
        EXPECT_EQ(linked->Initialize(), Completion);
        return linked;
    }
    std::shared_ptr<OpenGLProgram> program_using(const std::vector<std::string>& uniforms)
    {
        return program(kVertex, fragment_using(uniforms));
    }
    unsigned gl_name(OpenGLProgram& p) { return name_of(p.NativeHandle()); }
    int int_uniform(OpenGLProgram& p, const char* name)
    {
        // Querying a location of -1 is a GL error that leaves the variable alone. An undeclared
        // name therefore gives -12345 and not a plausible 0.
        GLint value = -12345;
        gl->GetUniformiv(gl_name(p), p.Uniform(name), &value);
        return value;
    }
    // The driver writes the uniform's full size whatever the count says, so the count must be at
    // least that size: 16 for a mat4, 4 for a vec4.
    std::vector<float> float_uniform(OpenGLProgram& p, const char* name, size_t count)
    {
        std::vector<float> values(count, -1.0f);
        gl->GetUniformfv(gl_name(p), p.Uniform(name), values.data());
        return values;
    }
    // Texture bindings can be queried only for the active unit, so this switches to the wanted one
    // and switches back. The check thus leaves the state that later calls depend on unchanged.
    GLuint bound(unsigned unit, GLenum binding = GL_TEXTURE_BINDING_2D)
    {
        GLint active = 0, name = 0;
        gl->GetIntegerv(GL_ACTIVE_TEXTURE, &active);
        gl->ActiveTexture(GL_TEXTURE0 + unit);
        gl->GetIntegerv(binding, &name);
        gl->ActiveTexture(GLenum(active));
        return GLuint(name);
    }
};

// --- Shaders and linking ---------------------------------------------------------------

TEST_F(GlProgram, CompileFailureLogsTheStageTheSourceAndTheDriversLog)
{
    const std::string source = "#version 410\nout vec4 color;\nvoid main() { color = undeclared_thing; }\n";
    OpenGLShader broken(gl, "broken", Shaders::Fragment, source);
    EXPECT_EQ(broken.Initialize(), Failure);
    EXPECT_EQ(name_of(broken.NativeHandle()), 0u);
    const std::string log = logged();
    // 8b30 is GL_FRAGMENT_SHADER in hexadecimal. The source has to follow the heading unchanged.
    const auto at = log.find("Could not compile shader of type8b30:\n" + source + "\n");
    ASSERT_NE(at, std::string::npos) << log;
    // The heading takes 38 characters and the line break after the source one more, so an offset
    // of 40 past the source's length is just beyond the matched text. Without it the search would
    // find the name in the quoted source.
    EXPECT_NE(log.find("undeclared_thing", at + source.size() + 40), std::string::npos) << "the driver's log follows";
}

TEST_F(GlProgram, LinkFailureGoesToStandardError)
{
    // Declared, called, never defined: compiles, fails to link.
    const std::string fragment = "#version 410\nout vec4 color;\nvec4 missing();\nvoid main() { color = missing(); }\n";
    OpenGLProgram unlinked(gl, shader(Shaders::Vertex, kVertex), nullptr, shader(Shaders::Fragment, fragment));
    // Capture starts after both shaders have compiled, so the text holds what linking alone wrote.
    testing::internal::CaptureStderr();
    EXPECT_EQ(unlinked.Initialize(), Failure);
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only there, so this tests that the text starts
    // with the heading.
    EXPECT_EQ(err.rfind("Could not link program:\n", 0), 0u) << err;
    EXPECT_EQ(name_of(unlinked.NativeHandle()), 0u);
    EXPECT_EQ(unlinked.SetActive(), Failure);
    EXPECT_EQ(logged().find("Could not link"), std::string::npos) << "not in the log file";
}

TEST_F(GlProgram, LinksWithoutGeometryStageAndOnlyOnce)
{
    auto linked = program_using({"vec4 DiffuseMaterial"});
    EXPECT_NE(gl_name(*linked), 0u);
    // A second Initialize is refused, but the linked program stays valid and can still be
    // activated.
    EXPECT_EQ(linked->Initialize(), Failure);
    EXPECT_EQ(linked->SetActive(), Completion);
    GLint current = 0;
    gl->GetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(GLuint(current), gl_name(*linked));
    EXPECT_EQ(linked->Uninitialize(), Completion);
    EXPECT_EQ(gl_name(*linked), 0u);
}

// --- Setters and locations ---------------------------------------------------------------

TEST_F(GlProgram, SettersSkipUndeclaredNamesAndSetDeclaredOnes)
{
    auto p = program_using({"int count", "float weights[3]", "vec4 tint", "sampler2D tex"});
    // glUniform calls write to the current program, so it must be active before the setters run.
    ASSERT_EQ(p->SetActive(), Completion);
    EXPECT_EQ(p->UpdateUniform1i("count", 7), Completion);
    EXPECT_EQ(int_uniform(*p, "count"), 7);
    EXPECT_EQ(p->UpdateUniform4f("tint", 1, 2, 3, 4), Completion);
    EXPECT_EQ(float_uniform(*p, "tint", 4), (std::vector<float>{1, 2, 3, 4}));
    float weights[3] = {0.5f, 1.5f, 2.5f};
    EXPECT_EQ(p->UpdateUniformArray("weights", weights, 3), Completion);
    std::vector<float> last(1);
    // Asks GL for the last element on its own, which shows that the count of 3 reached the driver
    // and not just the first value.
    gl->GetUniformfv(gl_name(*p), gl->GetUniformLocation(gl_name(*p), "weights[2]"), last.data());
    EXPECT_EQ(last[0], 2.5f);
    EXPECT_EQ(p->UpdateUniform1f("nothing", 1), Failure);
    EXPECT_EQ(p->UpdateUniform3f("nothing", 1, 2, 3), Failure);
    EXPECT_EQ(p->Uniform("nothing"), -1);

    GLuint texture = 0;
    gl->GenTextures(1, &texture);
    EXPECT_EQ(p->SetActiveTexture("tex", 3, texture), Completion);
    EXPECT_EQ(bound(3), texture);
    EXPECT_EQ(int_uniform(*p, "tex"), 3);
    // Failure here speaks only of the sampler. The texture has already taken the unit, so a caller
    // cannot read the result as "nothing changed".
    EXPECT_EQ(p->SetActiveTexture("not_a_sampler", 4, texture), Failure);
    EXPECT_EQ(bound(4), texture) << "binds even when the sampler is not declared";
    gl->DeleteTextures(1, &texture);
}

TEST_F(GlProgram, MatrixSetterPassesItsCountThrough)
{
    // Both matrices enter the product, so the linker keeps the full array.
    const std::string vertex = "#version 410\nin vec4 InputPosition;\nuniform mat4 bones[2];\n"
                               "void main() { gl_Position = bones[0] * bones[1] * InputPosition; }\n";
    auto p = program(vertex, fragment_using({}));
    ASSERT_EQ(p->SetActive(), Completion);
    float pair[32];
    for (int i = 0; i < 32; ++i)
        pair[i] = float(i);
    // The numbers 0 to 31 fill two matrices in one call. The second must start at 16 and end at
    // 31; a setter that always sent one matrix would leave it at zero.
    EXPECT_EQ(p->UpdateUniformMatrix("bones[0]", 2, pair), Completion);
    std::vector<float> second(16);
    gl->GetUniformfv(gl_name(*p), gl->GetUniformLocation(gl_name(*p), "bones[1]"), second.data());
    EXPECT_EQ(second[0], 16.0f);
    EXPECT_EQ(second[15], 31.0f);
}

// A table that counts the location questions it forwards.
class CountingTable : public LinuxOpenGLEncapsulation {
public:
    GLint GetUniformLocation(GLuint program, const GLchar* name) override
    {
        ++asked[name];
        return LinuxOpenGLEncapsulation::GetUniformLocation(program, name);
    }
    GLint GetAttribLocation(GLuint program, const GLchar* name) override
    {
        // The prefix keeps an attribute apart from a uniform of the same name, since both kinds
        // share the map.
        ++asked[std::string("attribute ") + name];
        return LinuxOpenGLEncapsulation::GetAttribLocation(program, name);
    }
    std::map<std::string, int> asked;
};

TEST_F(GlProgram, EachLocationIsAskedOnceOverManyUpdates)
{
    auto table = std::make_shared<CountingTable>();
    // This is a separate table, so it needs the context and a MakeCurrent of its own before it can
    // forward anything.
    table->SetOpenGLContext(static_cast<IGLContext*>(&surface->context.context()));
    table->MakeCurrent();
    auto p = program(kVertex, fragment_using({"sampler2D general_0", "vec4 DiffuseMaterial", "vec3 AmbientMaterial"}),
                     table);
    auto state = std::make_shared<FakeRendererState>();
    // The texture is made with the fixture's table. Both tables work on the same context, so its
    // name is valid for the program too, and its own calls stay out of the count.
    state->general[0] = std::make_shared<OpenGLTexture>(gl, 1, 1, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME);
    ASSERT_EQ(state->general[0]->Initialize(), Completion);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(p->UpdateUniforms(state), Completion);
        p->Attribute("InputPosition");
    }
    // The program declares three uniforms, yet at least 30 names are asked for. The answer "not
    // declared" must therefore be remembered as well, or those names would be asked again in each
    // of the 100 rounds.
    EXPECT_GE(table->asked.size(), 30u) << "matrices, material, sixteen samplers, mask, depth, lights";
    for (const auto& [name, count] : table->asked)
        EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(table->asked.count("general_15"), 1u);
    EXPECT_EQ(table->asked.count("attribute InputPosition"), 1u);
}

// --- The uniform update ---------------------------------------------------------------------

StateMatrix translation(float x, float y, float z)
{
    // The offset sits in elements 12 to 14, the last column in the column order that GL reads.
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
}

StateMatrix scale(float s)
{
    return {s, 0, 0, 0, 0, s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1};
}

std::vector<float> as_vector(const StateMatrix& m)
{
    return {m.begin(), m.end()};
}

TEST_F(GlProgram, TransformsAndStateValuesReachTheirUniforms)
{
    // The product has no geometric meaning. It only uses each matrix, so that none is dropped at
    // link time and all can be queried.
    const std::string vertex = R"(#version 410
in vec4 InputPosition;
uniform mat4 World, View, Projection, WorldView, WorldViewIT, WorldViewProj, DiffuseTextureTransform;
void main() {
    gl_Position = World * View * Projection * WorldView * WorldViewIT * WorldViewProj * DiffuseTextureTransform
                  * InputPosition;
}
)";
    auto p = program(vertex, fragment_using({"vec4 DiffuseMaterial", "vec2 DepthLimits", "vec4 coeff",
                                             "vec3 MainLightPosition", "vec3 MainLightDiffuseColor",
                                             "vec3 MainLightAmbientColor", "vec3 AmbientMaterial"}));
    auto state = std::make_shared<FakeRendererState>();
    state->world = translation(1, 2, 3);
    state->view = scale(2);
    state->projection = translation(0, 0, -5);
    state->texture_transform = scale(3);
    state->diffuse = {0.1f, 0.2f, 0.3f, 0.4f};
    state->depth_limits = {0.5f, 9.0f};
    state->coeff = {1, 2, 3, 4};
    state->light_position = {5, 6, 7};
    state->light_diffuse = {0.5f, 0.6f, 0.7f};
    state->light_ambient = {0.1f, 0.1f, 0.2f};
    state->ambient = {0.3f, 0.2f, 0.1f};
    // Clears the current program, so that the check below shows UpdateUniforms activating it by
    // itself.
    gl->UseProgram(0);
    ASSERT_EQ(p->UpdateUniforms(state), Completion);
    GLint current = 0;
    gl->GetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(GLuint(current), gl_name(*p));

    // World first, then View, then Projection: a point p goes to 2(p + (1,2,3)) - (0,0,5).
    EXPECT_EQ(float_uniform(*p, "World", 16), as_vector(state->world));
    EXPECT_EQ(float_uniform(*p, "View", 16), as_vector(state->view));
    EXPECT_EQ(float_uniform(*p, "Projection", 16), as_vector(state->projection));
    // The view scale of 2 also applies to the world offset, so (1, 2, 3) becomes (2, 4, 6).
    EXPECT_EQ(float_uniform(*p, "WorldView", 16),
              (std::vector<float>{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 2, 4, 6, 1}));
    // The projection then takes 5 from z: 6 - 5 = 1.
    EXPECT_EQ(float_uniform(*p, "WorldViewProj", 16),
              (std::vector<float>{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 2, 4, 1, 1}));
    // Inverse: p/2 - (1,2,3); transposed, the translation moves to the bottom row.
    EXPECT_EQ(float_uniform(*p, "WorldViewIT", 16),
              (std::vector<float>{0.5f, 0, 0, -1, 0, 0.5f, 0, -2, 0, 0, 0.5f, -3, 0, 0, 0, 1}));
    EXPECT_EQ(float_uniform(*p, "DiffuseTextureTransform", 16), as_vector(scale(3)));
    EXPECT_EQ(float_uniform(*p, "DiffuseMaterial", 4), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(float_uniform(*p, "DepthLimits", 2), (std::vector<float>{0.5f, 9.0f}));
    EXPECT_EQ(float_uniform(*p, "coeff", 4), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(float_uniform(*p, "MainLightPosition", 3), (std::vector<float>{5, 6, 7}));
    EXPECT_EQ(float_uniform(*p, "MainLightDiffuseColor", 3), (std::vector<float>{0.5f, 0.6f, 0.7f}));
    EXPECT_EQ(float_uniform(*p, "MainLightAmbientColor", 3), (std::vector<float>{0.1f, 0.1f, 0.2f}));
    EXPECT_EQ(float_uniform(*p, "AmbientMaterial", 3), (std::vector<float>{0.3f, 0.2f, 0.1f}));
}

// A null state is a failure, but a state whose values the program does not declare is not: the
// update completes and leaves the program current.
TEST_F(GlProgram, UpdateWithoutStateOrWithoutDeclaredNames)
{
    auto p = program_using({"vec4 something_else"});
    EXPECT_EQ(p->UpdateUniforms(nullptr), Failure);
    EXPECT_EQ(p->UpdateUniforms(std::make_shared<FakeRendererState>()), Completion);
    GLint current = 0;
    gl->GetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(GLuint(current), gl_name(*p));
}

TEST_F(GlProgram, MaskGoesToUnitOne)
{
    auto p = program_using({"sampler2D mask"});
    auto state = std::make_shared<FakeRendererState>();
    state->mask = std::make_shared<OpenGLTexture>(gl, 2, 2, PF_RED, 1, 1, 1.0f, ORGANIZATION_FRAME);
    ASSERT_EQ(state->mask->Initialize(), Completion);
    ASSERT_EQ(p->UpdateUniforms(state), Completion);
    EXPECT_EQ(int_uniform(*p, "mask"), 1);
    EXPECT_EQ(bound(1), name_of(state->mask->NativeHandle()));
    // Removing the mask has to clear the unit, or the next draw would sample the old one. The
    // planar case further down expects the U plane on this same unit while no mask is set, so the
    // clearing must not undo that binding.
    state->mask.reset();
    ASSERT_EQ(p->UpdateUniforms(state), Completion);
    EXPECT_EQ(bound(1), 0u) << "no mask texture unbinds the unit";
}

// --- Which textures a draw samples ----------------------------------------------------------

// The textures of one case, by role; sizes differ so that texture_dim tells them apart.
struct Textures {
    std::shared_ptr<Texture> a, b, c, rect, integer, uyvy, y, u, v;
};

// One combination of declared uniforms and textures in the state, with the bindings and values
// expected afterwards. The textures are reached through functions because the table is built
// before any context exists; the test makes them and passes them in.
struct BranchCase {
    const char* label;
    std::vector<std::string> uniforms;
    std::function<void(FakeRendererState&, Textures&)> set;
    // Expected 2D bindings by unit (0 means nothing bound), rectangle bindings, ints, vec2s.
    std::function<std::map<unsigned, std::shared_ptr<Texture>>(Textures&)> units;
    // An expected value of kPreset means that the update must not touch the uniform.
    std::map<std::string, int> ints;
    std::map<std::string, std::vector<float>> vec2s;
    bool rectangle_on_unit_0 = false;
};

void PrintTo(const BranchCase& c, std::ostream* os)
{
    *os << c.label;
}

// No branch is expected to write 9, so finding it afterwards proves that the uniform was left
// alone.
constexpr int kPreset = 9; // every declared int and sampler starts at this value

std::vector<std::string> general_samplers(unsigned count)
{
    std::vector<std::string> names;
    for (unsigned i = 0; i < count; ++i)
        names.push_back("sampler2D general_" + std::to_string(i));
    return names;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const BranchCase kBranches[] = {
    {"general textures win over the RGBA texture and the planes",
     with(general_samplers(4), {"sampler2D DiffuseTexture", "sampler2D YTexture"}),
     [](FakeRendererState& s, Textures& t) {
         // Index 1 is left out on purpose: its unit must end up empty and its sampler must keep
         // the preset, while index 2 is still bound to unit 2.
         s.general = {{0, t.a}, {2, t.b}};
         s.rgba = t.c;
         s.y = t.y;
     },
     [](Textures& t) { return std::map<unsigned, std::shared_ptr<Texture>>{{0, t.a}, {1, nullptr}, {2, t.b}, {3, nullptr}}; },
     {{"general_0", 0}, {"general_1", kPreset}, {"general_2", 2}, {"DiffuseTexture", kPreset}, {"YTexture", kPreset}},
     {}},
    {"RGBA 2D texture, general textures above 0 ignored",
     {"sampler2D DiffuseTexture", "int normalize_color", "vec2 texture_dim", "vec2 texel_dim", "sampler2D general_1"},
     [](FakeRendererState& s, Textures& t) {
         // The general texture sits at index 1 with none at 0, so the RGBA texture is chosen and
         // unit 1 stays empty. For its size of 4 by 2 the texel size is 1/4 and 1/2.
         s.rgba = t.a;
         s.general = {{1, t.b}};
     },
     [](Textures& t) { return std::map<unsigned, std::shared_ptr<Texture>>{{0, t.a}, {1, nullptr}}; },
     {{"DiffuseTexture", 0}, {"normalize_color", 0}, {"general_1", kPreset}},
     {{"texture_dim", {4, 2}}, {"texel_dim", {0.25f, 0.5f}}}},
    {"RGBA rectangle texture",
     {"sampler2DRect DiffuseTexture", "vec2 texture_dim", "vec2 texel_dim"},
     [](FakeRendererState& s, Textures& t) { s.rgba = t.rect; },
     [](Textures&) { return std::map<unsigned, std::shared_ptr<Texture>>{}; },
     {{"DiffuseTexture", 0}},
     {{"texture_dim", {5, 4}}, {"texel_dim", {0.2f, 0.25f}}},
     true},
    {"RGBA integer texture",
     {"usampler2D DiffuseTextureUnsignedInt8", "sampler2D DiffuseTexture", "int normalize_color"},
     [](FakeRendererState& s, Textures& t) { s.rgba = t.integer; },
     [](Textures& t) { return std::map<unsigned, std::shared_ptr<Texture>>{{0, t.integer}}; },
     {{"DiffuseTextureUnsignedInt8", 0}, {"normalize_color", 1}, {"DiffuseTexture", kPreset}},
     {}},
    {"UYVY texture",
     {"sampler2D UYVYTexture", "vec2 texture_dim"},
     [](FakeRendererState& s, Textures& t) { s.uyvy = t.uyvy; },
     [](Textures& t) { return std::map<unsigned, std::shared_ptr<Texture>>{{0, t.uyvy}}; },
     {{"UYVYTexture", 0}},
     {{"texture_dim", {8, 2}}}},
    {"planar YUV, also when a UYVY texture is set that the program does not sample",
     {"sampler2D YTexture", "sampler2D UTexture", "sampler2D VTexture"},
     [](FakeRendererState& s, Textures& t) {
         // The UYVY texture is present but the program has no sampler for it. The choice therefore
         // depends on the program's declarations as well as on the state.
         s.uyvy = t.uyvy;
         s.y = t.y;
         s.u = t.u;
         s.v = t.v;
     },
     [](Textures& t) { return std::map<unsigned, std::shared_ptr<Texture>>{{0, t.y}, {1, t.u}, {2, t.v}}; },
     {{"YTexture", 0}, {"UTexture", 1}, {"VTexture", 2}},
     {}},
    {"no texture: an incomplete plane set unbinds",
     {"sampler2D YTexture", "sampler2D UTexture", "sampler2D VTexture"},
     [](FakeRendererState& s, Textures& t) { s.y = t.y; },
     [](Textures&) { return std::map<unsigned, std::shared_ptr<Texture>>{{0, nullptr}}; },
     {{"YTexture", kPreset}, {"UTexture", kPreset}, {"VTexture", kPreset}},
     {}},
};

class GlProgramTextures : public GlProgram, public testing::WithParamInterface<BranchCase> {
protected:
    std::shared_ptr<Texture> made(unsigned width, unsigned height)
    {
        auto texture = std::make_shared<OpenGLTexture>(gl, width, height, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME);
        EXPECT_EQ(texture->Initialize(), Completion);
        return texture;
    }
    // Wraps a texture name made here in an OpenGLTexture, which allows the rectangle target and
    // the integer format to be stated directly. The image gets no storage, which is enough as the
    // tests check bindings and never draw.
    std::shared_ptr<Texture> wrapped(GLenum target, unsigned width, unsigned height, PixelFormats format,
                                     TextureTypes type)
    {
        GLuint name = 0;
        gl->GenTextures(1, &name);
        // A generated name becomes a texture of a fixed target only when it is first bound.
        // Binding 0 afterwards leaves the unit clear.
        gl->BindTexture(target, name);
        gl->BindTexture(target, 0);
        owned.push_back(name);
        return std::make_shared<OpenGLTexture>(gl, name, width, height, format, 1, 1, 1.0f, ORGANIZATION_FRAME, type);
    }
    void TearDown() override
    {
        // The names were generated by this fixture and are deleted by it, before the base
        // TearDown, because the calls still need the table and its context.
        for (GLuint name : owned)
            gl->DeleteTextures(1, &name);
        GlProgram::TearDown();
    }
    std::vector<GLuint> owned;
};

TEST_P(GlProgramTextures, BindsTheBranchesTexturesAndPointsTheSamplersAtThem)
{
    const auto& c = GetParam();
    // The order follows the members of Textures. The sizes 4 by 2, 5 by 4 and 8 by 2 are the ones
    // that the expected texture_dim values refer to.
    Textures t{made(4, 2), made(2, 2), made(2, 2),
               wrapped(GL_TEXTURE_RECTANGLE, 5, 4, PF_RGBA, TEXTURE_TYPE_RECTANGLE),
               wrapped(GL_TEXTURE_2D, 2, 2, PF_RGBA_INTEGER, TEXTURE_TYPE_2D),
               made(8, 2), made(2, 2), made(1, 1), made(1, 1)};
    auto p = program_using(c.uniforms);
    ASSERT_EQ(p->SetActive(), Completion);
    // The search for "sampler" also catches usampler2D and sampler2DRect. The vec2 uniforms get no
    // preset, as the cases list only values that the update must write.
    for (const auto& uniform : c.uniforms)
        if (uniform.find("sampler") != std::string::npos || uniform.rfind("int ", 0) == 0)
            p->UpdateUniform1i(uniform.substr(uniform.find(' ') + 1), kPreset);
    // Something stale on unit 0, so that unbinding shows.
    gl->ActiveTexture(GL_TEXTURE0);
    // No case expects this texture on the unit, not even the first, which puts it in the state as
    // the RGBA texture that must lose.
    gl->BindTexture(GL_TEXTURE_2D, name_of(t.c->NativeHandle()));

    auto state = std::make_shared<FakeRendererState>();
    c.set(*state, t);
    ASSERT_EQ(p->UpdateUniforms(state), Completion);

    // Only the units a case lists are checked. The rectangle case lists none, since its texture is
    // bound to a different target and is checked below.
    for (const auto& [unit, texture] : c.units(t))
        EXPECT_EQ(bound(unit), texture ? name_of(texture->NativeHandle()) : 0u) << "unit " << unit;
    if (c.rectangle_on_unit_0) {
        EXPECT_EQ(bound(0, GL_TEXTURE_BINDING_RECTANGLE), name_of(t.rect->NativeHandle()));
    }
    for (const auto& [name, value] : c.ints)
        EXPECT_EQ(int_uniform(*p, name.c_str()), value) << name;
    for (const auto& [name, value] : c.vec2s)
        EXPECT_EQ(float_uniform(*p, name.c_str(), 2), value) << name;
}

INSTANTIATE_TEST_SUITE_P(GlBranches, GlProgramTextures, testing::ValuesIn(kBranches), testsupport::ParamName());

} // namespace
