#include "core/Settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <utf8.h>

#include "core/Helpers.h"
#include "core/ProcessLogger.h"

using json = nlohmann::json;

SettingsSettings::SettingsSettings(std::list<SettingsPlaylist> autostart_playlists,
                                   std::optional<bool> enable_utilization_telemetry,
                                   std::optional<std::vector<SettingsCalibrationOverride>> calibration_overrides,
                                   std::optional<uint32_t> legacy_tcp_port, std::optional<uint32_t> legacy_websocket_port,
                                   std::optional<uint32_t> rest_port, std::optional<uint32_t> websocket_port,
                                   std::optional<std::vector<SettingsInstallLocation>> install_locations,
                                   std::optional<std::vector<std::string>> allowed_origins)
    : autostart_playlists_(std::move(autostart_playlists)),
      enable_utilization_telemetry_(enable_utilization_telemetry),
      calibration_overrides_(std::move(calibration_overrides)),
      legacy_tcp_port_(legacy_tcp_port),
      legacy_websocket_port_(legacy_websocket_port),
      rest_port_(rest_port),
      websocket_port_(websocket_port),
      install_locations_(std::move(install_locations)),
      allowed_origins_(std::move(allowed_origins))
{
}

void SettingsSettings::replace_autostart_playlists(const std::list<SettingsPlaylist>& playlists)
{
    autostart_playlists_.clear();
    autostart_playlists_.insert(autostart_playlists_.end(), playlists.begin(), playlists.end());
}

void SettingsSettings::replace_calibration_overrides(const std::vector<SettingsCalibrationOverride>& overrides)
{
    calibration_overrides_ = overrides;
}

void SettingsSettings::set_install_locations(const std::vector<SettingsInstallLocation>& locations)
{
    install_locations_ = locations;
}

namespace {

// Decoding: every value is checked for its exact JSON type (nlohmann would otherwise turn a
// boolean into a number or a float into an integer). Any mismatch throws and rejects the file.
struct BadSettings : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const json& required(const json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end())
        throw BadSettings(std::string("missing \"") + key + "\"");
    return *found;
}

// An optional member given as null counts as absent.
const json* optional_member(const json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return nullptr;
    return &*found;
}

// Bytes that are not UTF-8 (a playlist path in another encoding) must be saved back as they
// were. They cross the JSON parser as private-use code points U+10FF80..U+10FFFF and are held
// in memory as lone surrogates U+DC80..U+DCFF, which no valid text contains.
constexpr uint32_t kByteCodePoint = 0x10FF00;
constexpr uint32_t kByteSurrogate = 0xDC00;
thread_local bool g_bytes_escaped = false; // set while decoding a file that needed it

std::string escape_invalid_utf8(const std::string& bytes, bool& escaped)
{
    escaped = false;
    std::string out;
    out.reserve(bytes.size());
    auto at = bytes.begin();
    while (at != bytes.end()) {
        const auto bad = utf8::find_invalid(at, bytes.end());
        out.append(at, bad);
        if (bad == bytes.end())
            break;
        utf8::append(char32_t(kByteCodePoint + static_cast<unsigned char>(*bad)), std::back_inserter(out));
        escaped = true;
        at = bad + 1;
    }
    return out;
}

std::wstring as_text(const json& value, const char* key)
{
    if (!value.is_string())
        throw BadSettings(std::string("\"") + key + "\" is not a string");
    std::wstring text;
    transform_to(text, value.get_ref<const std::string&>());
    if (g_bytes_escaped)
        for (auto& c : text)
            if (uint32_t(c) >= kByteCodePoint + 0x80 && uint32_t(c) <= kByteCodePoint + 0xFF)
                c = wchar_t(kByteSurrogate + (uint32_t(c) - kByteCodePoint));
    return text;
}

// The UTF-8 for the JSON writer; kept bytes come out as their placeholders.
std::string encode_text(const std::wstring& wide, bool& kept_bytes)
{
    std::wstring mapped = wide;
    for (auto& c : mapped)
        if (uint32_t(c) >= kByteSurrogate + 0x80 && uint32_t(c) <= kByteSurrogate + 0xFF) {
            c = wchar_t(kByteCodePoint + (uint32_t(c) - kByteSurrogate));
            kept_bytes = true;
        }
    return wide_to_utf8_lossy(mapped);
}

// Turns the placeholders of the written document back into the bytes they stand for.
std::string unescape_kept_bytes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
        if (i + 3 < text.size() && b(0) == 0xF4 && b(1) == 0x8F && (b(2) == 0xBE || b(2) == 0xBF) &&
            (b(3) & 0xC0) == 0x80) {
            out.push_back(char(0x80 | ((b(2) & 1) << 6) | (b(3) & 0x3F)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

uint32_t as_u32(const json& value, const char* key)
{
    if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
        throw BadSettings(std::string("\"") + key + "\" is not an unsigned 32-bit number");
    return static_cast<uint32_t>(value.get<uint64_t>());
}

bool as_bool(const json& value, const char* key)
{
    if (!value.is_boolean())
        throw BadSettings(std::string("\"") + key + "\" is not true or false");
    return value.get<bool>();
}

const json& as_object(const json& value, const char* what)
{
    if (!value.is_object())
        throw BadSettings(std::string(what) + " is not an object");
    return value;
}

const json& as_array(const json& value, const char* key)
{
    if (!value.is_array())
        throw BadSettings(std::string("\"") + key + "\" is not an array");
    return value;
}

std::optional<uint32_t> optional_u32(const json& object, const char* key)
{
    const json* value = optional_member(object, key);
    return value ? std::optional<uint32_t>(as_u32(*value, key)) : std::nullopt;
}

template <typename Record, typename Decode>
std::optional<std::vector<Record>> optional_list(const json& object, const char* key, Decode decode)
{
    const json* value = optional_member(object, key);
    if (!value)
        return std::nullopt;
    std::vector<Record> records;
    for (const auto& element : as_array(*value, key))
        records.push_back(decode(as_object(element, key)));
    return records;
}

// A list of narrow texts (origins are ASCII).
std::optional<std::vector<std::string>> optional_texts(const json& object, const char* key)
{
    const json* value = optional_member(object, key);
    if (!value)
        return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& element : as_array(*value, key)) {
        if (!element.is_string())
            throw BadSettings(std::string("an entry of \"") + key + "\" is not a text");
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

SettingsPlaylist decode_playlist(const json& object)
{
    const json* name = optional_member(object, "name");
    return SettingsPlaylist(as_text(required(object, "playlist"), "playlist"), name ? as_text(*name, "name") : L"",
                            optional_u32(object, "head_index"));
}

SettingsSettings decode_document(const json& root)
{
    as_object(root, "the document");
    std::list<SettingsPlaylist> playlists;
    for (const auto& element : as_array(required(root, "autostart_playlists"), "autostart_playlists"))
        playlists.push_back(decode_playlist(as_object(element, "an autostart entry")));

    const json* telemetry = optional_member(root, "enable_utilization_telemetry");
    auto overrides = optional_list<SettingsCalibrationOverride>(root, "calibration_overrides", [](const json& o) {
        return SettingsCalibrationOverride(as_text(required(o, "name"), "name"),
                                           as_text(required(o, "calibration_path"), "calibration_path"));
    });
    auto locations = optional_list<SettingsInstallLocation>(root, "install_locations", [](const json& o) {
        return SettingsInstallLocation(as_text(required(o, "version"), "version"), as_text(required(o, "path"), "path"));
    });
    return SettingsSettings(std::move(playlists),
                            telemetry ? std::optional<bool>(as_bool(*telemetry, "enable_utilization_telemetry"))
                                      : std::nullopt,
                            std::move(overrides), optional_u32(root, "legacy_tcp_port"),
                            optional_u32(root, "legacy_websocket_port"), optional_u32(root, "rest_port"),
                            optional_u32(root, "websocket_port"), std::move(locations),
                            optional_texts(root, "allowed_origins"));
}

// Every member this version reads; any other is kept as it came.
const char* const kKnownMembers[] = {"autostart_playlists", "enable_utilization_telemetry", "calibration_overrides",
                                     "legacy_tcp_port", "legacy_websocket_port", "rest_port", "websocket_port",
                                     "install_locations", "allowed_origins"};

json unknown_members_of(const json& root)
{
    json unknown = json::object();
    for (const auto& [key, value] : root.items())
        if (std::none_of(std::begin(kKnownMembers), std::end(kKnownMembers),
                         [&key = key](const char* known) { return key == known; }))
            unknown[key] = value;
    return unknown;
}

// Encoding: nlohmann's object keeps its keys sorted, which gives the file its key order.
json encode_document(const SettingsSettings& document, bool& kept_bytes)
{
    const auto text = [&kept_bytes](const std::wstring& wide) { return encode_text(wide, kept_bytes); };
    json root = json::object();
    json playlists = json::array();
    for (const auto& entry : document.autostart_playlists()) {
        json item = {{"playlist", text(entry.playlist())}, {"name", text(entry.name())}};
        if (entry.head_index())
            item["head_index"] = *entry.head_index();
        playlists.push_back(std::move(item));
    }
    root["autostart_playlists"] = std::move(playlists);
    if (auto telemetry = document.enable_utilization_telemetry())
        root["enable_utilization_telemetry"] = *telemetry;
    if (auto overrides = document.calibration_overrides()) {
        json list = json::array();
        for (const auto& entry : *overrides)
            list.push_back({{"name", text(entry.name())}, {"calibration_path", text(entry.calibration_path())}});
        root["calibration_overrides"] = std::move(list);
    }
    const std::pair<const char*, std::optional<uint32_t>> ports[] = {
        {"legacy_tcp_port", document.legacy_tcp_port()},
        {"legacy_websocket_port", document.legacy_websocket_port()},
        {"rest_port", document.rest_port()},
        {"websocket_port", document.websocket_port()},
    };
    for (const auto& [key, port] : ports)
        if (port)
            root[key] = *port;
    if (auto locations = document.install_locations()) {
        json list = json::array();
        for (const auto& entry : *locations)
            list.push_back({{"version", text(entry.version())}, {"path", text(entry.path())}});
        root["install_locations"] = std::move(list);
    }
    if (auto origins = document.allowed_origins())
        root["allowed_origins"] = *origins;
    return root;
}

void log(ILogger::Level level, const std::wstring& text)
{
    if (auto logger = process_logger())
        logger->log_message(level, text);
}

std::wstring load_summary(const SettingsSettings& document)
{
    std::wstring summary = L"Loaded Kavrin Settings:\n";
    for (const auto& entry : document.autostart_playlists()) {
        summary += L"\tautostart_playlist -- name: " + entry.name();
        if (entry.head_index())
            summary += L" head_index:" + std::to_wstring(*entry.head_index());
        summary += L" path: " + entry.playlist() + L"\n";
    }
    const bool telemetry = document.enable_utilization_telemetry().value_or(false);
    summary += std::wstring(L"\tenable_utilization_telemetry: ") + (telemetry ? L"true" : L"false") + L"\n";
    summary += L"\n";
    return summary;
}

std::string local_time_stamp()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// Writes all of `bytes` to `fd`, resuming after short writes and interruptions.
bool write_all(int fd, const std::string& bytes)
{
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

std::string folder_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is durable only once the folder entry itself is on disk; failure here does not
// undo the rename, so it is not reported.
void sync_folder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The file a save replaces: the path itself, or where its chain of links ends (which may not
// exist yet). False for a loop or a chain through a folder that does not exist.
bool write_target(const std::string& path, std::string& target)
{
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            std::string link(PATH_MAX, '\0');
            const ssize_t length = ::readlink(current.c_str(), link.data(), link.size());
            if (length <= 0 || size_t(length) >= link.size())
                return false;
            link.resize(size_t(length));
            current = link[0] == '/' ? link : folder_of(current) + "/" + link;
            continue;
        }
        const auto slash = current.rfind('/');
        const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
        char* folder = ::realpath(folder_of(current).c_str(), nullptr);
        if (!folder)
            return false;
        target = std::string(folder) + (std::string(folder) == "/" ? "" : "/") + name;
        std::free(folder);
        return true;
    }
    return false;
}

// Left behind when the program was killed during a save: "<file>.tmp-" and six characters.
void remove_stale_temporary_files(const std::wstring& path)
{
    std::string target;
    if (!write_target(wide_to_utf8_lossy(path), target))
        return;
    const std::string folder = folder_of(target);
    const std::string prefix = target.substr(target.rfind('/') + 1) + ".tmp-";
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return;
    const uid_t me = ::getuid();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string full = folder + "/" + name;
        struct stat info {};
        if (::lstat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == me &&
            ::unlink(full.c_str()) == 0)
            log(ILogger::Info, L"Removed an unfinished settings save: " + utf8_to_wide_lossy(full));
    }
    ::closedir(listing);
}

} // namespace

Results Settings::final_construct()
{
    const std::wstring file = default_settings_file();
    remove_stale_temporary_files(file);
    const Results loaded = load_from_file(file);
    bool may_write = true;
    if (loaded != Completion && loaded != FileNotFound)
        may_write = move_unreadable_file_aside(file) == Completion;

    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        const std::pair<std::optional<uint32_t> (SettingsSettings::*)() const, void (SettingsSettings::*)(unsigned)>
            accessors[] = {
                {&SettingsSettings::legacy_tcp_port, &SettingsSettings::set_legacy_tcp_port},
                {&SettingsSettings::legacy_websocket_port, &SettingsSettings::set_legacy_websocket_port},
                {&SettingsSettings::rest_port, &SettingsSettings::set_rest_port},
                {&SettingsSettings::websocket_port, &SettingsSettings::set_websocket_port},
            };
        const uint32_t defaults[] = {kDefaultLegacyTcpPort, kDefaultLegacyWebsocketPort, kDefaultRestPort,
                                     kDefaultWebsocketPort};
        for (size_t i = 0; i < std::size(defaults); ++i) {
            if (!(document_.*accessors[i].first)()) {
                (document_.*accessors[i].second)(defaults[i]);
                changed = true;
            }
        }
    }
    if (changed && may_write)
        save_to_file(file);
    return loaded;
}

Results Settings::move_unreadable_file_aside(const std::wstring& path)
{
    const std::string from = wide_to_utf8_lossy(path);
    const std::string base = from + ".unreadable-" + local_time_stamp();
    std::string aside = base;
    for (int attempt = 1; file_exists(aside) && attempt < 100; ++attempt)
        aside = base + "-" + std::to_string(attempt);
    if (file_exists(aside) || std::rename(from.c_str(), aside.c_str()) != 0) {
        // Keeping the user's file matters more than writing the defaults over it.
        log(ILogger::Error, L"Unable to move unreadable settings file " + path + L" aside; it is left as it is.");
        return Failure;
    }
    log(ILogger::Warning, L"Settings file " + path + L" could not be read; it was moved to " +
                              utf8_to_wide_lossy(aside) + L" and defaults are used.");
    return Completion;
}

Results Settings::load_from_file(const std::wstring& path)
{
    std::lock_guard lock(mutex_);
    std::string bytes;
    if (const Results read = file_to_string_buffer(path, bytes, kMaxFileBytes); read != Completion) {
        if (read != FileNotFound)
            log(ILogger::Warning, L"Settings file " + path + L" is not a regular file of at most " +
                                      std::to_wstring(kMaxFileBytes >> 20) + L" MiB, or cannot be read.");
        return read;
    }
    if (load_bytes(bytes) != Completion)
        return Failure;
    log(ILogger::Info, load_summary(document_));
    return Completion;
}

Results Settings::load(const std::wstring& text)
{
    return load_bytes(wide_to_utf8_lossy(text));
}

Results Settings::load_bytes(const std::string& bytes)
{
    std::lock_guard lock(mutex_);
    bool escaped = false;
    const std::string text = escape_invalid_utf8(bytes, escaped);
    struct Flag {
        explicit Flag(bool on) { g_bytes_escaped = on; }
        ~Flag() { g_bytes_escaped = false; }
    } flag(escaped);
    try {
        const json root = json::parse(text);
        SettingsSettings decoded = decode_document(root);
        unknown_members_ = unknown_members_of(root).dump();
        document_ = std::move(decoded);
        return Completion;
    } catch (const std::exception& error) {
        log(ILogger::Warning, L"Settings rejected: " + utf8_to_wide_lossy(error.what()));
        return Failure;
    }
}

std::string Settings::encoded_bytes()
{
    std::lock_guard lock(mutex_);
    bool kept_bytes = false;
    json root = encode_document(document_, kept_bytes);
    const json unknown = json::parse(unknown_members_);
    for (const auto& [key, value] : unknown.items())
        if (!root.contains(key))
            root[key] = value;
    const std::string text = root.dump(4);
    return kept_bytes ? unescape_kept_bytes(text) : text;
}

Results Settings::save(std::wstring& text)
{
    text = utf8_to_wide_lossy(encoded_bytes());
    return Completion;
}

Results Settings::save_to_file(const std::wstring& path, std::wstring* failure)
{
    const auto fail = [&](const std::wstring& reason) {
        log(ILogger::Error, reason);
        if (failure)
            *failure = reason;
        return Failure;
    };
    std::lock_guard lock(mutex_);
    std::string target;
    // A settings.json that is a link (kept with other dot files) stays a link.
    if (!write_target(wide_to_utf8_lossy(path), target))
        return fail(L"Unable to save settings: " + path + L" is a link that leads nowhere it can be written.");
    mode_t mode = 0644;
    if (struct stat info {}; ::stat(target.c_str(), &info) == 0)
        mode = info.st_mode & 07777;

    std::string temporary = target + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        const int error = errno;
        log(ILogger::Error, L"Unable to open file: " + path);
        if (failure)
            *failure = L"Unable to open file: " + path + L" -- " + utf8_to_wide_lossy(std::strerror(error));
        return Failure;
    }
    const std::string bytes = encoded_bytes();
    const char* failed_step = nullptr;
    int error = 0;
    const auto check = [&](bool ok, const char* step) {
        if (!ok && !failed_step) {
            failed_step = step;
            error = errno;
        }
        return !failed_step;
    };
    check(::fchmod(fd, mode) == 0, "set the mode of") && check(write_all(fd, bytes), "write") &&
        check(::fsync(fd) == 0, "flush");
    check(::close(fd) == 0, "close") && check(std::rename(temporary.c_str(), target.c_str()) == 0, "replace");
    if (failed_step) {
        ::unlink(temporary.c_str());
        return fail(L"Unable to " + utf8_to_wide_lossy(failed_step) + L" file: " + path + L" -- " +
                    utf8_to_wide_lossy(std::strerror(error)) + L"; the previous file is unchanged.");
    }
    sync_folder(folder_of(target));
    return Completion;
}

unsigned Settings::get_legacy_tcp_port()
{
    std::lock_guard lock(mutex_);
    return document_.legacy_tcp_port().value_or(kDefaultLegacyTcpPort);
}

unsigned Settings::get_legacy_websocket_port()
{
    std::lock_guard lock(mutex_);
    return document_.legacy_websocket_port().value_or(kDefaultLegacyWebsocketPort);
}

unsigned Settings::get_rest_port()
{
    std::lock_guard lock(mutex_);
    return document_.rest_port().value_or(kDefaultRestPort);
}

unsigned Settings::get_websocket_port()
{
    std::lock_guard lock(mutex_);
    return document_.websocket_port().value_or(kDefaultWebsocketPort);
}

bool Settings::enable_utilization_telemetry()
{
    std::lock_guard lock(mutex_);
    return document_.enable_utilization_telemetry().value_or(false);
}

Results Settings::set_enable_utilization_telemetry(bool enabled)
{
    std::lock_guard lock(mutex_);
    document_.set_enable_utilization_telemetry(enabled);
    return save_to_default_file();
}

std::vector<std::string> Settings::get_allowed_origins()
{
    std::lock_guard lock(mutex_);
    return document_.allowed_origins().value_or(std::vector<std::string>{});
}

SettingsSettings Settings::document()
{
    std::lock_guard lock(mutex_);
    return document_;
}

Results Settings::get_autostart_playlist(unsigned head_index, std::wstring& name, std::wstring& playlist_path)
{
    name.clear();
    playlist_path.clear();
    std::lock_guard lock(mutex_);
    for (const auto& entry : document_.autostart_playlists()) {
        if (entry.head_index() == head_index) {
            name = entry.name();
            playlist_path = entry.playlist();
            return Completion;
        }
    }
    return Failure;
}

Results Settings::get_autostart_playlist_count(size_t& count)
{
    std::lock_guard lock(mutex_);
    count = document_.autostart_playlists().size();
    return Completion;
}

Results Settings::get_calibration_override(const std::wstring& name, std::wstring& calibration_path)
{
    calibration_path.clear();
    std::lock_guard lock(overrides_mutex_);
    const auto overrides = document().calibration_overrides();
    if (!overrides)
        return Failure;
    for (const auto& entry : *overrides) {
        if (entry.name() == name) {
            calibration_path = entry.calibration_path();
            return Completion;
        }
    }
    return Failure;
}

Results Settings::get_all_calibation_overrides(std::vector<SettingsCalibrationOverride>& overrides)
{
    std::lock_guard lock(overrides_mutex_);
    const auto stored = document().calibration_overrides();
    overrides = stored.value_or(std::vector<SettingsCalibrationOverride>{});
    return stored ? Completion : Failure;
}

Results Settings::set_calibration_override(const std::wstring& name, const std::wstring& calibration_path)
{
    std::lock_guard overrides_lock(overrides_mutex_);
    std::lock_guard lock(mutex_);
    auto list = document_.calibration_overrides().value_or(std::vector<SettingsCalibrationOverride>{});
    auto same = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.name() == name; });
    if (same != list.end())
        *same = SettingsCalibrationOverride(name, calibration_path);
    else
        list.emplace_back(name, calibration_path);
    std::erase_if(list, [](const auto& entry) { return entry.calibration_path().empty(); });
    document_.replace_calibration_overrides(list);
    return save_to_default_file();
}

std::map<std::wstring, std::wstring> Settings::get_install_locations()
{
    std::map<std::wstring, std::wstring> locations;
    for (const auto& entry : document().install_locations().value_or(std::vector<SettingsInstallLocation>{}))
        locations[entry.version()] = entry.path();
    return locations;
}

Results Settings::set_install_locations(const std::map<std::wstring, std::wstring>& locations)
{
    std::vector<SettingsInstallLocation> list;
    for (const auto& [version, path] : locations)
        list.emplace_back(version, path);
    std::lock_guard lock(mutex_);
    document_.set_install_locations(list);
    return save_to_default_file();
}

Results Settings::save_to_default_file(std::wstring* failure)
{
    try {
        return save_to_file(default_settings_file(), failure);
    } catch (const std::exception& error) {
        const std::wstring reason = L"Unable to save settings: " + utf8_to_wide_lossy(error.what());
        log(ILogger::Error, reason);
        if (failure)
            *failure = reason;
        return Failure;
    }
}

std::wstring Settings::default_settings_folder()
{
    const std::wstring folder = settings_config_home() + L"/Veyra/Kavrin";
    ensure_dir(folder);
    return folder;
}

std::wstring Settings::default_settings_file()
{
    return default_settings_folder() + L"/settings.json";
}

std::wstring Settings::default_test_assets_folder()
{
    const std::wstring folder = default_settings_folder() + L"/Testing";
    ensure_dir(folder);
    return folder;
}

void Settings::ensure_dir(const std::wstring& path)
{
    std::wstring prefix;
    for (size_t i = 0; i < path.size(); ++i) {
        prefix += path[i];
        if ((path[i] != L'/' && i + 1 != path.size()) || dir_exists(prefix))
            continue;
        const std::string folder = wide_to_utf8_lossy(prefix);
        // Another thread may have made the same folder in the meantime.
        if (::mkdir(folder.c_str(), 0755) != 0 && !(errno == EEXIST && dir_exists(prefix)))
            throw std::runtime_error("Failed to create directory: " + folder);
    }
}

bool Settings::dir_exists(const std::wstring& path)
{
    struct stat info {};
    return ::stat(wide_to_utf8_lossy(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
