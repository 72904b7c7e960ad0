#pragma once
// Unpacks the DXT1 texture of one Hap1 packet straight into a plane, with no pixel decode: the
// renderer uploads the blocks as a compressed texture.
// Stateless; any thread.
#include <cstddef>
#include <cstdint>

#include "core/Results.h"

class HapFrameParser {
public:
    // Section types of a Hap frame: texture format in the low nibble, compressor in the high one.
    static constexpr uint8_t kFormatDXT1 = 0x0B;
    static constexpr uint8_t kCompressorNone = 0xA0;
    static constexpr uint8_t kCompressorSnappy = 0xB0;
    static constexpr uint8_t kCompressorComplex = 0xC0;
    // Sections inside a complex (chunked) frame.
    static constexpr uint8_t kDecodeInstructions = 0x01;
    static constexpr uint8_t kChunkCompressorTable = 0x02;
    static constexpr uint8_t kChunkSizeTable = 0x03;
    static constexpr uint8_t kChunkOffsetTable = 0x04;
    // Second-stage compressors of a chunk.
    static constexpr uint8_t kChunkNone = 0x0A;
    static constexpr uint8_t kChunkSnappy = 0x0B;

    // Writes exactly `plane_size` bytes of DXT1 blocks from the packet into `plane`. 0; 2 when the
    // packet is not a DXT1 frame, is cut short, or would fill more or less than the plane (the
    // plane's contents are then unspecified).
    static Results parse_dxt1(const uint8_t* packet, size_t packet_size, uint8_t* plane, size_t plane_size);
};
