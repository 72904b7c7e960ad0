#pragma once
// A shader compiled through the renderer's OpenGL table. Only the OpenGL back end constructs it.
// Thread: the render thread with the renderer's context current, construction to destruction.
#include <memory>

#include "gpu/Shader.h"

class OpenGLEncapsulation;

class OpenGLShader : public Shader {
public:
    OpenGLShader(std::shared_ptr<OpenGLEncapsulation> table, std::string name, Shaders stage, std::string source);
    ~OpenGLShader() override;

    void* NativeHandle() override { return &shader_; }
    // Compiles: 0, or 2 after logging the source and the driver's log at Error.
    Results Initialize() override;
    Results Uninitialize() override;

private:
    unsigned shader_ = 0;
    std::shared_ptr<OpenGLEncapsulation> table_; // set at construction, never changed
};
