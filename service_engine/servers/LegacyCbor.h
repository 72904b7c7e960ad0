#pragma once
// The legacy channel's CBOR reading: a bounded decoder and the one table by which request
// values are read. Included only by the legacy message code and its tests (nlohmann is heavy).
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace legacy_cbor {

// Deeper requests are refused: the decoder recurses once per level.
constexpr int kMaxDepth = 32;

// Decodes exactly the bytes (trailing bytes refuse it) into a value keeping the key order;
// tags are ignored. False for anything that is not one well-formed CBOR item within the depth,
// a text string (value or key) that is not UTF-8 included.
bool decode(const unsigned char* bytes, std::size_t length, nlohmann::ordered_json& out);

// A request that is not what the protocol allows, carrying the reply's error code.
struct ProtocolError {
    int code;
};

// The type table. Each conversion throws ProtocolError{2} for a value of another type:
// int from an integer or a finite float in int's range (truncated); float from either number;
// bool, text, bytes and maps only from their own types (nlohmann would turn a boolean into a
// number).
template <typename T>
T convert(const nlohmann::ordered_json& value);

// The member `key` of `object`, or nullptr when it is absent or `object` is null. Any other
// non-map `object` is a wrong type.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, const char* key);

template <typename T>
T read(const nlohmann::ordered_json& object, const char* key, T fallback)
{
    const auto* found = member(object, key);
    return found ? convert<T>(*found) : fallback;
}

// A required member: absent is a bad command.
template <typename T>
T require(const nlohmann::ordered_json& object, const char* key)
{
    const auto* found = member(object, key);
    if (!found)
        throw ProtocolError{2};
    return convert<T>(*found);
}

using Bytes = std::vector<std::uint8_t>;
using Map = nlohmann::ordered_json; // a converted map is the value itself

} // namespace legacy_cbor
