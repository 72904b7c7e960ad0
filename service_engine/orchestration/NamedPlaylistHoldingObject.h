#pragma once
// The playlists an orchestration holds, by name. One playlist may stand under several names.
// Thread: any; `mutex_` guards the table and is held for the whole of each operation.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Results.h"

class IPlaylist;

class NamedPlaylistHoldingObject {
public:
    NamedPlaylistHoldingObject() = default;
    virtual ~NamedPlaylistHoldingObject() = default;
    NamedPlaylistHoldingObject(const NamedPlaylistHoldingObject&) = delete;
    NamedPlaylistHoldingObject& operator=(const NamedPlaylistHoldingObject&) = delete;

    // The playlist stored under the name, or empty.
    virtual std::shared_ptr<IPlaylist> get_playlist(const std::wstring& name);
    // 2 for an empty pointer (nothing stored); otherwise stores it, replacing an entry of that
    // name, and 0.
    virtual Results add_playlist(const std::wstring& name, std::shared_ptr<IPlaylist> playlist);
    // 0 when the name was erased, 2 when there was no such entry.
    virtual Results remove_playlist(const std::wstring& name);
    // `name` becomes the first name, in name order, under which this very object is held: 0.
    // 2 with an empty name for an empty pointer or a playlist not held.
    virtual Results get_playlist_name(std::shared_ptr<IPlaylist> playlist, std::wstring& name);
    // Every playlist held, once each, in name order of its first name.
    std::vector<std::shared_ptr<IPlaylist>> playlists();

protected:
    // The first name, in name order, whose playlist `is_it` accepts; empty when none does.
    template <typename Predicate>
    bool find_name(Predicate is_it, std::wstring& name)
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, playlist] : playlists_)
            if (is_it(playlist)) {
                name = key;
                return true;
            }
        return false;
    }

private:
    std::mutex mutex_;
    std::map<std::wstring, std::shared_ptr<IPlaylist>> playlists_; // guarded by mutex_
};
