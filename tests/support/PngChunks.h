#pragma once
// PNG files put together chunk by chunk, for inputs no encoder writes: chunks that claim more
// than the file holds, or more than a decoder should take.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

inline const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

inline std::string png_be32(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A chunk of `type` and `data` with its checksum. A `declared` length other than the data's
// makes a chunk that claims what is not there; its checksum is then that of the bytes given.
inline std::string png_chunk(const std::string& type, const std::string& data,
                             std::optional<uint32_t> declared = std::nullopt)
{
    const std::string body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return png_be32(declared.value_or(uint32_t(data.size()))) + body + png_be32(uint32_t(crc));
}

// The header of a width x height picture of 8-bit samples of `colour` (a PNG colour type).
inline std::string png_header(uint32_t width, uint32_t height, int colour)
{
    return png_chunk("IHDR", png_be32(width) + png_be32(height) + std::string{char(8), char(colour), 0, 0, 0});
}

// The image data of `rows`, each already starting with its filter byte, compressed at `level`
// (0 stores them).
inline std::string png_pixels(const std::string& rows, int level = Z_DEFAULT_COMPRESSION)
{
    uLongf size = compressBound(uLong(rows.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
              uLong(rows.size()), level);
    packed.resize(size);
    return png_chunk("IDAT", packed);
}

inline std::string png_end() { return png_chunk("IEND", ""); }

// An icon of one 32-bit entry stored as the PNG `png`, as icons have been since Vista.
inline std::string icon_of(const std::string& png)
{
    const auto le16 = [](uint32_t v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)}; };
    const auto size = uint32_t(png.size());
    return le16(0) + le16(1) + le16(1) + std::string("\x01\x01\x00\x00", 4) + le16(1) + le16(32) +
           le16(size) + le16(size >> 16) + le16(22) + le16(0) + png;
}

} // namespace testsupport
