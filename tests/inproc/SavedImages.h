#pragma once
// Reads the pictures that the library saved, through the engine's image files (kept apart from
// the C header, whose types the engine's own headers define differently).
#include <string>
#include <vector>

namespace inproctest {

// The RGBA bytes of a saved picture as the engine loads it; empty unless it is RGBA of that size.
std::vector<unsigned char> load_rgba(const std::string& path, unsigned width, unsigned height);

} // namespace inproctest

namespace inproctest {

// Writes a colour|depth still (colour on the left half, a depth ramp on the right) as PNG.
bool write_rgbd_png(const std::string& path, unsigned width, unsigned height);
// The size of a saved picture; false when it cannot be read.
bool image_size(const std::string& path, unsigned& width, unsigned& height);

} // namespace inproctest
