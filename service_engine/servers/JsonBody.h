#pragma once
// JSON request bodies read through a jsmn tokeniser (200 tokens, non-strict): member lookup by
// key path, value extraction and the typed readers with defaults. Shared by the HTTP routes and
// the WebSocket subscription message.
//
// Every function reads only tokens the tokeniser produced. Stateless and re-entrant.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// jsmn's token, with jsmn's type numbers.
struct JsonToken {
    enum Type : int { Undefined = 0, Object = 1, Array = 2, String = 3, Primitive = 4 };
    int type = Undefined;
    int start = 0; // byte offsets of the text; a string's without its quotes
    int end = 0;
    int size = 0;  // members of an object, elements of an array; a member name holds its value
};

// A tokenised body. `text` views the caller's body (cut at its first NUL byte), which must
// outlive this; `tokens` holds exactly the tokens produced (none on an error).
struct JsonBody {
    static constexpr unsigned kMaxTokens = 200;
    std::string_view text;
    std::vector<JsonToken> tokens;
    int result = 0; // the tokeniser's answer: the token count, or -1 (more than 200 tokens),
                    // -2 (invalid character or bracket), -3 (the body ends inside a value)
};

JsonBody json_tokenize(std::string_view body);
// Empty when token 0 is an object; otherwise the reason, as the tail of the log line
// (" endpoint received invalid json: Too little json data!" and its siblings).
std::string json_body_problem(const JsonBody& body);

// The value token at the key path (member names, first match wins; nested values are
// skipped whole, so neither a value nor a nested member counts as a member name), or null.
const JsonToken* json_oref(const JsonBody& body, std::initializer_list<const char*> path);
// The number of tokens the value at `index` spans: 1 for a string or primitive.
int skip_object(const JsonBody& body, int index);
// 0 when the token is a string whose text is exactly `name`, else -1.
int jsoneq(const JsonBody& body, const JsonToken& token, const char* name);

// The token's whole text, trimmed of spaces, tabs, line feeds and carriage returns; a
// string's JSON escapes are decoded (surrogate pairs joined). Empty for a null token.
// Throws std::invalid_argument for a lone surrogate or an escaped NUL.
std::string json_extract(const JsonBody& body, const JsonToken* token);

// The member's extracted text as UTF-8 to wide, or `fallback` when absent (invalid UTF-8
// throws the utfcpp exception).
std::wstring parse_json_string(const JsonBody& body, const char* key, const std::wstring& fallback);
// json_stof of the member's text, or `fallback` when absent.
float parse_json_float(const JsonBody& body, const char* key, float fallback);
// json_stoul of the member's text cut to 32 bits, or `fallback` when absent.
uint32_t parse_json_uint(const JsonBody& body, const char* key, uint32_t fallback);
bool json_contains_key(const JsonBody& body, const char* key);

// Removes every leading (trailing) character that is in `set`.
void TrimLeft(std::string& text, const char* set);
void TrimRight(std::string& text, const char* set);

// Number readers that read what std::stof, std::stoul (base 10) and atol read in the C locale,
// whatever the process locale: leading white space, a sign, the longest number; the rest is
// ignored. No number throws std::invalid_argument and an out-of-range one std::out_of_range,
// with the messages "stof" and "stoul"; a '-' on the unsigned one wraps. json_atol never
// throws: no number is 0 and an overflow saturates.
float json_stof(const std::string& text);
unsigned long json_stoul(const std::string& text);
long json_atol(const std::string& text);
