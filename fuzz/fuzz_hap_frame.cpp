// One Hap packet as the demuxer hands it over. The first two bytes give the plane's size in
// DXT1 blocks of 8 bytes (a 4x4 pixel block each); the plane is exactly that large, so a write
// past it is caught. A frame stored without compression fills the plane with its own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/HapFrameParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t plane_size = 8 * (size_t(data[0] | data[1] << 8) % 2048 + 1);
    const uint8_t* packet = data + 2;
    const size_t packet_size = size - 2;
    std::vector<uint8_t> plane(plane_size);
    const Results result = HapFrameParser::parse_dxt1(packet, packet_size, plane.data(), plane.size());
    if (result != Completion && result != Failure)
        std::abort();
    // The plain form: a 4-byte header of size and type, then the blocks themselves.
    if (result == Completion && packet_size >= 4 && packet[3] == 0xAB && (packet[0] | packet[1] | packet[2]) != 0 &&
        std::memcmp(plane.data(), packet + 4, plane_size) != 0)
        std::abort();
    return 0;
}
