#pragma once
// Minimal stand-in for the engine's value type: only the tag, the payload pointer, the payload
// size and the inline buffer that event payload readers use. The full Variant replaces it.
// Thread: a plain value object, owned by whoever holds it; no lock.
#include <cstddef>
#include <cstring>
#include <string>

class Variant {
public:
    enum Enum : int {
        BOOLEAN = 0, CHAR = 1, SHORT = 2, UNSIGNED_SHORT = 3, INT = 4, UNSIGNED_INT = 5, LONG = 6,
        UNSIGNED_LONG = 7, FLOAT = 8, DOUBLE = 9, INT2 = 11, INT3 = 12, INT4 = 13, FLOAT2 = 14,
        FLOAT3 = 15, FLOAT4 = 16, FLOAT4X4 = 17, STRING = 1001, WSTRING = 1002, VARIANT_MAP = 1004,
    };

    explicit Variant(std::wstring name = L"value") : name_(std::move(name)) {}
    Variant(int value, std::wstring name) : name_(std::move(name))
    {
        AssureAlloc(sizeof value, INT);
        std::memcpy(data, &value, sizeof value);
    }
    virtual ~Variant() = default;
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;

    void AssureAlloc(size_t bytes, Enum tag)
    {
        data = buffer;
        type = tag;
        size = bytes;
    }

    Enum type = static_cast<Enum>(-1);
    void* data = nullptr;
    size_t size = 0;
    alignas(16) unsigned char buffer[64] = {};

private:
    std::wstring name_;
};
