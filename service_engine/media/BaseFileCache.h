#pragma once
// The caching of remote media behind IFileCache: one local copy per URI, named by the digest of
// the URI, refreshed when the server's file time changes, its sidecar fetched beside it. The
// folder comes from the platform class.
// Thread: any; requests for one cache name wait for each other (a lock per name), so two
// threads never write the same file. Downloads land in a temporary file renamed over the copy,
// so a reader holding the old file keeps it whole.
#include <string>

#include "media/IFileCache.h"

class BaseFileCache : public IFileCache {
public:
    ~BaseFileCache() override = default;

    Results final_construct() override { return Completion; }
    Results get_uri_from_local_cache(std::wstring uri, std::wstring& local_copy) override;

    // 32 lower-case hexadecimal digits.
    static std::string MD5(const std::string& bytes);
    // The digest of the URI's UTF-8 bytes, then "." and its trailing letters and digits, if any.
    static std::string cached_name(const std::string& uri);
    // Seconds since the epoch; 0, or 2 when the file cannot be read or changed.
    static Results GetFileWriteTime(const std::wstring& path, long& seconds);
    static Results SetFileWriteTime(const std::wstring& path, long seconds);
    // A leading "~" becomes HOME (when HOME is set).
    static std::wstring expandTilde(const std::wstring& path);
};
