#pragma once
// The GLSL sources the engine carries in itself, by shader name and stage. Filled by a derived
// class's constructor and read-only afterwards, so GetShader may be called from any thread.
#include <map>
#include <string>
#include <utility>

// Shader stages; each value is the OpenGL shader-type constant, handed unchanged to GL.
enum class Shaders : unsigned int {
    Vertex = 0x8B31,   // GL_VERTEX_SHADER
    Fragment = 0x8B30, // GL_FRAGMENT_SHADER
    Geometry = 0x8DD9, // GL_GEOMETRY_SHADER
};

class EmbeddedShaders {
public:
    virtual ~EmbeddedShaders() = default;

    // The stored source for (name, stage), or the empty text when there is none. Names compare
    // byte by byte, so case counts. "name|A=1;B=2" is the source of name with the macros A and B
    // defined after its version line (a specialisation of a program).
    std::string GetShader(const std::string& name, Shaders stage) const;

protected:
    using Key = std::pair<std::string, Shaders>;
    std::map<Key, std::string> sources_;
};

// The sources of the desktop OpenGL back end; one table per renderer.
class OpenGLEmbeddedShaders : public EmbeddedShaders {
public:
    OpenGLEmbeddedShaders();
};
