// Building and editing an orchestration's named playlists. Deleting and updating hand their
// effect to the render thread and reply at once.
#include <algorithm>
#include <memory>
#include <vector>

#include "core/Helpers.h"
#include "displays/ISystemInformation.h"
#include "displays/ProcessSystemInformation.h"
#include "gpu/Image.h"
#include "media/FrameSourceFactory.h"
#include "media/IPlaylist.h"
#include "orchestration/Orchestration.h"
#include "orchestration/VerbAtlas.h"
#include "orchestration/VerbSteps.h"
#include "orchestration/Verbs.h"
#include "renderer/IService.h"
#include "renderer/InterRendererDependencies.h"
#include "renderer/Renderer.h"

namespace {

using namespace verb_args;

// The payload that the create and delete replies share: a nested map whose one entry, "name",
// echoes the playlist name the client sent.
Variant name_payload(const std::wstring& name)
{
    VariantMap map;
    put_entry(map, L"name", Variant(name, L"name"));
    return Variant(map, L"payload");
}

// A new playlist reporting to nobody, with the client's flags.
std::shared_ptr<IPlaylist> new_playlist(bool loop, bool perform_test)
{
    std::shared_ptr<IPlaylist> playlist;
    IPlaylist::instance(PlaylistType_Playlist, nullptr, playlist);
    if (playlist) {
        playlist->set_loop(loop);
        playlist->set_perform_test(perform_test);
    }
    return playlist;
}

// Creating is idempotent by name: a playlist already stored and not being deleted keeps its
// entries and its own flags, and this request's "loop" and "perform_test" are ignored. Reply and
// event are the same either way, so they do not tell a client whether the playlist is new.
Results instance_playlist(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"name", L"loop", L"perform_test"}))
        return ErrorInParams;
    const std::wstring id = wide(in, L"orchestration");
    auto orchestration = orchestration_or_reply(in, out, true);
    if (!orchestration)
        return Completion;
    const std::wstring name = wide(in, L"name");
    const auto existing = orchestration->get_playlist(name);
    // A playlist whose delete still waits for the render thread counts as absent. The new one
    // takes its name now, and the waiting step then finds a different pointer under the name and
    // leaves it alone.
    if (!existing || delete_pending(existing)) {
        if (auto playlist = new_playlist(flag(in, L"loop"), flag(in, L"perform_test")))
            orchestration->add_playlist(name, playlist);
    }
    const Variant payload = name_payload(name);
    verb_reply(out, id, Completion, &payload);
    orchestration->broadcast_playlist_instance(name, L"created playlist");
    return Completion;
}

// Makes a playlist from the playlist.m3u in the display's sync folder. Unlike instance_playlist it
// does not look for an existing one: add_playlist replaces whatever the name held. A check that
// fails returns before that, so the name then keeps what it had.
Results instance_standalone_playlist(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"name", L"loop", L"perform_test", L"head_index"}))
        return ErrorInParams;
    const std::wstring id = wide(in, L"orchestration");
    auto orchestration = orchestration_or_reply(in, out, true);
    if (!orchestration)
        return Completion;
    const std::wstring name = wide(in, L"name");
    std::wstring problem;
    const int head = existing_head(int32(in, L"head_index"), problem);
    auto information = process_system_information();
    if (head == -1)
        return verb_reply_message(out, id, Failure, problem);
    // A display without a sync folder has no playlist to load; never look at the root's.
    std::wstring folder;
    // Tested left to right: the head is converted to unsigned only once it is known not to be
    // negative, and the folder is read only after the call that fills it.
    if (!information || head < 0 || information->monitor_sync_path(static_cast<unsigned>(head), folder) != Completion ||
        folder.empty())
        return verb_reply_message(out, id, Failure, L"playlist.m3u not found");
    const std::wstring path = append_file_to_folder_path(folder, L"playlist.m3u");
    if (!file_exists(path))
        return verb_reply_message(out, id, Failure, path + L" not found");
    auto playlist = new_playlist(flag(in, L"loop"), flag(in, L"perform_test"));
    if (!playlist)
        return verb_reply_message(out, id, Failure, L"playlist.m3u not found");
    playlist->load_from_m3u(path); // loops whatever "loop" said; missing files leave it shorter
    playlist->set_is_prelenticular(true);
    // Stored only once loaded and flagged, since from here on other threads can fetch it by name.
    orchestration->add_playlist(name, playlist);
    const Variant payload = name_payload(name);
    verb_reply(out, id, Completion, &payload);
    orchestration->broadcast_playlist_instance(name, L"created playlist");
    return Completion;
}

// Deleting has two halves. The verb looks the playlist up, marks it and replies; the render step
// later takes it out of the table and ends it, so for a while after the reply the name can still
// lead to it. An unknown name gives the status UnknownPlaylist and raises no event.
Results delete_playlist(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"name"}))
        return ErrorInParams;
    const std::wstring id = wide(in, L"orchestration");
    auto orchestration = orchestration_or_reply(in, out, true);
    if (!orchestration)
        return Completion;
    const std::wstring name = wide(in, L"name");
    auto playlist = orchestration->get_playlist(name);
    const Results outcome = playlist ? Completion : UnknownPlaylist;
    // The mark is made on this thread while the step is being built, not when the step runs, so
    // the delete shows as pending at once. The step owns the mark and a reference to the
    // orchestration, which keeps both until it has run.
    if (playlist)
        post_render_step([mark = std::make_shared<PendingDelete>(playlist), orchestration,
                   name](std::shared_ptr<Renderer> renderer) {
            // A playlist made under the name since the delete was asked for stays.
            if (orchestration->get_playlist(name) == mark->playlist)
                orchestration->remove_playlist(name);
            // Held under another name as well, it plays on.
            std::wstring other;
            // With one playlist stored as "a" and "b", deleting "a" still finds "b" here and
            // playback goes on; deleting "b" afterwards finds no name and ends it.
            if (orchestration->get_playlist_name(mark->playlist, other) != Completion)
                end_playlist(renderer, mark->playlist);
        });
    const Variant payload = name_payload(name);
    verb_reply(out, id, outcome, &payload);
    if (outcome == Completion)
        orchestration->broadcast_playlist_delete(name, L"deleted playlist");
    return Completion;
}

// For a local still whose first bytes are not of the format its extension names (the only one
// its loader tries), what it is not; empty for everything else, a missing file included.
std::wstring not_a_picture(const std::string& path)
{
    const FileImageFormat named = GetImageFormat(path);
    if (Extension(path, true) == "uri" || !FrameSourceFactory::is_still_extension(Extension(path, false)) ||
        !file_exists(path) || DetectImageFileFormat(path) == named)
        return {};
    static const std::pair<FileImageFormat, const wchar_t*> names[] = {
        {FILE_IMAGE_PNG, L"PNG"}, {FILE_IMAGE_JPEG, L"JPEG"}, {FILE_IMAGE_BMP, L"BMP"},
        {FILE_IMAGE_GIF, L"GIF"}, {FILE_IMAGE_TARGA, L"TGA"}, {FILE_IMAGE_TIFF, L"TIFF"}};
    // A photo.png holding JPEG data is named PNG but detected as something else, so the text reads
    // "photo.png is not a PNG picture". A format without an entry in the table gives the empty
    // text and is left to the loader.
    for (const auto& [format, name] : names)
        if (format == named)
            return utf8_to_wide_lossy(path) + L" is not a " + name + L" picture";
    return {};
}

// The checks that can refuse the entry come first: the playlist, the picture test, then the
// factory. The source gets its layout and parameters before it goes into the playlist, because a
// playlist that is already playing may reach it from then on.
Results insert_playlist_entry(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"name", L"index", L"uri"}))
        return ErrorInParams;
    const std::wstring id = wide(in, L"orchestration");
    auto orchestration = orchestration_or_reply(in, out, true);
    if (!orchestration)
        return Completion;
    auto playlist = orchestration->get_playlist(wide(in, L"name"));
    if (!playlist)
        return verb_reply_message(out, id, Failure, L"playlist not found");
    const unsigned index = static_cast<unsigned>(int32(in, L"index"));
    const std::wstring uri = wide(in, L"uri");
    if (const std::wstring refusal = not_a_picture(wide_to_utf8_lossy(uri)); !refusal.empty())
        return verb_reply_message(out, id, Failure, refusal);
    std::shared_ptr<IFrameSource> source;
    const Results made = FrameSourceFactory::instance(wide_to_utf8_lossy(uri), source);
    // A factory that reports success but leaves the source empty counts as Failure; an error code
    // of its own is passed on to the client.
    if (made != Completion || !source)
        return verb_reply_message(out, id, made == Completion ? Failure : made, L"unable to load uri (" + uri + L")");

    // The layout the source took from its file name or sidecar wins, but for RGB-D media.
    const bool rgbd = has(in, L"isRGBD") && int32(in, L"isRGBD") == 1;
    // Only the getters' result codes matter here; the values read are dropped. A source that
    // already knows 5 rows keeps them when the client sends 8, but with "isRGBD" = 1 the getter is
    // skipped and 8 is set.
    uint32_t known = 0;
    float known_aspect = 0;
    if (has(in, L"rows") && (rgbd || source->rows(known) != Completion))
        source->set_rows(static_cast<uint32_t>(int32(in, L"rows")));
    if (has(in, L"cols") && (rgbd || source->cols(known) != Completion))
        source->set_cols(static_cast<uint32_t>(int32(in, L"cols")));
    if (has(in, L"aspect") && (rgbd || source->aspect(known_aspect) != Completion))
        source->set_aspect(float32(in, L"aspect"));
    if (has(in, L"view_count") && (rgbd || source->view_count(known) != Completion))
        source->set_view_count(static_cast<uint32_t>(int32(in, L"view_count")));
    std::shared_ptr<ParameterMap> parameters;
    source->GetParameters(parameters);
    // The whole request becomes the parameters of a source that came with none. A source with its
    // own keeps them, and nothing from the request is merged in.
    if (!parameters)
        source->SetParameters(std::make_shared<ParameterMap>(in));
    const std::wstring tag = wide(in, L"tag");

    // With three entries, index 1 or 3 goes to insert and 4 or more to push_back. A client's -1
    // has become 4294967295 by the conversion above, so it is appended too. In an empty playlist
    // the index plays no part.
    unsigned count = 0;
    playlist->count(count);
    Results outcome;
    if (count == 0)
        outcome = playlist->push_front(source);
    else if (count < index)
        outcome = playlist->push_back(source);
    else
        outcome = playlist->insert(index, source);

    VariantMap map;
    put_entry(map, L"index", Variant(index, L"index"));
    put_entry(map, L"uri", Variant(uri, L"uri"));
    const Variant payload(map, L"payload");
    verb_reply(out, id, outcome, &payload);
    orchestration->broadcast_playlist_insert(index, tag, uri, L"inserted into playlist");
    return Completion;
}

// The two update verbs; `current` picks the playing item instead of "index".
Results update_entry(const VariantMap& in, VariantMap& out, bool current)
{
    if (!has_all(in, {L"orchestration", L"name"}) || (!current && !has(in, L"index")))
        return ErrorInParams;
    const std::wstring id = wide(in, L"orchestration");
    auto orchestration = orchestration_or_reply(in, out, true);
    if (!orchestration)
        return Completion;
    auto playlist = orchestration->get_playlist(wide(in, L"name"));
    if (!playlist)
        return verb_reply_message(out, id, Failure, L"playlist not found");
    // For the playing item the 0 is only a filler: the step then calls the overload that takes no
    // index.
    const int index = current ? 0 : int32(in, L"index");
    // The step may run after the request is gone, so it takes its own copy of the map. The event
    // is raised inside it, after the update, so that clients do not hear of a change still waiting
    // in the queue.
    post_render_step([playlist, index, bag = in, orchestration, current](std::shared_ptr<Renderer>) {
        auto map = std::make_shared<ParameterMap>(bag);
        if (current)
            playlist->UpdateParameters(map);
        else
            playlist->UpdateParameters(index, map);
        orchestration->broadcast_playlist_parameters_update();
    });
    // Pending, not Completion: the update has only been queued.
    return verb_reply(out, id, Pending);
}

Results update_playlist_entry(const VariantMap& in, VariantMap& out) { return update_entry(in, out, false); }
Results update_current_entry(const VariantMap& in, VariantMap& out) { return update_entry(in, out, true); }

} // namespace

void add_playlist_verbs(VerbAtlas& atlas)
{
    atlas.add(L"instance_playlist", instance_playlist);
    atlas.add(L"instance_standalone_playlist", instance_standalone_playlist);
    atlas.add(L"delete_playlist", delete_playlist);
    atlas.add(L"insert_playlist_entry", insert_playlist_entry);
    atlas.add(L"update_playlist_entry", update_playlist_entry);
    atlas.add(L"update_current_entry", update_current_entry);
}
