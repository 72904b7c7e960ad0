#pragma once
// Turns a path or URI into a frame source: still-image extensions to a still source, everything
// else (and a still that could not be made) to a video source. Stateless; any thread.
#include <memory>
#include <string>

#include "core/Results.h"

class IFileCache;
class IFrameSource;

class FrameSourceFactory {
public:
    // `out` is emptied first and holds the new source on success; the result is the code of
    // the maker that ran last. A remote still asks `cache` for its copy (the process's cache
    // when none is given).
    static Results instance(std::string path, std::shared_ptr<IFrameSource>& out,
                            std::shared_ptr<IFileCache> cache = nullptr);
    // Whether the extension (as Extension gives it) names a still-image type.
    static bool is_still_extension(const std::string& extension);
};
