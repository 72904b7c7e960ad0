#pragma once
// Base64 (RFC 4648) with the regular and the URL-safe alphabet, and the PEM/MIME line-broken forms.
#include <cstddef>
#include <string>
#include <string_view>

std::string base64_encode(const unsigned char* bytes, size_t length, bool url = false);
std::string base64_encode(const std::string& bytes, bool url = false);
std::string base64_encode(std::string_view bytes, bool url = false);
std::string base64_encode_pem(const std::string& bytes);
std::string base64_encode_pem(std::string_view bytes);
std::string base64_encode_mime(const std::string& bytes);
std::string base64_encode_mime(std::string_view bytes);

// Accepts both alphabets. Throws std::runtime_error "Input is not valid base64-encoded data."
std::string base64_decode(const std::string& text, bool remove_linebreaks = false);
std::string base64_decode(std::string_view text, bool remove_linebreaks = false);

// Canonical RFC 4648 text only: one alphabet, padding only at the end and complete, zero pad
// bits, nothing else. Throws std::runtime_error "Input is not valid base64-encoded data."
std::string base64_decode_strict(std::string_view text);
