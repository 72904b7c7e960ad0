/*
 * Links the shader stages into a GL program and feeds it uniforms and textures, either by single
 * setters or in one pass from a renderer state. Locations are looked up by name through two
 * caches, and a name the program does not declare is skipped. The GL uniform calls write to the
 * program in use, so SetActive must come before the single setters; UpdateUniforms makes the
 * program current itself. Texture binding changes the active unit and does not restore it.
 */
#include "gpu/OpenGLProgram.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <utility>

#include "core/jMath.h"
#include "gpu/GLErrorCheck.h"
#include "gpu/IRendererState.h"
#include "gpu/OpenGLEncapsulation.h"
#include "gpu/Texture.h"

namespace {

// Copies the 16 floats in their stored order, without transposing; to_state does the same in the
// other direction, so a round trip keeps the layout.
nv::matrix4f to_matrix(const StateMatrix& m)
{
    nv::matrix4f out;
    std::copy(m.begin(), m.end(), static_cast<float*>(out));
    return out;
}

StateMatrix to_state(const nv::matrix4f& m)
{
    StateMatrix out;
    const float* values = m;
    std::copy(values, values + 16, out.begin());
    return out;
}

// A null texture gives 0, which unbinds when passed to BindTexture. Otherwise the native handle is
// read as a pointer to the GL name.
unsigned texture_name(const std::shared_ptr<Texture>& texture)
{
    return texture ? *static_cast<unsigned*>(texture->NativeHandle()) : 0;
}

// Sets parameters of the texture bound to `target` on the active unit, so callers bind first. The
// settings stay with that texture after the draw.
void clamp_and_filter(OpenGLEncapsulation& gl, GLenum target, GLint filter)
{
    gl.TexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(target, GL_TEXTURE_MIN_FILTER, filter);
    gl.TexParameteri(target, GL_TEXTURE_MAG_FILTER, filter);
}

} // namespace

OpenGLProgram::OpenGLProgram(std::shared_ptr<OpenGLEncapsulation> table, std::shared_ptr<Shader> vertex,
                             std::shared_ptr<Shader> geometry, std::shared_ptr<Shader> fragment)
    : Program(std::move(vertex), std::move(geometry), std::move(fragment)), table_(std::move(table))
{
}

// Fails without side effects while a program exists. A failed link resets program_ to 0, so
// another attempt is possible.
Results OpenGLProgram::Initialize()
{
    if (program_ != 0)
        return Failure;
    auto& gl = *table_;
    program_ = gl.CreateProgram();
    // The shaders must hold valid GL names by now; a stage passed as null is left out.
    for (const auto& shader : {geometry_, vertex_, fragment_})
        if (shader)
            gl.AttachShader(program_, *static_cast<unsigned*>(shader->NativeHandle()));
    gl.LinkProgram(program_);
    GLint status = 0;
    gl.GetProgramiv(program_, GL_LINK_STATUS, &status);
    if (status == GL_TRUE)
        return Completion;

    GLint length = 0;
    gl.GetProgramiv(program_, GL_INFO_LOG_LENGTH, &length);
    if (length > 0) {
        // The reported length includes the terminating zero, so the text is cut at the first zero
        // to keep it out of the output.
        std::string log(size_t(length), '\0');
        gl.GetProgramInfoLog(program_, length, nullptr, log.data());
        log.resize(log.find('\0') == std::string::npos ? log.size() : log.find('\0'));
        std::cerr << "Could not link program:\n" << log << "\n";
    } else {
        std::cerr << "Linking failed, but no error log is available.\n";
    }
    gl.DeleteProgram(program_);
    program_ = 0;
    return Failure;
}

Results OpenGLProgram::Uninitialize()
{
    if (program_ != 0) {
        table_->DeleteProgram(program_);
        program_ = 0;
    }
    return Completion;
}

// Returns a reference into the cache, so a value the caller assigns is what later lookups of that
// name return. Map nodes do not move, so the reference survives later insertions.
int& OpenGLProgram::Attribute(std::string name)
{
    auto found = attributes_.find(name);
    if (found == attributes_.end())
        found = attributes_.emplace(name, table_->GetAttribLocation(program_, name.c_str())).first;
    return found->second;
}

int OpenGLProgram::Uniform(const std::string& name)
{
    auto found = uniforms_.find(name);
    // A result of -1 is stored like any other, so an undeclared name costs one GL query. Look
    // names up only after a successful link, because the first answer is kept.
    if (found == uniforms_.end())
        found = uniforms_.emplace(name, table_->GetUniformLocation(program_, name.c_str())).first;
    return found->second;
}

Results OpenGLProgram::SetActive()
{
    if (program_ == 0)
        return Failure;
    table_->UseProgram(program_);
    _CheckGLError(__FILE__, __LINE__);
    return Completion;
}

// The texture is bound to the unit even when the sampler name is not declared; the result then
// reports Failure from the uniform step alone.
Results OpenGLProgram::SetActiveTexture(const std::string& name, unsigned unit, unsigned texture)
{
    table_->ActiveTexture(GL_TEXTURE0 + unit);
    table_->BindTexture(GL_TEXTURE_2D, texture);
    return UpdateUniform1i(name, int(unit));
}

// One body for every setter: look the name up, skip an undeclared one, set, drain errors.
template <typename Set>
Results OpenGLProgram::set_uniform(const std::string& name, Set set)
{
    // GL silently ignores location -1; testing it here lets the caller learn that the name had no
    // effect.
    const int location = Uniform(name);
    if (location == -1)
        return Failure;
    set(location);
    _CheckGLError(__FILE__, __LINE__);
    return Completion;
}

Results OpenGLProgram::UpdateUniformMatrix(const std::string& name, unsigned long count, const float* matrix)
{
    // `count` is in matrices, so `matrix` must hold count * 16 floats. GL_FALSE means they are
    // already in column-major order.
    return set_uniform(name, [&](int location) {
        table_->UniformMatrix4fv(location, GLsizei(count), GL_FALSE, matrix);
    });
}

Results OpenGLProgram::UpdateUniformArray(const std::string& name, float* values, int count)
{
    // `count` is in floats here: an array of 5 needs 5 readable values.
    return set_uniform(name, [&](int location) { table_->Uniform1fv(location, count, values); });
}

Results OpenGLProgram::UpdateUniform1i(const std::string& name, int value)
{
    return set_uniform(name, [&](int location) { table_->Uniform1i(location, value); });
}

Results OpenGLProgram::UpdateUniform1f(const std::string& name, float value)
{
    return set_uniform(name, [&](int location) { table_->Uniform1f(location, value); });
}

Results OpenGLProgram::UpdateUniform2f(const std::string& name, float x, float y)
{
    return set_uniform(name, [&](int location) { table_->Uniform2f(location, x, y); });
}

Results OpenGLProgram::UpdateUniform3f(const std::string& name, float x, float y, float z)
{
    return set_uniform(name, [&](int location) { table_->Uniform3f(location, x, y, z); });
}

Results OpenGLProgram::UpdateUniform4f(const std::string& name, float x, float y, float z, float w)
{
    return set_uniform(name, [&](int location) { table_->Uniform4f(location, x, y, z, w); });
}

// Loads what the program declares from the state and returns Completion even if it declares none
// of these names. Only a null state fails.
Results OpenGLProgram::UpdateUniforms(std::shared_ptr<IRendererState> state)
{
    if (!state)
        return Failure;
    auto& gl = *table_;
    gl.UseProgram(program_);

    StateMatrix world, view, projection, texture_transform;
    state->GetWorldTransform(world);
    state->GetViewTransform(view);
    state->GetProjectionTransform(projection);
    state->GetDiffuseTextureTransform(texture_transform);
    // World applies first, then View, then Projection (column vectors).
    nv::matrix4f view_world = to_matrix(view);
    // The in-place product puts the new factor on the right, giving View * World; the next product
    // gives Projection * View * World.
    view_world *= to_matrix(world);
    nv::matrix4f projection_view_world = to_matrix(projection);
    projection_view_world *= view_world;
    const StateMatrix world_view = to_state(view_world);
    // Inverse transpose, the form that keeps normals perpendicular under uneven scaling. Scaling x
    // by 2 turns the tangent (1, -1, 0) into (2, -1, 0), and this matrix turns the normal (1, 1,
    // 0) into (0.5, 1, 0), so their dot product stays 0. The view-world matrix must be invertible.
    const StateMatrix world_view_it = to_state(nv::transpose(nv::inverse(view_world)));
    const StateMatrix world_view_projection = to_state(projection_view_world);
    const std::pair<const char*, const StateMatrix*> matrices[] = {
        {"World", &world},           {"View", &view},
        {"Projection", &projection}, {"WorldView", &world_view},
        {"WorldViewIT", &world_view_it}, {"WorldViewProj", &world_view_projection},
        {"DiffuseTextureTransform", &texture_transform},
    };
    // The pointers refer to locals of this call, which outlive the loop; the GL copies the 16
    // floats during the call.
    for (const auto& [name, matrix] : matrices) {
        const int location = Uniform(name);
        if (location == -1)
            continue;
        gl.UniformMatrix4fv(location, 1, GL_FALSE, matrix->data());
        _CheckGLError(__FILE__, __LINE__);
    }

    if (const int location = Uniform("DiffuseMaterial"); location != -1) {
        MeshVec4 color;
        state->GetDiffuseMaterial(color);
        gl.Uniform4f(location, color.x, color.y, color.z, color.w);
        _CheckGLError(__FILE__, __LINE__);
    }

    set_textures(*state);

    // A declared mask sampler is pointed at unit 1 whether or not the state has a mask. A null one
    // binds texture 0 there, so a texture left from an earlier draw is not sampled as the mask.
    if (const int location = Uniform("mask"); location != -1) {
        std::shared_ptr<Texture> mask;
        state->GetMaskTexture(mask);
        gl.ActiveTexture(GL_TEXTURE1);
        gl.Uniform1i(location, 1);
        gl.BindTexture(GL_TEXTURE_2D, texture_name(mask));
        _CheckGLError(__FILE__, __LINE__);
    }
    if (const int location = Uniform("DepthLimits"); location != -1) {
        MeshVec2 limits;
        state->GetDepthLimits(limits);
        gl.Uniform2f(location, limits.x, limits.y);
        _CheckGLError(__FILE__, __LINE__);
    }
    if (const int location = Uniform("coeff"); location != -1) {
        MeshVec4 coefficients;
        state->GetCoeff(coefficients);
        gl.Uniform4f(location, coefficients.x, coefficients.y, coefficients.z, coefficients.w);
        _CheckGLError(__FILE__, __LINE__);
    }
    using Getter = void (IRendererState::*)(MeshVec3&);
    // Pairs each name with the getter that supplies it, so a further three-float uniform needs
    // only one more row. The getter is called only when the name is declared.
    const std::pair<const char*, Getter> vectors[] = {
        {"MainLightPosition", &IRendererState::GetMainLightPosition},
        {"MainLightDiffuseColor", &IRendererState::GetMainLightDiffuseColor},
        {"MainLightAmbientColor", &IRendererState::GetMainLightAmbientColor},
        {"AmbientMaterial", &IRendererState::GetAmbientMaterial},
    };
    for (const auto& [name, getter] : vectors) {
        const int location = Uniform(name);
        if (location == -1)
            continue;
        MeshVec3 value;
        (state.get()->*getter)(value);
        gl.Uniform3f(location, value.x, value.y, value.z);
        _CheckGLError(__FILE__, __LINE__);
    }
    return Completion;
}

// Picks one source in a fixed order: general textures, then the RGBA texture, then UYVY, then the
// three planes. The first two return as soon as they are present, even if the program lacks a
// matching sampler.
void OpenGLProgram::set_textures(IRendererState& state)
{
    auto& gl = *table_;
    // Gives the shader the size in pixels and the step of one pixel in normalised coordinates: a
    // width of 640 gives 1 / 640 = 0.0015625. The texture must have non-zero sides.
    const auto set_dimensions = [&](const Texture& texture) {
        const float width = float(texture.Width()), height = float(texture.Height());
        if (const int location = Uniform("texture_dim"); location != -1)
            gl.Uniform2f(location, width, height);
        if (const int location = Uniform("texel_dim"); location != -1)
            gl.Uniform2f(location, 1.0f / width, 1.0f / height);
    };
    // Binds `texture` to `unit` with clamped edges and linear filtering and points `sampler` there.
    const auto bind_linear = [&](int sampler, unsigned unit, const std::shared_ptr<Texture>& texture) {
        gl.ActiveTexture(GL_TEXTURE0 + unit);
        gl.BindTexture(GL_TEXTURE_2D, texture_name(texture));
        gl.Uniform1i(sampler, int(unit));
        clamp_and_filter(gl, GL_TEXTURE_2D, GL_LINEAR);
    };

    std::shared_ptr<Texture> rgba, general;
    state.GetRGBATexture(rgba);
    state.GetGeneralTexture(0, general);

    // Slot 0 decides for the whole group; when it is empty, the other slots are not consulted.
    if (general) {
        for (unsigned i = 0; i < 16; ++i) {
            const int location = Uniform("general_" + std::to_string(i));
            std::shared_ptr<Texture> texture;
            if (i == 0)
                texture = general;
            else
                state.GetGeneralTexture(i, texture);
            // Slot and unit numbers stay equal when there are gaps: with slots 0 and 2 filled,
            // general_2 still reads unit 2.
            if (!texture || location == -1)
                continue;
            gl.ActiveTexture(GL_TEXTURE0 + i);
            gl.BindTexture(GL_TEXTURE_2D, texture_name(texture));
            gl.Uniform1i(location, int(i));
            // Nearest filtering hands the shader stored texels unblended, unlike the linear
            // filtering of the picture textures below.
            clamp_and_filter(gl, GL_TEXTURE_2D, GL_NEAREST);
            _CheckGLError(__FILE__, __LINE__);
        }
        return;
    }

    if (rgba) {
        set_dimensions(*rgba);
        gl.ActiveTexture(GL_TEXTURE0);
        // The two types need different binding targets, and the wrap and filter settings must go
        // to the same target as the binding. Other types are not bound here.
        if (rgba->Type() == TEXTURE_TYPE_2D || rgba->Type() == TEXTURE_TYPE_RECTANGLE) {
            const GLenum target = rgba->Type() == TEXTURE_TYPE_2D ? GL_TEXTURE_2D : GL_TEXTURE_RECTANGLE;
            gl.BindTexture(target, texture_name(rgba));
            clamp_and_filter(gl, target, GL_LINEAR);
        }
        const int integer_sampler = Uniform("DiffuseTextureUnsignedInt8");
        const int sampler = Uniform("DiffuseTexture");
        const int normalize = Uniform("normalize_color");
        // Integer texels need an integer sampler in the shader, so format and sampler are checked
        // together. The normalize flag tells the shader which of the two samplers holds the
        // picture.
        if (integer_sampler != -1 && rgba->Format() == PF_RGBA_INTEGER) {
            gl.Uniform1i(integer_sampler, 0);
            if (normalize != -1)
                gl.Uniform1i(normalize, 1);
        } else if (sampler != -1) {
            gl.Uniform1i(sampler, 0);
            if (normalize != -1)
                gl.Uniform1i(normalize, 0);
        }
        _CheckGLError(__FILE__, __LINE__);
        return;
    }

    std::shared_ptr<Texture> uyvy, y, u, v;
    // Fetched only after the general and RGBA sources turned out to be absent.
    state.GetUYVYTexture(uyvy);
    state.GetYTexture(y);
    state.GetUTexture(u);
    state.GetVTexture(v);
    const int uyvy_sampler = Uniform("UYVYTexture");
    const int y_sampler = Uniform("YTexture"), u_sampler = Uniform("UTexture"), v_sampler = Uniform("VTexture");
    // A source counts only if the program can sample it: a UYVY texture without its sampler falls
    // through to the planes, and those need all three textures and all three samplers.
    if (uyvy && uyvy_sampler != -1) {
        bind_linear(uyvy_sampler, 0, uyvy);
        set_dimensions(*uyvy);
    } else if (y && u && v && y_sampler != -1 && u_sampler != -1 && v_sampler != -1) {
        // Each plane has its own unit, since one draw samples all three. The sizes are not set on
        // this path.
        bind_linear(y_sampler, 0, y);
        bind_linear(u_sampler, 1, u);
        bind_linear(v_sampler, 2, v);
    } else {
        // A fixed-function switch that a core context rejects; the error check logs it.
        gl.Disable(GL_TEXTURE_2D);
        gl.BindTexture(GL_TEXTURE_2D, 0);
    }
    _CheckGLError(__FILE__, __LINE__);
}
