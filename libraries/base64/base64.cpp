/*
 * Converts bytes to base64 text and back, in the regular or the URL alphabet. The encoding
 * overloads all end in the one that takes a pointer and a length, and the PEM and MIME forms break
 * its result into lines. The plain decoder is lenient: it takes both alphabets, even mixed, and
 * does not need padding. The strict one checks the whole text first and then passes the part
 * before the padding to the lenient one. Rejected input raises std::runtime_error.
 */
#include "base64.h"

#include <stdexcept>

namespace {

constexpr const char* kRegular = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string insert_linebreaks(std::string encoded, size_t every)
{
    // Newlines go between lines only, never at the end: with 64 per line, 64 characters stay as
    // they are and 65 become 64, a newline and 1.
    if (encoded.size() <= every)
        return encoded;
    std::string out;
    out.reserve(encoded.size() + encoded.size() / every);
    for (size_t p = 0; p < encoded.size(); p += every) {
        if (p)
            out.push_back('\n');
        out.append(encoded, p, every);
    }
    return out;
}

unsigned value_of(char c)
{
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    throw std::runtime_error("Input is not valid base64-encoded data.");
}

// The dot counts as padding because the URL form of base64_encode pads with it.
bool is_padding(char c) { return c == '=' || c == '.'; }

} // namespace

std::string base64_encode(const unsigned char* bytes, size_t length, bool url)
{
    const char* alphabet = url ? kUrl : kRegular;
    const char pad = url ? '.' : '=';
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < length because length - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < length; i += 3) {
        // Three bytes make 24 bits, read as four 6-bit indexes: 77, 97, 110 give 19, 22, 5, 46,
        // which is "TWFu".
        const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    if (i + 1 == length) {
        const unsigned v = unsigned(bytes[i]) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.append(2, pad);
    } else if (i + 2 == length) {
        const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(pad);
    }
    return out;
}

std::string base64_encode(std::string_view bytes, bool url)
{
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), url);
}

std::string base64_encode(const std::string& bytes, bool url)
{
    return base64_encode(std::string_view(bytes), url);
}

std::string base64_encode_pem(std::string_view bytes) { return insert_linebreaks(base64_encode(bytes, false), 64); }
std::string base64_encode_pem(const std::string& bytes) { return base64_encode_pem(std::string_view(bytes)); }
std::string base64_encode_mime(std::string_view bytes) { return insert_linebreaks(base64_encode(bytes, false), 76); }
std::string base64_encode_mime(const std::string& bytes) { return base64_encode_mime(std::string_view(bytes)); }

std::string base64_decode(std::string_view text, bool remove_linebreaks)
{
    if (text.empty())
        return {};
    if (remove_linebreaks) {
        std::string stripped;
        stripped.reserve(text.size());
        // Only '\n' is dropped; a '\r' stays and is refused by value_of.
        for (char c : text)
            if (c != '\n')
                stripped.push_back(c);
        return base64_decode(std::string_view(stripped), false);
    }
    const size_t length = text.size();
    std::string out;
    out.reserve(length / 4 * 3);
    for (size_t p = 0; p < length; p += 4) {
        // A single character carries 6 bits, too few for a byte.
        if (p + 1 >= length)
            throw std::runtime_error("Input is not valid base64-encoded data.");
        const unsigned v0 = value_of(text[p]);
        const unsigned v1 = value_of(text[p + 1]);
        // For "QQ" both values are 16, so this gives 64 | 1 = 65, the letter A.
        out.push_back(static_cast<char>((v0 << 2) | (v1 >> 4)));
        if (p + 2 < length && !is_padding(text[p + 2])) {
            const unsigned v2 = value_of(text[p + 2]);
            out.push_back(static_cast<char>(((v1 & 0x0F) << 4) | (v2 >> 2)));
            if (p + 3 < length && !is_padding(text[p + 3]))
                out.push_back(static_cast<char>(((v2 & 0x03) << 6) | value_of(text[p + 3])));
        }
    }
    return out;
}

std::string base64_decode(const std::string& text, bool remove_linebreaks)
{
    return base64_decode(std::string_view(text), remove_linebreaks);
}

std::string base64_decode_strict(std::string_view text)
{
    const auto fail = [] { throw std::runtime_error("Input is not valid base64-encoded data."); };
    size_t data = text.size();
    // Takes off at most two '=' signs; a third stays in the data and fails.
    while (data > 0 && text.size() - data < 2 && text[data - 1] == '=')
        --data;
    const size_t padding = text.size() - data;
    // Padding may be absent, but if present it must complete the last group: "QQ" and "QQ==" pass,
    // "QQ=" does not.
    if (data % 4 == 1 || (padding && (text.size() % 4 != 0 || (data % 4) + padding != 4)))
        fail();
    bool regular = false, url = false;
    for (size_t i = 0; i < data; ++i) {
        const char c = text[i];
        regular |= c == '+' || c == '/';
        url |= c == '-' || c == '_';
        // Called only for its throw on characters outside both alphabets, including '.', which the
        // lenient decoder takes as padding.
        value_of(c);
    }
    if (regular && url)
        fail();
    // A last group of two or three characters leaves bits that an encoder sets to zero.
    const size_t rest = data % 4;
    // "QR" is refused here, since R is 17 and 17 & 0x0F is 1; leniently it decodes to the same
    // byte as "QQ".
    if ((rest == 2 && (value_of(text[data - 1]) & 0x0F)) || (rest == 3 && (value_of(text[data - 1]) & 0x03)))
        fail();
    return base64_decode(text.substr(0, data));
}
