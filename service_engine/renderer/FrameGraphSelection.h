#pragma once
// Which filter graph a frame needs, and when a cached graph must be rebuilt. A graph is built
// once per key and only executed while the key stays the same.
// Pure values; the render thread keeps the cached keys beside its nets.
#include <cstdint>
#include <optional>

// What shapes the playback graph (ordinary sources and client textures).
struct PlaybackNetKey {
    bool rgbd = false;       // the source marks its frames as colour beside depth
    bool planar_yuv = false; // planar YUV, limited or full range
    bool uyvy = false;
    bool rectangle = false;  // the frame's texture is a rectangle texture
    uint32_t frame_width = 0, frame_height = 0;
    // The client texture the graph's entry holds; null for frames pulled from a source, so a
    // texture left over from a client does not reshape a source's graph.
    const void* interop_texture = nullptr;
    bool operator==(const PlaybackNetKey&) const = default;
};

enum class PlaybackNetShape {
    RGBDFromPlanarYUV, // YUV-to-RGB, "RGBA_VIEW", RGB-D, "QUILT_VIEW", lenticular
    RGBD,              // RGB-D, "QUILT_VIEW", lenticular
    PlanarYUV,         // YUV-to-RGB, "RGBA_VIEW", lenticular
    None,              // UYVY outside the RGB-D path: nothing is drawn
    Interop,           // the client texture as a fixed frame, lenticular
    Quilt,             // lenticular straight from the source
};

// The rows are tried in the order of the enumeration.
PlaybackNetShape playback_net_shape(const PlaybackNetKey& key);

// What shapes the graph of a prelenticular source (frames already in display layout).
struct PrelenticularNetKey {
    bool planar_yuv = false;
    bool uyvy = false;
    uint32_t frame_width = 0, frame_height = 0;
    bool operator==(const PrelenticularNetKey&) const = default;
};

enum class PrelenticularNetShape {
    PlanarYUV, // YUV-to-RGB into "RENDERER_VIEW"
    None,      // UYVY: nothing is drawn
    Copy,      // copy into "RENDERER_VIEW"
};

PrelenticularNetShape prelenticular_net_shape(const PrelenticularNetKey& key);

// True when no net was built yet, the wanted key differs from the built one, or a rebuild is
// asked for.
template <class Key>
bool net_needs_rebuild(const std::optional<Key>& built, const Key& wanted, bool requested)
{
    return requested || !built || !(*built == wanted);
}
