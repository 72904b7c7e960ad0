#pragma once
// How the encode verb reads its text arguments (locale-independent).
#include <string>

namespace encode_args {

// The largest output side the verb asks a window and an encoder for.
constexpr unsigned kMaxSide = 16384;

// True exactly when the text, lower-cased, is "true".
bool flag_text(const std::string& text);
// `side` times the scale in the text, truncated. A text that is no number, not finite, zero or
// negative, or a product over kMaxSide, scales by 1.
unsigned scaled_side(int side, const std::string& scale_text);

} // namespace encode_args
