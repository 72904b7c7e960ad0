#pragma once
// 126 bytes that overflowed a heap buffer in an icon reader the loader once used: an icon
// header of thirty entries, the first claiming a picture at a wild offset, then filler.
#include <string>

namespace testsupport {

inline std::string overflowing_icon()
{
    std::string icon("\x00\x00\x01\x00\x1e\x00", 6);
    icon += std::string("\x00\x00\x00\x03\x00\x00\x00\x00\x00\xeb\x02\xc6\x00\x00\x00\x00\x00", 17);
    icon.resize(126, '\x1f');
    return icon;
}

} // namespace testsupport
