#pragma once
// The named, typed value of every verb argument, reply, event payload and frame-source
// parameter set, and the argument bag built from it.
// Thread: a plain value with no lock; whoever shares one guards its owner.
//
// Readers look at the members directly: the tag says which member is meant; scalars, vectors
// and the matrix are read through `payload` as the type the tag names. Members the tag does
// not name keep whatever they last held.
#include <map>
#include <string>

#include "core/jMath.h"

class Variant;

// By convention every entry is stored as bag[key] = Variant(value, key); the JSON form uses
// the child's own name, not its key.
using VariantMap = std::map<std::wstring, Variant>;

class Variant {
public:
    enum Enum : int {
        BOOLEAN = 0,
        CHAR = 1,
        SHORT = 2,
        UNSIGNED_SHORT = 3,
        INT = 4,
        UNSIGNED_INT = 5,
        LONG = 6,
        UNSIGNED_LONG = 7,
        FLOAT = 8,
        DOUBLE = 9,
        INT2 = 11,
        INT3 = 12,
        INT4 = 13,
        FLOAT2 = 14,
        FLOAT3 = 15,
        FLOAT4 = 16,
        FLOAT4X4 = 17,
        STRING = 1001,
        WSTRING = 1002,
        VARIANT_MAP = 1004,
    };
    // A wide character is stored under this unnamed tag; it has no JSON form.
    static constexpr int WCHAR_TAG = 18;
    // Holds nothing; also what GetVariantType gives for an unknown name.
    static constexpr int NO_TYPE = -1;
    static constexpr unsigned BUFFER_SIZE = 64;

    // Holds nothing: tag -1, null payload, size 0. Bag lookups of a missing key make one.
    Variant();
    explicit Variant(const std::wstring& name);

    Variant(bool value, const std::wstring& name);
    Variant(char value, const std::wstring& name);
    Variant(int value, const std::wstring& name);
    Variant(unsigned int value, const std::wstring& name);
    Variant(float value, const std::wstring& name);
    Variant(const nv::vec2<int>& value, const std::wstring& name);
    Variant(wchar_t value, const std::wstring& name);
    Variant(const std::string& value, const std::wstring& name);
    Variant(const std::wstring& value, const std::wstring& name);
    Variant(const wchar_t* value, const std::wstring& name);
    // A narrow literal would otherwise silently become a BOOLEAN; use std::string.
    Variant(const char* value, const std::wstring& name) = delete;
    Variant(const VariantMap& value, const std::wstring& name);
    // A copy of other renamed to `name`.
    Variant(const Variant& other, const std::wstring& name);

    // Copies keep the source's name, so a copied bag keeps every child under its own name.
    Variant(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;
    virtual ~Variant();

    // Value assignments change the value and tag, never the name.
    Variant& operator=(bool value);
    Variant& operator=(char value);
    Variant& operator=(int value);
    Variant& operator=(unsigned int value);
    Variant& operator=(long value);
    Variant& operator=(unsigned long value);
    Variant& operator=(float value);
    Variant& operator=(const nv::vec2<int>& value);
    Variant& operator=(wchar_t value);
    Variant& operator=(const std::string& value);
    Variant& operator=(const char* value) = delete;
    Variant& operator=(const std::wstring& value);
    Variant& operator=(const VariantMap& value);

    // Points `payload` at the inline buffer and records tag and size (at most BUFFER_SIZE).
    void AssureAlloc(unsigned size, int tag);

    // target becomes an entry-by-entry copy of source, names included. Safe when source is
    // target or lives inside it.
    static void copy_variant_map(VariantMap& target, const VariantMap& source);

    std::wstring name() const { return name_; }

    // Type name of a tag; "INVALID VARIANT TYPE" (and an Error log line) for any other value.
    static std::wstring GetString(int type);
    // Tag of an exact, case-sensitive type name; -1 (and an Error log line) otherwise.
    static int GetVariantType(const std::wstring& type_name);

    // Compact JSON text of v, members sorted by name. A map at the top level is written
    // unwrapped: its children beside a "name" member ("{}" when it has none). `name`, when
    // given, replaces the top-level name. Returns 2 (out cleared) when a text member is not
    // valid Unicode, else 0.
    static int json_stringify(const Variant& v, std::wstring& out, const wchar_t* name = nullptr);

    int type = NO_TYPE;
    void* payload = nullptr;
    std::string string_value;
    std::wstring wstring_value;
    VariantMap variant_map;
    unsigned payload_size = 0;
    nv::matrix4f buffer;
    std::wstring name_;

private:
    template <typename T>
    void store(const T& value, int tag);
    void assign_from(const Variant& other);
    void move_from(Variant& other);
};
