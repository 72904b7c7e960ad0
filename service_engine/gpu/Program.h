#pragma once
// The abstract program: up to three linked stages, with the per-draw uniform update from the
// renderer's state and the single-value uniform setters.
// Thread: the render thread; its last reference must be dropped there.
#include <memory>
#include <string>

#include "core/Results.h"
#include "gpu/Shader.h"

class IRendererState;

class Program {
public:
    // Note the argument order (vertex, geometry, fragment) differs from the member order.
    Program(std::shared_ptr<Shader> vertex, std::shared_ptr<Shader> geometry, std::shared_ptr<Shader> fragment)
        : geometry_(std::move(geometry)), vertex_(std::move(vertex)), fragment_(std::move(fragment))
    {
    }
    virtual ~Program() = default;

    virtual void* NativeHandle() = 0;
    virtual Results Initialize() = 0;
    virtual Results Uninitialize() = 0;
    // The attribute's location, asked of the GL once per name (-1 when not declared).
    virtual int& Attribute(std::string name) = 0;
    // Makes the program current and sets every engine-wide uniform it declares from `state`.
    virtual Results UpdateUniforms(std::shared_ptr<IRendererState> state) = 0;
    virtual Results SetActive() = 0;
    // Binds GL texture `texture` to unit `unit` and points the sampler `name` at that unit.
    virtual Results SetActiveTexture(const std::string& name, unsigned unit, unsigned texture) = 0;
    // The setters return 2 and set nothing for a name the program does not declare; none of them
    // makes the program current. `matrix` holds `count` column-major matrices one after another.
    virtual Results UpdateUniformMatrix(const std::string& name, unsigned long count, const float* matrix) = 0;
    virtual Results UpdateUniformArray(const std::string& name, float* values, int count) = 0;
    virtual Results UpdateUniform1i(const std::string& name, int value) = 0;
    virtual Results UpdateUniform1f(const std::string& name, float value) = 0;
    virtual Results UpdateUniform2f(const std::string& name, float x, float y) = 0;
    virtual Results UpdateUniform3f(const std::string& name, float x, float y, float z) = 0;
    virtual Results UpdateUniform4f(const std::string& name, float x, float y, float z, float w) = 0;

protected:
    std::shared_ptr<Shader> geometry_; // any of the three may be empty
    std::shared_ptr<Shader> vertex_;
    std::shared_ptr<Shader> fragment_;
};
