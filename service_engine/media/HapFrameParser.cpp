/*
 * Checks the section header of a Hap packet and writes its DXT1 blocks into the caller's plane by
 * one of three routes: a plain copy, one Snappy stream, or a sequence of chunks that are each
 * copied or inflated. The helpers report how many bytes they wrote, and parse_dxt1 succeeds only
 * when the plane is filled exactly. Sizes read from the packet are compared with the bytes that
 * remain before data is taken.
 */
#include "media/HapFrameParser.h"

#include <snappy.h>

#include <cstring>

namespace {

// A view into the caller's packet: nothing is copied, so it must not outlive that buffer.
struct Section {
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint8_t type = 0;
    size_t total = 0; // header and data
};

// Least significant byte first: 10 02 00 gives 0x000210, or 528. `bytes` must be at most 4, as a
// wider shift would leave the 32-bit value.
uint32_t read_le(const uint8_t* p, unsigned bytes)
{
    uint32_t value = 0;
    for (unsigned i = 0; i < bytes; ++i)
        value |= uint32_t(p[i]) << (8 * i);
    return value;
}

// A section header is a 3-byte size and a type byte; size 0 means a 4-byte size follows.
bool read_section(const uint8_t* p, size_t available, Section& out)
{
    if (available < 4)
        return false;
    size_t size = read_le(p, 3);
    size_t header = 4;
    if (size == 0) {
        if (available < 8)
            return false;
        size = read_le(p + 4, 4);
        header = 8;
    }
    // `available` is at least `header` here, so the subtraction cannot wrap. With 12 bytes
    // available, 08 00 00 BB gives size 8, type 0xBB and total 12, which just fits.
    if (size > available - header)
        return false;
    out = {p + header, size, p[3], header + size};
    return true;
}

// The length stored in the stream is checked against `room` first because RawUncompress takes no
// output limit.
bool inflate_snappy(const uint8_t* in, size_t in_size, uint8_t* out, size_t room, size_t& written)
{
    size_t length = 0;
    if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(in), in_size, &length) || length > room)
        return false;
    if (!snappy::RawUncompress(reinterpret_cast<const char*>(in), in_size, reinterpret_cast<char*>(out)))
        return false;
    written = length;
    return true;
}

// Filling less than `room` still succeeds, so callers compare `written` or their running total
// with the plane size.
bool copy_stored(const uint8_t* in, size_t in_size, uint8_t* out, size_t room, size_t& written)
{
    if (in_size > room)
        return false;
    std::memcpy(out, in, in_size);
    written = in_size;
    return true;
}

// Decode instructions, then the chunks; every table must give one entry per chunk.
bool unpack_chunked(const Section& frame, uint8_t* plane, size_t plane_size)
{
    Section instructions;
    if (!read_section(frame.data, frame.size, instructions) || instructions.type != HapFrameParser::kDecodeInstructions)
        return false;
    const uint8_t* compressors = nullptr;
    const uint8_t* sizes = nullptr;
    const uint8_t* offsets = nullptr;
    size_t count = 0, size_entries = 0, offset_entries = 0;
    // Tables may come in any order, and a repeated one replaces the earlier. `total` includes the
    // header, at least 4 bytes, so the walk always advances.
    for (size_t at = 0; at < instructions.size;) {
        Section table;
        if (!read_section(instructions.data + at, instructions.size - at, table))
            return false;
        switch (table.type) {
        case HapFrameParser::kChunkCompressorTable:
            compressors = table.data;
            count = table.size;
            break;
        case HapFrameParser::kChunkSizeTable:
            if (table.size % 4)
                return false;
            sizes = table.data;
            size_entries = table.size / 4;
            break;
        case HapFrameParser::kChunkOffsetTable:
            if (table.size % 4)
                return false;
            offsets = table.data;
            offset_entries = table.size / 4;
            break;
        default:
            break; // sections this reader does not need
        }
        at += table.total;
    }
    // Compressors take one byte a chunk, sizes and offsets four: 3 chunks need tables of 3 and 12
    // bytes. The offset table alone may be absent.
    if (!compressors || !sizes || count == 0 || size_entries != count || (offsets && offset_entries != count))
        return false;

    // Chunk offsets count from the end of the instructions, not from the start of the frame.
    const uint8_t* chunks = instructions.data + instructions.size;
    const size_t chunks_size = frame.size - instructions.total;
    size_t next_offset = 0, filled = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t size = read_le(sizes + 4 * i, 4);
        // Without an offset table the chunks lie back to back: sizes 100 and 60 give offsets 0 and
        // 100.
        const size_t offset = offsets ? read_le(offsets + 4 * i, 4) : next_offset;
        if (offset > chunks_size || size > chunks_size - offset)
            return false;
        next_offset = offset + size;
        size_t written = 0;
        const uint8_t* in = chunks + offset;
        const bool ok = compressors[i] == HapFrameParser::kChunkSnappy
                            ? inflate_snappy(in, size, plane + filled, plane_size - filled, written)
                        : compressors[i] == HapFrameParser::kChunkNone
                            ? copy_stored(in, size, plane + filled, plane_size - filled, written)
                            : false;
        if (!ok)
            return false;
        // Output is joined in table order, wherever the chunks lie in the packet, so each chunk's
        // room is what its predecessors left.
        filled += written;
    }
    return filled == plane_size;
}

} // namespace

Results HapFrameParser::parse_dxt1(const uint8_t* packet, size_t packet_size, uint8_t* plane, size_t plane_size)
{
    if (!packet || !plane || plane_size == 0)
        return Failure;
    Section frame;
    // Type 0xBB splits into format 0x0B (DXT1) and compressor 0xB0 (Snappy). Bytes after this
    // first section are ignored.
    if (!read_section(packet, packet_size, frame) || (frame.type & 0x0F) != kFormatDXT1)
        return Failure;
    size_t written = 0;
    switch (frame.type & 0xF0) {
    case kCompressorNone:
        return copy_stored(frame.data, frame.size, plane, plane_size, written) && written == plane_size ? Completion
                                                                                                      : Failure;
    case kCompressorSnappy:
        return inflate_snappy(frame.data, frame.size, plane, plane_size, written) && written == plane_size
                   ? Completion
                   : Failure;
    case kCompressorComplex:
        return unpack_chunked(frame, plane, plane_size) ? Completion : Failure;
    default:
        return Failure;
    }
}
