/*
 * Reads playlists and the sidecars of their media from JSON into plain records. Both loaders take
 * the same path: a size-checked read, a parse with a depth limit, then typed field readers that
 * throw NotA, with parse and type errors ending as a result code. Decoding goes into separate
 * objects first, so a failed load leaves the caller's record as it was. The playlist loader then
 * looks for each entry's medium, loads its sidecar, and keeps the entries that pass.
 */
#include "media/Caldra.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/Helpers.h"
#include "core/ILogger.h"
#include "core/ProcessLogger.h"

namespace {

using json = nlohmann::json;

// The conversions refuse what the authoring application never writes: a boolean is not a
// number, a count is a whole number that fits 32 bits.
struct NotA : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Returns a reference into `object`, valid only while the parsed document lives. A missing key
// throws, so each field read through here is mandatory; extra keys go unnoticed.
const json& member(const json& object, const char* key, const char* what)
{
    if (!object.is_object())
        throw NotA(what);
    const auto found = object.find(key);
    if (found == object.end())
        throw NotA(what);
    return *found;
}

bool read_bool(const json& object, const char* key, const char* what)
{
    const json& value = member(object, key, what);
    if (!value.is_boolean())
        throw NotA(what);
    return value.get<bool>();
}

std::wstring read_text(const json& object, const char* key, const char* what)
{
    const json& value = member(object, key, what);
    if (!value.is_string())
        throw NotA(what);
    std::wstring wide;
    transform_to(wide, value.get<std::string>()); // the parser already refused bad UTF-8
    return wide;
}

float read_float(const json& object, const char* key, const char* what)
{
    const json& value = member(object, key, what);
    // Whole numbers pass too, so a zoom written as 1 reads the same as 1.0.
    if (!value.is_number())
        throw NotA(what);
    const double d = value.get<double>();
    // Beyond the float range the value is infinite rather than an undefined conversion.
    if (d > std::numeric_limits<float>::max())
        return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max())
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

uint32_t read_whole(const json& object, const char* key, const char* what)
{
    const json& value = member(object, key, what);
    constexpr double kMax = std::numeric_limits<uint32_t>::max();
    // The order of the tests matters: the library stores non-negative integers as unsigned, and
    // is_number_integer is true for those as well, so testing it first would refuse valid counts.
    if (value.is_number_unsigned()) {
        const auto n = value.get<uint64_t>();
        if (n > std::numeric_limits<uint32_t>::max())
            throw NotA(what);
        return static_cast<uint32_t>(n);
    }
    if (value.is_number_integer()) // signed, so negative
        throw NotA(what);
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // A count written as 45.0 is taken as 45, while 45.5, -1.0 and 4294967296.0 are refused.
        // The range test has to come before the cast, which is undefined for values outside 32
        // bits.
        if (!(d >= 0.0 && d <= kMax) || std::trunc(d) != d)
            throw NotA(what);
        return static_cast<uint32_t>(d);
    }
    throw NotA(what);
}

CaldraPlaylistEntry entry_from_json(const json& j)
{
    static const char* what = "Not a CaldraPlaylistEntry";
    return CaldraPlaylistEntry(read_text(j, "filename", what), read_text(j, "last_updated", what),
                               read_bool(j, "needs_sync", what));
}

CaldraSidecarQuiltSettings quilt_settings_from_json(const json& j)
{
    static const char* what = "Not a CaldraSidecarQuiltSettings";
    CaldraSidecarQuiltSettings q;
    q.viewX = read_whole(j, "viewX", what);
    q.viewY = read_whole(j, "viewY", what);
    q.viewTotal = read_whole(j, "viewTotal", what);
    q.invertViews = read_bool(j, "invertViews", what);
    q.aspect = read_float(j, "aspect", what);
    return q;
}

// One missing or mistyped field refuses the whole sidecar. The texts are not compared with a list
// of known words, so an unfamiliar mediaType or depthPosition reaches the caller as written.
CaldraSidecar sidecar_from_json(const json& j)
{
    static const char* what = "Not a CaldraSidecar";
    CaldraSidecar s;
    s.movie = read_bool(j, "movie", what);
    s.mediaType = read_text(j, "mediaType", what);
    s.quilt_settings = quilt_settings_from_json(member(j, "quilt_settings", what));
    s.depthiness = read_float(j, "depthiness", what);
    s.depthInversion = read_bool(j, "depthInversion", what);
    s.chromaDepth = read_bool(j, "chromaDepth", what);
    s.depthPosition = read_text(j, "depthPosition", what);
    s.focus = read_float(j, "focus", what);
    s.viewOrderReversed = read_bool(j, "viewOrderReversed", what);
    s.zoom = read_float(j, "zoom", what);
    s.position_x = read_float(j, "position_x", what);
    s.position_y = read_float(j, "position_y", what);
    s.duration = read_float(j, "duration", what);
    return s;
}

// The file's bytes when it is a regular file of at most `limit` bytes: 5 when nothing is there,
// 2 for a folder, an oversized or unreadable file.
Results read_bounded(const std::wstring& path, uint64_t limit, std::string& bytes)
{
    if (!file_exists(path))
        return FileNotFound;
    std::error_code error;
    // The size is checked before the contents are read, so an oversized file is not loaded into
    // memory. This overload reports file-system errors through `error` instead of throwing, which
    // matters because both loaders call this function outside their try blocks.
    const auto size = std::filesystem::file_size(std::filesystem::path(path), error);
    if (error || size > limit)
        return Failure;
    return file_to_string_buffer(path, bytes);
}

// Throws on text that is not JSON or nests deeper than the limit.
json parse_bounded(const std::string& text)
{
    // The parser calls this while it reads, so throwing stops it before deeper levels are built.
    // Depth 64 still passes and 65 throws; returning true keeps the parsed value.
    const json::parser_callback_t limit_depth = [](int depth, json::parse_event_t, json&) {
        if (depth > kCaldraMaxNesting)
            throw NotA("nested too deeply");
        return true;
    };
    return json::parse(text, limit_depth);
}

void warn(const std::wstring& text)
{
    // Without a process logger the warning is dropped and loading goes on unchanged.
    if (const auto logger = process_logger())
        logger->log_message(ILogger::Warning, text);
}

const std::wstring kPlaylistWarning = L"load_caldra_playlist_json -- ";

// The entry's medium as found: as written (a relative name against the current folder first),
// else joined to the playlist's folder. False when neither exists.
bool resolve_medium(CaldraPlaylistEntry& entry, const std::wstring& folder)
{
    if (file_exists(entry.filename()))
        return true;
    // The joined path stays in the entry even when this second lookup fails, so the caller's
    // warning names the last place tried. For a kept entry, filename() is the path at which the
    // medium was found.
    entry.set_filename(append_file_to_folder_path(folder, entry.filename()));
    return file_exists(entry.filename());
}

} // namespace

uint32_t caldra_duration_ms(float seconds)
{
    const float ms = seconds * 1000.0f;
    // The negated comparison also sends NaN to 0.
    if (!(ms > 0.0f))
        return 0;
    // As a float this limit rounds to 2^32, so whatever the cast below could not hold is caught
    // here, including the infinity read_float gives for huge numbers. Below it fractions are cut
    // off: 2.5 s gives 2500.
    if (ms >= 4294967295.0f)
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(ms);
}

std::wstring get_folder_from_path(const std::wstring& path)
{
    const size_t separator = path.find_last_of(L"/\\");
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
}

Results load_caldra_sidecar_json(const std::wstring& path, CaldraSidecar& sidecar)
{
    std::string bytes;
    const Results read = read_bounded(path, kCaldraSidecarMaxBytes, bytes);
    if (read != Completion)
        return read;
    try {
        // The parsed document is a temporary that lasts until the end of this statement, and the
        // decoder copies what it needs. If anything throws, the assignment does not happen.
        sidecar = sidecar_from_json(parse_bounded(bytes));
    } catch (const std::exception&) {
        return Failure;
    }
    return Completion;
}

Results load_caldra_playlist_json(const std::wstring& path, CaldraPlaylist& playlist)
{
    std::string bytes;
    const Results read = read_bounded(path, kCaldraPlaylistMaxBytes, bytes);
    // Only a missing file returns early and without a warning. Other read failures are thrown
    // inside the try below, so they share the warning and the result 2 of broken JSON.
    if (read == FileNotFound)
        return read;
    std::vector<CaldraPlaylistEntry> decoded;
    try {
        if (read != Completion)
            throw NotA("unreadable");
        const json list = parse_bounded(bytes);
        if (!list.is_array())
            throw NotA("Not a CaldraPlaylist");
        // One malformed element refuses the whole list, whereas a medium that cannot be found
        // costs only its own entry further down.
        for (const auto& element : list)
            decoded.push_back(entry_from_json(element));
    } catch (const std::exception&) {
        warn(kPlaylistWarning + L"invalid json: " + path);
        return Failure;
    }

    const std::wstring folder = get_folder_from_path(path);
    std::vector<CaldraPlaylistEntry> kept;
    for (auto entry : decoded) {
        if (!resolve_medium(entry, folder)) {
            warn(kPlaylistWarning + L"Could not find: " + entry.filename() + L" -- skipping playlist insert");
            continue;
        }
        CaldraSidecar sidecar;
        // The sidecar is loaded only to decide whether the entry stays; its settings are not kept.
        // It is expected at the medium's full name plus ".json", as in "a.mp4.json", the naming
        // BaseFileCache also uses.
        if (load_caldra_sidecar_json(entry.filename() + L".json", sidecar) != Completion) {
            warn(kPlaylistWarning + L"Could not find: " + entry.filename() +
                 L"'s sidecar file -- skipping playlist insert");
            continue;
        }
        if (sidecar.mediaType == L"photoset") {
            warn(kPlaylistWarning + L"Unsupported: " + entry.filename() +
                 L" we don't currently support photosets -- skipping playlist insert");
            continue;
        }
        kept.push_back(std::move(entry));
    }
    // Counted before the move below empties `kept`. With five entries read and four kept, the
    // playlist gets the four and the result is 8.
    const bool skipped = kept.size() != decoded.size();
    if (!kept.empty())
        playlist = CaldraPlaylist(std::move(kept));
    return skipped ? Incomplete : Completion;
}
