#pragma once
// Which specialisation of the interleaving program a pass uses. A software rasteriser (and many
// small GPUs) runs both sides of a branch on a uniform, so the filter mode, whether the panel has
// subpixel cells and the Gaussian reach are compiled in as constants; the arithmetic of each mode
// is the general program's. Plain values, any thread.
#include <string>

struct LenticularVariant {
    bool rectangle = false; // the quilt is a rectangle texture
    int mode = 2;           // 0..3, or -1 for a mode that shows black
    bool cells = false;     // the calibration has subpixel cells
    int reach = 10;         // mode 3 only: neighbouring views sampled on each side

    // The variant a pass with these values draws with. A 2D quilt of one view is always shown
    // unfiltered, as the general program does.
    static LenticularVariant choose(bool rectangle, int filter_mode, int tile_count, int cell_count, float sigma);
    // Views beyond this many on each side weigh less than 2^-30 of the nearest view for this
    // sigma and view count, so they cannot change an 8-bit result; at most 10, at least 1.
    static int gaussian_reach(float sigma, int tile_count);

    // The name under which the embedded shader set holds this variant's fragment program.
    std::string fragment_name() const;

    bool operator==(const LenticularVariant&) const = default;
};
