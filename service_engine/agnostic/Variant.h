#pragma once
// Minimal stand-in for the engine's value type, with only the members that event payload
// readers use (tag, payload pointer, payload size, inline buffer). The full Variant replaces it.
// Thread: a plain value object, owned by whoever holds it; no lock.
#include <cstring>
#include <string>

class Variant {
public:
    enum Enum : int {
        BOOLEAN = 0, CHAR = 1, SHORT = 2, UNSIGNED_SHORT = 3, INT = 4, UNSIGNED_INT = 5, LONG = 6,
        UNSIGNED_LONG = 7, FLOAT = 8, DOUBLE = 9, INT2 = 11, INT3 = 12, INT4 = 13, FLOAT2 = 14,
        FLOAT3 = 15, FLOAT4 = 16, FLOAT4X4 = 17, STRING = 1001, WSTRING = 1002, VARIANT_MAP = 1004,
    };
    static constexpr int NO_TYPE = -1;
    static constexpr unsigned BUFFER_SIZE = 64;

    Variant() = default;
    explicit Variant(const std::wstring& name) : name_(name) {}
    Variant(int value, const std::wstring& name) : name_(name)
    {
        AssureAlloc(sizeof value, INT);
        std::memcpy(payload, &value, sizeof value);
    }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    virtual ~Variant() = default;

    void AssureAlloc(unsigned size, int tag)
    {
        payload = buffer;
        type = tag;
        payload_size = size;
    }

    int type = NO_TYPE;
    void* payload = nullptr;
    unsigned payload_size = 0;
    alignas(16) unsigned char buffer[BUFFER_SIZE] = {};
    std::wstring name_ = L"value";
};
