#pragma once
// The on-screen display's TrueType font, built into the library from a font file when the
// engine is built (the source defining these is generated in the build tree).
#include <cstddef>

extern const unsigned char EmbeddedFontData[];
extern const std::size_t EmbeddedFontSize;
