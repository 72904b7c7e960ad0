/*
 * Answers every query of the renderer state interface by copying out a public field, so a test
 * sets fields and then hands the object to a program's uniform update. Matrices start as the
 * identity and textures as null, which stands for a state with nothing to draw.
 */
#pragma once
// A renderer state whose values the test sets directly; what a program's uniform update reads.
#include <map>
#include <memory>

#include "gpu/IRendererState.h"
#include "gpu/Texture.h"

namespace gputest {

inline constexpr StateMatrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

struct FakeRendererState : IRendererState {
    StateMatrix world = kIdentity, view = kIdentity, projection = kIdentity, texture_transform = kIdentity;
    MeshVec4 diffuse, coeff;
    MeshVec2 depth_limits;
    MeshVec3 light_position, light_diffuse, light_ambient, ambient;
    std::shared_ptr<Texture> rgba, uyvy, y, u, v, mask;
    // Keyed by texture index and allowed to have gaps.
    std::map<unsigned, std::shared_ptr<Texture>> general;

    void GetWorldTransform(StateMatrix& m) override { m = world; }
    void GetViewTransform(StateMatrix& m) override { m = view; }
    void GetProjectionTransform(StateMatrix& m) override { m = projection; }
    void GetDiffuseTextureTransform(StateMatrix& m) override { m = texture_transform; }
    void GetDiffuseMaterial(MeshVec4& c) override { c = diffuse; }
    void GetRGBATexture(std::shared_ptr<Texture>& t) override { t = rgba; }
    // A missing index and a stored null both give Failure. The output is overwritten with null in
    // either case, so the caller cannot go on using the texture of an earlier index.
    Results GetGeneralTexture(unsigned index, std::shared_ptr<Texture>& t) override
    {
        const auto found = general.find(index);
        t = found == general.end() ? nullptr : found->second;
        return t ? Completion : Failure;
    }
    void GetUYVYTexture(std::shared_ptr<Texture>& t) override { t = uyvy; }
    void GetYTexture(std::shared_ptr<Texture>& t) override { t = y; }
    void GetUTexture(std::shared_ptr<Texture>& t) override { t = u; }
    void GetVTexture(std::shared_ptr<Texture>& t) override { t = v; }
    void GetMaskTexture(std::shared_ptr<Texture>& t) override { t = mask; }
    void GetDepthLimits(MeshVec2& d) override { d = depth_limits; }
    void GetCoeff(MeshVec4& c) override { c = coeff; }
    void GetMainLightPosition(MeshVec3& p) override { p = light_position; }
    void GetMainLightDiffuseColor(MeshVec3& c) override { c = light_diffuse; }
    void GetMainLightAmbientColor(MeshVec3& c) override { c = light_ambient; }
    void GetAmbientMaterial(MeshVec3& c) override { c = ambient; }
};

} // namespace gputest
