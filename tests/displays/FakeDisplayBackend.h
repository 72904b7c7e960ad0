#pragma once
// A display backend that lists what the test gives it.
#include <vector>

#include "displays/IDisplayBackend.h"

// Answers with the same stored list on each call, so a test decides what displays exist; the
// helper below fills in one entry.
class FakeDisplayBackend : public IDisplayBackend {
public:
    explicit FakeDisplayBackend(std::vector<RawDisplay> list) : list_(std::move(list)) {}
    std::vector<RawDisplay> displays() override { return list_; }

private:
    std::vector<RawDisplay> list_;
};

// Logical and pixel sizes are set alike, so the display is unscaled; by default it is 1536 x 2048
// at the origin with no EDID.
inline RawDisplay raw_display(std::vector<unsigned char> edid = {}, double x = 0, double y = 0, double width = 1536,
                              double height = 2048)
{
    RawDisplay raw;
    raw.x = x;
    raw.y = y;
    raw.width = raw.pixels_wide = width;
    raw.height = raw.pixels_high = height;
    raw.bits_per_pixel = 32;
    raw.edid = std::move(edid);
    return raw;
}
