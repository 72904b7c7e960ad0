/*
 * Builds JSON from a variant, either as an object for a larger document or as finished wide text.
 * Each value becomes a name, type and value triple; a map's value is filled by calling the same
 * function for each child, so nesting is handled by recursion. Strings are held as UTF-8 inside
 * the JSON tree and the dumped text is widened at the end. Bad text is reported by exceptions,
 * which only the text-producing entry point turns into a return code.
 */
#include "core/VariantJson.h"

#include <utf8.h>

#include <cstdint>
#include <cstring>

#include "core/Helpers.h"

namespace {

using nlohmann::json;

std::string utf8_of(const std::wstring& text)
{
    std::string out;
    transform_to(out, text);
    return out;
}

// Copies the bytes out because payload is untyped. T must have the width the tag was stored with:
// index 2 of an int32_t vector reads bytes 8 to 11. Neither a null payload nor the index is
// checked here; value_of rules out null first.
template <typename T>
T read_payload(const Variant& v, unsigned index = 0)
{
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(v.payload) + index * sizeof(T), sizeof(T));
    return value;
}

// Vectors of 2 to 4 components; "w" is the fourth, as stored.
template <typename T>
json vector_object(const Variant& v, unsigned components)
{
    // An INT2 holding 3 and 4 becomes {"x":3,"y":4}.
    static const char* const axes[4] = {"x", "y", "z", "w"};
    json object = json::object();
    for (unsigned k = 0; k < components; ++k)
        object[axes[k]] = read_payload<T>(v, k);
    return object;
}

// Element k of the stored sixteen goes to "_<k/4+1><k%4+1>".
json matrix_object(const Variant& v)
{
    json object = json::object();
    // The first digit counts groups of four in storage order, which are columns in nv::matrix4f.
    // Element 6 becomes "_23", and the x translation at element 12 becomes "_41".
    char key[4] = {'_', '1', '1', '\0'};
    for (unsigned k = 0; k < 16; ++k) {
        key[1] = static_cast<char>('1' + k / 4);
        key[2] = static_cast<char>('1' + k % 4);
        object[key] = static_cast<double>(read_payload<float>(v, k));
    }
    return object;
}

// Children by their own names, in key order: a later child with the same name replaces an
// earlier one.
void add_children(const VariantMap& map, json& object)
{
    for (const auto& [key, child] : map) {
        // A child with no JSON form leaves this object empty, so it still appears under its name
        // as {}.
        json child_object = json::object();
        jsoncons_variant_json_stringify(child, child_object);
        object[utf8_of(child.name_)] = std::move(child_object);
    }
}

// False for the tags that have no JSON form (and a scalar tag with no payload behind it).
bool value_of(const Variant& v, json& value)
{
    // Text and maps live in members of their own and may have a null payload; everything else is
    // read through the pointer.
    const bool scalar = v.type != Variant::STRING && v.type != Variant::WSTRING && v.type != Variant::VARIANT_MAP;
    if (scalar && !v.payload)
        return false;
    switch (v.type) {
    case Variant::BOOLEAN: value = read_payload<unsigned char>(v) != 0; return true;
    case Variant::CHAR: value = static_cast<int>(read_payload<std::int8_t>(v)); return true;
    case Variant::SHORT: value = read_payload<std::int16_t>(v); return true;
    case Variant::UNSIGNED_SHORT: value = read_payload<std::uint16_t>(v); return true;
    case Variant::INT: value = read_payload<std::int32_t>(v); return true;
    case Variant::UNSIGNED_INT: value = read_payload<std::uint32_t>(v); return true;
    case Variant::LONG: value = read_payload<std::int64_t>(v); return true;
    case Variant::UNSIGNED_LONG: value = read_payload<std::uint64_t>(v); return true;
    // Widening shows the float's exact value, so 0.1f is written as 0.10000000149011612.
    case Variant::FLOAT: value = static_cast<double>(read_payload<float>(v)); return true;
    case Variant::DOUBLE: value = read_payload<double>(v); return true;
    case Variant::INT2: value = vector_object<std::int32_t>(v, 2); return true;
    case Variant::INT3: value = vector_object<std::int32_t>(v, 3); return true;
    case Variant::INT4: value = vector_object<std::int32_t>(v, 4); return true;
    case Variant::FLOAT2: value = vector_object<float>(v, 2); return true;
    case Variant::FLOAT3: value = vector_object<float>(v, 3); return true;
    case Variant::FLOAT4: value = vector_object<float>(v, 4); return true;
    case Variant::FLOAT4X4: value = matrix_object(v); return true;
    case Variant::STRING:
        // Checked here rather than at dump time so both text kinds fail the same way.
        if (auto bad = utf8::find_invalid(v.string_value.begin(), v.string_value.end());
            bad != v.string_value.end())
            throw utf8::invalid_utf8(static_cast<std::uint8_t>(*bad));
        value = v.string_value;
        return true;
    case Variant::WSTRING: value = utf8_of(v.wstring_value); return true;
    case Variant::VARIANT_MAP:
        value = json::object();
        add_children(v.variant_map, value);
        return true;
    default: return false;
    }
}

} // namespace

void jsoncons_variant_json_stringify(const Variant& v, json& object, const wchar_t* name)
{
    // The value is worked out before anything is written, so an unsupported tag or a throw on bad
    // text leaves the caller's object unchanged.
    json value;
    if (!value_of(v, value))
        return;
    object["name"] = name ? utf8_of(name) : utf8_of(v.name_);
    // A tag that gets this far has a row in the name table, so GetString neither logs nor falls
    // back here.
    object["type"] = utf8_of(Variant::GetString(v.type));
    object["value"] = std::move(value);
}

int Variant::json_stringify(const Variant& v, std::wstring& out, const wchar_t* name)
{
    // Runs on orchestration threads: nothing may escape.
    try {
        json object = json::object();
        // The map's own name is written after its children, so it replaces a child called "name".
        if (v.type == VARIANT_MAP) {
            add_children(v.variant_map, object);
            if (!object.empty())
                object["name"] = name ? utf8_of(name) : utf8_of(v.name_);
        } else {
            // An unsupported tag adds nothing, so the text is "{}" and the call still succeeds.
            jsoncons_variant_json_stringify(v, object, name);
        }
        std::wstring text;
        transform_to(text, object.dump());
        out = std::move(text);
        return Completion;
    } catch (const std::exception&) {
        // Both the JSON library's and utfcpp's exceptions derive from std::exception. Clearing
        // keeps the caller from using text left over from an earlier call.
        out.clear();
        return Failure;
    }
}
