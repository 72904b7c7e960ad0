#pragma once
// The GLSL entries of the colour-and-depth layered renderer, added to the OpenGL shader set.
#include <string>
#include <vector>

#include "gpu/EmbeddedShaders.h"

struct DipartiteShaderSource {
    std::string name;
    Shaders stage;
    std::string text;
};

std::vector<DipartiteShaderSource> DipartiteShaderSources();
