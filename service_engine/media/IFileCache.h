#pragma once
// Local copies of remote media: one per URI in a folder of the cache's own, refreshed when the
// server's file time changes, with the remote sidecar fetched beside it. One per process, made
// by process_file_cache and handed to every source's final_construct.
// Thread: any thread that prepares a source.
#include <string>

#include "core/Results.h"

class IFileCache {
public:
    virtual ~IFileCache() = default;
    // The cache's folder, ending in "/"; made when missing.
    virtual std::wstring default_file_cache_folder() = 0;
    virtual Results final_construct() = 0;
    // 0 with the up-to-date local file; 2 when the download failed; 8 when a stale copy could
    // not be moved aside or back (`local_copy` then names the copy still in use).
    virtual Results get_uri_from_local_cache(std::wstring uri, std::wstring& local_copy) = 0;
};
