#pragma once
// The overlay's text engine: characters rasterised once with FreeType and kept as small RGBA
// images, composed side by side into one line image.
// Thread: only the thread that renders the owning renderer uses it; no lock.
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "core/Results.h"

class Image;
struct FT_LibraryRec_;
struct FT_FaceRec_;

class RealtimeFont {
public:
    // `bytes` must stay valid for the life of the font.
    RealtimeFont(const unsigned char* bytes, std::size_t length, unsigned pixel_size);
    RealtimeFont(const std::wstring& path, unsigned pixel_size);
    virtual ~RealtimeFont();
    RealtimeFont(const RealtimeFont&) = delete;
    RealtimeFont& operator=(const RealtimeFont&) = delete;

    // Rasterises `character` in the colour (first, second, third byte) with the coverage as
    // alpha and caches it, replacing an earlier image. 2 when FreeType could not load it (it is
    // then cached as a blank cell) or when there is nothing to cache it from.
    Results AddCharacterToGlyphMap(unsigned char first, unsigned char second, unsigned char third,
                                   wchar_t character);
    // Caches missing characters in white first. Characters without a glyph take no room.
    Results MeasureText(const std::wstring& text, unsigned& width, unsigned& height);
    // The glyphs side by side on the bottom edge of a new RGBA image of the measured size.
    std::shared_ptr<Image> RenderText(const std::wstring& text);

    // The cached glyphs; empty when the font could not be loaded.
    const std::map<wchar_t, std::shared_ptr<Image>>& GlyphMap() const { return glyph_map_; }

private:
    // Sets the pixel size and caches characters 0 to 256 once a face is open.
    void preload(unsigned pixel_size);

    FT_LibraryRec_* library_ = nullptr;
    FT_FaceRec_* face_ = nullptr; // null when the font could not be opened
    std::map<wchar_t, std::shared_ptr<Image>> glyph_map_;
};
