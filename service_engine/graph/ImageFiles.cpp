// Still-image file operations of Image: decoding files and memory, encoding to files, streams and
// memory. Pictures from outside are decoded only by the decoders of graph/StillDecoders.h, each
// behind the same pixel budget; libpng encodes PNG (at zlib's fastest level: a 4096² quilt saves in
// a fraction of the default's time, for a somewhat larger file of the same pixels) and FreeImage
// the other saved formats. FreeImage reads nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <FreeImage.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <vector>

#include "core/Helpers.h"
#include "core/ProcessEnding.h"
#include "core/ProcessLogger.h"
#include "gpu/Image.h"
#include "graph/StillDecoders.h"

namespace {

void DLL_CALLCONV freeimage_message(FREE_IMAGE_FORMAT format, const char* message)
{
    if (auto logger = process_logger()) {
        const char* name = FreeImage_GetFormatFromFIF(format);
        logger->log_message(ILogger::Debug, std::string("FreeImage (") + (name ? name : "?") + "): " +
                                                (message ? message : ""));
    }
}

// FreeImage's plug-in registry lives for the whole process.
struct FreeImageLifetime {
    FreeImageLifetime()
    {
        FreeImage_Initialise(FALSE);
        FreeImage_SetOutputMessage(freeimage_message);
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
File open_regular_file(const std::string& path, uint64_t& size, uint64_t largest = kMaxInputBytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        uint64_t(status.st_size) > largest) {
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

// The decoder of each still format; every other type gives nothing.
std::shared_ptr<Image> decode(FileImageFormat type, const stills::Input& input, bool top_first)
{
    switch (type) {
    case FILE_IMAGE_PNG: return stills::decode_png(input, top_first);
    case FILE_IMAGE_TIFF: return stills::decode_tiff(input, top_first);
    case FILE_IMAGE_GIF: return stills::decode_gif(input, top_first);
    case FILE_IMAGE_BMP: return stills::decode_bmp(input, top_first);
    case FILE_IMAGE_TARGA: return stills::decode_tga(input, top_first);
    case FILE_IMAGE_JPEG:
        if (input.bytes)
            return stills::decode_jpeg(input.bytes, input.size, top_first);
        break;
    default: break;
    }
    return {};
}

FileImageFormat sniff_input(const stills::Input& input)
{
    unsigned char head[stills::kSniffBytes] = {};
    const size_t length = size_t(std::min<uint64_t>(input.size, sizeof head));
    return input.read(0, head, length) ? stills::sniff(head, length) : FILE_IMAGE_UNKNOWN;
}

// The stream handed to the encoders, remembering how far they wrote.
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
    const stills::Input input{nullptr, file.get(), size};
    std::shared_ptr<Image> image;
    if (type == FILE_IMAGE_JPEG) {
        // The JPEG decoder reads from memory: the file is read whole, only when it starts as a JPEG does.
        std::vector<unsigned char> bytes;
        if (sniff_input(input) != FILE_IMAGE_JPEG || !read_whole_file(file.get(), size, bytes))
            return {};
        image = stills::decode_jpeg(bytes.data(), bytes.size(), flip);
    } else {
        image = decode(type, input, flip);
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
    const stills::Input input{bytes, nullptr, length};
    if (type != FILE_IMAGE_UNKNOWN)
        return decode(type, input, flip);
    type = sniff_input(input);
    // Callers of the detecting loader rely on these three arriving top row first with flip false.
    const bool inverted = type == FILE_IMAGE_BMP || type == FILE_IMAGE_JPEG || type == FILE_IMAGE_PNG;
    return decode(type, input, inverted ? !flip : flip);
}

FileImageFormat DetectImageFormat(const unsigned char* bytes, unsigned long length)
{
    return bytes ? sniff_input(stills::Input{bytes, nullptr, length}) : FILE_IMAGE_UNKNOWN;
}

FileImageFormat DetectImageFileFormat(const std::string& path)
{
    // Whatever its size: a file too large to load is still of its format.
    uint64_t size = 0;
    File file = open_regular_file(path, size, UINT64_MAX);
    return file ? sniff_input(stills::Input{nullptr, file.get(), size}) : FILE_IMAGE_UNKNOWN;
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
