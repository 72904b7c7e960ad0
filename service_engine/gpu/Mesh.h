#pragma once
// The abstract indexed triangle mesh made of sub-meshes. The mesh builder fills the vectors
// (MeshData) after the back end has made the object; `Initialize` copies them to the GPU once.
// Thread: the render thread; its last reference must be dropped there (the OpenGL mesh deletes
// its buffers directly).
#include "core/Results.h"
#include "gpu/MeshData.h"

class Mesh : public MeshData {
public:
    virtual ~Mesh() = default;
    virtual Results Initialize() = 0;
    virtual Results Uninitialize() = 0;
    virtual bool Initialized() const { return initialized_; }

protected:
    bool initialized_ = false;
};
