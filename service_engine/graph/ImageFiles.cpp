// Still-image file operations of Image: decoding files and memory, encoding to files, streams and
// memory. TurboJPEG decodes JPEG whose type is known in advance; libpng decodes PNG straight into
// the image and encodes it (at zlib's fastest level: a 4096² quilt saves in a fraction of the
// default's time, for a somewhat larger file of the same pixels); FreeImage does everything else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <FreeImage.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <vector>

#include "core/Helpers.h"
#include "core/ProcessEnding.h"
#include "core/ProcessLogger.h"
#include "gpu/Image.h"

namespace {

void DLL_CALLCONV freeimage_message(FREE_IMAGE_FORMAT format, const char* message)
{
    // Decoders chatter (dozens of lines per TIFF): kept out of stderr, in the log at Debug.
    if (auto logger = process_logger()) {
        const char* name = FreeImage_GetFormatFromFIF(format);
        logger->log_message(ILogger::Debug, std::string("FreeImage (") + (name ? name : "?") + "): " +
                                                (message ? message : ""));
    }
}

// libtiff, under FreeImage, writes its own warnings and errors to stderr.
void tiff_message(const char* module, const char* format, va_list arguments)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    if (auto logger = process_logger())
        logger->log_message(ILogger::Debug, std::string("libtiff (") + (module ? module : "?") + "): " + text);
}

// FreeImage's plug-in registry lives for the whole process.
struct FreeImageLifetime {
    FreeImageLifetime()
    {
        FreeImage_Initialise(FALSE);
        FreeImage_SetOutputMessage(freeimage_message);
        TIFFSetErrorHandler(tiff_message);
        TIFFSetWarningHandler(tiff_message);
    }
    ~FreeImageLifetime() { FreeImage_DeInitialise(); }
    FreeImageLifetime(const FreeImageLifetime&) = delete;
    FreeImageLifetime& operator=(const FreeImageLifetime&) = delete;
};
const FreeImageLifetime freeimage_lifetime;

constexpr uint64_t kMaxInputBytes = Image::kMaxInputBytes;
constexpr size_t kReadChunk = size_t(8) << 20;

struct BitmapDeleter {
    void operator()(FIBITMAP* dib) const { FreeImage_Unload(dib); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

struct MemoryDeleter {
    void operator()(FIMEMORY* memory) const { FreeImage_CloseMemory(memory); }
};
using MemoryStream = std::unique_ptr<FIMEMORY, MemoryDeleter>;

struct TurboDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string lower_ascii(std::string text)
{
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string last_dot_piece(const std::string& path)
{
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

// Opens only regular files: a FIFO or device would block the open or the read for ever.
File open_regular_file(const std::string& path, uint64_t& size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        uint64_t(status.st_size) > kMaxInputBytes) {
        ::close(fd);
        return {};
    }
    File file(fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        return {};
    }
    size = uint64_t(status.st_size);
    return file;
}

// In chunks, so that a load stops within one of them once the process is ending. The buffer is reserved, not
// filled, up front: zeroing hundreds of MiB at once takes seconds on a loaded machine, and no
// ending could cut that short.
bool read_whole_file(FILE* file, uint64_t size, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    bytes.reserve(size_t(size));
    for (size_t done = 0; done < size_t(size);) {
        if (process_ending())
            return false;
        const size_t chunk = std::min(kReadChunk, size_t(size) - done);
        bytes.resize(done + chunk);
        if (std::fread(bytes.data() + done, 1, chunk, file) != chunk)
            return false;
        done += chunk;
    }
    return true;
}

// Random access to the input for the header readers, whether a file or memory.
struct Input {
    const unsigned char* bytes = nullptr; // memory input
    FILE* file = nullptr;                 // file input
    uint64_t size = 0;
    uint64_t base = 0; // where this input starts in the file, for a picture held inside another

    bool read(uint64_t offset, unsigned char* out, size_t length) const
    {
        if (offset > size || length > size - offset)
            return false;
        if (bytes) {
            std::copy(bytes + base + offset, bytes + base + offset + length, out);
            return true;
        }
        return !process_ending() && pread(fileno(file), out, length, off_t(base + offset)) == ssize_t(length);
    }

    // From `offset` to the end: a decoder reading an embedded picture is not held to its declared size.
    Input tail(uint64_t offset) const { return Input{bytes, file, size - std::min(offset, size), base + offset}; }
};

unsigned le16(const unsigned char* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }
uint32_t le32(const unsigned char* p) { return le16(p) | uint32_t(le16(p + 2)) << 16; }

// The fewest bytes an encoding can spend on `pixels`; an input shorter than that claims a
// picture it cannot hold (the decoders would make one of nothing, or read past the end).
// GIF: LZW codes of 12 bits cover at most 4096 pixels each, half of that bound is asked.
bool gif_allowed(const Input& input)
{
    unsigned char head[13];
    if (!input.read(0, head, sizeof head))
        return false;
    if (!Image::SizeAllowed(le16(head + 6), le16(head + 8)))
        return false;
    uint64_t at = 13;
    if (head[10] & 0x80)
        at += 3ull << ((head[10] & 7) + 1);
    // Extensions may come first; the first image descriptor gives the frame that is decoded.
    for (int blocks = 0; blocks < 4096; ++blocks) {
        unsigned char kind = 0;
        if (!input.read(at, &kind, 1))
            return false;
        if (kind == 0x2C) {
            unsigned char descriptor[10];
            if (!input.read(at, descriptor, sizeof descriptor))
                return false;
            const uint64_t w = le16(descriptor + 5), h = le16(descriptor + 7);
            if (!Image::SizeAllowed(w, h))
                return false;
            return input.size - at >= w * h / 8192;
        }
        if (kind != 0x21)
            return false;
        at += 2;
        for (int sub = 0; sub < 65536; ++sub) {
            unsigned char length = 0;
            if (!input.read(at, &length, 1))
                return false;
            at += 1 + length;
            if (length == 0)
                break;
        }
    }
    return false;
}

// TGA: uncompressed pixels are all stored; a run-length packet holds at most 128 pixels.
bool tga_allowed(const Input& input)
{
    unsigned char head[18];
    if (!input.read(0, head, sizeof head))
        return false;
    const uint64_t w = le16(head + 12), h = le16(head + 14);
    if (!Image::SizeAllowed(w, h))
        return false;
    const uint64_t pixel_bytes = (uint64_t(head[16]) + 7) / 8;
    const uint64_t map_bytes = head[1] ? uint64_t(le16(head + 5)) * ((uint64_t(head[7]) + 7) / 8) : 0;
    const uint64_t header = 18 + head[0] + map_bytes;
    const unsigned type = head[2];
    uint64_t needed = 0;
    if (type >= 1 && type <= 3)
        needed = w * h * pixel_bytes;
    else if (type >= 9 && type <= 11)
        needed = (w * h + 127) / 128 * (1 + pixel_bytes);
    return input.size >= header + needed;
}

// BMP: uncompressed rows are stored whole, each padded to four bytes. Run-length BMPs may
// skip pixels and have no such bound.
bool bmp_allowed(const Input& input)
{
    unsigned char head[34];
    if (!input.read(0, head, 18))
        return false;
    const uint32_t info_size = le32(head + 14);
    uint64_t w = 0, h = 0, bits = 0, compression = 0;
    if (info_size == 12) {
        if (!input.read(0, head, 26))
            return false;
        w = le16(head + 18);
        h = le16(head + 20);
        bits = le16(head + 24);
    } else {
        if (!input.read(0, head, 34))
            return false;
        const int32_t sw = int32_t(le32(head + 18)), sh = int32_t(le32(head + 22));
        if (sw <= 0 || sh == 0 || sh == INT32_MIN)
            return false;
        w = uint64_t(sw);
        h = uint64_t(sh < 0 ? -int64_t(sh) : sh);
        bits = le16(head + 28);
        compression = le32(head + 30);
    }
    if (!Image::SizeAllowed(w, h))
        return false;
    if (compression != 0 && compression != 3)
        return true;
    const uint64_t stride = (w * bits + 31) / 32 * 4;
    const uint64_t offset = le32(head + 10);
    return offset <= input.size && input.size - offset >= stride * h;
}

uint32_t be32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The most an ancillary chunk (text, tables, profiles) may hold; real files stay far below it.
constexpr uint32_t kMaxPngAncillaryChunk = uint32_t(8) << 20;

// Every chunk must fit in the file, and an ancillary one (lower-case first letter) in the limit.
// libpng allocates and clears a declared chunk before it finds the file too short for it: a
// 57-byte file could cost a gigabyte and seconds. The walk reads 8 bytes a chunk.
bool png_chunks_allowed(const Input& input)
{
    for (uint64_t at = 8;;) {
        unsigned char head[8];
        if (!input.read(at, head, sizeof head))
            return false; // ends without IEND, which libpng refuses too
        const uint32_t length = be32(head);
        if (length > PNG_UINT_31_MAX || uint64_t(length) + 4 > input.size - at - sizeof head)
            return false;
        if ((head[4] & 0x20) != 0 && length > kMaxPngAncillaryChunk)
            return false;
        if (std::memcmp(head + 4, "IEND", 4) == 0)
            return true;
        at += sizeof head + length + 4;
    }
}

// PNG: deflate packs at most 1032 bytes into one, and every row carries a filter byte.
bool png_allowed(const Input& input)
{
    unsigned char head[29];
    if (!input.read(0, head, sizeof head) || std::memcmp(head + 12, "IHDR", 4) != 0)
        return true; // not a PNG FreeImage takes: let it say so
    const uint64_t w = be32(head + 16), h = be32(head + 20);
    if (!Image::SizeAllowed(w, h))
        return false;
    static const unsigned channels[] = {1, 0, 3, 1, 2, 0, 4};
    const unsigned colour = head[25];
    const uint64_t bits = uint64_t(head[24]) * (colour < 7 ? std::max(channels[colour], 1u) : 1u);
    const uint64_t raw = h * (1 + (w * bits + 7) / 8);
    return input.size >= raw / 1032;
}

// ICO: FreeImage decodes the first entry, and one stored as PNG goes to its own PNG reader, which
// has none of the limits ours has: that PNG must pass our checks.
bool ico_allowed(const Input& input)
{
    unsigned char head[6 + 16];
    if (!input.read(0, head, sizeof head) || le16(head) != 0 || le16(head + 4) == 0)
        return true; // not an icon FreeImage takes: let it say so
    const Input picture = input.tail(le32(head + 6 + 12));
    unsigned char signature[8];
    if (!picture.read(0, signature, sizeof signature) || png_sig_cmp(signature, 0, sizeof signature) != 0)
        return true;
    return png_allowed(picture) && png_chunks_allowed(picture);
}

// JPEG: every 8x8 block of the first component costs at least one bit.
bool jpeg_length_allowed(uint64_t width, uint64_t height, uint64_t length)
{
    return length >= width * height / 1024;
}

// What can be told from the header alone, before FreeImage sizes anything from it.
bool own_header_allows(FREE_IMAGE_FORMAT type, const Input& input)
{
    switch (type) {
    case FIF_GIF: return gif_allowed(input);
    case FIF_TARGA: return tga_allowed(input);
    case FIF_BMP: return bmp_allowed(input);
    case FIF_PNG: return png_allowed(input);
    case FIF_ICO: return ico_allowed(input);
    default: return true;
    }
}

std::shared_ptr<Image> decode_jpeg(const unsigned char* bytes, unsigned long length, bool top_first)
{
    std::unique_ptr<void, TurboDeleter> handle(tjInitDecompress());
    if (!handle)
        return {};
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle.get(), bytes, length, &width, &height, &subsampling, &colorspace) != 0)
        return {};
    if (width <= 0 || height <= 0 || !Image::SizeAllowed(unsigned(width), unsigned(height)) ||
        !jpeg_length_allowed(unsigned(width), unsigned(height), length))
        return {};
    auto image = std::make_shared<Image>(unsigned(width), unsigned(height), PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    unsigned char* data = image->ImageData();
    if (!data)
        return {};
    const int flags = TJFLAG_FASTDCT | (top_first ? 0 : TJFLAG_BOTTOMUP);
    // A warning (say, a stream that ends early) still leaves a whole picture; only a fatal
    // error loses it.
    if (tjDecompress2(handle.get(), bytes, length, data, width, 0, height, TJPF_RGBA, flags) != 0 &&
        tjGetErrorCode(handle.get()) == TJERR_FATAL)
        return {};
    return image;
}

// libpng reads through the same random access as the header readers.
struct PngReading {
    const Input* input;
    uint64_t offset;
};

void png_read_input(png_structp png, png_bytep out, png_size_t length)
{
    auto* reading = static_cast<PngReading*>(png_get_io_ptr(png));
    if (!reading->input->read(reading->offset, out, length))
        png_error(png, "truncated");
    reading->offset += length;
}

void png_read_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_read_ignore(png_structp, png_const_charp) {}

// The header and the transforms to 8-bit RGBA; false when the file is no PNG it can take. Holds
// nothing that a jump out of libpng would have to release.
bool png_read_header(png_structp png, png_infop info, png_uint_32& width, png_uint_32& height)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_user_limits(png, Image::kMaxSide, Image::kMaxSide);
    // Bounds what compressed text and profiles may inflate to.
    png_set_chunk_malloc_max(png, kMaxPngAncillaryChunk);
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    const int colour = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (colour == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (transparency)
        png_set_tRNS_to_alpha(png);
    if (depth == 16)
        png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    if (!(colour & PNG_COLOR_MASK_ALPHA) && !transparency)
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    // The rule FreeImage applies to grey and truecolour, for palettes too (libpng corrects the
    // palette's colours; FreeImage's own palettes come corrected only when libpng has some other
    // transformation to make of them).
    if (double gamma = 0; png_get_gAMA(png, info, &gamma))
        png_set_gamma(png, 2.2, gamma);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return width > 0 && height > 0 && png_get_rowbytes(png, info) == png_size_t(width) * 4;
}

bool png_read_rows(png_structp png, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

struct PngReadDeleter {
    png_structp png;
    png_infop info;
    ~PngReadDeleter() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Every PNG as 8-bit RGBA, decoded in one pass straight into the image. The pixels are those of
// the general loader: palettes, grey and transparency expanded, 16 bits cut to their high byte,
// and a file gamma applied against a 2.2 screen, whatever the colour type.
std::shared_ptr<Image> decode_png(const Input& input, bool top_first)
{
    unsigned char signature[8];
    if (!input.read(0, signature, sizeof signature) || png_sig_cmp(signature, 0, sizeof signature) != 0 ||
        !png_allowed(input) || !png_chunks_allowed(input))
        return {};
    PngReadDeleter reader{png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_read_fail, png_read_ignore),
                          nullptr};
    if (!reader.png || !(reader.info = png_create_info_struct(reader.png)))
        return {};
    PngReading reading{&input, 0};
    png_set_read_fn(reader.png, &reading, png_read_input);
    png_uint_32 width = 0, height = 0;
    if (!png_read_header(reader.png, reader.info, width, height) || !Image::SizeAllowed(width, height))
        return {};
    auto image = std::make_shared<Image>(width, height, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    unsigned char* data = image->ImageData();
    if (!data)
        return {};
    std::vector<png_bytep> rows(height);
    for (png_uint_32 r = 0; r < height; ++r)
        rows[r] = data + size_t(top_first ? r : height - 1 - r) * width * 4;
    return png_read_rows(reader.png, rows.data()) ? image : nullptr;
}

bool header_fits(FIBITMAP* header, FREE_IMAGE_FORMAT type, uint64_t length)
{
    if (!header || !Image::SizeAllowed(FreeImage_GetWidth(header), FreeImage_GetHeight(header)))
        return false;
    return type != FIF_JPEG || jpeg_length_allowed(FreeImage_GetWidth(header), FreeImage_GetHeight(header), length);
}

std::shared_ptr<Image> image_from_bitmap(Bitmap dib, bool top_first)
{
    if (!dib)
        return {};
    if (FreeImage_GetImageType(dib.get()) != FIT_BITMAP || FreeImage_GetBPP(dib.get()) != 32)
        dib.reset(FreeImage_ConvertTo32Bits(dib.get()));
    if (!dib || FreeImage_GetImageType(dib.get()) != FIT_BITMAP || FreeImage_GetBPP(dib.get()) != 32)
        return {};
    const unsigned width = FreeImage_GetWidth(dib.get());
    const unsigned height = FreeImage_GetHeight(dib.get());
    if (width == 0 || height == 0 || !Image::SizeAllowed(width, height))
        return {};
    auto image = std::make_shared<Image>(width, height, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    unsigned char* data = image->ImageData();
    if (!data)
        return {};
    // FreeImage keeps the bottom row first.
    for (unsigned r = 0; r < height; ++r) {
        const BYTE* source = FreeImage_GetScanLine(dib.get(), int(top_first ? height - 1 - r : r));
        unsigned char* target = data + size_t(r) * width * 4;
        for (unsigned x = 0; x < width; ++x, source += 4, target += 4) {
            target[0] = source[FI_RGBA_RED];
            target[1] = source[FI_RGBA_GREEN];
            target[2] = source[FI_RGBA_BLUE];
            target[3] = source[FI_RGBA_ALPHA];
        }
    }
    return image;
}

std::shared_ptr<Image> load_freeimage_memory(FileImageFormat given, const unsigned char* bytes, unsigned long length,
                                             bool flip)
{
    MemoryStream stream(FreeImage_OpenMemory(const_cast<BYTE*>(bytes), DWORD(length)));
    if (!stream)
        return {};
    FREE_IMAGE_FORMAT type = FREE_IMAGE_FORMAT(given);
    bool top_first = flip;
    if (given == FILE_IMAGE_UNKNOWN) {
        type = FreeImage_GetFileTypeFromMemory(stream.get(), 0);
        if (type == FIF_UNKNOWN)
            return {};
        // Callers of the detecting loader rely on these three arriving top row first with flip false.
        if (type == FIF_BMP || type == FIF_JPEG || type == FIF_PNG)
            top_first = !flip;
    }
    if (type == FIF_PNG)
        return decode_png(Input{bytes, nullptr, length}, top_first);
    if (!own_header_allows(type, Input{bytes, nullptr, length}))
        return {};
    if (FreeImage_FIFSupportsNoPixels(type)) {
        Bitmap header(FreeImage_LoadFromMemory(type, stream.get(), FIF_LOAD_NOPIXELS));
        if (!header_fits(header.get(), type, length))
            return {};
        FreeImage_SeekMemory(stream.get(), 0, SEEK_SET);
    }
    return image_from_bitmap(Bitmap(FreeImage_LoadFromMemory(type, stream.get(), 0)), top_first);
}

// The stream handed to FreeImage, remembering how far the encoder wrote.
struct TrackedStream {
    FILE* file;
    long end;
};

unsigned DLL_CALLCONV read_proc(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    if (process_ending())
        return 0;
    return unsigned(std::fread(buffer, size, count, static_cast<TrackedStream*>(handle)->file));
}

unsigned DLL_CALLCONV write_proc(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    auto* stream = static_cast<TrackedStream*>(handle);
    const size_t written = std::fwrite(buffer, size, count, stream->file);
    stream->end = std::max(stream->end, std::ftell(stream->file));
    return unsigned(written);
}

int DLL_CALLCONV seek_proc(fi_handle handle, long offset, int origin)
{
    return std::fseek(static_cast<TrackedStream*>(handle)->file, offset, origin);
}

long DLL_CALLCONV tell_proc(fi_handle handle)
{
    return std::ftell(static_cast<TrackedStream*>(handle)->file);
}

std::shared_ptr<Image> load_freeimage_file(FREE_IMAGE_FORMAT type, FILE* file, uint64_t size, bool top_first)
{
    if (type == FIF_PNG)
        return decode_png(Input{nullptr, file, size}, top_first);
    if (type == FIF_UNKNOWN || !own_header_allows(type, Input{nullptr, file, size}))
        return {};
    FreeImageIO io{read_proc, write_proc, seek_proc, tell_proc};
    TrackedStream stream{file, 0};
    if (FreeImage_FIFSupportsNoPixels(type)) {
        Bitmap header(FreeImage_LoadFromHandle(type, &io, &stream, FIF_LOAD_NOPIXELS));
        if (!header_fits(header.get(), type, size) || std::fseek(file, 0, SEEK_SET) != 0)
            return {};
    }
    return image_from_bitmap(Bitmap(FreeImage_LoadFromHandle(type, &io, &stream, 0)), top_first);
}

FREE_IMAGE_FORMAT output_format(const std::string& extension)
{
    static const std::map<std::string, FREE_IMAGE_FORMAT> formats = {
        {"png", FIF_PNG}, {"jpeg", FIF_JPEG}, {"jpg", FIF_JPEG}, {"tga", FIF_TARGA}, {"bmp", FIF_BMP}};
    const auto found = formats.find(extension);
    return found == formats.end() ? FIF_UNKNOWN : found->second;
}

// Where R, G, B and A sit in one pixel of a savable format; a negative alpha means opaque.
struct SaveLayout {
    unsigned bytes;
    int red, green, blue, alpha;
};

bool save_layout(PixelFormats format, SaveLayout& layout)
{
    switch (format) {
    case PF_RED:
        layout = {1, 0, 0, 0, -1};
        return true;
    case PF_RGB:
    case PF_SRGB:
        layout = {3, 0, 1, 2, -1};
        return true;
    case PF_RGBA:
    case PF_SRGB_ALPHA:
        layout = {4, 0, 1, 2, 3};
        return true;
    case PF_BGRA:
        layout = {4, 2, 1, 0, 3};
        return true;
    default:
        return false;
    }
}

void png_write_data(png_structp png, png_bytep data, png_size_t length)
{
    auto* stream = static_cast<TrackedStream*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, stream->file) != length)
        png_error(png, "write failed");
    stream->end = std::max(stream->end, std::ftell(stream->file));
}

void png_flush_data(png_structp) {}

void png_fail(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void png_ignore(png_structp, png_const_charp) {}

// One PNG of `rows`, as set up by encode_png. No object with a destructor lives in this frame:
// libpng reports errors by longjmp.
bool write_png(TrackedStream& stream, unsigned width, unsigned height, int color_type, bool strip_filler, bool bgr,
               png_bytep* rows)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &stream, png_write_data, png_flush_data);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP);
    png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    if (strip_filler)
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    if (bgr)
        png_set_bgr(png);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Rows go to libpng as they are, top row first. An image whose alpha is below 255 anywhere keeps
// its alpha; an opaque one is stored as RGB (grey for one channel), which loses nothing.
Results encode_png(unsigned width, unsigned height, const SaveLayout& layout, const unsigned char* data,
                   TrackedStream& stream)
{
    const size_t pitch = size_t(width) * layout.bytes;
    bool opaque = layout.alpha < 0;
    if (!opaque) {
        opaque = true;
        const unsigned char* alpha = data + layout.alpha;
        for (size_t i = 0, n = size_t(width) * height; i < n && opaque; ++i, alpha += layout.bytes)
            opaque = *alpha == 255;
    }
    std::vector<png_bytep> rows(height);
    for (unsigned y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(data + y * pitch);
    int color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    if (layout.bytes == 1)
        color_type = PNG_COLOR_TYPE_GRAY;
    else if (opaque)
        color_type = PNG_COLOR_TYPE_RGB;
    const bool strip_filler = layout.bytes == 4 && opaque;
    const bool bgr = layout.red == 2;
    return write_png(stream, width, height, color_type, strip_filler, bgr, rows.data()) ? Completion : Failure;
}

Results encode(FREE_IMAGE_FORMAT type, unsigned width, unsigned height, PixelFormats format,
               const unsigned char* data, TrackedStream& stream)
{
    SaveLayout layout{};
    if (!stream.file || !data || !save_layout(format, layout))
        return Failure;
    if (type == FIF_PNG)
        return width > 0 && height > 0 ? encode_png(width, height, layout, data, stream) : Failure;
    // JPEG carries no alpha.
    const unsigned bpp = type == FIF_JPEG ? 24 : 32;
    Bitmap dib(FreeImage_Allocate(int(width), int(height), int(bpp)));
    if (!dib)
        return Failure;
    const unsigned step = bpp / 8;
    for (unsigned y = 0; y < height; ++y) {
        const unsigned char* source = data + size_t(y) * width * layout.bytes;
        BYTE* target = FreeImage_GetScanLine(dib.get(), int(height - 1 - y));
        for (unsigned x = 0; x < width; ++x, source += layout.bytes, target += step) {
            target[FI_RGBA_RED] = source[layout.red];
            target[FI_RGBA_GREEN] = source[layout.green];
            target[FI_RGBA_BLUE] = source[layout.blue];
            if (bpp == 32)
                target[FI_RGBA_ALPHA] = layout.alpha < 0 ? 255 : source[layout.alpha];
        }
    }
    FreeImageIO io{read_proc, write_proc, seek_proc, tell_proc};
    return FreeImage_SaveToHandle(type, dib.get(), &io, &stream, 0) ? Completion : Failure;
}

} // namespace

FileImageFormat GetImageFormat(const std::string& path)
{
    static const std::map<std::string, FileImageFormat> formats = {
        {"bmp", FILE_IMAGE_BMP},     {"ico", FILE_IMAGE_ICO},      {"jpeg", FILE_IMAGE_JPEG},
        {"jpg", FILE_IMAGE_JPEG},    {"jng", FILE_IMAGE_JNG},      {"koa", FILE_IMAGE_KOALA},
        {"lbm", FILE_IMAGE_LBM},     {"iff", FILE_IMAGE_LBM},      {"mng", FILE_IMAGE_MNG},
        {"pbm", FILE_IMAGE_PBM},     {"pbmraw", FILE_IMAGE_PBMRAW}, {"pcd", FILE_IMAGE_PCD},
        {"pcx", FILE_IMAGE_PCX},     {"pgm", FILE_IMAGE_PGM},      {"pgmraw", FILE_IMAGE_PGMRAW},
        {"png", FILE_IMAGE_PNG},     {"ppm", FILE_IMAGE_PPM},      {"ppmraw", FILE_IMAGE_PPMRAW},
        {"ras", FILE_IMAGE_RAS},     {"tga", FILE_IMAGE_TARGA},    {"tif", FILE_IMAGE_TIFF},
        {"tiff", FILE_IMAGE_TIFF},   {"wbmp", FILE_IMAGE_WBMP},    {"psd", FILE_IMAGE_PSD},
        {"cut", FILE_IMAGE_CUT},     {"xbm", FILE_IMAGE_XBM},      {"xpm", FILE_IMAGE_XPM},
        {"dds", FILE_IMAGE_DDS},     {"gif", FILE_IMAGE_GIF},      {"hdr", FILE_IMAGE_HDR},
        {"g3", FILE_IMAGE_FAXG3},    {"sgi", FILE_IMAGE_SGI},      {"exr", FILE_IMAGE_EXR},
        {"j2k", FILE_IMAGE_J2K},     {"jp2", FILE_IMAGE_JP2},      {"pfm", FILE_IMAGE_PFM},
        {"pct", FILE_IMAGE_PICT},    {"pict", FILE_IMAGE_PICT},    {"raw", FILE_IMAGE_RAW},
        {"webp", FILE_IMAGE_WEBP},   {"jxr", FILE_IMAGE_JXR},
    };
    const auto found = formats.find(lower_ascii(last_dot_piece(path)));
    return found == formats.end() ? FILE_IMAGE_UNKNOWN : found->second;
}

std::shared_ptr<Image> Image::LoadImage(const std::wstring& path, bool flip)
{
    std::string narrow;
    try {
        transform_to(narrow, path);
    } catch (...) {
        return {};
    }
    return LoadImage(narrow, flip);
}

std::shared_ptr<Image> Image::LoadImage(const std::string& path, bool flip)
{
    uint64_t size = 0;
    File file = open_regular_file(path, size);
    if (!file)
        return {};
    const FileImageFormat type = GetImageFormat(path);
    std::shared_ptr<Image> image;
    if (type == FILE_IMAGE_JPEG) {
        // Read whole only when it starts as a JPEG does.
        unsigned char start[2] = {};
        if (!Input{nullptr, file.get(), size}.read(0, start, sizeof start) || start[0] != 0xFF || start[1] != 0xD8)
            return {};
        std::vector<unsigned char> bytes;
        if (!read_whole_file(file.get(), size, bytes))
            return {};
        image = decode_jpeg(bytes.data(), bytes.size(), flip);
    } else {
        image = load_freeimage_file(FREE_IMAGE_FORMAT(type), file.get(), size, flip);
    }
    if (!image)
        return {};
    unsigned columns = 1, rows = 1;
    float aspect = 1.0f;
    ParseQuiltSettingsFromFilename(path, columns, rows, aspect);
    image->SetQuiltSettings(columns, rows, aspect);
    return image;
}

std::shared_ptr<Image> Image::LoadImage(FileImageFormat type, const unsigned char* bytes, unsigned long length,
                                        bool flip)
{
    if (!bytes || length == 0 || length > kMaxInputBytes)
        return {};
    if (type == FILE_IMAGE_JPEG)
        return decode_jpeg(bytes, length, flip);
    return load_freeimage_memory(type, bytes, length, flip);
}

Results Image::SaveImage(const std::wstring& path, bool overwrite)
{
    std::string narrow;
    try {
        transform_to(narrow, path);
    } catch (...) {
        return Failure;
    }
    return SaveImage(narrow, overwrite);
}

Results Image::SaveImage(const std::string& path, bool overwrite)
{
    if (path.empty())
        return Failure;
    const FREE_IMAGE_FORMAT type = output_format(lower_ascii(last_dot_piece(path)));
    SaveLayout layout{};
    // Refused before the file is opened, so that an existing file is left as it was.
    if (type == FIF_UNKNOWN || !save_layout(format_, layout))
        return Failure;
    bool kept_old_file = false;
    File file;
    if (!overwrite) {
        file.reset(std::fopen(path.c_str(), "r+b"));
        kept_old_file = bool(file);
    }
    if (!file)
        file.reset(std::fopen(path.c_str(), "w+b"));
    if (!file)
        return Failure;

    TrackedStream stream{file.get(), 0};
    Results result = Failure;
    {
        std::lock_guard lock(mutex_);
        result = encode(type, width_, height_, format_, data_.get(), stream);
    }
    if (std::fflush(file.get()) != 0)
        result = Failure;
    // An existing file written from its start keeps its old tail unless cut to the new length.
    if (kept_old_file && result == Completion && ftruncate(fileno(file.get()), stream.end) != 0)
        result = Failure;
    return result;
}

Results Image::SaveImage(std::string extension, FILE* stream)
{
    extension = lower_ascii(extension);
    extension.erase(0, extension.find_first_not_of('.'));
    const FREE_IMAGE_FORMAT type = output_format(extension);
    if (type == FIF_UNKNOWN || !stream)
        return Failure;
    TrackedStream tracked{stream, 0};
    std::lock_guard lock(mutex_);
    return encode(type, width_, height_, format_, data_.get(), tracked);
}

Results Image::SaveImage(std::string extension, std::shared_ptr<unsigned char>& buffer, size_t& length)
{
    buffer.reset();
    length = 0;
    char* block = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&block, &size);
    if (!stream)
        return Failure;
    Results result = SaveImage(std::move(extension), stream);
    if (std::fflush(stream) != 0)
        result = Failure;
    std::fclose(stream);
    if (result != Completion) {
        std::free(block);
        return result;
    }
    buffer.reset(reinterpret_cast<unsigned char*>(block), [](unsigned char* p) { std::free(p); });
    length = size;
    return result;
}
