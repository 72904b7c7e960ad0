#pragma once
// The abstract shader: one stage compiled from GLSL text of the embedded set.
// Thread: the render thread; its last reference must be dropped there (the OpenGL shader
// deletes its GL object directly).
#include <string>

#include "core/Results.h"
#include "gpu/EmbeddedShaders.h"

class Shader {
public:
    Shader(std::string name, Shaders stage, std::string source)
        : stage_(stage), source_(std::move(source)), name_(std::move(name))
    {
    }
    virtual ~Shader() = default;

    // Points at the native object (for OpenGL the 32-bit shader name).
    virtual void* NativeHandle() = 0;
    virtual Results Initialize() = 0;
    virtual Results Uninitialize() = 0;
    virtual Shaders Type() const { return stage_; }
    virtual std::string Source() const { return source_; }
    virtual std::string Name() const { return name_; }

protected:
    Shaders stage_;
    std::string source_;
    std::string name_; // the entry's name in the embedded set
};
