#pragma once
// The file cache's folder on this platform, under the user's cache home.
// Thread: any; no state.
#include "media/BaseFileCache.h"

class FileCache : public BaseFileCache {
public:
    ~FileCache() override = default;
    // ${XDG_CACHE_HOME:-~/.cache}/Veyra/Kavrin/FileCache/, made with its parents when missing
    // (a failure is logged; the path is returned all the same).
    std::wstring default_file_cache_folder() override;
    Results final_construct() override { return Completion; }
};
