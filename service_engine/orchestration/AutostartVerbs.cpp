// The service's autostart playlist, and Caldra playlist files imported into an orchestration.
// The autostart verbs always address the entry of the first maker display, whatever
// "head_index" says; the settings start or stop its playback themselves.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/Helpers.h"
#include "core/ProcessSettings.h"
#include "core/Settings.h"
#include "media/IPlaylist.h"
#include "orchestration/Orchestration.h"
#include "orchestration/VerbAtlas.h"
#include "orchestration/Verbs.h"

namespace {

using namespace verb_args;

constexpr unsigned kFirstMakerDisplay = static_cast<unsigned>(-1);
// Room for ".m3u" and a temporary suffix in a 255-byte file name.
constexpr size_t kMaxPlaylistNameBytes = 250;

Results reply(VariantMap& out, const std::wstring& id, Results status, const VariantMap* payload = nullptr)
{
    if (payload)
        put_entry(out, L"payload", Variant(*payload, L"payload"));
    Orchestration::standard_results(id, status, out);
    return Completion;
}

VariantMap texts(std::initializer_list<std::pair<const wchar_t*, std::wstring>> entries)
{
    VariantMap map;
    for (const auto& [key, value] : entries)
        put_entry(map, key, Variant(value, key));
    return map;
}

// The name becomes a file name in the settings folder: it must stay one file there.
bool usable_file_name(const std::wstring& name)
{
    if (name == L"." || name == L".." || name.find(L'/') != std::wstring::npos ||
        name.find(L'\0') != std::wstring::npos)
        return false;
    std::string narrow;
    try {
        transform_to(narrow, name);
    } catch (...) {
        return false;
    }
    return narrow.size() <= kMaxPlaylistNameBytes;
}

// A path played at every start: absolute, and a regular file (a folder "exists" too).
bool names_regular_file(const std::wstring& path)
{
    std::string narrow;
    try {
        transform_to(narrow, path);
    } catch (...) {
        return false;
    }
    struct stat info {};
    return !narrow.empty() && narrow.front() == '/' && ::stat(narrow.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Stores the entry (an empty name or path clears it). When the settings file could not be
// written, replies Failure with the reason and gives false: nothing was stored or started.
bool store_autostart(const std::wstring& id, const std::wstring& name, const std::wstring& path, VariantMap& out)
{
    std::wstring failure;
    if (process_settings()->set_autostart_playlist(kFirstMakerDisplay, name, path, &failure) ==
        Completion)
        return true;
    const VariantMap payload = texts({{L"message", failure}});
    reply(out, id, Failure, &payload);
    return false;
}

Results instance_caldra_playlist(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"name", L"playlist_path", L"loop", L"perform_test"}))
        return ErrorInParams;
    // The autostart and Caldra verbs echo no id with UnknownOrchestration.
    auto orchestration = orchestration_or_reply(in, out, false);
    if (!orchestration)
        return Completion;
    const std::wstring id = wide(in, L"orchestration");
    const std::wstring name = wide(in, L"name");
    const std::wstring path = wide(in, L"playlist_path");
    if (!file_exists(path))
        return FileNotFound;
    if (orchestration->get_playlist(name))
        return Completion;
    std::shared_ptr<IPlaylist> playlist;
    IPlaylist::instance(PlaylistType_Playlist, nullptr, playlist);
    if (!playlist)
        return reply(out, id, Failure);
    playlist->set_loop(flag(in, L"loop")); // the loader loops it all the same
    bool perform_test = flag(in, L"perform_test");
    playlist->set_perform_test(perform_test);
    if (playlist->load_from_caldra_playlist(path) == Failure) {
        const VariantMap payload = texts({{L"message", L"unable to load caldra playlist"}});
        return reply(out, id, Failure, &payload);
    }
    const VariantMap payload = texts({{L"name", name}, {L"playlist_path", path}});
    reply(out, id, Completion, &payload);
    orchestration->add_playlist(name, playlist);
    orchestration->broadcast_playlist_instance(name, L"created playlist");
    return Completion;
}

Results set_named_autostart_playlist(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"head_index", L"playlist_name"}))
        return ErrorInParams;
    auto orchestration = orchestration_or_reply(in, out, false);
    if (!orchestration)
        return Completion;
    const std::wstring id = wide(in, L"orchestration");
    const std::wstring name = wide(in, L"playlist_name");
    if (name.empty()) {
        if (!store_autostart(id, L"", L"", out))
            return Completion;
        const VariantMap payload = texts({{L"playlist_name", name}});
        return reply(out, id, Completion, &payload);
    }
    auto playlist = orchestration->get_playlist(name);
    if (!playlist) {
        const VariantMap payload = texts({{L"message", L"playlist not found"}});
        return reply(out, id, Failure, &payload);
    }
    if (!usable_file_name(name))
        return reply(out, id, Failure);
    std::wstring path;
    try {
        path = Settings::default_settings_folder() + L"/" + name + L".m3u";
    } catch (const std::exception& error) {
        const VariantMap payload = texts({{L"message", L"Unable to save settings: " + utf8_to_wide_lossy(error.what())}});
        return reply(out, id, Failure, &payload);
    }
    // An entry naming a list that was not written would play nothing at every start.
    if (playlist->save_to_m3u(path) != Completion) {
        const VariantMap payload = texts({{L"message", L"Unable to write the playlist file: " + path}});
        return reply(out, id, Failure, &payload);
    }
    if (!store_autostart(id, name, path, out))
        return Completion;
    const VariantMap payload = texts({{L"playlist_name", name}});
    return reply(out, id, Completion, &payload);
}

Results set_autostart_playlist(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"head_index", L"playlist_name", L"playlist_path"}))
        return ErrorInParams;
    auto orchestration = orchestration_or_reply(in, out, false);
    if (!orchestration)
        return Completion;
    const std::wstring id = wide(in, L"orchestration");
    const std::wstring name = wide(in, L"playlist_name");
    const std::wstring path = wide(in, L"playlist_path");
    if (name.empty() || path.empty()) {
        if (!store_autostart(id, L"", L"", out))
            return Completion;
        const VariantMap payload = texts({{L"playlist_name", name}});
        return reply(out, id, Completion, &payload);
    }
    if (!names_regular_file(path))
        return reply(out, id, FileNotFound);
    if (!store_autostart(id, name, path, out))
        return Completion;
    const VariantMap payload = texts({{L"playlist_name", name}, {L"playlist_path", path}});
    return reply(out, id, Completion, &payload);
}

Results get_autostart_playlist(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"head_index"}))
        return ErrorInParams;
    auto orchestration = orchestration_or_reply(in, out, false);
    if (!orchestration)
        return Completion;
    std::wstring name, path;
    process_settings()->get_autostart_playlist(kFirstMakerDisplay, name, path);
    const VariantMap payload = texts({{L"playlist_name", name}, {L"playlist_path", path}});
    return reply(out, wide(in, L"orchestration"), Completion, &payload);
}

} // namespace

void add_autostart_verbs(VerbAtlas& atlas)
{
    atlas.add(L"instance_caldra_playlist", instance_caldra_playlist);
    atlas.add(L"set_named_autostart_playlist", set_named_autostart_playlist);
    atlas.add(L"set_autostart_playlist", set_autostart_playlist);
    atlas.add(L"get_autostart_playlist", get_autostart_playlist);
}
