/*
 * Keeps playlists in a map under one mutex, with a lookup by name and another by playlist object.
 * A playlist that is replaced or removed is moved into a local declared before the lock; locals
 * are destroyed in reverse order, so its reference is dropped after the mutex is free.
 */
#include "orchestration/NamedPlaylistHoldingObject.h"

#include <algorithm>

std::shared_ptr<IPlaylist> NamedPlaylistHoldingObject::get_playlist(const std::wstring& name)
{
    std::lock_guard lock(mutex_);
    const auto found = playlists_.find(name);
    return found == playlists_.end() ? nullptr : found->second;
}

Results NamedPlaylistHoldingObject::add_playlist(const std::wstring& name, std::shared_ptr<IPlaylist> playlist)
{
    if (!playlist)
        return Failure;
    std::shared_ptr<IPlaylist> replaced; // released outside the lock
    std::lock_guard lock(mutex_);
    auto& slot = playlists_[name];
    replaced.swap(slot);
    slot = std::move(playlist);
    return Completion;
}

Results NamedPlaylistHoldingObject::remove_playlist(const std::wstring& name)
{
    std::shared_ptr<IPlaylist> removed;
    std::lock_guard lock(mutex_);
    const auto found = playlists_.find(name);
    if (found == playlists_.end())
        return Failure;
    removed.swap(found->second);
    playlists_.erase(found);
    return Completion;
}

Results NamedPlaylistHoldingObject::get_playlist_name(std::shared_ptr<IPlaylist> playlist, std::wstring& name)
{
    name.clear();
    if (!playlist)
        return Failure;
    // find_name locks the table itself; holding mutex_ here as well would lock it twice on one
    // thread.
    return find_name([&playlist](const std::shared_ptr<IPlaylist>& held) { return held == playlist; }, name)
               ? Completion
               : Failure;
}

std::vector<std::shared_ptr<IPlaylist>> NamedPlaylistHoldingObject::playlists()
{
    std::vector<std::shared_ptr<IPlaylist>> held;
    std::lock_guard lock(mutex_);
    // With a and c naming P, and b naming Q, the result is P, Q.
    for (const auto& [name, playlist] : playlists_)
        if (std::find(held.begin(), held.end(), playlist) == held.end())
            held.push_back(playlist);
    return held;
}
