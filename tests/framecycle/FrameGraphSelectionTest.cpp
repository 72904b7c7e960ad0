// Which graph each kind of frame gets, and when a cached graph is rebuilt.
#include <gtest/gtest.h>

#include "renderer/FrameGraphSelection.h"

namespace {

// Calls the graph selection functions directly with hand-made keys, so no renderer or GPU is
// needed. Each key built here has the same 3840 by 2160 frame, so two of them differ only in the
// four format flags and the client texture pointer. The first two tests map keys to graph shapes,
// and the last one compares the key a graph was built with to the wanted key to decide on a
// rebuild.
PlaybackNetKey key(bool rgbd, bool planar, bool uyvy, bool rectangle, const void* interop = nullptr)
{
    PlaybackNetKey k;
    k.rgbd = rgbd;
    k.planar_yuv = planar;
    k.uyvy = uyvy;
    k.rectangle = rectangle;
    k.frame_width = 3840;
    k.frame_height = 2160;
    k.interop_texture = interop;
    return k;
}

// Several flags can be set at once, so the order of checks matters: RGB-D first, then planar YUV,
// then UYVY, then a client texture, and Quilt when none applies. Row 4 has planar, UYVY and a
// texture, and planar wins.
TEST(PlaybackNetShapes, FollowTheFirstMatchingRow)
{
    // Only its address is used, as a non-null client texture.
    const int texture = 0;
    struct Case {
        PlaybackNetKey key;
        PlaybackNetShape shape;
    } cases[] = {
        {key(true, true, false, false), PlaybackNetShape::RGBDFromPlanarYUV},
        {key(true, false, false, false), PlaybackNetShape::RGBD},
        {key(true, false, true, false), PlaybackNetShape::RGBD}, // UYVY is drawable on the RGB-D path
        {key(false, true, false, false), PlaybackNetShape::PlanarYUV},
        {key(false, true, true, false, &texture), PlaybackNetShape::PlanarYUV},
        {key(false, false, true, false), PlaybackNetShape::None},
        {key(false, false, true, false, &texture), PlaybackNetShape::None},
        {key(false, false, false, false, &texture), PlaybackNetShape::Interop},
        {key(false, false, false, true, &texture), PlaybackNetShape::Interop},
        {key(false, false, false, true), PlaybackNetShape::Quilt},
        {key(false, false, false, false), PlaybackNetShape::Quilt},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(playback_net_shape(cases[i].key), cases[i].shape) << "row " << i;
}

// The first flag is planar YUV and the second UYVY. With both set the planar graph is chosen, so
// UYVY is refused only on its own.
TEST(PrelenticularNetShapes, ConvertYuvCopyTheRestAndRefuseUyvy)
{
    EXPECT_EQ(prelenticular_net_shape({true, false, 8, 8}), PrelenticularNetShape::PlanarYUV);
    EXPECT_EQ(prelenticular_net_shape({true, true, 8, 8}), PrelenticularNetShape::PlanarYUV);
    EXPECT_EQ(prelenticular_net_shape({false, true, 8, 8}), PrelenticularNetShape::None);
    EXPECT_EQ(prelenticular_net_shape({false, false, 8, 8}), PrelenticularNetShape::Copy);
}

TEST(NetRebuild, HappensOnlyWhenTheKeyChangesOrIsAskedFor)
{
    // Empty until a graph exists, which always asks for a build.
    std::optional<PlaybackNetKey> built;
    const PlaybackNetKey quilt = key(false, false, false, false);
    EXPECT_TRUE(net_needs_rebuild(built, quilt, false)) << "nothing built yet";
    built = quilt;
    EXPECT_FALSE(net_needs_rebuild(built, quilt, false));
    EXPECT_TRUE(net_needs_rebuild(built, quilt, true)) << "updateRequested";

    PlaybackNetKey resized = quilt;
    // From 2160 to 2000 with the flags unchanged: the frame size alone is enough for a rebuild.
    resized.frame_height = 2000;
    EXPECT_TRUE(net_needs_rebuild(built, resized, false));
    EXPECT_TRUE(net_needs_rebuild(built, key(false, true, false, false), false));
    EXPECT_TRUE(net_needs_rebuild(built, key(false, false, false, true), false));

    // A client's texture reshapes the graph only when it changes.
    const int first = 0, second = 0;
    built = key(false, false, false, false, &first);
    EXPECT_FALSE(net_needs_rebuild(built, key(false, false, false, false, &first), false));
    // Both variables hold 0 but have different addresses, so this shows that the pointer is
    // compared and not what it points to.
    EXPECT_TRUE(net_needs_rebuild(built, key(false, false, false, false, &second), false));
    EXPECT_TRUE(net_needs_rebuild(built, quilt, false)) << "a source follows a client texture";
}

} // namespace
