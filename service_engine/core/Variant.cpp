/*
 * Gives the tagged value its storage, copy and move rules, and maps tags to type names and back.
 * The naming constructors hand their value to the matching assignment. Scalars and vectors then
 * pass through store into the inline buffer, while text and maps go to members of their own and
 * only change the tag. Copying and moving switch on the source's tag, so a stale member left
 * behind by an earlier value is not carried along.
 */
#include "core/Variant.h"
#include "core/ProcessLogger.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>


// Sixteen 4-byte floats make 64 bytes. AssureAlloc caps sizes at this figure and the copies trust
// it, so the two must agree.
static_assert(sizeof(nv::matrix4f) == Variant::BUFFER_SIZE, "the inline buffer holds exactly one matrix");

namespace {

struct TypeName {
    int type;
    const wchar_t* name;
};

// Searched from the top in both directions. The count must match the rows: a spare element would
// be zero-filled, giving tag 0 with a null name, and GetVariantType would then compare its text
// with a null pointer. Tag 18 has no row, so GetString treats it as invalid.
constexpr std::array<TypeName, 20> type_names{{
    {Variant::BOOLEAN, L"BOOLEAN"},
    {Variant::CHAR, L"CHAR"},
    {Variant::SHORT, L"SHORT"},
    {Variant::UNSIGNED_SHORT, L"UNSIGNED_SHORT"},
    {Variant::INT, L"INT"},
    {Variant::UNSIGNED_INT, L"UNSIGNED_INT"},
    {Variant::LONG, L"LONG"},
    {Variant::UNSIGNED_LONG, L"UNSIGNED_LONG"},
    {Variant::FLOAT, L"FLOAT"},
    {Variant::DOUBLE, L"DOUBLE"},
    {Variant::INT2, L"INT2"},
    {Variant::INT3, L"INT3"},
    {Variant::INT4, L"INT4"},
    {Variant::FLOAT2, L"FLOAT2"},
    {Variant::FLOAT3, L"FLOAT3"},
    {Variant::FLOAT4, L"FLOAT4"},
    {Variant::FLOAT4X4, L"FLOAT4X4"},
    {Variant::STRING, L"STRING"},
    {Variant::WSTRING, L"WSTRING"},
    {Variant::VARIANT_MAP, L"VARIANT_MAP"},
}};

// Without a logger the message is dropped and the caller still returns its fallback.
void log_invalid_type()
{
    if (auto logger = process_logger())
        logger->log_message(ILogger::Error, std::wstring(L"Invalid Variant Type"));
}

} // namespace

Variant::Variant() : Variant(std::wstring(L"value")) {}

Variant::Variant(const std::wstring& name) : name_(name) {}

// AssureAlloc has to run before the copy, because payload is null in a fresh value. T must be
// plain bytes, as it is copied raw: an int32_t records size 4, an array of two records 8.
template <typename T>
void Variant::store(const T& value, int tag)
{
    static_assert(sizeof(T) <= BUFFER_SIZE);
    AssureAlloc(sizeof(T), tag);
    std::memcpy(payload, &value, sizeof(T));
}

Variant::Variant(bool value, const std::wstring& name) : name_(name) { *this = value; }
Variant::Variant(char value, const std::wstring& name) : name_(name) { *this = value; }
Variant::Variant(int value, const std::wstring& name) : name_(name) { *this = value; }
Variant::Variant(unsigned int value, const std::wstring& name) : name_(name) { *this = value; }
Variant::Variant(float value, const std::wstring& name) : name_(name) { *this = value; }
Variant::Variant(const nv::vec2<int>& value, const std::wstring& name) : name_(name) { *this = value; }
Variant::Variant(wchar_t value, const std::wstring& name) : name_(name) { *this = value; }
Variant::Variant(const std::string& value, const std::wstring& name) : name_(name) { *this = value; }
Variant::Variant(const std::wstring& value, const std::wstring& name) : name_(name) { *this = value; }
// The explicit wstring matters: assigning the bare pointer would pick the bool overload, since
// pointer to bool is a built-in conversion. Null becomes empty text because a wstring cannot be
// built from a null pointer.
Variant::Variant(const wchar_t* value, const std::wstring& name) : name_(name)
{
    *this = std::wstring(value ? value : L"");
}
Variant::Variant(const VariantMap& value, const std::wstring& name) : name_(name) { *this = value; }

// assign_from also copies the source's name, so the new one has to be set after it.
Variant::Variant(const Variant& other, const std::wstring& name)
{
    assign_from(other);
    name_ = name;
}

Variant::Variant(const Variant& other) { assign_from(other); }

Variant::Variant(Variant&& other) noexcept { move_from(other); }

Variant& Variant::operator=(const Variant& other)
{
    if (this != &other)
        assign_from(other);
    return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept
{
    if (this != &other)
        move_from(other);
    return *this;
}

Variant::~Variant() = default;

// Only the member the source's tag names travels; the payload always lands in our own buffer,
// never aimed at the source's. The name is taken first: replacing our map may destroy
// `other` when it is one of our own children.
void Variant::assign_from(const Variant& other)
{
    std::wstring name = other.name_;
    switch (other.type) {
    case STRING:
        string_value = other.string_value;
        type = STRING;
        break;
    case WSTRING:
        wstring_value = other.wstring_value;
        type = WSTRING;
        break;
    case VARIANT_MAP:
        copy_variant_map(variant_map, other.variant_map);
        type = VARIANT_MAP;
        break;
    default:
        // An empty source comes here too: its size 0 copies no bytes, and the result keeps tag -1
        // while payload now points at our buffer.
        AssureAlloc(other.payload_size, other.type);
        std::memcpy(buffer._array, other.buffer._array, payload_size);
        break;
    }
    name_ = std::move(name);
}

// Leaves the source's tag as it was, but its name, and its text or map, have been moved out. The
// buffer case is a plain copy, since inline bytes cannot be handed over.
void Variant::move_from(Variant& other)
{
    std::wstring name = std::move(other.name_);
    switch (other.type) {
    case STRING:
        string_value = std::move(other.string_value);
        type = STRING;
        break;
    case WSTRING:
        wstring_value = std::move(other.wstring_value);
        type = WSTRING;
        break;
    case VARIANT_MAP: {
        // Detaching the map first lets the next line destroy our old children even when the source
        // is one of them. Nothing may read the source after that, which is why the tag is set from
        // the constant.
        VariantMap taken = std::move(other.variant_map);
        variant_map = std::move(taken);
        type = VARIANT_MAP;
        break;
    }
    default:
        AssureAlloc(other.payload_size, other.type);
        std::memcpy(buffer._array, other.buffer._array, payload_size);
        break;
    }
    name_ = std::move(name);
}

Variant& Variant::operator=(bool value)
{
    // One byte holding exactly 0 or 1, so the stored width does not depend on the size of bool;
    // the JSON reader fetches an unsigned char.
    store(static_cast<unsigned char>(value ? 1 : 0), BOOLEAN);
    return *this;
}
Variant& Variant::operator=(char value)
{
    store(static_cast<std::int8_t>(value), CHAR);
    return *this;
}
Variant& Variant::operator=(int value)
{
    store(static_cast<std::int32_t>(value), INT);
    return *this;
}
Variant& Variant::operator=(unsigned int value)
{
    store(static_cast<std::uint32_t>(value), UNSIGNED_INT);
    return *this;
}
Variant& Variant::operator=(long value)
{
    // long has 4 bytes on some platforms and 8 on others. Widening it always stores the 8 bytes
    // that readers of LONG fetch.
    store(static_cast<std::int64_t>(value), LONG);
    return *this;
}
Variant& Variant::operator=(unsigned long value)
{
    store(static_cast<std::uint64_t>(value), UNSIGNED_LONG);
    return *this;
}
Variant& Variant::operator=(float value)
{
    store(value, FLOAT);
    return *this;
}
Variant& Variant::operator=(const nv::vec2<int>& value)
{
    // A packed array puts x at byte 0 and y at byte 4, where component readers look for them.
    const std::int32_t xy[2] = {value.x, value.y};
    store(xy, INT2);
    return *this;
}
Variant& Variant::operator=(wchar_t value)
{
    store(value, WCHAR_TAG);
    return *this;
}
Variant& Variant::operator=(const std::string& value)
{
    string_value = value;
    type = STRING;
    return *this;
}
Variant& Variant::operator=(const std::wstring& value)
{
    wstring_value = value;
    type = WSTRING;
    return *this;
}
Variant& Variant::operator=(const VariantMap& value)
{
    copy_variant_map(variant_map, value);
    type = VARIANT_MAP;
    return *this;
}

// Allocates nothing and clears nothing: bytes from an earlier value stay until the caller
// overwrites them. A request for 100 bytes is recorded as 64.
void Variant::AssureAlloc(unsigned size, int tag)
{
    payload = buffer._array;
    type = tag;
    payload_size = size < BUFFER_SIZE ? size : BUFFER_SIZE;
}

void Variant::copy_variant_map(VariantMap& target, const VariantMap& source)
{
    if (&target == &source)
        return;
    // Built aside: clearing target first would destroy source when it is one of target's
    // own children.
    VariantMap copy;
    // The new entry starts out with the default name, then takes the source child's name along
    // with its value. Nested maps are copied the same way, through assign_from.
    for (const auto& [key, value] : source)
        copy[key] = value;
    // Swapping last leaves target untouched if a copy throws, and the old children die only when
    // the local goes out of scope.
    target.swap(copy);
}

std::wstring Variant::GetString(int type)
{
    for (const auto& entry : type_names)
        if (entry.type == type)
            return entry.name;
    log_invalid_type();
    return L"INVALID VARIANT TYPE";
}

// The whole name has to match: L"FLOAT" gives 8, L"float" gives -1.
int Variant::GetVariantType(const std::wstring& type_name)
{
    for (const auto& entry : type_names)
        if (type_name == entry.name)
            return entry.type;
    log_invalid_type();
    return NO_TYPE;
}
