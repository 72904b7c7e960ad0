/*
 * Keeps local copies of remote files and brings them up to date on request. A request turns the
 * URI into a digest-based name, takes that name's lock and compares the server's file time with
 * the copy's modification time. A missing copy, a differing time or an unknown server time leads
 * to a download into a temporary file, which is stamped with the server's time and renamed into
 * place. That stamp is what lets the next request find the times equal and skip the download.
 */
#include "media/BaseFileCache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

#include "core/DownloadHelpers.h"
#include "core/Helpers.h"

namespace {

// One lock per cache name, kept for the life of the process (names are few).
std::shared_ptr<std::mutex> lock_for(const std::string& name)
{
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    // This lock covers only the map lookup. The caller locks the returned mutex after this one is
    // released, so a slow download under one name does not hold up requests for others.
    std::lock_guard lock(mutex);
    auto& slot = locks[name];
    if (!slot)
        slot = std::make_shared<std::mutex>();
    return slot;
}

// The result stays in the target's folder, because rename cannot move a file across file systems;
// the GUID keeps separate downloads apart.
std::string temporary_beside(const std::string& path)
{
    std::string guid;
    GenerateGUID(guid);
    return path + "_" + guid;
}

// Downloads into a temporary file and renames it over `target` once whole, with the server's
// time when known. 2: nothing changed; 8: downloaded but the rename failed (target unchanged).
Results fetch_over(const std::string& uri, const std::string& target, bool remote_known, long remote_time)
{
    const std::string temporary = temporary_beside(target);
    if (curl_to_file(uri, temporary) != Completion) {
        std::remove(temporary.c_str());
        return Failure;
    }
    std::wstring wide_temporary;
    transform_to(wide_temporary, temporary);
    // The time is set before the rename, so the copy does not appear under its final name with the
    // time of the download, which the next request would take for a change.
    if (remote_known)
        BaseFileCache::SetFileWriteTime(wide_temporary, remote_time);
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        std::remove(temporary.c_str());
        return Incomplete;
    }
    return Completion;
}

} // namespace

std::string BaseFileCache::MD5(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // High half first: the byte 0x3A gives "3a".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

std::string BaseFileCache::cached_name(const std::string& uri)
{
    // The run of letters and digits must reach the end of the URI: "a/b.mp4" gives ".mp4", while
    // "a/b.mp4?x=1" gives no extension.
    static const std::regex extension("\\.([A-Za-z0-9]+)$", std::regex::ECMAScript);
    std::string name = MD5(uri);
    std::smatch match;
    if (std::regex_search(uri, match, extension))
        name += "." + match[1].str();
    return name;
}

Results BaseFileCache::GetFileWriteTime(const std::wstring& path, long& seconds)
{
    std::string narrow;
    transform_to(narrow, path);
    struct stat info {};
    if (stat(narrow.c_str(), &info) != 0)
        return Failure;
    seconds = long(info.st_mtim.tv_sec);
    return Completion;
}

Results BaseFileCache::SetFileWriteTime(const std::wstring& path, long seconds)
{
    std::string narrow;
    transform_to(narrow, path);
    // UTIME_OMIT leaves the access time alone. The modification time gets zero nanoseconds,
    // matching the whole seconds that GetFileWriteTime reads back.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    return utimensat(AT_FDCWD, narrow.c_str(), times, 0) == 0 ? Completion : Failure;
}

std::wstring BaseFileCache::expandTilde(const std::wstring& path)
{
    std::string narrow;
    transform_to(narrow, path);
    const char* home = std::getenv("HOME");
    if (!narrow.empty() && narrow[0] == '~' && home)
        narrow = home + narrow.substr(1);
    std::wstring out;
    transform_to(out, narrow);
    return out;
}

Results BaseFileCache::get_uri_from_local_cache(std::wstring uri, std::wstring& local_copy)
{
    std::string u, folder;
    transform_to(u, uri);
    transform_to(folder, default_file_cache_folder());
    const std::string name = cached_name(u);
    const std::string local = folder + name;
    const std::string sidecar = local + ".json";
    std::wstring wide_local;
    transform_to(wide_local, local);

    // Held until return, sidecar included, so a second request for the same URI waits and then
    // compares against the finished copy.
    const auto held = lock_for(name);
    std::lock_guard lock(*held);

    const bool had_copy = file_exists(local);
    bool stale = !had_copy;
    bool remote_known = false;
    long remote_time = 0;
    if (curl_get_file_time(u, remote_time) != Completion) {
        stale = true; // no time to compare with: fetch again
    } else {
        remote_known = true;
        long local_time = 0;
        // An older server time counts as a change just like a newer one. If the copy's own time
        // cannot be read, the copy is kept as it is.
        if (had_copy && GetFileWriteTime(wide_local, local_time) == Completion && local_time != remote_time)
            stale = true;
    }
    if (stale) {
        const Results fetched = fetch_over(u, local, remote_known, remote_time);
        if (fetched != Completion) {
            if (had_copy)
                local_copy = wide_local; // the old copy, untouched
            // With an old copy the caller gets its path along with the failing code (2 or 8);
            // without one, the result is 2 and `local_copy` is not set.
            return had_copy ? fetched : Failure;
        }
    }

    // The sidecar is asked for on every call; any failure keeps the one already here.
    long sidecar_time = 0;
    // The sidecar is downloaded without comparing times, and the outcome is dropped, so a medium
    // that has no sidecar still succeeds.
    if (curl_get_file_time(u + ".json", sidecar_time) == Completion)
        fetch_over(u + ".json", sidecar, true, sidecar_time);

    local_copy = wide_local;
    return Completion;
}
