#pragma once
// Fetching remote media over libcurl. Stateless; each call uses its own transfer handle, so
// calls may run on any thread at once.
#include <cstddef>
#include <string>
#include <vector>

#include "core/Results.h"

typedef void CURL; // as libcurl declares it; keeps curl.h out of this header

// Bounds that keep a stalled, trickling, endless or looping server from holding the calling
// thread or filling the disk. The defaults are the service's; tests pass smaller ones.
struct DownloadLimits {
    long connect_timeout_seconds = 10;
    // A download whose body moves fewer than `flow_bytes` in any `flow_seconds` is given up.
    long flow_seconds = 10;
    unsigned long long flow_bytes = 16 << 10;
    long max_redirects = 10;
    long total_seconds = 30 * 60;            // a whole download, however fast its bytes come
    long head_seconds = 10;                  // a whole file-time (header-only) request
    unsigned long long max_bytes = 4ull << 30; // body bytes of one download
};

// scheme://host + the path with each segment percent-escaped (escapes already present are
// kept) + the query as it is; empty when the URI is not of that form or has no path.
std::string escape_uri(CURL* curl, const std::string& uri);

// Only http and https; an HTTP error status is a failure. 0 or 2. Every transfer is given up
// (2, one Warning naming the URI) past a bound or once the process is ending.
Results curl_get_file_time(const std::string& uri, long& time, const DownloadLimits& limits = {});
// 0 when at least one byte arrived; on failure (also past a bound) no file is left at `path`.
Results curl_to_file(const std::string& uri, const std::string& path, const DownloadLimits& limits = {});
Results curl_to_buffer(const std::string& uri, std::vector<unsigned char>& out, const DownloadLimits& limits = {});

// Write callbacks: the memory one appends to a MemorySink, the file one fwrites to a FILE*.
struct MemorySink {
    unsigned char* memory = nullptr; // malloc'd, one zero byte behind the data
    size_t size = 0;
};
size_t curl_write_memory_callback(void* data, size_t size, size_t count, void* sink);
size_t curl_fwrite_callback(void* data, size_t size, size_t count, void* file);
