#pragma once
// A program linked through the renderer's OpenGL table, with its attribute and uniform
// locations cached by name. Only the OpenGL back end constructs it; its GL object goes only
// through `Uninitialize` (the back end calls it for its cached programs at shut-down).
// Thread: the render thread with the renderer's context current; the location maps are
// touched only there and are not locked.
#include <map>
#include <memory>
#include <string>

#include "gpu/Program.h"

class OpenGLEncapsulation;

class OpenGLProgram : public Program {
public:
    OpenGLProgram(std::shared_ptr<OpenGLEncapsulation> table, std::shared_ptr<Shader> vertex,
                  std::shared_ptr<Shader> geometry, std::shared_ptr<Shader> fragment);

    void* NativeHandle() override { return &program_; }
    // Attaches the present stages and links: 0, or 2 after writing the link log to stderr.
    Results Initialize() override;
    Results Uninitialize() override;
    int& Attribute(std::string name) override;
    Results UpdateUniforms(std::shared_ptr<IRendererState> state) override;
    Results SetActive() override;
    Results SetActiveTexture(const std::string& name, unsigned unit, unsigned texture) override;
    Results UpdateUniformMatrix(const std::string& name, unsigned long count, const float* matrix) override;
    Results UpdateUniformArray(const std::string& name, float* values, int count) override;
    Results UpdateUniform1i(const std::string& name, int value) override;
    Results UpdateUniform1f(const std::string& name, float value) override;
    Results UpdateUniform2f(const std::string& name, float x, float y) override;
    Results UpdateUniform3f(const std::string& name, float x, float y, float z) override;
    Results UpdateUniform4f(const std::string& name, float x, float y, float z, float w) override;

    // The uniform's location, asked of the GL once per name (-1 when not declared).
    int Uniform(const std::string& name);

private:
    void set_textures(IRendererState& state);
    template <typename Set>
    Results set_uniform(const std::string& name, Set set);

    unsigned program_ = 0;
    std::shared_ptr<OpenGLEncapsulation> table_; // set at construction, never changed
    std::map<std::string, int> attributes_;
    std::map<std::string, int> uniforms_;
};
