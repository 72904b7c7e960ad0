/*
 * Picks a graph shape from a key's flags, first match winning; frame size and `rectangle` count
 * only when keys are compared.
 */
#include "renderer/FrameGraphSelection.h"

PlaybackNetShape playback_net_shape(const PlaybackNetKey& key)
{
    if (key.rgbd)
        return key.planar_yuv ? PlaybackNetShape::RGBDFromPlanarYUV : PlaybackNetShape::RGBD;
    if (key.planar_yuv)
        return PlaybackNetShape::PlanarYUV;
    // Tested before the client texture, so a UYVY key that also carries one gives None.
    if (key.uyvy)
        return PlaybackNetShape::None;
    if (key.interop_texture)
        return PlaybackNetShape::Interop;
    return PlaybackNetShape::Quilt;
}

PrelenticularNetShape prelenticular_net_shape(const PrelenticularNetKey& key)
{
    if (key.planar_yuv)
        return PrelenticularNetShape::PlanarYUV;
    if (key.uyvy)
        return PrelenticularNetShape::None;
    return PrelenticularNetShape::Copy;
}
