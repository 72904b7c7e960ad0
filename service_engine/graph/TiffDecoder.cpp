// TIFF by libtiff: the first directory, through libtiff's RGBA reader, with libtiff's own
// allocations held to the picture budget.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/ProcessLogger.h"
#include "graph/StillDecoders.h"

namespace stills {
// Named, as the files of this folder are built as one.
namespace tiff_reading {

static_assert(std::endian::native == std::endian::little, "libtiff's ABGR words are R, G, B, A bytes here");

// The largest single buffer libtiff may take: one strip or tile of a picture within the budget.
constexpr tmsize_t kMaxTiffAllocation = tmsize_t(Image::kMaxSide) * Image::kMaxSide * 4;

// Decoders chatter (dozens of lines per file): kept out of stderr, in the log at Debug.
int tiff_message(TIFF*, void*, const char* module, const char* format, va_list arguments)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    if (auto logger = process_logger())
        logger->log_message(ILogger::Debug, std::string("libtiff (") + (module ? module : "?") + "): " + text);
    return 1;
}

struct TiffStream {
    const Input* input;
    uint64_t at;
};

tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t length)
{
    auto* stream = static_cast<TiffStream*>(handle);
    if (length <= 0 || stream->at >= stream->input->size)
        return 0;
    const size_t count = size_t(std::min<uint64_t>(uint64_t(length), stream->input->size - stream->at));
    if (!stream->input->read(stream->at, static_cast<unsigned char*>(out), count))
        return -1;
    stream->at += count;
    return tmsize_t(count);
}

tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence)
{
    auto* stream = static_cast<TiffStream*>(handle);
    const uint64_t base = whence == SEEK_CUR ? stream->at : whence == SEEK_END ? stream->input->size : 0;
    stream->at = base + offset;
    return stream->at;
}

int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffStream*>(handle)->input->size; }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

Tiff open_tiff(TiffStream& stream)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return {};
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_message, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_message, nullptr);
    // "m": no mapping, every read goes through the input.
    Tiff tiff(TIFFClientOpenExt("still", "rm", &stream, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                tiff_map, tiff_unmap, options));
    TIFFOpenOptionsFree(options);
    return tiff;
}

// How far each compression the loader takes can pack samples at most; others are refused,
// fax and the newer codecs pack a blank picture past any bound worth checking.
uint64_t packing_ratio(uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;
    case COMPRESSION_JPEG: return 2048;
    case COMPRESSION_LZW: return 4096;
    default: return 0;
    }
}

// The strips (or tiles) must hold, inside the file, what the picture's samples could pack into.
bool stored_bytes_can_hold(TIFF* tiff, uint64_t input_size, uint64_t raw)
{
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    const uint64_t ratio = packing_ratio(compression);
    if (ratio == 0)
        return false;
    const bool tiled = TIFFIsTiled(tiff);
    const uint32_t pieces = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const uint64_t* offsets = nullptr;
    const uint64_t* counts = nullptr;
    if (pieces == 0 || !TIFFGetField(tiff, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
        !TIFFGetField(tiff, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets ||
        !counts)
        return false;
    uint64_t stored = 0;
    for (uint32_t i = 0; i < pieces; ++i) {
        if (offsets[i] < input_size)
            stored += std::min(counts[i], input_size - offsets[i]);
    }
    return can_hold(stored, raw, ratio);
}

// libtiff's RGBA reader multiplies colour by an unassociated alpha; the loader's pictures keep
// colour and alpha apart.
void unpremultiply(unsigned char* data, uint64_t pixels)
{
    for (uint64_t i = 0; i < pixels; ++i, data += 4) {
        const unsigned alpha = data[3];
        if (alpha == 0 || alpha == 255)
            continue;
        for (int c = 0; c < 3; ++c)
            data[c] = static_cast<unsigned char>(std::min(255u, (data[c] * 255u + alpha / 2) / alpha));
    }
}

bool has_unassociated_alpha(TIFF* tiff)
{
    uint16_t count = 0;
    const uint16_t* kinds = nullptr;
    return TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count > 0 && kinds &&
           kinds[0] == EXTRASAMPLE_UNASSALPHA;
}

} // namespace tiff_reading

std::shared_ptr<Image> decode_tiff(const Input& input, bool top_first)
{
    using namespace tiff_reading;
    TiffStream stream{&input, 0};
    Tiff tiff = open_tiff(stream);
    if (!tiff)
        return {};
    uint32_t width = 0, height = 0;
    uint16_t samples = 1, bits = 1;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    char message[1024] = {};
    if (!within_budget(width, height) || !TIFFRGBAImageOK(tiff.get(), message) ||
        !stored_bytes_can_hold(tiff.get(), input.size, (uint64_t(width) * samples * bits + 7) / 8 * height))
        return {};
    auto image = new_picture(width, height);
    if (!image)
        return {};
    TIFFRGBAImage reader{};
    if (!TIFFRGBAImageBegin(&reader, tiff.get(), 1, message))
        return {};
    reader.req_orientation = top_first ? ORIENTATION_TOPLEFT : ORIENTATION_BOTLEFT;
    const int read = TIFFRGBAImageGet(&reader, reinterpret_cast<uint32_t*>(image->ImageData()), width, height);
    TIFFRGBAImageEnd(&reader);
    if (!read)
        return {};
    if (has_unassociated_alpha(tiff.get()))
        unpremultiply(image->ImageData(), uint64_t(width) * height);
    return image;
}

} // namespace stills
