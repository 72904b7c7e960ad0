#pragma once
// What a program's uniform update reads of the renderer's current state: transforms, material,
// lights, depth limits, colour coefficients and the bound textures. The renderer implements it.
// Matrices are 16 floats, column-major (row i, column j at 4j + i), as OpenGL takes them.
// Thread: the render thread; implementations take no lock for these reads.
#include <array>
#include <memory>

#include "core/Results.h"
#include "gpu/Vertex.h"

class Texture;

using StateMatrix = std::array<float, 16>;

class IRendererState {
public:
    virtual ~IRendererState() = default;

    virtual void GetWorldTransform(StateMatrix& matrix) = 0;
    virtual void GetViewTransform(StateMatrix& matrix) = 0;
    virtual void GetProjectionTransform(StateMatrix& matrix) = 0;
    virtual void GetDiffuseTextureTransform(StateMatrix& matrix) = 0;
    virtual void GetDiffuseMaterial(MeshVec4& color) = 0;

    virtual void GetRGBATexture(std::shared_ptr<Texture>& texture) = 0;
    // 0 with the texture stored under `index`; 2 with `texture` emptied when there is none.
    virtual Results GetGeneralTexture(unsigned index, std::shared_ptr<Texture>& texture) = 0;
    virtual void GetUYVYTexture(std::shared_ptr<Texture>& texture) = 0;
    virtual void GetYTexture(std::shared_ptr<Texture>& texture) = 0;
    virtual void GetUTexture(std::shared_ptr<Texture>& texture) = 0;
    virtual void GetVTexture(std::shared_ptr<Texture>& texture) = 0;
    virtual void GetMaskTexture(std::shared_ptr<Texture>& texture) = 0;

    virtual void GetDepthLimits(MeshVec2& limits) = 0;
    virtual void GetCoeff(MeshVec4& coefficients) = 0;
    virtual void GetMainLightPosition(MeshVec3& position) = 0;
    virtual void GetMainLightDiffuseColor(MeshVec3& color) = 0;
    virtual void GetMainLightAmbientColor(MeshVec3& color) = 0;
    virtual void GetAmbientMaterial(MeshVec3& color) = 0;
};
