/*
 * Finds shader text by name and stage; an unknown pair gives an empty string.
 */
#include "rendering/EmbeddedShaders.h"

std::string EmbeddedShaders::GetShader(const std::string& name, Shaders stage) const
{
    const auto found = sources_.find(Key(name, stage));
    return found != sources_.end() ? found->second : std::string();
}
