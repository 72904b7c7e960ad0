#pragma once
// A frame source made of other frame sources, played one after another with transport (play,
// pause, next, previous, seek, loop of the whole list or of the current item), built item by
// item or from m3u and Caldra playlist files, and saved as m3u. The position of the item now
// playing is IFrameSource::get_index.
// Thread: any; an implementation guards its own lists.
#include <memory>
#include <string>

#include "media/IFrameSource.h"

class IFrameSourceEventSink;

enum PlaylistType : int { PlaylistType_Playlist = 0 };

class IPlaylist : public IFrameSource {
public:
    // `out` is cleared first. Type 0 makes a playlist reporting to `sink` (may be empty): 0;
    // any other type, or a failed creation: 2.
    static Results instance(PlaylistType type, std::shared_ptr<IFrameSourceEventSink> sink,
                            std::shared_ptr<IPlaylist>& out);

    // Before the item at `position` (the count appends): 0; 2 beyond the count; 7 for an empty
    // source. The source reports to the playlist and is deconstructed.
    virtual Results insert(unsigned position, std::shared_ptr<IFrameSource> source) = 0;
    // As insert at the front or the back; an empty source is ignored. Always 0.
    virtual Results push_front(std::shared_ptr<IFrameSource> source) = 0;
    virtual Results push_back(std::shared_ptr<IFrameSource> source) = 0;
    // Remove the first or last item when there is one. Always 0.
    virtual Results pop_front() = 0;
    virtual Results pop_back() = 0;
    // The number of items, 0.
    virtual Results count(unsigned& count) = 0;
    // Whether an item that leaves the front of the rotation goes back to its end; 0.
    virtual Results loop(bool& loop) = 0;
    virtual Results set_loop(bool loop) = 0;
    // One item path per line (UTF-8): 0, or 2 with the old file intact when any step failed.
    virtual Results save_to_m3u(const std::wstring& path) = 0;
    // Appends an item per line that names a medium, sets the loop flag: 0; 5 when no file is
    // there; 2 when it cannot be read.
    virtual Results load_from_m3u(const std::wstring& path) = 0;
    // Appends the kept entries, sets the loop flag; the reader's result (8 when it skipped one).
    virtual Results load_from_caldra_playlist(const std::wstring& path) = 0;
    // The path of item `index`: 0, or 2 when `index` is not below the item count.
    virtual Results get_uri(unsigned index, std::wstring& uri) = 0;
    // Merges `parameters` into the map of item `index` of the rotation (of the items when the
    // rotation is empty); 4 without such an item or map.
    virtual Results UpdateParameters(std::shared_ptr<ParameterMap>) { return NotImplemented; }
    virtual Results UpdateParameters(int, std::shared_ptr<ParameterMap>) { return NotImplemented; }
    virtual void on_playlist_advance() {}
};
