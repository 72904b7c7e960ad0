// The Hap1 packet parser on hand-built packets: each compressor, chunked frames with and without
// offsets, long section sizes, and packets that lie about their sizes.
#include <gtest/gtest.h>

#include <snappy.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/HapFrameParser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Puts a header before the data: three size bytes, low byte first, then the type, so 32 bytes of
// data begin 20 00 00 type. Three zero size bytes mark the long form, whose 4-byte size follows
// the type. Empty data in the short form would look like that mark, so callers pass some data.
Bytes section(uint8_t type, const Bytes& data, bool long_header = false)
{
    Bytes out;
    if (long_header || data.size() > 0xFFFFFF) {
        out = {0, 0, 0, type};
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(data.size() >> (8 * i)));
    } else {
        out = {uint8_t(data.size()), uint8_t(data.size() >> 8), uint8_t(data.size() >> 16), type};
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes each value low byte first, so 16 becomes 10 00 00 00.
Bytes u32s(std::initializer_list<uint32_t> values)
{
    Bytes out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

// Produces a raw snappy block, which begins with its uncompressed length; a parser can compare
// that with the plane before inflating.
Bytes snappy_of(const Bytes& raw)
{
    std::string packed;
    snappy::Compress(reinterpret_cast<const char*>(raw.data()), raw.size(), &packed);
    return Bytes(packed.begin(), packed.end());
}

// The texture of an 8 x 8 DXT1 picture: 4 blocks of 8 bytes, all different.
Bytes texture(size_t size = 32)
{
    // The step of 7 is odd, so the values 3, 10, 17 and so on do not repeat within 256 bytes, and
    // a chunk put in the wrong place changes the result.
    Bytes t(size);
    for (size_t i = 0; i < size; ++i)
        t[i] = uint8_t(i * 7 + 3);
    return t;
}

Bytes slice(const Bytes& b, size_t from, size_t count) { return Bytes(b.begin() + from, b.begin() + from + count); }

struct Case {
    const char* name;
    Bytes packet;
    bool valid;
};

std::vector<Case> cases()
{
    const Bytes t = texture();
    // Each half is two blocks of 8 bytes; the chunked packets must join them again as a, then b.
    const Bytes a = slice(t, 0, 16), b = slice(t, 16, 16);
    const Bytes sa = snappy_of(a), sb = snappy_of(b);
    const uint8_t none = 0xAB, snap = 0xBB, complex = 0xCB;
    // Nests the compressor and size tables in one section. An offset table is added only when
    // given; without it the chunks are read one after another.
    const auto instructions = [](Bytes compressors, Bytes sizes, Bytes offsets = {}) {
        Bytes inner = cat({section(0x02, compressors), section(0x03, sizes)});
        if (!offsets.empty())
            inner = cat({inner, section(0x04, offsets)});
        return section(0x01, inner);
    };
    const uint32_t sa_size = uint32_t(sa.size()), sb_size = uint32_t(sb.size());
    // In the out-of-order packet, chunk 0 is the snappy half at offset 16, after the 16 stored
    // bytes of chunk 1, yet it must fill the front of the plane. For the wrapping offset,
    // 0xFFFFFFF8 plus 16 is 8 in 32 bits, so a check on that sum would accept it. A second size of
    // 17 needs 33 bytes where 32 exist.
    return {
        {"stored", section(none, t), true},
        {"stored, 4-byte size", section(none, t, true), true},
        {"snappy", section(snap, snappy_of(t)), true},
        {"snappy, 4-byte size", section(snap, snappy_of(t), true), true},
        {"chunked, stored and snappy",
         section(complex, cat({instructions({0x0A, 0x0B}, u32s({16, sb_size})), a, sb})), true},
        {"chunked, offsets out of order",
         section(complex, cat({instructions({0x0B, 0x0A}, u32s({sa_size, 16}), u32s({16, 0})), b, sa})), true},
        {"chunked, 4-byte sizes",
         section(complex, cat({instructions({0x0A, 0x0A}, u32s({16, 16})), a, b}), true), true},
        {"stored, one byte short", section(none, slice(t, 0, 31)), false},
        {"stored, one byte long", section(none, texture(33)), false},
        {"snappy inflating past the plane", section(snap, snappy_of(texture(64))), false},
        {"snappy, corrupt", section(snap, Bytes{0x20, 0xFF, 0xFF, 0xFF}), false},
        {"section size past the packet", slice(section(none, t), 0, 20), false},
        {"4-byte size past the packet", slice(section(none, t, true), 0, 30), false},
        {"header cut", Bytes{0x20, 0x00}, false},
        {"long header cut", Bytes{0, 0, 0, none, 0x20}, false},
        {"DXT5 texture", section(0xAE, texture(64)), false},
        {"unknown compressor", section(0xDB, t), false},
        {"chunk size past the data",
         section(complex, cat({instructions({0x0A, 0x0A}, u32s({16, 17})), a, b})), false},
        {"chunk offset past the data",
         section(complex, cat({instructions({0x0A, 0x0A}, u32s({16, 16}), u32s({0, 40})), a, b})), false},
        {"chunk offset wrapping",
         section(complex, cat({instructions({0x0A, 0x0A}, u32s({16, 16}), u32s({0, 0xFFFFFFF8u})), a, b})), false},
        {"more sizes than compressors",
         section(complex, cat({instructions({0x0A}, u32s({16, 16})), a, b})), false},
        {"offset table of another count",
         section(complex, cat({instructions({0x0A, 0x0A}, u32s({16, 16}), u32s({0})), a, b})), false},
        {"chunks filling half the plane", section(complex, cat({instructions({0x0A}, u32s({16})), a})), false},
        {"unknown chunk compressor",
         section(complex, cat({instructions({0x0A, 0x0C}, u32s({16, 16})), a, b})), false},
        {"no decode instructions", section(complex, cat({a, b})), false},
        {"table cut inside the instructions",
         section(complex, cat({section(0x01, slice(section(0x03, u32s({16, 16})), 0, 6)), a, b})), false},
        {"empty packet", Bytes{}, false},
    };
}

TEST(HapFrameParser, ValidPacketsFillThePlaneExactlyAndTheRestFail)
{
    const Bytes t = texture();
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // One guard byte past the plane shows a write beyond it.
        Bytes plane(t.size() + 1, 0xEE);
        // The parser is told 32 bytes though the buffer has 33, which keeps the guard outside its
        // limit. For the empty packet the data pointer may be null.
        const Results got = HapFrameParser::parse_dxt1(c.packet.data(), c.packet.size(), plane.data(), t.size());
        // Checked before the branch, so rejected packets must not write past the plane either.
        EXPECT_EQ(plane.back(), 0xEE);
        if (c.valid) {
            ASSERT_EQ(got, Completion);
            EXPECT_EQ(slice(plane, 0, t.size()), t);
        } else {
            EXPECT_EQ(got, Failure);
        }
    }
}

} // namespace
