// settings.json bytes as read from the file: a document that loads is saved and loads again to
// the same document, and a second save writes the same bytes. Where the input is valid JSON, the
// saved file holds what it held, as the program writes it: the members it does not read (and an
// "allowed_origins" it ignored) with their values, the ones it reads as its records have them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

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
    return out;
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
    const std::string original(reinterpret_cast<const char*>(data), size);
    if (json::accept(original) && json::parse(read(first)) != as_written(json::parse(original)))
        std::abort();
    return 0;
}
