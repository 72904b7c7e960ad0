/*
 * Picks the maker of a source by the path's extension: the still maker for listed image types, the
 * video maker otherwise or when the still maker leaves `out` empty.
 */
#include "media/FrameSourceFactory.h"

#include <array>

#include "core/Helpers.h"
#include "media/FrameSource.h"
#include "media/IFrameSource.h"
#include "media/StillFrameSource.h"

// Matching is exact, so "PNG" would not count as a still.
bool FrameSourceFactory::is_still_extension(const std::string& extension)
{
    static const std::array<const char*, 8> stills = {"png", "jpg", "jpeg", "bmp", "gif", "tga", "tif", "tiff"};
    for (const char* still : stills)
        if (extension == still)
            return true;
    return false;
}

Results FrameSourceFactory::instance(std::string path, std::shared_ptr<IFrameSource>& out,
                                     std::shared_ptr<IFileCache> cache)
{
    out.reset();
    Results result = Failure;
    // URIs are classified by their last dot piece too.
    if (is_still_extension(Extension(path, false)))
        result = StillFrameSource::instance(path, out, std::move(cache));
    // Tests `out`, not `result`, so a still maker that fills `out` keeps its own code.
    if (!out)
        result = FrameSource::instance(path, out);
    return result;
}
