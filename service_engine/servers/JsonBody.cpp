#include "servers/JsonBody.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/Helpers.h"

// A private copy of the tokeniser (other units include their own).
#define JSMN_STATIC
#include <jsmn.h>

namespace {

constexpr const char* kBlank = " \t\n\r";

// The six characters isspace accepts in the C locale, tab to carriage return being 9 to 13. The
// number parsers skip this set, which is wider than kBlank by vertical tab and form feed.
bool c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* skip_space(const char* p, const char* end)
{
    while (p < end && c_space(*p))
        ++p;
    return p;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The four hex digits after "\u" at `at`, or -1.
long code_unit(std::string_view text, size_t at)
{
    // Six characters are needed: the backslash, the u and four digits. The length test comes first
    // so that the indexing after it stays inside the text.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    long value = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hex_digit(text[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Encodes one code point in one to four bytes: the lead byte carries the length and the top bits,
// each later byte six more. U+20AC gives E2 82 AC. Surrogate halves must not be passed in;
// decode_string joins or refuses them beforehand.
void append_utf8(std::string& out, unsigned long cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A string token's text with its escapes decoded. The tokeniser has already refused any
// escape other than the JSON ones.
std::string decode_string(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // A backslash with nothing after it is copied as it stands, so the read of the next
        // character below cannot run past the end.
        if (c != '\\' || i + 1 >= raw.size()) {
            out += c;
            continue;
        }
        const char e = raw[++i];
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            // i is already on the u, so the escape begins one character back.
            const long unit = code_unit(raw, i - 1);
            if (unit < 0) {
                out += '\\';
                out += e;
                break;
            }
            // Leaves i on the last hex digit; the loop's own increment then moves past it. A low
            // surrogate's escape would therefore begin at i + 1.
            i += 4;
            unsigned long cp = static_cast<unsigned long>(unit);
            if (unit >= 0xDC00 && unit <= 0xDFFF)
                throw std::invalid_argument("invalid JSON text: lone low surrogate");
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // A failed read gives -1, which is below 0xDC00, so a missing or malformed second
                // escape is refused by the same test as a wrong one.
                const long low = code_unit(raw, i + 1);
                if (low < 0xDC00 || low > 0xDFFF)
                    throw std::invalid_argument("invalid JSON text: lone high surrogate");
                cp = 0x10000 + ((static_cast<unsigned long>(unit) - 0xD800) << 10) +
                     (static_cast<unsigned long>(low) - 0xDC00);
                i += 6;
            }
            if (cp == 0)
                throw std::invalid_argument("invalid JSON text: escaped NUL");
            append_utf8(out, cp);
            break;
        }
        default:
            out += '\\';
            out += e;
        }
    }
    return out;
}

// Every pair of backslashes becomes one, left to right (the text of a non-string value).
void halve_backslash_pairs(std::string& text)
{
    // The index moves past the backslash that was kept, so it cannot pair with the next one: four
    // in a row become two, not one.
    for (size_t at = 0; (at = text.find("\\\\", at)) != std::string::npos;)
        text.erase(at++, 1);
}

// Pointer subtraction, so the token must be an element of this body's own vector and not a copy.
int index_of(const JsonBody& body, const JsonToken* token)
{
    return static_cast<int>(token - body.tokens.data());
}

} // namespace

JsonBody json_tokenize(std::string_view body)
{
    JsonBody out;
    // Text from the first NUL byte on is dropped before parsing, so token offsets refer to the
    // shortened text.
    const size_t nul = body.find('\0');
    out.text = nul == std::string_view::npos ? body : body.substr(0, nul);
    jsmntok_t tokens[JsonBody::kMaxTokens];
    jsmn_parser parser;
    jsmn_init(&parser);
    out.result = jsmn_parse(&parser, out.text.data(), out.text.size(), tokens, JsonBody::kMaxTokens);
    // jsmn returns the token count, or a negative error code. Zero, as for an empty body, leaves
    // the list empty, and json_body_problem then reports that an object was expected.
    if (out.result > 0) {
        out.tokens.reserve(static_cast<size_t>(out.result));
        for (int i = 0; i < out.result; ++i)
            out.tokens.push_back({static_cast<int>(tokens[i].type), tokens[i].start, tokens[i].end, tokens[i].size});
    }
    return out;
}

std::string json_body_problem(const JsonBody& body)
{
    switch (body.result) {
    case JSMN_ERROR_NOMEM: return " endpoint received invalid json: jsmntok_t too small!";
    case JSMN_ERROR_INVAL: return " endpoint received invalid json";
    case JSMN_ERROR_PART: return " endpoint received invalid json: Too little json data!";
    default: break;
    }
    if (body.tokens.empty() || body.tokens[0].type != JsonToken::Object)
        return " endpoint received invalid json: object expected";
    return {};
}

// Number of tokens taken by the one at index together with all its descendants; 0 when index is
// out of range. jsmn counts an object's keys in its size and gives a key with a value size 1. In
// {"a":[1,2],"b":3} the key "a" is token 1 and spans 4 (itself, the array, two numbers), so the
// next key is token 5.
int skip_object(const JsonBody& body, int index)
{
    const int count = static_cast<int>(body.tokens.size());
    if (index < 0 || index >= count)
        return 0;
    int span = 1;
    for (int child = 0; child < body.tokens[index].size && index + span < count; ++child)
        span += skip_object(body, index + span);
    return std::min(span, count - index);
}

// Returns 0 on a match and -1 otherwise, as strcmp-style callers expect. The comparison is on the
// raw text, so a key written with escapes does not match its decoded name.
int jsoneq(const JsonBody& body, const JsonToken& token, const char* name)
{
    if (token.type != JsonToken::String || token.start < 0 || token.end < token.start ||
        static_cast<size_t>(token.end) > body.text.size())
        return -1;
    const std::string_view text = body.text.substr(static_cast<size_t>(token.start),
                                                   static_cast<size_t>(token.end - token.start));
    return text == name ? 0 : -1;
}

// Follows the names down from the root and returns the value token, or null when a name is missing
// or a step lands on something other than an object. An empty path gives the root. With duplicate
// keys the first that has a value wins.
const JsonToken* json_oref(const JsonBody& body, std::initializer_list<const char*> path)
{
    const int count = static_cast<int>(body.tokens.size());
    if (count == 0)
        return nullptr;
    int current = 0;
    for (const char* name : path) {
        if (body.tokens[current].type != JsonToken::Object)
            return nullptr;
        int member = current + 1;
        int found = -1;
        for (int m = 0; m < body.tokens[current].size && member < count; ++m) {
            const JsonToken& key = body.tokens[member];
            // The tokeniser can accept a key without a value; the size test keeps the following
            // token from being taken for its value.
            if (key.size >= 1 && member + 1 < count && jsoneq(body, key, name) == 0) {
                found = member + 1;
                break;
            }
            // Steps over the key and its whole value; at least one token, so the scan moves
            // forward.
            member += std::max(1, skip_object(body, member));
        }
        if (found < 0)
            return nullptr;
        current = found;
    }
    return &body.tokens[current];
}

std::string json_extract(const JsonBody& body, const JsonToken* token)
{
    if (!token)
        return {};
    const int count = static_cast<int>(body.tokens.size());
    const int index = index_of(body, token);
    if (index < 0 || index >= count || token->start < 0 || token->end < token->start ||
        static_cast<size_t>(token->end) > body.text.size())
        return {};
    std::string text(body.text.substr(static_cast<size_t>(token->start), static_cast<size_t>(token->end - token->start)));
    // Trimming happens before decoding, so raw blanks at the ends of a string value are lost while
    // escaped ones such as \n survive.
    TrimLeft(text, kBlank);
    TrimRight(text, kBlank);
    if (token->type == JsonToken::String)
        return decode_string(text);
    halve_backslash_pairs(text);
    return text;
}

// The fallback covers only an absent key. A JSON null counts as present and yields the text
// "null".
std::wstring parse_json_string(const JsonBody& body, const char* key, const std::wstring& fallback)
{
    const JsonToken* token = json_oref(body, {key});
    if (!token)
        return fallback;
    std::wstring out;
    transform_to(out, json_extract(body, token));
    return out;
}

float parse_json_float(const JsonBody& body, const char* key, float fallback)
{
    const JsonToken* token = json_oref(body, {key});
    return token ? json_stof(json_extract(body, token)) : fallback;
}

// A number in quotes is read like a bare one, since only the token's text reaches the parser. Text
// without leading digits throws, even when a fallback was given.
uint32_t parse_json_uint(const JsonBody& body, const char* key, uint32_t fallback)
{
    const JsonToken* token = json_oref(body, {key});
    return token ? static_cast<uint32_t>(json_stoul(json_extract(body, token))) : fallback;
}

bool json_contains_key(const JsonBody& body, const char* key) { return json_oref(body, {key}) != nullptr; }

void TrimLeft(std::string& text, const char* set)
{
    const size_t first = text.find_first_not_of(set);
    text.erase(0, first == std::string::npos ? text.size() : first);
}

void TrimRight(std::string& text, const char* set)
{
    const size_t last = text.find_last_not_of(set);
    text.erase(last == std::string::npos ? 0 : last + 1);
}

float json_stof(const std::string& text)
{
    const char* end = text.data() + text.size();
    const char* p = skip_space(text.data(), end);
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    float value = 0;
    // Starts as a failure, so empty text or a second sign, as in "+-5", throws without from_chars
    // being called; from_chars would itself accept a minus.
    std::from_chars_result read{p, std::errc::invalid_argument};
    // from_chars takes no 0x prefix, so it is recognised here and skipped. When no hex digit or
    // point follows, the general format reads just the leading 0.
    const bool hex = end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && (hex_digit(p[2]) >= 0 || p[2] == '.');
    if (p < end && *p != '+' && *p != '-')
        read = hex ? std::from_chars(p + 2, end, value, std::chars_format::hex)
                   : std::from_chars(p, end, value, std::chars_format::general);
    // Only the start has to be a number: "1.5abc" gives 1.5. A value beyond float, such as 1e50,
    // is the out_of_range case.
    if (read.ec == std::errc::invalid_argument)
        throw std::invalid_argument("stof");
    if (read.ec == std::errc::result_out_of_range)
        throw std::out_of_range("stof");
    return negative ? -value : value;
}

unsigned long json_stoul(const std::string& text)
{
    const char* end = text.data() + text.size();
    const char* p = skip_space(text.data(), end);
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    unsigned long value = 0;
    const auto read = std::from_chars(p, end, value, 10);
    if (read.ec == std::errc::invalid_argument)
        throw std::invalid_argument("stoul");
    if (read.ec == std::errc::result_out_of_range)
        throw std::out_of_range("stoul");
    // A minus wraps round as in strtoul: "-1" gives the largest unsigned long, which
    // parse_json_uint narrows to 4294967295.
    return negative ? 0ul - value : value;
}

// Unlike the two parsers above, this one does not throw on bad text: no digits gives 0, and a
// value too large is held at LONG_MIN or LONG_MAX.
long json_atol(const std::string& text)
{
    const char* end = text.data() + text.size();
    const char* p = skip_space(text.data(), end);
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p == end || *p < '0' || *p > '9')
        return 0;
    unsigned long magnitude = 0;
    const auto read = std::from_chars(p, end, magnitude, 10);
    if (read.ec == std::errc::result_out_of_range)
        return negative ? LONG_MIN : LONG_MAX;
    // LONG_MIN's magnitude is one more than LONG_MAX, so it is read and negated as unsigned to
    // avoid signed overflow. With a 32-bit long, "-2147483648" has magnitude LONG_MAX + 1, passes
    // the test and converts to LONG_MIN exactly.
    if (negative)
        return magnitude > static_cast<unsigned long>(LONG_MAX) + 1 ? LONG_MIN : static_cast<long>(0ul - magnitude);
    return magnitude > static_cast<unsigned long>(LONG_MAX) ? LONG_MAX : static_cast<long>(magnitude);
}
