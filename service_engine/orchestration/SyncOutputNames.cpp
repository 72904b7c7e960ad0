/*
 * Turns each item's URI into an output name with the encoder's extension, remembering the names
 * given so that a repeat gets a number.
 */
#include "orchestration/SyncOutputNames.h"

#include <algorithm>
#include <cctype>

#include "core/Helpers.h"

SyncOutputNames::SyncOutputNames(const std::string& encoder)
{
    std::string lower = encoder;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    extension_ = lower == "vp8" || lower == "vp9" ? ".webm" : ".mp4";
}

std::string SyncOutputNames::next(const std::string& uri)
{
    std::string file, folder;
    SplitFilename(uri, file, folder);
    const size_t dot = file.rfind('.');
    // A name without an extension (none, or a final dot) keeps no base at all.
    const bool bare = dot == std::string::npos || dot + 1 == file.size();
    const std::string base = bare ? std::string() : file.substr(0, dot);
    std::string name = base + extension_;
    // A failed insert means the name is taken: with mp4, a.mov then a.avi give a.mp4 and a-2.mp4,
    // and a later a-2.mov gives a-2-2.mp4.
    for (unsigned n = 2; !taken_.insert(name).second; ++n)
        name = base + "-" + std::to_string(n) + extension_;
    return name;
}
