// GIF by giflib: the first frame, at its own size, read line by line (never the whole file's
// frames at once).
#include <gif_lib.h>

#include <vector>

#include "graph/StillDecoders.h"

namespace stills {
// Named, as the files of this folder are built as one.
namespace gif_reading {

// An LZW code of 12 bits gives at most 4096 pixels: no GIF packs more than this into a byte.
constexpr uint64_t kMaxPixelsPerByte = 4096 * 8 / 12 + 1;

int gif_read(GifFileType* gif, GifByteType* out, int length)
{
    return length <= 0 ? 0 : int(static_cast<Cursor*>(gif->UserData)->take(out, size_t(length)));
}

struct GifCloser {
    void operator()(GifFileType* gif) const
    {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using Gif = std::unique_ptr<GifFileType, GifCloser>;

// Walks the extensions before the first frame; the transparent colour index of its graphic
// control, -1 for none. False on a broken stream or one that ends before a frame.
bool reach_first_frame(GifFileType* gif, int& transparent)
{
    transparent = -1;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) != GIF_OK)
            return false;
        if (record == IMAGE_DESC_RECORD_TYPE)
            return true;
        if (record != EXTENSION_RECORD_TYPE)
            return false;
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) != GIF_OK)
            return false;
        if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
            transparent = (block[1] & 1) ? block[4] : -1;
        while (block)
            if (DGifGetExtensionNext(gif, &block) != GIF_OK)
                return false;
    }
}

// Rows in the order they are stored: interlaced ones in four passes.
std::vector<unsigned> stored_row_order(unsigned height, bool interlaced)
{
    std::vector<unsigned> order;
    order.reserve(height);
    if (!interlaced) {
        for (unsigned y = 0; y < height; ++y)
            order.push_back(y);
        return order;
    }
    static const unsigned starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (unsigned y = starts[pass]; y < height; y += steps[pass])
            order.push_back(y);
    return order;
}

} // namespace gif_reading

std::shared_ptr<Image> decode_gif(const Input& input, bool top_first)
{
    using namespace gif_reading;
    Cursor cursor(input);
    int error = 0;
    Gif gif(DGifOpen(&cursor, gif_read, &error));
    int transparent = -1;
    if (!gif || !reach_first_frame(gif.get(), transparent) || DGifGetImageDesc(gif.get()) != GIF_OK)
        return {};
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!colours || frame.Width <= 0 || frame.Height <= 0 ||
        !within_budget(unsigned(frame.Width), unsigned(frame.Height)) ||
        !can_hold(input.size - cursor.at(), uint64_t(frame.Width) * unsigned(frame.Height), kMaxPixelsPerByte))
        return {};
    const unsigned width = unsigned(frame.Width), height = unsigned(frame.Height);
    auto image = new_picture(width, height);
    if (!image)
        return {};
    std::vector<GifPixelType> line(width);
    for (const unsigned y : stored_row_order(height, frame.Interlace)) {
        if (DGifGetLine(gif.get(), line.data(), int(width)) != GIF_OK)
            return {};
        unsigned char* target = image->ImageData() + size_t(top_first ? y : height - 1 - y) * width * 4;
        for (unsigned x = 0; x < width; ++x, target += 4) {
            const unsigned index = line[x];
            if (index < unsigned(colours->ColorCount)) {
                const GifColorType& colour = colours->Colors[index];
                target[0] = colour.Red;
                target[1] = colour.Green;
                target[2] = colour.Blue;
            }
            target[3] = int(index) == transparent ? 0 : 255;
        }
    }
    return image;
}

} // namespace stills
