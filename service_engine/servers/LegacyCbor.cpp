/*
 * Decodes CBOR into an ordered JSON value and reads typed values out of it. decode drives the
 * library's binary reader, whose events pass through BoundedSax to the library's DOM builder; a
 * handler that answers false stops the decode. The tree is then read with member and the convert
 * specialisations. Decoding reports failure by its return value, reading by throwing
 * ProtocolError.
 */
#include "servers/LegacyCbor.h"

#include <cmath>
#include <limits>

#include <utf8.h>

namespace legacy_cbor {

namespace {

using Json = nlohmann::ordered_json;
using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// The library's DOM builder behind a depth count (refusing the start of a level stops the
// decoder before it recurses further) and a UTF-8 check of every text, which CBOR requires
// of its text strings and the library leaves unchecked.
class BoundedSax {
public:
    explicit BoundedSax(Json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const std::string& text) { return dom_.number_float(value, text); }
    bool string(Json::string_t& value) { return utf8::is_valid(value.begin(), value.end()) && dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t elements) { return enter() && dom_.start_object(elements); }
    bool key(Json::string_t& value) { return utf8::is_valid(value.begin(), value.end()) && dom_.key(value); }
    // Leaving a level gives its depth back, so the count is of levels open at once: a hundred
    // sibling maps use one level, not a hundred.
    bool end_object()
    {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t elements) { return enter() && dom_.start_array(elements); }
    bool end_array()
    {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Counts before comparing: with a limit of 32 the 32nd nested level passes and the 33rd
    // answers false, before the builder sees it.
    bool enter() { return ++depth_ <= kMaxDepth; }

    DomParser dom_;
    int depth_ = 0;
};

[[noreturn]] void wrong_type() { throw ProtocolError{2}; }

} // namespace

bool decode(const unsigned char* bytes, std::size_t length, Json& out)
{
    Json root;
    BoundedSax sax(root);
    bool ok = false;
    try {
        // The binary reader directly: the public sax_parse offers no tag handling.
        auto input = nlohmann::detail::input_adapter(bytes, bytes + length);
        nlohmann::detail::binary_reader<Json, decltype(input), BoundedSax> reader(
            std::move(input), nlohmann::detail::input_format_t::cbor);
        // The true asks for the end of input after the item, which is what refuses trailing bytes.
        // The handler drops the error details, so the result is the whole report.
        ok = reader.sax_parse(nlohmann::detail::input_format_t::cbor, &sax, true, Json::cbor_tag_handler_t::ignore);
    } catch (...) {
        ok = false;
    }
    if (!ok || root.is_discarded())
        return false;
    // Assigned on success only; after a refusal the caller's value is as it was.
    out = std::move(root);
    return true;
}

// The pointer leads into `object` and lasts as long as that stays unchanged. A member holding null
// is still found, so read converts it, and refuses it, instead of using the fallback.
const Json* member(const Json& object, const char* key)
{
    if (object.is_null())
        return nullptr;
    if (!object.is_object())
        wrong_type();
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

template <>
int convert<int>(const Json& value)
{
    // is_number_integer is true for unsigned values too. They are compared as unsigned first,
    // because 18446744073709551615 read as signed would come out as -1 and pass.
    if (value.is_number_integer()) {
        // Unsigned values above int's range are refused like negative ones below it.
        if (value.is_number_unsigned()) {
            const auto n = value.get<Json::number_unsigned_t>();
            if (n > static_cast<Json::number_unsigned_t>(std::numeric_limits<int>::max()))
                wrong_type();
            return static_cast<int>(n);
        }
        const auto n = value.get<Json::number_integer_t>();
        if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
            wrong_type();
        return static_cast<int>(n);
    }
    if (value.is_number_float()) {
        // Truncation comes before the range test, so 2147483647.9 becomes 2147483647 and is
        // accepted, and -0.5 becomes 0. NaN fails both comparisons, hence the separate finite
        // test.
        const double n = std::trunc(value.get<double>());
        if (!std::isfinite(n) || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
            wrong_type();
        return static_cast<int>(n);
    }
    wrong_type();
}

template <>
float convert<float>(const Json& value)
{
    if (!value.is_number())
        wrong_type();
    // Integers are widened here too. 1e39 is refused, while infinity and NaN pass the test below
    // and stay what they are.
    const double n = value.get<double>();
    // A double beyond float's range has no float value (the cast would be undefined).
    if (std::isfinite(n) && std::fabs(n) > std::numeric_limits<float>::max())
        wrong_type();
    return static_cast<float>(n);
}

template <>
bool convert<bool>(const Json& value)
{
    if (!value.is_boolean())
        wrong_type();
    return value.get<bool>();
}

template <>
std::string convert<std::string>(const Json& value)
{
    if (!value.is_string())
        wrong_type();
    return value.get<std::string>();
}

template <>
Bytes convert<Bytes>(const Json& value)
{
    if (!value.is_binary())
        wrong_type();
    return value.get_binary();
}

template <>
Map convert<Map>(const Json& value)
{
    if (!value.is_object())
        wrong_type();
    return value;
}

} // namespace legacy_cbor
