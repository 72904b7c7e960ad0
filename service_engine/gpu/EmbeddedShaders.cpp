#include "gpu/EmbeddedShaders.h"

#include <algorithm>
#include <cctype>

namespace {

// "A=1;B=2" as "#define A 1" lines; empty when any entry is not a plain NAME=VALUE, so that a
// malformed name finds no source rather than a program with stray text in it.
std::string define_lines(const std::string& list)
{
    std::string lines;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(';', start), list.size());
        const std::string entry = list.substr(start, end - start);
        const size_t eq = entry.find('=');
        if (eq == 0 || eq == std::string::npos || eq + 1 == entry.size())
            return {};
        for (size_t k = 0; k < entry.size(); ++k) {
            const auto c = static_cast<unsigned char>(entry[k]);
            if (k != eq && !std::isalnum(c) && c != '_' && c != '-')
                return {};
        }
        lines += "#define " + entry.substr(0, eq) + " " + entry.substr(eq + 1) + "\n";
        start = end + 1;
    }
    return lines;
}

} // namespace

std::string EmbeddedShaders::GetShader(const std::string& name, Shaders stage) const
{
    if (const auto found = sources_.find(Key(name, stage)); found != sources_.end())
        return found->second;
    // "Base|A=1;B=2": the base source with those macros defined right after its version line.
    const size_t bar = name.find('|');
    if (bar == std::string::npos)
        return {};
    const auto base = sources_.find(Key(name.substr(0, bar), stage));
    if (base == sources_.end())
        return {};
    const std::string defines = define_lines(name.substr(bar + 1));
    const std::string& text = base->second;
    const size_t line_end = text.find('\n');
    if (defines.empty() || text.rfind("#version", 0) != 0 || line_end == std::string::npos)
        return {};
    return text.substr(0, line_end + 1) + defines + text.substr(line_end + 1);
}
