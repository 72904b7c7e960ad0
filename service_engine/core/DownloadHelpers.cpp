#include "core/DownloadHelpers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <curl/curl.h>

#include "core/ProcessEnding.h"
#include "core/ProcessLogger.h"

namespace {

// libcurl's global state, set up once for the process before any transfer.
class CurlInit {
public:
    CurlInit() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlInit() { curl_global_cleanup(); }
};
CurlInit curl_init;

bool is_hex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool is_unreserved(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Percent-escapes like curl_easy_escape, except that an escape already in the text is kept:
// URIs from playlists often arrive escaped, and escaping them again names another file.
std::string escape_segment(const std::string& segment)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < segment.size(); ++i) {
        const char c = segment[i];
        const bool escape_present = c == '%' && i + 2 < segment.size() && is_hex(segment[i + 1]) &&
                                    is_hex(segment[i + 2]);
        if (is_unreserved(c) || escape_present) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

void log_warning(const std::string& text)
{
    if (auto logger = process_logger())
        logger->log_message(ILogger::Warning, text);
}

// Watches one transfer's progress from libcurl's progress callback, on the transfer's thread,
// and ends it past a bound: once the process is ending, past the byte bound (libcurl's own size
// limit checks only a size the server declares), or when the body moved fewer than the flow
// bytes in the last flow seconds. libcurl calls back at least about once a second, also while
// nothing arrives, so a stall is seen within about a second of its bound.
class ProgressWatch {
public:
    explicit ProgressWatch(const DownloadLimits& limits) : limits_(limits) {}

    // From now on; `watch_flow` false for transfers without a body (header-only requests).
    void start(bool watch_flow)
    {
        watch_flow_ = watch_flow && limits_.flow_bytes > 0;
        samples_.clear();
        samples_.push_back({std::chrono::steady_clock::now(), 0});
        reason_.clear();
    }
    // Non-zero ends the transfer.
    int check(unsigned long long received)
    {
        if (process_ending())
            return end("the service is ending");
        if (received > limits_.max_bytes)
            return end("more than " + std::to_string(limits_.max_bytes) + " bytes");
        return watch_flow_ && !flowing(received) ? end(flow_text()) : 0;
    }
    // Why check ended the transfer; empty when it did not.
    const std::string& reason() const { return reason_; }

private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        unsigned long long received;
    };

    bool flowing(unsigned long long received)
    {
        const auto now = std::chrono::steady_clock::now();
        if (received < samples_.back().received) // a redirect's request counts from 0 again
            samples_.clear();
        if (samples_.empty() || now - samples_.back().at >= kSampleSpacing)
            samples_.push_back({now, received});
        // Measured from the newest sample at least a whole window old: the bytes since then
        // came in at least that long, so fewer than the bound is a stall for certain.
        const auto window_start = now - std::chrono::seconds(limits_.flow_seconds);
        while (samples_.size() > 1 && samples_[1].at <= window_start)
            samples_.pop_front();
        const Sample& reference = samples_.front();
        return reference.at > window_start || received - reference.received >= limits_.flow_bytes;
    }
    std::string flow_text() const
    {
        return "fewer than " + std::to_string(limits_.flow_bytes) + " bytes in " +
               std::to_string(limits_.flow_seconds) + " s";
    }
    int end(std::string reason)
    {
        reason_ = std::move(reason);
        return 1;
    }

    static constexpr auto kSampleSpacing = std::chrono::milliseconds(100);
    const DownloadLimits limits_;
    bool watch_flow_ = false;
    std::deque<Sample> samples_; // oldest first, at most a window and a spacing apart
    std::string reason_;
};

int check_progress(void* watch, curl_off_t, curl_off_t received, curl_off_t, curl_off_t)
{
    return static_cast<ProgressWatch*>(watch)->check(static_cast<unsigned long long>(received));
}

// One easy handle per transfer, with the options every transfer shares.
class Transfer {
public:
    Transfer(const std::string& uri, const DownloadLimits& limits) : curl_(curl_easy_init()), watch_(limits)
    {
        if (!curl_)
            return;
        escaped_ = escape_uri(curl_, uri);
        curl_easy_setopt(curl_, CURLOPT_URL, escaped_.c_str());
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L); // time-outs without signals: we are threaded
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, limits.max_redirects);
        curl_easy_setopt(curl_, CURLOPT_FAILONERROR, 1L); // a 404 page is not the file
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, limits.total_seconds);
        curl_easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, check_progress);
        curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &watch_);
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    }
    ~Transfer()
    {
        if (curl_)
            curl_easy_cleanup(curl_);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* handle() const { return curl_; }
    // The error text of a failed perform: the bound that ended it, else libcurl's detail when
    // it gave one.
    std::string error_text(CURLcode code) const
    {
        if (!watch_.reason().empty())
            return watch_.reason();
        return *error_ ? error_ : curl_easy_strerror(code);
    }
    // `body` false for a header-only request, which no flow bound applies to.
    CURLcode perform(bool body = true)
    {
        error_[0] = '\0';
        watch_.start(body);
        return curl_ ? curl_easy_perform(curl_) : CURLE_FAILED_INIT;
    }

private:
    CURL* curl_;
    ProgressWatch watch_; // called back during perform
    std::string escaped_;
    char error_[CURL_ERROR_SIZE] = {};
};

} // namespace

std::string escape_uri(CURL*, const std::string& uri)
{
    // The form scheme://host/path[?query]. Parsed by hand rather than with std::regex, whose
    // recursive matcher overflows the stack on long URIs.
    const auto colon = uri.find(':');
    if (colon == 0 || colon == std::string::npos || uri.compare(colon, 3, "://") != 0)
        return {};
    const auto host_start = colon + 3;
    const auto path_start = uri.find('/', host_start);
    if (path_start == std::string::npos || path_start == host_start)
        return {};
    const auto query_start = uri.find('?', path_start);
    const std::string path = uri.substr(path_start, query_start - path_start);
    const std::string query = query_start == std::string::npos ? std::string() : uri.substr(query_start);
    if (query.find_first_of("\r\n") != std::string::npos)
        return {};

    std::string joined;
    size_t start = 0;
    bool first = true;
    while (start < path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        joined += (first ? "" : "/") + escape_segment(path.substr(start, end - start));
        first = false;
        start = end + 1;
    }
    return uri.substr(0, path_start) + joined + query;
}

size_t curl_write_memory_callback(void* data, size_t size, size_t count, void* sink_pointer)
{
    auto* sink = static_cast<MemorySink*>(sink_pointer);
    const size_t bytes = size * count;
    auto* grown = static_cast<unsigned char*>(std::realloc(sink->memory, sink->size + bytes + 1));
    if (!grown) {
        std::printf("not enough memory (realloc returned NULL)\n");
        return 0;
    }
    sink->memory = grown;
    std::memcpy(sink->memory + sink->size, data, bytes);
    sink->size += bytes;
    sink->memory[sink->size] = 0;
    return bytes;
}

size_t curl_fwrite_callback(void* data, size_t size, size_t count, void* file)
{
    return std::fwrite(data, size, count, static_cast<FILE*>(file));
}

Results curl_get_file_time(const std::string& uri, long& time, const DownloadLimits& limits)
{
    Transfer transfer(uri, limits);
    curl_easy_setopt(transfer.handle(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(transfer.handle(), CURLOPT_TIMEOUT, std::min(limits.head_seconds, limits.total_seconds));
    // Only a time bound: the size a header-only answer declares is the medium's, not a body.
    curl_easy_setopt(transfer.handle(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(transfer.handle(), CURLOPT_FILETIME, 1L);
    if (const CURLcode code = transfer.perform(false); code != CURLE_OK) {
        log_warning("Failed to get timestamp for uri (invalid uri?): " + uri + " -- " + transfer.error_text(code));
        return Failure;
    }
    curl_off_t file_time = -1;
    const CURLcode info = curl_easy_getinfo(transfer.handle(), CURLINFO_FILETIME_T, &file_time);
    if (info != CURLE_OK || file_time < 0) {
        log_warning("Failed to get timestamp for uri (curl error): " + uri + " -- " + curl_easy_strerror(info));
        return Failure;
    }
    time = static_cast<long>(file_time);
    return Completion;
}

Results curl_to_file(const std::string& uri, const std::string& path, const DownloadLimits& limits)
{
    Transfer transfer(uri, limits);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return Failure;
    curl_easy_setopt(transfer.handle(), CURLOPT_WRITEFUNCTION, curl_fwrite_callback);
    curl_easy_setopt(transfer.handle(), CURLOPT_WRITEDATA, file);
    curl_easy_setopt(transfer.handle(), CURLOPT_USERAGENT, "libcurl-agent/1.0");
    Results result = Completion;
    if (const CURLcode code = transfer.perform(); code != CURLE_OK) {
        log_warning("Failed to download uri: " + uri + " -- " + transfer.error_text(code));
        result = Failure;
    } else {
        curl_off_t size = 0;
        if (curl_easy_getinfo(transfer.handle(), CURLINFO_SIZE_DOWNLOAD_T, &size) != CURLE_OK || size == 0) {
            log_warning("Downloaded file is empty or doesn't exist: " + uri);
            result = Failure;
        }
    }
    // A file that did not arrive whole is not kept: the cache would take it for the media.
    if (std::fclose(file) != 0)
        result = Failure;
    if (result != Completion)
        std::remove(path.c_str());
    return result;
}

Results curl_to_buffer(const std::string& uri, std::vector<unsigned char>& out, const DownloadLimits& limits)
{
    Transfer transfer(uri, limits);
    MemorySink sink;
    sink.memory = static_cast<unsigned char*>(std::malloc(1));
    curl_easy_setopt(transfer.handle(), CURLOPT_WRITEFUNCTION, curl_write_memory_callback);
    curl_easy_setopt(transfer.handle(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(transfer.handle(), CURLOPT_USERAGENT, "libcurl-agent/1.0");
    Results result = Completion;
    if (const CURLcode code = !sink.memory ? CURLE_OUT_OF_MEMORY : transfer.perform(); code != CURLE_OK) {
        log_warning("Failed to download uri: " + uri + " -- " + transfer.error_text(code));
        result = Failure;
    } else {
        out.assign(sink.memory, sink.memory + sink.size);
    }
    std::free(sink.memory);
    return result;
}
