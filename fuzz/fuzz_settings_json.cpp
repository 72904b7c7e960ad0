// settings.json bytes as read from the file: a document that loads is saved and loads again to
// the same document, and a second save writes the same bytes. The saved file holds, member by
// member, what the input held, as the program writes it: the members it does not read (and an
// "allowed_origins" it ignored) with their values, the ones it reads as its records have them;
// texts compare by their bytes, which need not be UTF-8.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <utf8.h>

#include "FuzzScratch.h"
#include "core/Settings.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The records' elements as written: their own members only; a null or missing optional one
// is left out, a missing "name" of an autostart entry written empty.
json records(const json& list, std::initializer_list<const char*> members, bool named)
{
    json out = json::array();
    for (const auto& element : list) {
        json record = json::object();
        for (const char* member : members)
            if (element.contains(member) && !element[member].is_null())
                record[member] = element[member];
        if (named && !record.contains("name"))
            record["name"] = "";
        out.push_back(std::move(record));
    }
    return out;
}

// The members read as optional: given as null, they count as absent and are not written.
bool optional_member(const std::string& key)
{
    static const char* const names[] = {"enable_utilization_telemetry", "calibration_overrides", "legacy_tcp_port",
                                        "legacy_websocket_port", "rest_port", "websocket_port", "install_locations",
                                        "allowed_origins"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* name) { return key == name; });
}

// What the program writes for a document it loaded from `original`, without the start-up
// changes (ports it fills in).
json as_written(const json& original)
{
    json out = json::object();
    for (const auto& [key, value] : original.items()) {
        if (value.is_null() && optional_member(key))
            continue;
        if (key == "autostart_playlists")
            out[key] = records(value, {"playlist", "name", "head_index"}, true);
        else if (key == "calibration_overrides")
            out[key] = records(value, {"name", "calibration_path"}, false);
        else if (key == "install_locations")
            out[key] = records(value, {"version", "path"}, false);
        else if (key == "allowed_origins" && value.is_string())
            out[key] = json::array({value}); // any other shape it ignored is written as it came
        else
            out[key] = value;
    }
    if (!out.contains("autostart_playlists")) // the one member always written
        out["autostart_playlists"] = json::array();
    return out;
}

// The four hex digits at `at`, when they are there.
std::optional<uint32_t> hex4(const std::string& text, size_t at)
{
    if (at + 4 > text.size())
        return std::nullopt;
    uint32_t value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        value = value * 16 + uint32_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
}

// A file read as JSON whose texts hold bytes: every byte from 0x80 up stands for the character of
// that number, and a \u escape of such a character for its UTF-8 bytes, so a text that is no
// UTF-8 parses and two texts are equal exactly when their bytes are. Empty when it is no JSON.
std::optional<json> bytewise(const std::string& file)
{
    std::string text;
    const auto put = [&](unsigned char byte) {
        if (byte < 0x80)
            return text.push_back(char(byte));
        text.push_back(char(0xC0 | (byte >> 6)));
        text.push_back(char(0x80 | (byte & 0x3F)));
    };
    size_t at = file.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0; // a byte-order mark is skipped
    for (bool in_text = false; at < file.size();) {
        const auto byte = static_cast<unsigned char>(file[at]);
        if (in_text && byte == '\\') {
            std::optional<uint32_t> point = file.compare(at + 1, 1, "u") == 0 ? hex4(file, at + 2) : std::nullopt;
            size_t length = 6;
            if (point && *point >= 0xD800 && *point < 0xDC00 && file.compare(at + 6, 2, "\\u") == 0)
                if (const auto low = hex4(file, at + 8); low && *low >= 0xDC00 && *low < 0xE000) {
                    point = 0x10000 + ((*point - 0xD800) << 10) + (*low - 0xDC00);
                    length = 12;
                }
            if (point && *point >= 0x80 && (*point < 0xD800 || *point >= 0xE000)) {
                std::string bytes;
                utf8::append(*point, std::back_inserter(bytes));
                for (const char b : bytes)
                    put(static_cast<unsigned char>(b));
                at += length;
                continue;
            }
            // Any other escape stays as written; the escaped character does not end the text.
            text.push_back('\\');
            if (++at < file.size())
                put(static_cast<unsigned char>(file[at++]));
            continue;
        }
        if (byte == '"')
            in_text = !in_text;
        put(byte);
        ++at;
    }
    try {
        return json::parse(text);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

[[noreturn]] void mismatch(const std::string& what)
{
    std::fprintf(stderr, "settings saved unlike the input: %s\n", what.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path& folder = fuzz_scratch::folder();
    const fs::path input = folder / "settings.json", first = folder / "first.json", second = folder / "second.json";
    fuzz_scratch::write(input, data, size);
    Settings settings;
    if (settings.load_from_file(input.wstring()) != Completion)
        return 0;
    if (settings.save_to_file(first.wstring()) != Completion)
        std::abort();
    Settings again;
    if (again.load_from_file(first.wstring()) != Completion || !(again.document() == settings.document()) ||
        again.save_to_file(second.wstring()) != Completion || read(first) != read(second))
        std::abort();
    const auto input_members = bytewise(std::string(reinterpret_cast<const char*>(data), size));
    const auto saved = bytewise(read(first));
    if (!input_members || !saved || !saved->is_object())
        mismatch("the input or the saved file does not read as JSON bytewise");
    if (!input_members->is_object())
        return 0; // every member took its default
    const json expected = as_written(*input_members);
    // A member that could not be read takes its default: only the others keep what they had.
    const auto took_default = [&](const std::string& key) {
        return std::any_of(settings.load_problems().begin(), settings.load_problems().end(),
                           [&](const std::string& problem) {
                               return problem.find('"' + key + '"') != std::string::npos;
                           });
    };
    for (const auto& [key, value] : expected.items())
        if (!took_default(key) && (!saved->contains(key) || saved->at(key) != value))
            mismatch("member \"" + key + "\"");
    for (const auto& [key, value] : saved->items())
        if (!expected.contains(key))
            mismatch("member \"" + key + "\" added");
    return 0;
}
