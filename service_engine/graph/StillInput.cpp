// What the still decoders share: reading the input, the pixel budget, and telling a format by
// its first bytes.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/ProcessEnding.h"
#include "graph/StillDecoders.h"

namespace stills {

// Reads byte ranges of a picture from memory or an open file, and adds a buffered cursor for
// decoders that go byte by byte. Input::read is all or nothing, and Cursor::fill relies on that
// when it refills. The byte-order readers, size checks and allocation keep no state. The format
// test compares leading bytes and adds header checks where those prove too little.
bool Input::read(uint64_t offset, unsigned char* out, size_t length) const
{
    // The offset is tested first so that size - offset cannot wrap; adding offset and length
    // instead could overflow. With size 100 and offset 90, a length of 20 fails as 20 > 10.
    if (offset > size || length > size - offset)
        return false;
    if (bytes) {
        std::copy(bytes + offset, bytes + offset + length, out);
        return true;
    }
    return file && !process_ending() && pread(fileno(file), out, length, off_t(offset)) == ssize_t(length);
}

bool Cursor::fill()
{
    const uint64_t left = at_ < input_.size ? input_.size - at_ : 0;
    const size_t length = size_t(std::min<uint64_t>(left, sizeof buffer_));
    if (length == 0 || !input_.read(at_, buffer_, length))
        return false;
    // at_ runs ahead to the end of the buffered bytes, so at() subtracts the unread ones: after
    // loading 1000 bytes from 18 and using 4, it gives 1018 - 996 = 22.
    at_ += length;
    next_ = 0;
    end_ = length;
    return true;
}

bool Cursor::next(unsigned char& byte)
{
    if (next_ == end_ && !fill())
        return false;
    byte = buffer_[next_++];
    return true;
}

size_t Cursor::take(unsigned char* out, size_t length)
{
    size_t done = 0;
    while (done < length && (next_ < end_ || fill())) {
        const size_t step = std::min(length - done, end_ - next_);
        std::memcpy(out + done, buffer_ + next_, step);
        next_ += step;
        done += step;
    }
    return done;
}

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) { return le16(p) | uint32_t(le16(p + 2)) << 16; }
uint32_t be32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool within_budget(uint64_t width, uint64_t height)
{
    return width > 0 && height > 0 && Image::SizeAllowed(width, height);
}

bool can_hold(uint64_t stored, uint64_t raw, uint64_t ratio)
{
    // Dividing raw rather than multiplying stored avoids overflow; ratio must not be zero. The
    // quotient rounds down, so raw 2000 at 1032 to one needs a single byte.
    return stored >= raw / ratio;
}

std::shared_ptr<Image> new_picture(unsigned width, unsigned height)
{
    if (!within_budget(width, height))
        return {};
    auto image = std::make_shared<Image>(width, height, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    return image->ImageData() ? image : nullptr;
}

namespace {

bool starts_with(const unsigned char* head, size_t length, const char* magic, size_t magic_length)
{
    return length >= magic_length && std::memcmp(head, magic, magic_length) == 0;
}

// The sizes of the info headers BMP files carry, from the OS/2 one to the fifth version.
bool bmp_info_size(uint32_t size)
{
    return size == 12 || size == 40 || size == 52 || size == 56 || size == 64 || size == 108 || size == 124;
}

} // namespace

FileImageFormat sniff(const unsigned char* head, size_t length)
{
    if (starts_with(head, length, "\x89PNG\r\n\x1a\n", 8))
        return FILE_IMAGE_PNG;
    if (starts_with(head, length, "\xFF\xD8\xFF", 3))
        return FILE_IMAGE_JPEG;
    if (starts_with(head, length, "GIF87a", 6) || starts_with(head, length, "GIF89a", 6))
        return FILE_IMAGE_GIF;
    if (starts_with(head, length, "II*\0", 4) || starts_with(head, length, "MM\0*", 4))
        return FILE_IMAGE_TIFF;
    // Two letters prove little, so the info header's size in bytes 14 to 17 must match too, hence
    // the 18 bytes.
    if (starts_with(head, length, "BM", 2) && length >= 18 && bmp_info_size(le32(head + 14)))
        return FILE_IMAGE_BMP;
    // Tried last, since it tests only whether field values are plausible.
    if (length >= 18 && tga_header_plausible(head))
        return FILE_IMAGE_TARGA;
    return FILE_IMAGE_UNKNOWN;
}

} // namespace stills
