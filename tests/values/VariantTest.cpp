/*
 * Checks how a Variant keeps its tag, name and payload through construction, copying, moving and
 * assignment, and how tags map to names and back. Small values lie in a buffer inside the object
 * with payload pointing at it, so each copy has to point at its own buffer; text and maps are kept
 * in separate members and report a payload size of 0. The last tests use a fixture that reads back
 * the log files, since a failed lookup of a tag or name also writes an error there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "TempDir.h"
#include "core/Variant.h"
#include "shell/ClassFactory.h"

namespace {

// Copies the bytes out instead of casting the pointer, which avoids any demand on alignment or
// type. The index counts floats, so index 3 starts at byte 12.
float float_at(const Variant& v, unsigned index)
{
    float value;
    std::memcpy(&value, static_cast<const char*>(v.payload) + 4 * index, 4);
    return value;
}

int int_at(const Variant& v)
{
    int value;
    std::memcpy(&value, v.payload, 4);
    return value;
}

Variant float4(float x, float y, float z, float w, const wchar_t* name)
{
    Variant v{std::wstring(name)};
    const float values[4] = {x, y, z, w};
    v.AssureAlloc(sizeof(values), Variant::FLOAT4);
    std::memcpy(v.payload, values, sizeof(values));
    return v;
}

// The payload pointer is compared with the variant's own buffer: a pointer copied from the source
// could still show the right values while the source lives.
void expect_own_float4(const Variant& v, float x, float w)
{
    EXPECT_EQ(v.type, Variant::FLOAT4);
    EXPECT_EQ(v.payload, static_cast<const void*>(v.buffer._array));
    EXPECT_EQ(v.payload_size, 16u);
    EXPECT_EQ(float_at(v, 0), x);
    EXPECT_EQ(float_at(v, 3), w);
}

} // namespace

TEST(Variant, ConstructorsSetTagSizeAndName)
{
    struct Case {
        Variant v;
        int tag;
        unsigned size;
    };
    // The vector copies its elements from the initializer list, so the buffer check below also
    // covers copied variants.
    const std::vector<Case> cases = {
        {Variant(true, L"n"), Variant::BOOLEAN, 1},
        {Variant('a', L"n"), Variant::CHAR, 1},
        {Variant(-1, L"n"), Variant::INT, 4},
        {Variant(1u, L"n"), Variant::UNSIGNED_INT, 4},
        {Variant(1.5f, L"n"), Variant::FLOAT, 4},
        {Variant(nv::vec2<int>(1, 2), L"n"), Variant::INT2, 8},
        {Variant(L'w', L"n"), Variant::WCHAR_TAG, 4},
        {Variant(std::string("s"), L"n"), Variant::STRING, 0},
        {Variant(std::wstring(L"s"), L"n"), Variant::WSTRING, 0},
        {Variant(L"s", L"n"), Variant::WSTRING, 0},
        {Variant(VariantMap{}, L"n"), Variant::VARIANT_MAP, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(c.v.type, c.tag);
        EXPECT_EQ(c.v.payload_size, c.size);
        EXPECT_EQ(c.v.name(), L"n");
        if (c.size) {
            EXPECT_EQ(c.v.payload, static_cast<const void*>(c.v.buffer._array));
        }
    }
}

TEST(Variant, EmptyVariantAndBagLookupOfMissingKey)
{
    // operator[] inserts a default variant for the missing key, so the lookup itself changes the
    // bag. Tag -1 and a null payload mark it as having no value.
    VariantMap bag;
    const Variant& made = bag[L"missing"];
    EXPECT_EQ(made.type, -1);
    EXPECT_EQ(made.payload, nullptr);
    EXPECT_EQ(made.payload_size, 0u);
    EXPECT_EQ(made.name(), L"value");
    EXPECT_EQ(Variant(L"n").name(), L"n");
    // The inline buffer starts as the identity matrix.
    EXPECT_EQ(made.buffer[0], 1.0f);
    EXPECT_EQ(made.buffer[1], 0.0f);
    EXPECT_EQ(made.buffer[15], 1.0f);
}

TEST(Variant, CopyKeepsNameConstructionWithNameRenames)
{
    const Variant source(7, L"index");
    const Variant copy(source);
    EXPECT_EQ(copy.name(), L"index");
    EXPECT_EQ(int_at(copy), 7);

    // The second argument replaces the name and leaves tag and value as they were.
    const Variant renamed(source, L"other");
    EXPECT_EQ(renamed.name(), L"other");
    EXPECT_EQ(renamed.type, Variant::INT);
    EXPECT_EQ(int_at(renamed), 7);
}

TEST(Variant, CopiedBagKeepsEveryChildName)
{
    VariantMap bag;
    bag[L"a"] = Variant(1, L"a");
    bag[L"b"] = Variant(L"x", L"b");
    const VariantMap copy(bag);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy.at(L"a").name(), L"a");
    EXPECT_EQ(copy.at(L"b").name(), L"b");

    VariantMap copied;
    Variant::copy_variant_map(copied, bag);
    EXPECT_EQ(copied.at(L"b").name(), L"b");
    EXPECT_EQ(copied.at(L"b").wstring_value, L"x");
}

TEST(Variant, VariantAssignmentCopiesNameValueAssignmentKeepsIt)
{
    Variant target(1, L"target");
    target = Variant(2, L"source");
    EXPECT_EQ(target.name(), L"source");
    EXPECT_EQ(int_at(target), 2);

    // The entry is first created under the default name value, and assigning 5 does not change
    // that. Code that needs a named child has to assign a whole Variant.
    VariantMap bag;
    bag[L"k"] = 5;
    EXPECT_EQ(bag[L"k"].name(), L"value");
    EXPECT_EQ(bag[L"k"].type, Variant::INT);

    Variant named(0, L"keep");
    named = std::wstring(L"w");
    EXPECT_EQ(named.name(), L"keep");
    EXPECT_EQ(named.type, Variant::WSTRING);
    // Too large for a 32-bit int, so the 8-byte payload is needed to hold it.
    named = 3000000000L;
    EXPECT_EQ(named.type, Variant::LONG);
    EXPECT_EQ(named.payload_size, 8u);
    named = 1ul;
    EXPECT_EQ(named.type, Variant::UNSIGNED_LONG);
    EXPECT_EQ(named.name(), L"keep");
}

// The tag alone says which member is current; string_value being filled does not mean that the
// variant holds text.
TEST(Variant, IntOverStringLeavesTheOldTextBehind)
{
    Variant v(std::string("old"), L"s");
    v = 4;
    EXPECT_EQ(v.type, Variant::INT);
    EXPECT_EQ(int_at(v), 4);
    EXPECT_EQ(v.string_value, "old");
}

TEST(Variant, CopiesAndMovesPointIntoTheirOwnBuffer)
{
    // The source lives on the heap so that it can be destroyed before the checks: a result still
    // pointing into it would be left with a dangling payload.
    auto source = std::make_unique<Variant>(float4(1, 2, 3, 4, L"v"));
    Variant copy(*source);
    Variant assigned(0, L"a");
    assigned = *source;
    Variant moved(std::move(*source));
    Variant move_assigned(0, L"m");
    move_assigned = float4(5, 6, 7, 8, L"t");
    source.reset();
    expect_own_float4(copy, 1, 4);
    expect_own_float4(assigned, 1, 4);
    expect_own_float4(moved, 1, 4);
    expect_own_float4(move_assigned, 5, 8);

    // Growth of a container moves its elements.
    std::vector<Variant> many;
    // Fifty insertions make the vector reallocate several times, and the values i and -i show that
    // each element kept its own data.
    for (int i = 0; i < 50; ++i)
        many.push_back(float4(static_cast<float>(i), 0, 0, static_cast<float>(-i), L"v"));
    for (int i = 0; i < 50; ++i)
        expect_own_float4(many[i], static_cast<float>(i), static_cast<float>(-i));
}

TEST(Variant, AssigningFromItsOwnChildIsSafe)
{
    VariantMap inner;
    inner[L"leaf"] = Variant(9, L"leaf");
    VariantMap outer;
    outer[L"child"] = Variant(inner, L"child");
    Variant v(outer, L"top");

    // The right side lives inside the map that this assignment replaces. Clearing the target first
    // would destroy the source before it is read, so the order of steps in the assignment matters.
    v = v.variant_map[L"child"];
    EXPECT_EQ(v.name(), L"child");
    ASSERT_EQ(v.variant_map.size(), 1u);
    EXPECT_EQ(int_at(v.variant_map.at(L"leaf")), 9);

    // v now holds just leaf, so a size of 1 after assigning v, and then its own map, shows that
    // neither emptied it.
    v = v;
    EXPECT_EQ(v.variant_map.size(), 1u);
    v = v.variant_map;
    EXPECT_EQ(v.variant_map.size(), 1u);

    Variant w(outer, L"top");
    w = std::move(w.variant_map[L"child"]);
    EXPECT_EQ(w.name(), L"child");
    EXPECT_EQ(int_at(w.variant_map.at(L"leaf")), 9);
}

// The logger is released before and after each test, so none is carried over from one test to the
// next. As logged() releases it too, a repeated release has to be harmless.
class VariantTypeNames : public testsupport::XdgHomeTest {
protected:
    void SetUp() override { ClassFactory::release_logger(); }
    void TearDown() override { ClassFactory::release_logger(); }

    // Everything the process logger wrote, once released (which flushes it).
    std::string logged()
    {
        ClassFactory::release_logger();
        std::string all;
        if (!std::filesystem::exists(state_home()))
            return all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(state_home()))
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path());
                std::stringstream text;
                text << in.rdbuf();
                all += text.str();
            }
        return all;
    }
};

TEST_F(VariantTypeNames, NamesRoundTripAndNothingIsLogged)
{
    const int tags[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 1001, 1002, 1004};
    for (int tag : tags) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(Variant::GetVariantType(Variant::GetString(tag)), tag);
    }
    EXPECT_EQ(Variant::GetString(Variant::FLOAT4X4), L"FLOAT4X4");
    EXPECT_EQ(Variant::GetString(Variant::VARIANT_MAP), L"VARIANT_MAP");
    EXPECT_EQ(logged().find("Invalid Variant Type"), std::string::npos);
}

TEST_F(VariantTypeNames, UnknownTagsAndNamesAreRejectedAndLogged)
{
    // 10 is the gap within 0 to 17, 18 the first number after it, and 1003 and 1005 lie beside
    // valid tags.
    for (int tag : {10, 18, -1, 1003, 1005}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(Variant::GetString(tag), L"INVALID VARIANT TYPE");
    }
    // Names must match exactly: case and a trailing blank count, and the text returned for a bad
    // tag is not itself a name.
    for (const wchar_t* name : {L"float", L"Float", L"INT ", L"", L"INVALID VARIANT TYPE"}) {
        // PrintToString makes the wide string printable and quotes it, so the blank and the empty
        // name can be seen in a failure.
        SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
        EXPECT_EQ(Variant::GetVariantType(name), -1);
    }
    EXPECT_NE(logged().find(" [Error] Invalid Variant Type"), std::string::npos);
}
