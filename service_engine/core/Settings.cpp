/*
 * Keeps the service's settings in memory and mirrors them in a JSON file. Loading parses the
 * bytes, decodes them member by member with defaults for what does not convert, and remembers the
 * members it does not know; saving encodes both again and replaces the file by a rename.
 * final_construct runs the start: clean up, load, move an unreadable file aside, fill in missing
 * ports, save. The setters of Settings change the document under mutex_ and save at once. Where
 * both locks are needed, overrides_mutex_ is taken before mutex_.
 */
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
#include "core/TerminalNotice.h"

using json = nlohmann::json;

// An optional left empty means the file did not give that member, and encode_document then leaves
// it out again.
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

// An empty vector still counts as given, so the member is then saved as [] and not left out.
void SettingsSettings::replace_calibration_overrides(const std::vector<SettingsCalibrationOverride>& overrides)
{
    calibration_overrides_ = overrides;
}

void SettingsSettings::set_install_locations(const std::vector<SettingsInstallLocation>& locations)
{
    install_locations_ = locations;
}

namespace {

void log(ILogger::Level level, const std::wstring& text)
{
    if (auto logger = process_logger())
        logger->log_message(level, text);
}

// Decoding: every value is checked for its exact JSON type (nlohmann would otherwise turn a
// boolean into a number or a float into an integer). A mismatch throws, and the member (or list
// entry) it was found in takes its default.
struct BadSettings : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A member given as null is found and returned here; it fails afterwards in the caller's type
// check, with that check's message.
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
// were. They cross the JSON parser and writer as the code points U+10FF80..U+10FFFF (byte b as
// U+10FF00 + b) and are held in wide texts as lone surrogates U+DC80..U+DCFF, which no valid text
// contains. A real character of U+10FF7F..U+10FFFF, written out or as a \u escape, crosses with
// kLiteral (U+10FF7F) before it, so a kept byte and a real character never meet.
constexpr char32_t kByteCodePoint = 0x10FF00;
// The mark belongs to the range it protects, so a real U+10FF7F crosses as two marks in a row.
constexpr char32_t kLiteral = 0x10FF7F;
// Byte 0xE9, for example, crosses as U+10FFE9 and is held as U+DCE9.
constexpr char32_t kByteSurrogate = 0xDC00;

bool crosses_with_literal(uint32_t c) { return c >= kLiteral && c <= 0x10FFFF; }
bool is_kept_byte_point(uint32_t c) { return c >= kByteCodePoint + 0x80 && c <= 0x10FFFF; }

void append_point(std::string& out, char32_t c) { utf8::unchecked::append(uint32_t(c), std::back_inserter(out)); }

// Reads four hex digits. Gives 0 when the text ends too early or a character is no hex digit; 0
// matches none of the surrogates the caller compares with, so a broken escape is simply not
// recognised and is left to the parser.
unsigned hex_at(const std::string& text, size_t at)
{
    unsigned value = 0;
    if (at + 4 > text.size())
        return 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return 0;
        // The digits D, B, F, F give 13, 219, 3519 and then 56319, which is 0xDBFF.
        value = value * 16 + unsigned(digit);
    }
    return value;
}

// Whether the \u escape at `at` spells a character of U+10FF7F..U+10FFFF (a surrogate pair).
bool escape_crosses_with_literal(const std::string& text, size_t at)
{
    // The order of the tests matters: compare throws when its start lies past the end, and a
    // hex_at that gave 0xDBFF has already shown that at + 6 is still within the text.
    if (text.compare(at, 2, "\\u") != 0 || hex_at(text, at + 2) != 0xDBFF || text.compare(at + 6, 2, "\\u") != 0)
        return false;
    const unsigned low = hex_at(text, at + 8);
    // With the high half 0xDBFF the character is 0x10FC00 plus the low half's offset from 0xDC00:
    // 0xDF7F gives 0x10FC00 + 0x37F = 0x10FF7F, and 0xDFFF gives 0x10FFFF.
    return low >= 0xDF7F && low <= 0xDFFF;
}

// Bytes into the crossing form. In a JSON text, the \u escapes inside its strings are looked at
// too; other bytes are taken as they are.
std::string to_crossing(const std::string& bytes, bool json_text)
{
    std::string out;
    out.reserve(bytes.size());
    bool in_string = false;
    for (auto at = bytes.begin(); at != bytes.end();) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte < 0x80) {
            if (json_text && in_string && byte == '\\') {
                // The mark goes before the escape, which is copied unchanged. The pair's second
                // escape does not read 0xDBFF, so it gets no mark of its own when the loop reaches
                // it.
                if (escape_crosses_with_literal(bytes, size_t(at - bytes.begin())))
                    append_point(out, kLiteral);
                out.push_back(*at++); // the escaped character cannot end the string
                // A byte of 0x80 or more after the backslash is left for the next round, where it
                // is checked as UTF-8 like any other.
                if (at != bytes.end() && static_cast<unsigned char>(*at) < 0x80)
                    out.push_back(*at++);
                continue;
            }
            // Inside a string, an escaped quote has already been consumed with its backslash, so a
            // quote that arrives here really opens or closes a string.
            if (json_text && byte == '"')
                in_string = !in_string;
            out.push_back(*at++);
            continue;
        }
        auto next = at;
        uint32_t c = 0;
        // After a failure just one byte is replaced and the check starts again at the next one: E2
        // 82 41 becomes U+10FFE2, U+10FF82 and the letter A.
        if (utf8::internal::validate_next(next, bytes.end(), c) != utf8::internal::UTF8_OK) {
            append_point(out, kByteCodePoint + byte);
            ++at;
            continue;
        }
        if (crosses_with_literal(c))
            append_point(out, kLiteral);
        out.append(at, next);
        at = next;
    }
    return out;
}

// The crossing form (valid UTF-8) back into the bytes it stands for.
std::string from_crossing(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (auto at = text.begin(); at != text.end();) {
        const auto start = at;
        // The unchecked step trusts the lead byte for the length, so a text cut within a character
        // would send it past the end. Strings from the parser and the output of dump are whole
        // UTF-8.
        const uint32_t c = utf8::unchecked::next(at);
        // A mark with nothing after it protects nothing and is copied as an ordinary character by
        // the last branch.
        if (c == kLiteral && at != text.end()) {
            const auto literal = at;
            // The character after a mark is copied without looking at its range; otherwise a real
            // U+10FFE9 would shrink to the single byte E9.
            utf8::unchecked::next(at);
            out.append(literal, at);
        } else if (is_kept_byte_point(c)) {
            out.push_back(char(c - kByteCodePoint));
        } else {
            out.append(start, at);
        }
    }
    return out;
}

// Undoes the crossing form in the same way as from_crossing, but turns kept bytes into lone
// surrogates because a wide text cannot hold raw bytes. Comparing single elements with points
// above 0xFFFF needs the 32-bit wchar_t of this platform.
std::wstring as_text(const json& value, const char* key)
{
    if (!value.is_string())
        throw BadSettings(std::string("\"") + key + "\" is not a string");
    std::wstring crossing;
    transform_to(crossing, value.get_ref<const std::string&>());
    std::wstring text;
    text.reserve(crossing.size());
    for (size_t i = 0; i < crossing.size(); ++i) {
        const auto c = uint32_t(crossing[i]);
        if (c == kLiteral && i + 1 < crossing.size())
            text += crossing[++i];
        else if (is_kept_byte_point(c))
            text += wchar_t(kByteSurrogate + (c - kByteCodePoint));
        else
            text += crossing[i];
    }
    return text;
}

// The crossing form of a wide text, for the JSON writer.
std::string encode_text(const std::wstring& wide)
{
    std::wstring crossing;
    crossing.reserve(wide.size());
    for (const wchar_t c : wide) {
        const auto code = uint32_t(c);
        // Just the surrogates U+DC80..U+DCFF stand for kept bytes; any other lone surrogate goes
        // on to the lossy conversion below.
        if (code >= kByteSurrogate + 0x80 && code <= kByteSurrogate + 0xFF) {
            crossing += wchar_t(kByteCodePoint + (code - kByteSurrogate));
            continue;
        }
        // Must mirror as_text, which drops one mark and takes the next character as it is. Without
        // the mark here, a real character of this range would be saved as a raw byte.
        if (crosses_with_literal(code))
            crossing += wchar_t(kLiteral);
        crossing += c;
    }
    return wide_to_utf8_lossy(crossing);
}

uint32_t as_u32(const json& value, const char* key)
{
    // The parser makes -1 a signed integer and 5000.0 a float, so both are refused. The range is
    // compared in 64 bits before the cast, which would turn 4294967296 into 0.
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

std::optional<uint32_t> optional_u32(const json& object, const char* key)
{
    const json* value = optional_member(object, key);
    return value ? std::optional<uint32_t>(as_u32(*value, key)) : std::nullopt;
}

// The members (and list entries) of a file that did not convert, each a phrase naming it and
// what became of it.
using Problems = std::vector<std::string>;

// A member's value, or its default (absent) when it does not convert.
template <typename Value, typename Decode>
Value member_or_default(Problems& problems, Decode decode)
{
    // Catches BadSettings alone; any other exception leaves decode_document and ends the load.
    try {
        return decode();
    } catch (const BadSettings& error) {
        // A rest_port of 0 gives: "rest_port" is not a port number (1 to 65535); its default is
        // used.
        problems.push_back(std::string(error.what()) + "; its default is used");
        return Value{};
    }
}

// A list member whose entries are records: an entry that does not convert is left out, the
// others are kept; a member that is no array takes its default.
template <typename Record, typename Decode>
std::optional<std::vector<Record>> lenient_list(const json& object, const char* key, Problems& problems, Decode decode)
{
    // The two kinds of empty result differ: absent, null or no array gives nullopt, while [] or an
    // array in which every entry fails gives a list with nothing in it, which is saved as [].
    const json* value = optional_member(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_array()) {
        problems.push_back(std::string("\"") + key + "\" is not an array; its default is used");
        return std::nullopt;
    }
    std::vector<Record> records;
    for (size_t i = 0; i < value->size(); ++i) {
        try {
            records.push_back(decode(as_object((*value)[i], "the entry")));
        } catch (const BadSettings& error) {
            // Entries are counted from 1 for the reader. A second install location without a path
            // gives: entry 2 of "install_locations" is left out: missing "path".
            problems.push_back("entry " + std::to_string(i + 1) + " of \"" + key + "\" is left out: " + error.what());
        }
    }
    return records;
}

// A port outside 1..65535 cannot be listened on.
std::optional<uint32_t> optional_port(const json& object, const char* key)
{
    const auto port = optional_u32(object, key);
    // 70000 is refused here, while 5000000000 already fails in optional_u32 and is reported as no
    // 32-bit number.
    if (port && (*port == 0 || *port > 65535))
        throw BadSettings(std::string("\"") + key + "\" is not a port number (1 to 65535)");
    return port;
}

// A list of narrow texts, held as the bytes the file gave; one text counts as a list of one.
// The member is the one users edit by hand: any other shape is ignored with a warning naming
// it (the rest of the file is taken, and the member is written back as it came).
std::optional<std::vector<std::string>> lenient_texts(const json& object, const char* key)
{
    const json* value = optional_member(object, key);
    if (!value)
        return std::nullopt;
    // These texts stay narrow, so kept bytes can go straight back to what the file held and need
    // no surrogates.
    const auto text = [](const json& element) { return from_crossing(element.get_ref<const std::string&>()); };
    if (value->is_string())
        return std::vector<std::string>{text(*value)};
    // One element that is no text refuses the whole list, unlike lenient_list, which drops single
    // entries. all_of is true for an empty array, so [] is accepted as a list without texts.
    if (value->is_array() && std::all_of(value->begin(), value->end(), [](const json& e) { return e.is_string(); })) {
        std::vector<std::string> texts;
        for (const auto& element : *value)
            texts.push_back(text(element));
        return texts;
    }
    // Logged directly and not added to the problems: the member is written back as it came, so
    // nothing is lost that would call for a copy of the file before the next save.
    log(ILogger::Warning, L"Settings member \"" + utf8_to_wide_lossy(key) +
                              L"\" is neither a text nor a list of texts; it is ignored.");
    return std::nullopt;
}

SettingsPlaylist decode_playlist(const json& object)
{
    // A missing name becomes an empty text, but a name of the wrong type throws and costs the
    // whole entry, as does a bad head_index.
    const json* name = optional_member(object, "name");
    return SettingsPlaylist(as_text(required(object, "playlist"), "playlist"), name ? as_text(*name, "name") : L"",
                            optional_u32(object, "head_index"));
}

// Reads what can be read: a member that is missing, or does not convert, takes its default
// (the latter noted in `problems`), and every other member keeps its value.
SettingsSettings decode_document(const json& root, Problems& problems)
{
    // Valid JSON such as [] or 5 still counts as loaded. The file is therefore not moved aside as
    // unreadable; the problem noted here leads to a copy before the first save.
    if (!root.is_object()) {
        problems.push_back("the document is not an object; every member takes its default");
        return SettingsSettings();
    }
    auto playlists = lenient_list<SettingsPlaylist>(root, "autostart_playlists", problems, decode_playlist);
    const auto telemetry = member_or_default<std::optional<bool>>(problems, [&]() -> std::optional<bool> {
        const json* value = optional_member(root, "enable_utilization_telemetry");
        return value ? std::optional<bool>(as_bool(*value, "enable_utilization_telemetry")) : std::nullopt;
    });
    auto overrides = lenient_list<SettingsCalibrationOverride>(root, "calibration_overrides", problems, [](const json& o) {
        return SettingsCalibrationOverride(as_text(required(o, "name"), "name"),
                                           as_text(required(o, "calibration_path"), "calibration_path"));
    });
    auto locations = lenient_list<SettingsInstallLocation>(root, "install_locations", problems, [](const json& o) {
        return SettingsInstallLocation(as_text(required(o, "version"), "version"), as_text(required(o, "path"), "path"));
    });
    const auto port = [&](const char* key) {
        return member_or_default<std::optional<uint32_t>>(problems, [&] { return optional_port(root, key); });
    };
    // The playlist list has no absent state: a missing member and an empty array both end as an
    // empty list.
    const auto playlist_list = playlists.value_or(std::vector<SettingsPlaylist>{});
    return SettingsSettings(std::list<SettingsPlaylist>(playlist_list.begin(), playlist_list.end()), telemetry,
                            std::move(overrides), port("legacy_tcp_port"), port("legacy_websocket_port"),
                            port("rest_port"), port("websocket_port"), std::move(locations),
                            lenient_texts(root, "allowed_origins"));
}

// Every member this version reads; any other is kept as it came.
const char* const kKnownMembers[] = {"autostart_playlists", "enable_utilization_telemetry", "calibration_overrides",
                                     "legacy_tcp_port", "legacy_websocket_port", "rest_port", "websocket_port",
                                     "install_locations", "allowed_origins"};

// The members written back as they came: those this version does not know, and "allowed_origins"
// when it was ignored.
json kept_members_of(const json& root, const SettingsSettings& decoded)
{
    json kept = json::object();
    if (!root.is_object())
        return kept;
    for (const auto& [key, value] : root.items()) {
        const bool known = std::any_of(std::begin(kKnownMembers), std::end(kKnownMembers),
                                       [&key = key](const char* name) { return key == name; });
        // A null allowed_origins counts as absent, so it is not kept. One of a wrong shape is told
        // apart by having a value in the file but none in the decoded settings.
        const bool ignored = key == "allowed_origins" && !value.is_null() && !decoded.allowed_origins();
        if (!known || ignored)
            kept[key] = value;
    }
    return kept;
}

// Encoding: nlohmann's object keeps its keys sorted, which gives the file its key order.
json encode_document(const SettingsSettings& document)
{
    const auto text = [](const std::wstring& wide) { return encode_text(wide); };
    json root = json::object();
    json playlists = json::array();
    for (const auto& entry : document.autostart_playlists()) {
        // nlohmann makes an object of a list whose elements are all pairs starting with a text.
        // The name is written even when it is empty.
        json item = {{"playlist", text(entry.playlist())}, {"name", text(entry.name())}};
        if (entry.head_index())
            item["head_index"] = *entry.head_index();
        playlists.push_back(std::move(item));
    }
    // Written even when the list is empty, while the members below appear only when they have a
    // value.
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
    if (auto origins = document.allowed_origins()) {
        json list = json::array();
        // The origin is plain text and not JSON, hence false: a backslash in it is an ordinary
        // character here, and dump escapes it later.
        for (const auto& origin : *origins)
            list.push_back(to_crossing(origin, false));
        root["allowed_origins"] = std::move(list);
    }
    return root;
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
    // An absent switch is shown as false, which is also what
    // Settings::enable_utilization_telemetry answers for it.
    const bool telemetry = document.enable_utilization_telemetry().value_or(false);
    summary += std::wstring(L"\tenable_utilization_telemetry: ") + (telemetry ? L"true" : L"false") + L"\n";
    summary += L"\n";
    return summary;
}

// Resolves to one second, so two stamps can be equal; the callers that build file names from it
// add a number when the name is taken.
std::string local_time_stamp()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local {};
    // Fills the caller's own struct; localtime would share one static buffer between threads.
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
        // An interrupted call that returns -1 has written nothing, so the same range is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // write sets no errno when it returns 0, and the caller turns errno into the message
            // for the user.
            if (n == 0)
                errno = EIO;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// "/a/b.json" gives "/a", "/b.json" gives "/", and a bare "b.json" gives ".", so the result can
// always be opened or joined with a name.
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
    // Opened for reading because a folder cannot be opened for writing; fsync accepts such a
    // descriptor.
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
    // The limit is what ends a loop, such as a link a that points to b while b points back to a.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat info {};
        // lstat looks at the link itself where stat would follow it. When nothing exists at
        // current, it fails and the path is taken as the end of the chain.
        if (::lstat(current.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            std::string link(PATH_MAX, '\0');
            const ssize_t length = ::readlink(current.c_str(), link.data(), link.size());
            // readlink cuts a long target silently, so a result that fills the whole buffer may be
            // incomplete and is refused.
            if (length <= 0 || size_t(length) >= link.size())
                return false;
            link.resize(size_t(length));
            current = link[0] == '/' ? link : folder_of(current) + "/" + link;
            continue;
        }
        const auto slash = current.rfind('/');
        const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
        // Just the folder is resolved, since realpath fails for a file that does not exist yet.
        // With nullptr it allocates the result, which has to be freed below.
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
    // Must match the name pattern save_to_file gives to mkstemp. For settings.json the prefix has
    // 18 characters, so a leftover name has exactly 24.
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
        // lstat keeps a link of that name from being followed. Links, folders and files of other
        // users are left alone.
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
    // FileNotFound is the normal first start and leaves nothing to move. For any other failure the
    // save at the end depends on the move, as it would otherwise overwrite what the user wrote.
    if (loaded != Completion && loaded != FileNotFound)
        may_write = move_unreadable_file_aside(file) == Completion;
    // Has to come before the save below: it marks the file for copying, and that first save would
    // otherwise replace the values that did not convert.
    if (loaded == Completion)
        tell_terminal_load_problems(file);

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
        // Same order as the accessors above, since the index i ties each default to its getter and
        // setter.
        const uint32_t defaults[] = {kDefaultLegacyTcpPort, kDefaultLegacyWebsocketPort, kDefaultRestPort,
                                     kDefaultWebsocketPort};
        for (size_t i = 0; i < std::size(defaults); ++i) {
            // A port that did not convert is absent by now too, so it gets its default just like
            // one that was never given.
            if (!(document_.*accessors[i].first)()) {
                (document_.*accessors[i].second)(defaults[i]);
                changed = true;
            }
        }
    }
    // A file that already gives all four ports is not rewritten. A failed save is logged but does
    // not change the result.
    if (changed && may_write)
        save_to_file(file);
    // Reports how the load went, so FileNotFound or Failure can come back although the defaults
    // are in place.
    return loaded;
}

// Runs after a failed load_from_file and uses the reason that load left in unreadable_reason_.
Results Settings::move_unreadable_file_aside(const std::wstring& path)
{
    const std::string from = wide_to_utf8_lossy(path);
    const std::string base = from + ".unreadable-" + local_time_stamp();
    std::string aside = base;
    // The plain name comes first, then -1 up to -99.
    for (int attempt = 1; file_exists(aside) && attempt < 100; ++attempt)
        aside = base + "-" + std::to_string(attempt);
    // Asked once more because the loop may end on a name that is taken, and rename would silently
    // replace that file.
    if (file_exists(aside) || std::rename(from.c_str(), aside.c_str()) != 0) {
        // Keeping the user's file matters more than writing the defaults over it.
        log(ILogger::Error, L"Unable to move unreadable settings file " + path + L" aside; it is left as it is.");
        return Failure;
    }
    const std::string why = unreadable_reason_.empty() ? "" : " (" + unreadable_reason_ + ")";
    log(ILogger::Warning, L"Settings file " + path + L" could not be read" + utf8_to_wide_lossy(why) +
                              L"; it was moved to " + utf8_to_wide_lossy(aside) + L" and defaults are used.");
    tell_terminal("Veyra Kavrin: " + from + " could not be read" + why + "; it was moved to " + aside +
                  " and defaults are used");
    return Completion;
}

// Must follow the load it reports on, because load_bytes clears copy_aside_before_save_ and sets
// load_problems_ anew.
void Settings::tell_terminal_load_problems(const std::wstring& path)
{
    std::lock_guard lock(mutex_);
    for (const auto& problem : load_problems_)
        tell_terminal("Veyra Kavrin: " + wide_to_utf8_lossy(path) + ": " + problem);
    // The file still holds what the defaults replaced until it is first rewritten.
    if (!load_problems_.empty())
        copy_aside_before_save_ = wide_to_utf8_lossy(path);
}

// Writes the bytes the load saw, not what the file holds by now. save_to_file calls it with mutex_
// held, which guards the members read and cleared here.
Results Settings::copy_file_as_read_aside(std::wstring* failure)
{
    const std::string base = copy_aside_before_save_ + ".partly-read-" + local_time_stamp();
    std::string aside = base;
    int fd = -1;
    for (int attempt = 1; attempt <= 100 && fd < 0; ++attempt) {
        // O_EXCL tests for the name and creates the file in one step, so an existing copy is never
        // overwritten. Mode 0600 leaves the copy readable by its owner alone.
        fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Just a taken name is worth another try; a missing permission or a full disk would fail
        // the same way each time.
        if (fd < 0 && errno != EEXIST)
            break;
        if (fd < 0)
            aside = base + "-" + std::to_string(attempt);
    }
    // Flushed to disk before the caller goes on to replace the original, so a power cut cannot
    // cost both.
    bool written = fd >= 0 && write_all(fd, bytes_as_read_) && ::fsync(fd) == 0;
    // close can be the first to report a failed write, so its result counts as well.
    if (fd >= 0 && ::close(fd) != 0)
        written = false;
    if (fd >= 0 && !written)
        ::unlink(aside.c_str());
    if (!written) {
        // Keeping what the user wrote matters more than saving over it.
        const std::wstring reason = L"Unable to save settings: the file as it was could not be copied to " +
                                    utf8_to_wide_lossy(aside) + L" first; it is left as it is.";
        log(ILogger::Error, reason);
        if (failure)
            *failure = reason;
        // Makes save_to_file stop before it touches the target.
        return Failure;
    }
    log(ILogger::Info, L"Settings file " + utf8_to_wide_lossy(copy_aside_before_save_) +
                           L" as it was before its defaults were written: " + utf8_to_wide_lossy(aside));
    // Cleared only after success: a failed copy is tried again at the next save, and a good one is
    // made once.
    copy_aside_before_save_.clear();
    bytes_as_read_.clear();
    return Completion;
}

Results Settings::load_from_file(const std::wstring& path)
{
    // Held across load_bytes, which locks mutex_ again on the same thread. save_to_file nests in
    // the same way, so mutex_ has to be a recursive kind.
    std::lock_guard lock(mutex_);
    std::string bytes;
    unreadable_reason_.clear();
    if (const Results read = file_to_string_buffer(path, bytes, kMaxFileBytes); read != Completion) {
        if (read != FileNotFound) {
            // Shifting right by 20 divides by 1048576 and turns bytes into MiB.
            unreadable_reason_ = "it is not a regular file of at most " + std::to_string(kMaxFileBytes >> 20) +
                                 " MiB, or it cannot be opened";
            log(ILogger::Warning, L"Settings file " + path + L": " + utf8_to_wide_lossy(unreadable_reason_));
        }
        return read;
    }
    // load_bytes has already logged the cause and stored it in unreadable_reason_.
    if (load_bytes(bytes) != Completion)
        return Failure;
    log(ILogger::Info, load_summary(document_));
    return Completion;
}

// Bad members in a text loaded this way are logged but lead to no copy of a file, since
// copy_aside_before_save_ stays empty.
Results Settings::load(const std::wstring& text)
{
    return load_bytes(wide_to_utf8_lossy(text));
}

// The members that hold the settings are assigned after parsing and decoding have succeeded, so
// rejected bytes leave the earlier document in force.
Results Settings::load_bytes(const std::string& bytes)
{
    std::lock_guard lock(mutex_);
    json root;
    try {
        // The crossing form comes first because the parser refuses bytes that are not UTF-8.
        root = json::parse(to_crossing(bytes, true));
    } catch (const json::exception& error) {
        // nlohmann's own prefix ("[json.exception.parse_error.101] ") says nothing to a user.
        std::string reason = error.what();
        // Erases through the bracket and the space after it, and only when the message really
        // starts with "[json.".
        if (const auto end = reason.find("] "); reason.rfind("[json.", 0) == 0 && end != std::string::npos)
            reason.erase(0, end + 2);
        unreadable_reason_ = reason;
        log(ILogger::Warning, L"Settings rejected: " + utf8_to_wide_lossy(reason));
        return Failure;
    }
    Problems problems;
    SettingsSettings decoded = decode_document(root, problems);
    for (const auto& problem : problems)
        log(ILogger::Warning, L"Settings: " + utf8_to_wide_lossy(problem));
    // Has to run before the next line moves decoded away, as it asks decoded whether
    // allowed_origins was ignored.
    kept_members_ = kept_members_of(root, decoded).dump();
    document_ = std::move(decoded);
    load_problems_ = std::move(problems);
    // The raw bytes are held only while some value of theirs would be lost by a save.
    bytes_as_read_ = load_problems_.empty() ? std::string() : bytes;
    copy_aside_before_save_.clear();
    return Completion;
}

std::string Settings::encoded_bytes()
{
    std::lock_guard lock(mutex_);
    json root = encode_document(document_);
    const json kept = json::parse(kept_members_);
    for (const auto& [key, value] : kept.items())
        if (!root.contains(key))
            root[key] = value;
    return from_crossing(root.dump(4));
}

Results Settings::save(std::wstring& text)
{
    text = utf8_to_wide_lossy(encoded_bytes());
    return Completion;
}

// Writes a complete new file beside the target and renames it into place, so a reader finds either
// the old content or the new, never a part. mutex_ is held throughout, which keeps two saves from
// this object apart.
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
    // The pending copy belongs to one path; a save to another file leaves it pending.
    if (!copy_aside_before_save_.empty() && copy_aside_before_save_ == wide_to_utf8_lossy(path) &&
        copy_file_as_read_aside(failure) != Completion)
        return Failure;
    // mkstemp creates the file with mode 0600, so the mode is set explicitly: that of the file
    // being replaced, or 0644 for a new one.
    mode_t mode = 0644;
    if (struct stat info {}; ::stat(target.c_str(), &info) == 0)
        mode = info.st_mode & 07777;

    // In the target's own folder because rename cannot cross file systems. mkstemp writes the
    // chosen six characters over the X's in place.
    std::string temporary = target + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        // Saved first because the logging below may change errno.
        const int error = errno;
        log(ILogger::Error, L"Unable to open file: " + path);
        if (failure)
            *failure = L"Unable to open file: " + path + L" -- " + utf8_to_wide_lossy(std::strerror(error));
        return Failure;
    }
    const std::string bytes = encoded_bytes();
    const char* failed_step = nullptr;
    int error = 0;
    // Remembers the first failing step with its errno and answers false from then on, so later
    // failures do not hide the cause.
    const auto check = [&](bool ok, const char* step) {
        if (!ok && !failed_step) {
            failed_step = step;
            error = errno;
        }
        return !failed_step;
    };
    check(::fchmod(fd, mode) == 0, "set the mode of") && check(write_all(fd, bytes), "write") &&
        check(::fsync(fd) == 0, "flush");
    // close runs even after a failure above, so the descriptor is not leaked. When the write has
    // failed, check still answers false after a good close, and the rename is not reached.
    check(::close(fd) == 0, "close") && check(std::rename(temporary.c_str(), target.c_str()) == 0, "replace");
    if (failed_step) {
        ::unlink(temporary.c_str());
        return fail(L"Unable to " + utf8_to_wide_lossy(failed_step) + L" file: " + path + L" -- " +
                    utf8_to_wide_lossy(std::strerror(error)) + L"; the previous file is unchanged.");
    }
    // Comes after the rename, since the changed folder entry is what has to reach the disk.
    sync_folder(folder_of(target));
    return Completion;
}

// The fallback still matters after final_construct has filled in the ports, as a later load can
// bring a document without them.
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

// The new value applies in memory even when the save fails; the result speaks of the file alone.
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

// Returns a copy, so the caller can walk through it without holding mutex_.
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
        // An entry without a head_index equals no number and is passed over. With duplicates the
        // first entry wins.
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
    // Counts entries without a head_index too, so the count can be higher than the number of
    // playlists get_autostart_playlist can find.
    count = document_.autostart_playlists().size();
    return Completion;
}

Results Settings::get_calibration_override(const std::wstring& name, std::wstring& calibration_path)
{
    calibration_path.clear();
    std::lock_guard lock(overrides_mutex_);
    // document() takes mutex_ while overrides_mutex_ is held, the same order as in
    // set_calibration_override; the reverse order in one of them could deadlock.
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
    // Failure means the member is absent; a list that is present but empty gives Completion. The
    // output is empty in both cases.
    return stored ? Completion : Failure;
}

// An empty calibration_path removes the override. Both locks stay held until the save is done, so
// two callers cannot overwrite each other's change.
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
    // The entry just set with an empty path goes here, together with any other entry whose path is
    // empty.
    std::erase_if(list, [](const auto& entry) { return entry.calibration_path().empty(); });
    document_.replace_calibration_overrides(list);
    return save_to_default_file();
}

std::map<std::wstring, std::wstring> Settings::get_install_locations()
{
    std::map<std::wstring, std::wstring> locations;
    // value_or returns a vector of its own, so the loop does not depend on the temporary document.
    // When a version occurs twice, the later entry wins.
    for (const auto& entry : document().install_locations().value_or(std::vector<SettingsInstallLocation>{}))
        locations[entry.version()] = entry.path();
    return locations;
}

Results Settings::set_install_locations(const std::map<std::wstring, std::wstring>& locations)
{
    std::vector<SettingsInstallLocation> list;
    // The map gives one entry per version in text order, so "10" is saved before "9".
    for (const auto& [version, path] : locations)
        list.emplace_back(version, path);
    std::lock_guard lock(mutex_);
    document_.set_install_locations(list);
    return save_to_default_file();
}

Results Settings::save_to_default_file(std::wstring* failure)
{
    try {
        // default_settings_file creates the folder and throws when it cannot; the catch turns that
        // into Failure for the setters.
        return save_to_file(default_settings_file(), failure);
    } catch (const std::exception& error) {
        const std::wstring reason = L"Unable to save settings: " + utf8_to_wide_lossy(error.what());
        log(ILogger::Error, reason);
        if (failure)
            *failure = reason;
        return Failure;
    }
}

// Creates the folder on the way, so even asking for a path can throw.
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

// For "/a/b" it tests "/", then "/a/", then "/a/b", and creates those that are missing, parents
// first.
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
    // stat follows links, so a link to a folder counts as one. A path that cannot be examined
    // counts as missing.
    return ::stat(wide_to_utf8_lossy(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
