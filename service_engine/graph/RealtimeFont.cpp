#include "graph/RealtimeFont.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/Helpers.h"
#include "gpu/Image.h"

namespace {

constexpr wchar_t kLastPreloaded = 256;

std::shared_ptr<Image> make_rgba(unsigned width, unsigned height)
{
    return std::make_shared<Image>(width, height, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
}

// Reads a rendered FreeType bitmap as 8-bit coverage whatever its row order or depth. Rows are
// `pitch` bytes apart (not `width`): FreeType may pad them. Only 8-bit grey and 1-bit mono
// bitmaps (a font's embedded strikes) carry coverage; anything else reads as no bitmap.
class Coverage {
public:
    explicit Coverage(const FT_Bitmap& bitmap) : bitmap_(bitmap)
    {
        usable_ = bitmap.buffer && bitmap.width > 0 &&
                  (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY || bitmap.pixel_mode == FT_PIXEL_MODE_MONO);
    }
    bool usable() const { return usable_; }
    unsigned width() const { return usable_ ? bitmap_.width : 0; }
    unsigned rows() const { return bitmap_.rows; }
    unsigned char at(unsigned x, unsigned r) const
    {
        if (!usable_ || x >= bitmap_.width || r >= bitmap_.rows)
            return 0;
        const long step = bitmap_.pitch;
        // A negative pitch means the rows run bottom to top in the buffer.
        const unsigned stored = step >= 0 ? r : bitmap_.rows - 1 - r;
        const unsigned char* row = bitmap_.buffer + static_cast<size_t>(stored) * static_cast<size_t>(std::labs(step));
        if (bitmap_.pixel_mode == FT_PIXEL_MODE_MONO)
            return (row[x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
        return row[x];
    }

private:
    const FT_Bitmap& bitmap_;
    bool usable_ = false;
};

} // namespace

RealtimeFont::RealtimeFont(const unsigned char* bytes, std::size_t length, unsigned pixel_size)
{
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        return;
    library_ = library;
    FT_Face face = nullptr;
    if (!bytes || length == 0 || length > static_cast<std::size_t>(LONG_MAX) ||
        FT_New_Memory_Face(library, bytes, static_cast<FT_Long>(length), 0, &face) != 0)
        return;
    face_ = face;
    preload(pixel_size);
}

RealtimeFont::RealtimeFont(const std::wstring& path, unsigned pixel_size)
{
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        return;
    library_ = library;
    std::string utf8;
    try {
        transform_to(utf8, path);
    } catch (const std::exception&) {
        return; // not a text of Unicode code points: no file has that name
    }
    // A NUL would cut the name short and open some other file.
    if (utf8.empty() || utf8.find('\0') != std::string::npos)
        return;
    FT_Face face = nullptr;
    if (FT_New_Face(library, utf8.c_str(), 0, &face) != 0)
        return;
    face_ = face;
    preload(pixel_size);
}

RealtimeFont::~RealtimeFont()
{
    glyph_map_.clear();
    if (face_)
        FT_Done_Face(face_);
    if (library_)
        FT_Done_FreeType(library_);
}

void RealtimeFont::preload(unsigned pixel_size)
{
    // A face that takes no size (a bitmap font without that strike) cannot rasterise anything.
    if (FT_Set_Pixel_Sizes(face_, 0, pixel_size) != 0) {
        FT_Done_Face(face_);
        face_ = nullptr;
        return;
    }
    for (wchar_t c = 0; c <= kLastPreloaded; ++c)
        AddCharacterToGlyphMap(255, 255, 255, c);
}

Results RealtimeFont::AddCharacterToGlyphMap(unsigned char first, unsigned char second, unsigned char third,
                                             wchar_t character)
{
    if (!face_)
        return Failure;
    // Load flag 4 renders the glyph into a coverage bitmap as it loads.
    const bool failed = FT_Load_Char(face_, static_cast<FT_ULong>(character), FT_LOAD_RENDER) != 0;
    // After a failed load the slot's bitmap is not trusted: the character becomes a blank cell.
    static const FT_Bitmap kNoBitmap{};
    const Coverage coverage(failed ? kNoBitmap : face_->glyph->bitmap);

    unsigned width = coverage.width();
    unsigned height = coverage.rows() + 2;
    if (!coverage.usable()) {
        if (glyph_map_.empty())
            return Failure;
        // A character without a bitmap (the space) gets the size of an average cached glyph.
        uint64_t widths = 0, heights = 0;
        for (const auto& [code, glyph] : glyph_map_) {
            widths += glyph->Width();
            heights += glyph->Height();
        }
        width = static_cast<unsigned>(widths / glyph_map_.size());
        height = static_cast<unsigned>(heights / glyph_map_.size());
    }

    auto image = make_rgba(width, height);
    unsigned char* pixels = image->ImageData();
    if (pixels) {
        const uint32_t colour = (uint32_t(first) << 16) | (uint32_t(second) << 8) | uint32_t(third);
        // Row 0 and the last row stay transparent.
        const unsigned rows = std::min(coverage.rows(), height >= 2 ? height - 2 : 0u);
        for (unsigned r = 0; r < rows; ++r) {
            unsigned char* row = pixels + static_cast<size_t>(r + 1) * image->Pitch();
            for (unsigned x = 0; x < width; ++x) {
                const uint32_t value = (uint32_t(coverage.at(x, r)) << 24) | colour;
                std::memcpy(row + size_t(x) * 4, &value, 4);
            }
        }
    }
    glyph_map_[character] = std::move(image);
    return failed || !pixels ? Failure : Completion;
}

Results RealtimeFont::MeasureText(const std::wstring& text, unsigned& width, unsigned& height)
{
    uint64_t total = 0;
    height = 0;
    for (const wchar_t c : text) {
        auto found = glyph_map_.find(c);
        if (found == glyph_map_.end()) {
            AddCharacterToGlyphMap(255, 255, 255, c);
            found = glyph_map_.find(c);
            if (found == glyph_map_.end())
                continue;
        }
        total += found->second->Width();
        height = std::max(height, found->second->Height());
    }
    width = static_cast<unsigned>(std::min<uint64_t>(total, UINT_MAX));
    return Completion;
}

std::shared_ptr<Image> RealtimeFont::RenderText(const std::wstring& text)
{
    unsigned width = 0, height = 0;
    MeasureText(text, width, height);
    auto line = make_rgba(width, height);
    unsigned char* out = line->ImageData();
    // An empty text, or a line wider than an image may be, gives an image without pixels.
    if (!out)
        return line;
    const size_t pitch = line->Pitch();
    unsigned x = 0;
    for (const wchar_t c : text) {
        const auto found = glyph_map_.find(c);
        if (found == glyph_map_.end())
            continue;
        Image& glyph = *found->second;
        const unsigned gw = glyph.Width(), gh = glyph.Height();
        const unsigned char* in = glyph.ImageData();
        if (in) {
            for (unsigned r = 0; r < gh; ++r)
                std::memcpy(out + (height - gh + r) * pitch + size_t(x) * 4, in + size_t(r) * glyph.Pitch(),
                            size_t(gw) * 4);
        }
        x += gw;
    }
    return line;
}
