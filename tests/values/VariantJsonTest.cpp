/*
 * Pins down the exact JSON text that Variant::json_stringify produces, with golden strings for the
 * tags and then the rules for maps, names and bad input. Most tests build a variant and pass it to
 * json_of, which expects return code 0 and converts the wide result to UTF-8 for comparison. Keys
 * come out sorted and without spaces between tokens, so a change of order or spacing fails like a
 * change of value. A map at the top is unwrapped into its children, while a nested one keeps its
 * name, type and value form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "core/Helpers.h"
#include "core/Variant.h"

namespace {

// A null name means no override: the text then carries the variant's own name.
std::string json_of(const Variant& v, const wchar_t* name = nullptr)
{
    std::wstring out;
    // EXPECT_EQ and not ASSERT_EQ, because the fatal form returns without a value and does not
    // compile in a function that returns a string.
    EXPECT_EQ(Variant::json_stringify(v, out, name), 0);
    std::string utf8;
    transform_to(utf8, out);
    return utf8;
}

// A variant of a tag that has no constructor of its own, filled the way readers and writers
// of the engine do: through the payload.
template <typename T, size_t N>
Variant raw(int tag, const T (&values)[N], const wchar_t* name)
{
    Variant v{std::wstring(name)};
    // AssureAlloc has to come before the copy, as it sets the tag and gives payload the room that
    // memcpy writes to. Since values is a reference to an array, sizeof covers the whole of it:
    // three ints make 12 bytes, sixteen floats 64.
    v.AssureAlloc(sizeof(values), tag);
    std::memcpy(v.payload, values, sizeof(values));
    return v;
}

// The T written at the call decides the width: raw1<int16_t> stores -300 in two bytes, where
// deduction from the literal would store a four-byte int under the SHORT tag.
template <typename T>
Variant raw1(int tag, T value, const wchar_t* name)
{
    const T one[1] = {value};
    return raw(tag, one, name);
}

// The variant is made by a call inside the test loop, after the label is set as trace, so a
// failure while building it is reported with its label too.
struct Golden {
    const char* label;
    std::function<Variant()> make;
    const char* json;
};

const std::vector<Golden>& goldens()
{
    // Static, so the captureless lambda below can read it. The sixteen values differ and are exact
    // in binary, so a swapped position shows and no rounding digits appear; _11 to _44 take stored
    // indices 0 to 15 in turn, which makes _12 the value at index 1.
    static const float matrix[16] = {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f,
                                     8.5f, 9.5f, 10.5f, 11.5f, 12.5f, 13.5f, 14.5f, 15.5f};
    static const std::vector<Golden> table = {
        {"bool", [] { return Variant(true, L"b"); }, R"({"name":"b","type":"BOOLEAN","value":true})"},
        {"bool false", [] { return Variant(false, L"b"); }, R"({"name":"b","type":"BOOLEAN","value":false})"},
        {"char", [] { return Variant(static_cast<char>(-5), L"c"); }, R"({"name":"c","type":"CHAR","value":-5})"},
        {"short", [] { return raw1<int16_t>(Variant::SHORT, -300, L"s"); },
         R"({"name":"s","type":"SHORT","value":-300})"},
        {"unsigned short", [] { return raw1<uint16_t>(Variant::UNSIGNED_SHORT, 65535, L"us"); },
         R"({"name":"us","type":"UNSIGNED_SHORT","value":65535})"},
        {"int", [] { return Variant(7, L"index"); }, R"({"name":"index","type":"INT","value":7})"},
        {"unsigned int from -1", [] { return Variant(static_cast<unsigned>(-1), L"head_index"); },
         R"({"name":"head_index","type":"UNSIGNED_INT","value":4294967295})"},
        {"long",
         [] {
             // This row sets the value by assignment, which picks the LONG tag from the type of
             // the literal and keeps the name given here. The number does not fit in 32 bits, so a
             // cut to int would show.
             Variant v(L"l");
             v = -5000000000L;
             return v;
         },
         R"({"name":"l","type":"LONG","value":-5000000000})"},
        {"unsigned long",
         [] {
             // The largest value, 2^64 - 1, would not survive a detour through a signed 64-bit
             // integer or a double.
             Variant v(L"ul");
             v = std::numeric_limits<unsigned long>::max();
             return v;
         },
         R"({"name":"ul","type":"UNSIGNED_LONG","value":18446744073709551615})"},
        {"float 0.1", [] { return Variant(0.1f, L"f"); }, R"({"name":"f","type":"FLOAT","value":0.10000000149011612})"},
        {"float whole", [] { return Variant(1.0f, L"f"); }, R"({"name":"f","type":"FLOAT","value":1.0})"},
        {"float quarter", [] { return Variant(0.25f, L"f"); }, R"({"name":"f","type":"FLOAT","value":0.25})"},
        {"float small", [] { return Variant(1e-5f, L"f"); },
         R"({"name":"f","type":"FLOAT","value":9.999999747378752e-06})"},
        {"float large", [] { return Variant(1e20f, L"f"); },
         R"({"name":"f","type":"FLOAT","value":1.0000000200408773e+20})"},
        {"float NaN", [] { return Variant(std::numeric_limits<float>::quiet_NaN(), L"f"); },
         R"({"name":"f","type":"FLOAT","value":null})"},
        {"float infinity", [] { return Variant(std::numeric_limits<float>::infinity(), L"f"); },
         R"({"name":"f","type":"FLOAT","value":null})"},
        {"double", [] { return raw1<double>(Variant::DOUBLE, 1e300, L"d"); },
         R"({"name":"d","type":"DOUBLE","value":1e+300})"},
        {"int2", [] { return Variant(nv::vec2<int>(3, -4), L"v"); },
         R"({"name":"v","type":"INT2","value":{"x":3,"y":-4}})"},
        {"int3", [] { return raw(Variant::INT3, {1, 2, 3}, L"v"); },
         R"({"name":"v","type":"INT3","value":{"x":1,"y":2,"z":3}})"},
        {"int4", [] { return raw(Variant::INT4, {1, 2, 3, 4}, L"v"); },
         R"({"name":"v","type":"INT4","value":{"w":4,"x":1,"y":2,"z":3}})"},
        {"float2", [] { return raw(Variant::FLOAT2, {0.5f, -1.0f}, L"v"); },
         R"({"name":"v","type":"FLOAT2","value":{"x":0.5,"y":-1.0}})"},
        {"float3", [] { return raw(Variant::FLOAT3, {1.0f, 2.0f, 0.1f}, L"v"); },
         R"({"name":"v","type":"FLOAT3","value":{"x":1.0,"y":2.0,"z":0.10000000149011612}})"},
        {"float4 sorts w first", [] { return raw(Variant::FLOAT4, {1.0f, 2.0f, 3.0f, 4.0f}, L"v"); },
         R"({"name":"v","type":"FLOAT4","value":{"w":4.0,"x":1.0,"y":2.0,"z":3.0}})"},
        {"float4x4 in stored order", [] { return raw(Variant::FLOAT4X4, matrix, L"m"); },
         R"({"name":"m","type":"FLOAT4X4","value":{"_11":0.5,"_12":1.5,"_13":2.5,"_14":3.5,)"
         R"("_21":4.5,"_22":5.5,"_23":6.5,"_24":7.5,"_31":8.5,"_32":9.5,"_33":10.5,"_34":11.5,)"
         R"("_41":12.5,"_42":13.5,"_43":14.5,"_44":15.5}})"},
        {"string escapes but keeps slash and UTF-8",
         [] { return Variant(std::string("a/b \"q\" \\ \n\t\x01 \xC3\xA9"), L"s"); },
         R"({"name":"s","type":"STRING","value":"a/b \"q\" \\ \n\t\u0001 é"})"},
        {"wide string beyond the BMP", [] { return Variant(L"\u00fc\u20ac\U0001F600 http://x/y", L"w"); },
         R"({"name":"w","type":"WSTRING","value":"ü€😀 http://x/y"})"},
        {"wide name", [] { return Variant(1, L"\u00e9t\u00e9"); }, R"({"name":"été","type":"INT","value":1})"},
        {"wchar_t has no form", [] { return Variant(L'x', L"c"); }, "{}"},
        {"empty variant has no form", [] { return Variant(L"nothing"); }, "{}"},
        {"empty map", [] { return Variant(VariantMap{}, L"value"); }, "{}"},
        {"nested map and empty nested map",
         [] {
             // An empty map gives {} at the top, but as a child it keeps its name, type and an
             // empty value. The wide character child has no JSON form, yet its key stays in the
             // parent with {} behind it.
             VariantMap inner;
             inner[L"k"] = Variant(2, L"k");
             VariantMap bag;
             bag[L"inner"] = Variant(inner, L"inner");
             bag[L"empty"] = Variant(VariantMap{}, L"empty");
             bag[L"c"] = Variant(L'c', L"c");
             return Variant(bag, L"top");
         },
         R"({"c":{},"empty":{"name":"empty","type":"VARIANT_MAP","value":{}},)"
         R"("inner":{"name":"inner","type":"VARIANT_MAP","value":{"k":{"name":"k","type":"INT","value":2}}},)"
         R"("name":"top"})"},
    };
    return table;
}

} // namespace

TEST(VariantJson, GoldenTextPerTag)
{
    for (const auto& golden : goldens()) {
        SCOPED_TRACE(golden.label);
        EXPECT_EQ(json_of(golden.make()), golden.json);
    }
}

TEST(VariantJson, TopLevelMapIsUnwrappedAndUsesChildNames)
{
    // The unwrapped map loses its own type and value keys; its name is added as a plain string
    // among the children and sorted with them.
    VariantMap bag;
    bag[L"a"] = Variant(true, L"a");
    bag[L"b"] = Variant(L"text", L"b");
    EXPECT_EQ(json_of(Variant(bag, L"value")),
              R"({"a":{"name":"a","type":"BOOLEAN","value":true},)"
              R"("b":{"name":"b","type":"WSTRING","value":"text"},"name":"value"})");

    // The map key is still b but the child is now named z, and the text uses z. Keys in the output
    // come from the children's names, so a child stored under a wrong name moves to another key.
    bag[L"b"] = Variant(L"text", L"z");
    EXPECT_EQ(json_of(Variant(bag, L"value")),
              R"({"a":{"name":"a","type":"BOOLEAN","value":true},"name":"value",)"
              R"("z":{"name":"z","type":"WSTRING","value":"text"}})");
}

TEST(VariantJson, NameOverrideReplacesOnlyTheTopLevelName)
{
    // The override reaches neither the nested map nor the child inside it, which keep inner and x.
    VariantMap inner;
    inner[L"x"] = Variant(1, L"x");
    VariantMap bag;
    bag[L"inner"] = Variant(inner, L"inner");
    EXPECT_EQ(json_of(Variant(bag, L"value"), L"other"),
              R"({"inner":{"name":"inner","type":"VARIANT_MAP","value":{"x":{"name":"x","type":"INT","value":1}}},)"
              R"("name":"other"})");
    EXPECT_EQ(json_of(Variant(5, L"n"), L"renamed"), R"({"name":"renamed","type":"INT","value":5})");
    // An empty top-level map stays {}: there is no object for the new name to go into.
    EXPECT_EQ(json_of(Variant(VariantMap{}, L"value"), L"other"), "{}");
}

TEST(VariantJson, ChildNamedNameIsReplacedAtTopButKeptWhenNested)
{
    // At the top, children and the map's own name share one object, so the child loses its place
    // to the string value. In a nested map the children sit one level down, under value, and the
    // two names do not meet.
    VariantMap bag;
    bag[L"name"] = Variant(L"N", L"name");
    EXPECT_EQ(json_of(Variant(bag, L"value")), R"({"name":"value"})");

    VariantMap outer;
    outer[L"payload"] = Variant(bag, L"payload");
    EXPECT_EQ(json_of(Variant(outer, L"value")),
              R"({"name":"value","payload":{"name":"payload","type":"VARIANT_MAP",)"
              R"("value":{"name":{"name":"name","type":"WSTRING","value":"N"}}}})");
}

TEST(VariantJson, ChildrenSharingANameCollapseToTheLastInKeyOrder)
{
    // Both children write to the key same. They are visited in map key order, a and then b, so the
    // 2 from b replaces the 1 from a.
    VariantMap bag;
    bag[L"a"] = Variant(1, L"same");
    bag[L"b"] = Variant(2, L"same");
    EXPECT_EQ(json_of(Variant(bag, L"value")), R"({"name":"value","same":{"name":"same","type":"INT","value":2}})");
}

TEST(VariantJson, InvalidTextFailsWithoutThrowing)
{
    // \\xC3 opens a two-byte sequence that is never finished, \\x80 is a continuation with no lead
    // byte, and \\xED\\xA0\\x80 would decode to the surrogate U+D800. The wide rows hold such a
    // value in one wchar_t; 0x110000 is the first number past the Unicode range and needs a 32-bit
    // wchar_t. In the last row the value is fine and the name is bad.
    const std::vector<std::pair<const char*, Variant>> cases = {
        {"truncated UTF-8", Variant(std::string("ok \xC3"), L"s")},
        {"stray continuation byte", Variant(std::string("\x80"), L"s")},
        {"encoded surrogate", Variant(std::string("\xED\xA0\x80"), L"s")},
        {"wide surrogate", Variant(std::wstring(1, static_cast<wchar_t>(0xD800)), L"w")},
        {"wide beyond U+10FFFF", Variant(std::wstring(1, static_cast<wchar_t>(0x110000)), L"w")},
        {"bad name", Variant(1, std::wstring(1, static_cast<wchar_t>(0xDFFF)))},
    };
    for (const auto& [label, bad] : cases) {
        SCOPED_TRACE(label);
        VariantMap bag;
        bag[L"ok"] = Variant(1, L"ok");
        bag[L"bad"] = bad;
        VariantMap outer;
        outer[L"payload"] = Variant(bag, L"payload");
        // Each bad variant is tried at the top and again two maps down, beside a valid child. One
        // bad text must fail the whole call, with no partial output.
        for (const Variant& v : {bad, Variant(outer, L"value")}) {
            // Both results start with values that a failing call must replace: old text left in
            // out, or an rc still at -1, would show that the function did not set them.
            std::wstring out = L"stale";
            int rc = -1;
            EXPECT_NO_THROW(rc = Variant::json_stringify(v, out));
            EXPECT_EQ(rc, 2);
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST(VariantJson, CopiedBagStringifiesLikeTheOriginal)
{
    // One child is itself named name, which survives here because bag sits below the top level.
    VariantMap bag;
    bag[L"message"] = Variant(L"created playlist", L"message");
    bag[L"name"] = Variant(L"p", L"name");
    bag[L"index"] = Variant(3u, L"index");
    VariantMap nested;
    nested[L"inner"] = Variant(bag, L"inner");
    const Variant original(nested, L"value");

    const VariantMap copied_map = nested;
    const Variant copied = original;
    const Variant moved = Variant(original);
    EXPECT_EQ(json_of(Variant(copied_map, L"value")), json_of(original));
    EXPECT_EQ(json_of(copied), json_of(original));
    EXPECT_EQ(json_of(moved), json_of(original));
    // The comparisons above would also pass if both sides had lost the children's names, so this
    // checks that the original text really has one.
    EXPECT_NE(json_of(original).find(R"("index":{"name":"index")"), std::string::npos);
}

// The two event texts clients receive, built from bags as the orchestration builds them.
namespace {

// Each child gets its map key as its name too. The name decides the key in the JSON text, and a
// child assigned as a bare value would be called value.
VariantMap event_envelope(const VariantMap& payload, const wchar_t* status)
{
    VariantMap outer;
    outer[L"payload"] = Variant(payload, L"payload");
    outer[L"orchestration"] = Variant(L"G", L"orchestration");
    outer[L"status"] = Variant(status, L"status");
    return outer;
}

} // namespace

// The outer name is value, the one passed for the top-level variant, and it sorts before
// orchestration, payload and status.
TEST(VariantJson, PauseEventText)
{
    VariantMap payload;
    payload[L"event"] = Variant(L"Transport Control Pause", L"event");
    EXPECT_EQ(json_of(Variant(event_envelope(payload, L"Completion"), L"value")),
              R"({"name":"value","orchestration":{"name":"orchestration","type":"WSTRING","value":"G"},)"
              R"("payload":{"name":"payload","type":"VARIANT_MAP","value":{"event":{"name":"event","type":"WSTRING",)"
              R"("value":"Transport Control Pause"}}},"status":{"name":"status","type":"WSTRING","value":"Completion"}})");
}

TEST(VariantJson, MonitorConnectEventTextWithDisplayProblems)
{
    VariantMap payload;
    // Uses one string for both the map key and the child's name, so they cannot drift apart. The
    // type of the argument picks the tag: 1u gives UNSIGNED_INT, 1920 gives INT, a wide literal
    // WSTRING and a std::string STRING.
    auto add = [&payload](const std::wstring& key, auto value) { payload[key] = Variant(value, key); };
    add(L"event", L"Monitor Connect");
    add(L"message", L"monitor connect detected during status poll");
    add(L"head_index", 1u);
    add(L"name", L"N");
    add(L"x", 1920);
    add(L"y", 0);
    add(L"width", 1536u);
    add(L"height", 2048u);
    add(L"made_by_veyra", true);
    add(L"hw", 4u);
    add(L"hw_short_name", std::string("pellin"));
    add(L"hw_long_name", std::string("Veyra Pellin"));

    // The problem is nested two maps deep under the envelope: Display Problems holds one entry per
    // kind of problem, and that entry holds the expected and observed values. Each of these levels
    // adds its own name, type and value to the text.
    VariantMap bit_depth;
    bit_depth[L"errorType"] = Variant(L"Invalid Bit Depth", L"errorType");
    bit_depth[L"expectedBitDepth"] = Variant(32u, L"expectedBitDepth");
    bit_depth[L"observedBitDepth"] = Variant(24u, L"observedBitDepth");
    VariantMap problems;
    problems[L"Invalid Bit Depth"] = Variant(bit_depth, L"Invalid Bit Depth");

    VariantMap outer = event_envelope(payload, L"Completion");
    outer[L"Display Problems"] = Variant(problems, L"Display Problems");

    // Sorting goes by character code, so the capital D puts Display Problems before name, and in
    // the payload head_index precedes height because a sorts before i.
    EXPECT_EQ(
        json_of(Variant(outer, L"value")),
        R"({"Display Problems":{"name":"Display Problems","type":"VARIANT_MAP","value":{"Invalid Bit Depth":{"name":"Invalid Bit Depth","type":"VARIANT_MAP","value":{"errorType":{"name":"errorType","type":"WSTRING","value":"Invalid Bit Depth"},"expectedBitDepth":{"name":"expectedBitDepth","type":"UNSIGNED_INT","value":32},"observedBitDepth":{"name":"observedBitDepth","type":"UNSIGNED_INT","value":24}}}}},"name":"value","orchestration":{"name":"orchestration","type":"WSTRING","value":"G"},"payload":{"name":"payload","type":"VARIANT_MAP","value":{"event":{"name":"event","type":"WSTRING","value":"Monitor Connect"},"head_index":{"name":"head_index","type":"UNSIGNED_INT","value":1},"height":{"name":"height","type":"UNSIGNED_INT","value":2048},"hw":{"name":"hw","type":"UNSIGNED_INT","value":4},"hw_long_name":{"name":"hw_long_name","type":"STRING","value":"Veyra Pellin"},"hw_short_name":{"name":"hw_short_name","type":"STRING","value":"pellin"},"made_by_veyra":{"name":"made_by_veyra","type":"BOOLEAN","value":true},"message":{"name":"message","type":"WSTRING","value":"monitor connect detected during status poll"},"name":{"name":"name","type":"WSTRING","value":"N"},"width":{"name":"width","type":"UNSIGNED_INT","value":1536},"x":{"name":"x","type":"INT","value":1920},"y":{"name":"y","type":"INT","value":0}}},"status":{"name":"status","type":"WSTRING","value":"Completion"}})");
}
