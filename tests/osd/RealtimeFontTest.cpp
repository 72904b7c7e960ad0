// The glyph cache and line composition of the overlay's text engine, checked against FreeType's
// own rendering of the built-in font.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "core/Helpers.h"
#include "graph/EmbeddedFont.h"
#include "gpu/Image.h"
#include "graph/OnScreenDisplay.h"
#include "graph/RealtimeFont.h"

namespace {

constexpr unsigned kSmall = 24; // most cases: fast to rasterise, still real glyphs

// FreeType's rendering of one character of the built-in font, for comparison.
class ReferenceFace {
public:
    explicit ReferenceFace(unsigned pixel_size)
    {
        // EXPECT is used because googletest's ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(FT_Init_FreeType(&library_), 0);
        // FreeType reads the font from this array without copying it, so the array must outlive
        // the face.
        EXPECT_EQ(FT_New_Memory_Face(library_, EmbeddedFontData, FT_Long(EmbeddedFontSize), 0, &face_), 0);
        // A width of 0 tells FreeType to use the height for both directions.
        EXPECT_EQ(FT_Set_Pixel_Sizes(face_, 0, pixel_size), 0);
    }
    ~ReferenceFace()
    {
        // The face goes first: closing the library destroys the faces still open in it, and
        // closing this one afterwards would touch freed memory.
        FT_Done_Face(face_);
        FT_Done_FreeType(library_);
    }
    // The bitmap belongs to the face's single glyph slot. The next render() overwrites it, so a
    // caller has to finish with one character before asking for another.
    const FT_Bitmap& render(wchar_t c)
    {
        EXPECT_EQ(FT_Load_Char(face_, FT_ULong(c), FT_LOAD_RENDER), 0);
        return face_->glyph->bitmap;
    }
    // FreeType reports index 0 for a character that the font does not map.
    bool has(wchar_t c) { return FT_Get_Char_Index(face_, FT_ULong(c)) != 0; }

private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

const unsigned char* pixel(Image& image, unsigned x, unsigned y)
{
    // Rows are Pitch() bytes apart and pixels four bytes, so pixel (2, 1) starts at Pitch() + 8.
    // Byte 3 of a pixel is its alpha.
    return image.ImageData() + size_t(y) * image.Pitch() + size_t(x) * 4;
}

// Every pixel's alpha is 0.
bool transparent(Image& image)
{
    // An image without pixels passes too, so a caller that wants a real cell must check its size
    // as well.
    for (unsigned y = 0; y < image.Height(); ++y)
        for (unsigned x = 0; x < image.Width(); ++x)
            if (pixel(image, x, y)[3] != 0)
                return false;
    return true;
}

// The glyph is the bitmap with one transparent row above and below, white with the coverage
// as alpha.
void expect_glyph_matches(Image& glyph, const FT_Bitmap& bitmap, const std::string& what)
{
    SCOPED_TRACE(what);
    ASSERT_EQ(glyph.Format(), PF_RGBA);
    EXPECT_EQ(glyph.Organization(), ORGANIZATION_FRAME);
    EXPECT_EQ(glyph.Columns(), 1u);
    EXPECT_EQ(glyph.Rows(), 1u);
    EXPECT_EQ(glyph.Aspect(), 1.0f);
    // These assertions stop the helper before the loops could index outside either image. They
    // leave only this helper, and the calling test goes on.
    ASSERT_EQ(glyph.Width(), bitmap.width);
    ASSERT_EQ(glyph.Height(), bitmap.rows + 2);
    // An empty bitmap would make the loops below pass without comparing anything.
    ASSERT_GT(bitmap.width, 0u);
    int mismatches = 0;
    for (unsigned x = 0; x < glyph.Width(); ++x) {
        EXPECT_EQ(pixel(glyph, x, 0)[3], 0);
        EXPECT_EQ(pixel(glyph, x, glyph.Height() - 1)[3], 0);
        for (unsigned r = 0; r < bitmap.rows; ++r) {
            // Bitmap row r sits at glyph row r + 1, beneath the transparent top row.
            const unsigned char* p = pixel(glyph, x, r + 1);
            // Bitmap rows are pitch bytes apart, which need not equal the width. Each byte is the
            // coverage of one pixel, from 0 to 255.
            const unsigned char coverage = bitmap.buffer[size_t(r) * bitmap.pitch + x];
            mismatches += p[0] != 255 || p[1] != 255 || p[2] != 255 || p[3] != coverage;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Font and reference use the same pixel size, without which their bitmaps could not be compared.
// Each test gets its own font, so characters cached by one are not seen by another.
class RealtimeFontTest : public ::testing::Test {
protected:
    RealtimeFont font{EmbeddedFontData, EmbeddedFontSize, kSmall};
    ReferenceFace reference{kSmall};
};

TEST_F(RealtimeFontTest, PreloadsCharacters0Through256)
{
    const auto& map = font.GlyphMap();
    // 257 distinct codes whose lowest is 0 and highest is 256 leave no room for a gap.
    ASSERT_EQ(map.size(), 257u);
    EXPECT_EQ(map.begin()->first, 0);
    EXPECT_EQ(map.rbegin()->first, 256);
}

TEST_F(RealtimeFontTest, GlyphImagesHoldTheRenderedCoverageBetweenTwoTransparentRows)
{
    // The set covers a capital, a descender, a digit, a tall thin stroke and an accented letter.
    // U+0100 is code 256, the last one preloaded.
    for (const wchar_t c : {L'A', L'g', L'0', L'|', L'\u00E9', L'\u0100'})
        expect_glyph_matches(*font.GlyphMap().at(c), reference.render(c), "U+" + std::to_string(unsigned(c)));
}

TEST_F(RealtimeFontTest, CharactersWithoutABitmapGetTheAverageSizeOfTheGlyphsCachedBeforeThemAndStayTransparent)
{
    for (const wchar_t c : {L' ', L'\u00A0'}) {
        SCOPED_TRACE(unsigned(c));
        // The case rests on FreeType giving no bitmap for this character. A font with ink here
        // would have to fail now and not in the averages.
        ASSERT_EQ(reference.render(c).width, 0u);
        // Preloading goes in code order, so the glyphs cached before c are those of lower codes.
        uint64_t widths = 0, heights = 0, count = 0;
        for (const auto& [code, glyph] : font.GlyphMap()) {
            // The map is ordered by code, so the first code that is not lower ends the search.
            if (code >= c)
                break;
            widths += glyph->Width();
            heights += glyph->Height();
            ++count;
        }
        auto& cell = *font.GlyphMap().at(c);
        // The averages are whole-number divisions that drop the remainder: widths of 10 and 13
        // would give 23 / 2 = 11.
        EXPECT_EQ(cell.Width(), widths / count);
        EXPECT_EQ(cell.Height(), heights / count);
        // A cell of width 0 would pass the transparency check without having a pixel to look at.
        EXPECT_GT(cell.Width(), 0u);
        EXPECT_TRUE(transparent(cell));
    }
}

TEST_F(RealtimeFontTest, ACharacterBeyondThePreloadedRangeIsRasterisedOnFirstUseOnly)
{
    const wchar_t euro = L'\u20AC';
    ASSERT_EQ(font.GlyphMap().count(euro), 0u);
    unsigned w = 0, h = 0;
    // The character appears twice, so its width counts twice but the cache grows by one entry,
    // from 257 to 258.
    EXPECT_EQ(font.MeasureText(L"\u20AC\u20AC", w, h), Completion);
    ASSERT_EQ(font.GlyphMap().size(), 258u);
    // Holding the glyph keeps its address from being reused, so the pointer comparison below would
    // notice a second rasterisation.
    const auto first = font.GlyphMap().at(euro);
    expect_glyph_matches(*first, reference.render(euro), "euro");
    EXPECT_EQ(w, 2 * first->Width());
    font.MeasureText(L"\u20AC", w, h);
    font.RenderText(L"\u20AC");
    EXPECT_EQ(font.GlyphMap().at(euro), first) << "measured again: rasterised again";
    EXPECT_EQ(font.GlyphMap().size(), 258u);
}

TEST_F(RealtimeFontTest, ACharacterTheFontLacksIsCachedAsItsMissingGlyphBox)
{
    const wchar_t lacking = L'\u4E2D';
    // The font must really lack the character. FreeType then renders glyph 0, the missing-glyph
    // box, for both sides of the comparison.
    ASSERT_FALSE(reference.has(lacking));
    unsigned w = 0, h = 0;
    EXPECT_EQ(font.MeasureText(std::wstring(1, lacking), w, h), Completion);
    // The box is stored under the character's own code, so a later use finds it in the cache like
    // any other glyph.
    auto& glyph = *font.GlyphMap().at(lacking);
    expect_glyph_matches(glyph, reference.render(lacking), "missing glyph");
    EXPECT_EQ(w, glyph.Width());
    EXPECT_EQ(h, glyph.Height());
}

TEST_F(RealtimeFontTest, MeasuringSumsTheGlyphWidthsAndTakesTheTallestGlyph)
{
    // The texts mix spaces, which count with the size of their transparent cells, glyphs of
    // different heights and one character outside the preloaded range.
    for (const std::wstring text : {L"A", L"60 FPS", L"a-b", L"30 FPS  2 DROPPED FRAMES", L"\u00C9g\u20AC"}) {
        unsigned w = 0, h = 0;
        EXPECT_EQ(font.MeasureText(text, w, h), Completion);
        unsigned widths = 0, tallest = 0;
        for (const wchar_t c : text) {
            // Measuring has put every character of the text into the cache by now. If it had not,
            // at() would throw.
            widths += font.GlyphMap().at(c)->Width();
            tallest = std::max(tallest, font.GlyphMap().at(c)->Height());
        }
        EXPECT_EQ(w, widths) << std::string(text.begin(), text.end());
        EXPECT_EQ(h, tallest) << std::string(text.begin(), text.end());
    }
}

TEST_F(RealtimeFontTest, ALineSetsTheGlyphsEdgeToEdgeStandingOnItsBottomRow)
{
    // A short dash comes first, followed by a tall bar, a descender and a space, so both the
    // vertical placement and the transparent cell are covered.
    const std::wstring text = L"-|g ";
    auto line = font.RenderText(text);
    ASSERT_TRUE(line && line->ImageData());
    EXPECT_EQ(line->Format(), PF_RGBA);
    unsigned w = 0, h = 0;
    font.MeasureText(text, w, h);
    ASSERT_EQ(line->Width(), w);
    ASSERT_EQ(line->Height(), h);
    ASSERT_LT(font.GlyphMap().at(L'-')->Height(), h) << "the case needs a glyph shorter than the line";

    unsigned x0 = 0;
    for (const wchar_t c : text) {
        Image& glyph = *font.GlyphMap().at(c);
        const unsigned top = h - glyph.Height();
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < glyph.Width(); ++x) {
                const unsigned char* got = pixel(*line, x0 + x, y);
                if (y < top)
                    ASSERT_EQ(std::memcmp(got, "\0\0\0\0", 4), 0) << "above the glyph, x " << x0 + x << " y " << y;
                else
                    ASSERT_EQ(std::memcmp(got, pixel(glyph, x, y - top), 4), 0) << "x " << x0 + x << " y " << y;
            }
        // The next glyph starts right where this one ends, with no gap or kerning. MeasureText
        // relies on the same rule when it adds up widths.
        x0 += glyph.Width();
    }
}

TEST_F(RealtimeFontTest, AnEmptyTextMeasuresNothingAndGivesAnImageWithoutPixels)
{
    // The values start at 7 so that the zeros below prove that both were written.
    unsigned w = 7, h = 7;
    EXPECT_EQ(font.MeasureText(L"", w, h), Completion);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);
    auto line = font.RenderText(L"");
    // An empty text still yields an image object. Callers tell it from a drawable one by its null
    // pixel pointer.
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Width(), 0u);
    EXPECT_EQ(line->ImageData(), nullptr);
}

TEST_F(RealtimeFontTest, ALineWiderThanAnImageMayBeGivesAnImageWithoutPixels)
{
    const std::wstring text(2000, L'W');
    unsigned w = 0, h = 0;
    font.MeasureText(text, w, h);
    // Confirms that the text is too wide for an image. If the limit were raised past this width,
    // the test would stop here instead of testing nothing.
    ASSERT_GT(w, Image::kMaxSide);
    auto line = font.RenderText(text);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->ImageData(), nullptr);
}

TEST_F(RealtimeFontTest, AnotherColourReplacesTheCachedGlyph)
{
    // This reference keeps the old glyph alive after the cache has replaced it. Its alpha serves
    // as the coverage for the comparison below.
    const auto white = font.GlyphMap().at(L'A');
    EXPECT_EQ(font.AddCharacterToGlyphMap(10, 20, 30, L'A'), Completion);
    const auto coloured = font.GlyphMap().at(L'A');
    ASSERT_NE(coloured, white);
    ASSERT_EQ(coloured->Width(), white->Width());
    // Each pixel is the 32-bit value coverage << 24 | first << 16 | second << 8 | third.
    int covered = 0;
    // The first and last rows are the transparent ones, so the loop skips them. Writing y + 1 on
    // the left avoids a wrap that Height() - 1 would suffer at height 0.
    for (unsigned y = 1; y + 1 < coloured->Height(); ++y)
        for (unsigned x = 0; x < coloured->Width(); ++x) {
            // The pixel is copied as a whole, so the comparison follows the machine's byte order.
            // Full coverage gives 0xFF0A141E, which a little-endian machine stores as 1E 14 0A FF.
            uint32_t value = 0;
            std::memcpy(&value, pixel(*coloured, x, y), 4);
            const uint32_t alpha = pixel(*white, x, y)[3];
            EXPECT_EQ(value, alpha << 24 | 10u << 16 | 20u << 8 | 30u);
            covered += alpha != 0;
        }
    // Without covered pixels the comparison would not have shown the colour on any visible pixel.
    EXPECT_GT(covered, 0);
}

TEST_F(RealtimeFontTest, APathIsReadAsUtf8)
{
    testsupport::TempDir dir;
    // The file name's bytes are UTF-8, whatever the process locale.
    const auto path = dir.write("Schrift \xC3\xA9\xE2\x82\xAC.ttf",
                                std::string(reinterpret_cast<const char*>(EmbeddedFontData), EmbeddedFontSize));
    // The name goes in as wide text, so the constructor has to turn it back into the UTF-8 bytes
    // of the file on disk.
    RealtimeFont from_file(utf8_to_wide_lossy(path.string()), kSmall);
    ASSERT_EQ(from_file.GlyphMap().size(), 257u);
    auto& a = *from_file.GlyphMap().at(L'A');
    auto& b = *font.GlyphMap().at(L'A');
    // Equal sizes are needed before memcmp, which would otherwise read past the smaller image.
    ASSERT_EQ(a.ByteSize(), b.ByteSize());
    EXPECT_EQ(std::memcmp(a.ImageData(), b.ImageData(), a.ByteSize()), 0);
}

TEST(RealtimeFontUnloadableTest, AFontThatCannotBeOpenedHasNoGlyphsAndMeasuresNothing)
{
    testsupport::TempDir dir;
    const std::string junk = "this is not a font, just some bytes of text";
    const auto junk_path = dir.write("junk.ttf", junk);
    // A real font where a path cut short at a NUL would lead.
    dir.write("font.ttf", std::string(reinterpret_cast<const char*>(EmbeddedFontData), EmbeddedFontSize));
    // Each case builds its font in the table, so construction itself must cope with the bad input.
    // Failure shows afterwards through an empty glyph map.
    struct Case {
        const char* what;
        std::unique_ptr<RealtimeFont> font;
    } cases[] = {
        {"missing file", std::make_unique<RealtimeFont>(L"/no/such/folder/font.ttf", kSmall)},
        {"empty path", std::make_unique<RealtimeFont>(std::wstring(), kSmall)},
        {"a folder", std::make_unique<RealtimeFont>(dir.wstr(), kSmall)},
        {"a path that is no Unicode text", std::make_unique<RealtimeFont>(std::wstring(L"/tmp/\xD800.ttf"), kSmall)},
        {"a NUL cutting the path short",
         std::make_unique<RealtimeFont>(utf8_to_wide_lossy(dir.str() + "/font.ttf") + std::wstring(1, L'\0') + L"x",
                                        kSmall)},
        {"not a font file", std::make_unique<RealtimeFont>(junk_path.wstring(), kSmall)},
        {"not font bytes", std::make_unique<RealtimeFont>(reinterpret_cast<const unsigned char*>(junk.data()),
                                                          junk.size(), kSmall)},
        {"no bytes", std::make_unique<RealtimeFont>(nullptr, 0, kSmall)},
        {"truncated font", std::make_unique<RealtimeFont>(EmbeddedFontData, 100, kSmall)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.font->GlyphMap().empty());
        // Adding a glyph reports the failure directly, while measuring below still returns
        // Completion and shows it through a size of zero.
        EXPECT_EQ(c.font->AddCharacterToGlyphMap(255, 255, 255, L'A'), Failure);
        unsigned w = 9, h = 9;
        EXPECT_EQ(c.font->MeasureText(L"60 FPS", w, h), Completion);
        EXPECT_EQ(w, 0u);
        EXPECT_EQ(h, 0u);
        auto line = c.font->RenderText(L"60 FPS");
        ASSERT_TRUE(line);
        EXPECT_EQ(line->ImageData(), nullptr);
        // Measuring and drawing must not have cached placeholders for characters they could not
        // rasterise.
        EXPECT_TRUE(c.font->GlyphMap().empty());
    }
}

TEST(RealtimeFontSizeTest, TheOverlaySizeGivesGlyphsAsTallAsThePixelSizeAsks)
{
    RealtimeFont font(EmbeddedFontData, EmbeddedFontSize, 170);
    ReferenceFace reference(170);
    expect_glyph_matches(*font.GlyphMap().at(L'F'), reference.render(L'F'), "F at 170");
    // A capital of a 170-pixel font is over 100 pixels tall.
    EXPECT_GT(font.GlyphMap().at(L'F')->Height(), 100u);
}

TEST(OnScreenDisplayWithoutRendererTest, DrawsNothingAndSaysSo)
{
    // Construction accepts the null renderer. The failure is reported by Render, although the
    // built-in font itself is usable.
    OnScreenDisplay overlay(nullptr, std::wstring(), kSmall);
    EXPECT_EQ(overlay.Render(30.0f, 0), Failure);
}

} // namespace
