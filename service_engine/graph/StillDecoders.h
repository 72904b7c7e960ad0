#pragma once
// The still-picture decoders behind Image's loaders, one per format the loaders take, and what
// they share: random access to the input (a file or memory) and the pixel budget. Every decoder
// reads the picture's size from its header, checks it against the budget and against the bytes
// the input holds, and only then allocates pixels; it gives an RGBA image or nothing.
// Stateless; each call runs on its caller's thread.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "gpu/Image.h"

namespace stills {

// Random access to the input, whether a file or memory.
struct Input {
    const unsigned char* bytes = nullptr; // memory input
    FILE* file = nullptr;                 // file input
    uint64_t size = 0;

    // False past the end, on a read error, and for a file while the process is ending.
    bool read(uint64_t offset, unsigned char* out, size_t length) const;
};

// Sequential reads through a buffer, for the decoders that walk their input byte by byte.
class Cursor {
public:
    explicit Cursor(const Input& input, uint64_t at = 0) : input_(input), at_(at) {}
    // False once the input has no more bytes.
    bool next(unsigned char& byte);
    // Up to `length` bytes; the count read.
    size_t take(unsigned char* out, size_t length);
    uint64_t at() const { return at_ - (end_ - next_); }

private:
    bool fill();

    const Input& input_;
    uint64_t at_;
    unsigned char buffer_[1 << 16];
    size_t next_ = 0, end_ = 0;
};

uint16_t le16(const unsigned char* p);
uint32_t le32(const unsigned char* p);
uint32_t be32(const unsigned char* p);

// The budget every format is held to: a picture of width x height, both above 0 and within the
// image limits.
bool within_budget(uint64_t width, uint64_t height);
// Whether `stored` bytes can hold `raw` bytes of samples packed at most `ratio` to one: a smaller
// input claims a picture it cannot hold, which a decoder would make of nothing.
bool can_hold(uint64_t stored, uint64_t raw, uint64_t ratio);
// An RGBA picture of a size within the budget; null when its memory cannot be had.
std::shared_ptr<Image> new_picture(unsigned width, unsigned height);
// The still format the bytes begin with (PNG, JPEG, BMP, GIF, TIFF, TGA); FILE_IMAGE_UNKNOWN for
// any other. `head` holds the input's first `length` bytes, at least kSniffBytes when it is that long.
constexpr size_t kSniffBytes = 32;
FileImageFormat sniff(const unsigned char* head, size_t length);

// Each decoder: top_first true puts the picture's top row first in the image.
std::shared_ptr<Image> decode_png(const Input& input, bool top_first);
std::shared_ptr<Image> decode_jpeg(const unsigned char* bytes, uint64_t length, bool top_first);
std::shared_ptr<Image> decode_tiff(const Input& input, bool top_first);
std::shared_ptr<Image> decode_gif(const Input& input, bool top_first);
std::shared_ptr<Image> decode_bmp(const Input& input, bool top_first);
std::shared_ptr<Image> decode_tga(const Input& input, bool top_first);
// TGA has no signature: whether an 18-byte header is one a TGA decoder takes.
bool tga_header_plausible(const unsigned char* head);

} // namespace stills
