#pragma once
// The two JSON files of the Caldra authoring application: its playlist (an ordered list of media
// files) and the sidecar beside each medium (quilt or RGB-D settings, zoom, offset, showing time).
// Plain value records and stateless readers; any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "core/Results.h"

class CaldraPlaylistEntry {
public:
    CaldraPlaylistEntry() = default;
    CaldraPlaylistEntry(std::wstring filename, std::wstring last_updated, bool needs_sync)
        : filename_(std::move(filename)), last_updated_(std::move(last_updated)), needs_sync_(needs_sync)
    {
    }
    const std::wstring& filename() const { return filename_; }
    const std::wstring& last_updated() const { return last_updated_; }
    bool needs_sync() const { return needs_sync_; }
    void set_filename(const std::wstring& filename) { filename_ = filename; }

private:
    std::wstring filename_;
    std::wstring last_updated_;
    bool needs_sync_ = false;
};

class CaldraPlaylist {
public:
    CaldraPlaylist() = default;
    explicit CaldraPlaylist(std::vector<CaldraPlaylistEntry> entries) : entries_(std::move(entries)) {}
    std::vector<CaldraPlaylistEntry> entries() const { return entries_; }

private:
    std::vector<CaldraPlaylistEntry> entries_;
};

struct CaldraSidecarQuiltSettings {
    uint32_t viewX = 0, viewY = 0, viewTotal = 0;
    bool invertViews = false;
    float aspect = 0.0f; // 0 or less: no aspect given
};

struct CaldraSidecar {
    bool movie = false;
    std::wstring mediaType; // "quilt", "rgbd" or "photoset"
    CaldraSidecarQuiltSettings quilt_settings;
    float depthiness = 0.0f;
    bool depthInversion = false;
    bool chromaDepth = false;
    std::wstring depthPosition; // "bottom", "top", "right" or "left"
    float focus = 0.0f;
    bool viewOrderReversed = false;
    float zoom = 0.0f;
    float position_x = 0.0f, position_y = 0.0f;
    float duration = 0.0f; // seconds
};

// Largest files read: beyond these a file is refused as unreadable.
constexpr uint64_t kCaldraSidecarMaxBytes = 1u << 20;
constexpr uint64_t kCaldraPlaylistMaxBytes = 16u << 20;
constexpr int kCaldraMaxNesting = 64;

// The kept entries of the playlist file: each medium resolved against the current folder, then
// against the playlist's folder, skipped (with a warning) when it or its sidecar is missing or
// broken, or when it is a photoset. 0 when every entry was kept (or the list is empty: then
// `playlist` is unchanged), 8 when any was skipped, the read's code (5 missing) when the file
// cannot be read, 2 when it is not a Caldra playlist; `playlist` is unchanged unless an entry
// was kept.
Results load_caldra_playlist_json(const std::wstring& path, CaldraPlaylist& playlist);
// 0 with `sidecar` filled; 5 when no file is there; 2 when it is not a readable sidecar
// (`sidecar` unchanged).
Results load_caldra_sidecar_json(const std::wstring& path, CaldraSidecar& sidecar);

// The part of `path` before its last "/" or "\"; empty when it holds neither.
std::wstring get_folder_from_path(const std::wstring& path);

// The showing time of a sidecar's duration (seconds) in whole milliseconds, clamped to
// 0 .. 2^32-1.
uint32_t caldra_duration_ms(float seconds);
