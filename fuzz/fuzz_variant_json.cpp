// The JSON form of a Variant bag whose names and values come from outside (client text,
// device strings): records of [kind][length][bytes], nested bags included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Helpers.h"
#include "core/Variant.h"

namespace {

VariantMap read_bag(const uint8_t*& at, const uint8_t* end, int depth)
{
    VariantMap bag;
    while (at + 2 <= end) {
        const unsigned kind = at[0] % 8;
        const size_t length = std::min<size_t>(at[1], size_t(end - at - 2));
        const std::string bytes(reinterpret_cast<const char*>(at + 2), length);
        at += 2 + length;
        const std::wstring name = utf8_to_wide_lossy(bytes.substr(0, bytes.size() / 2));
        const std::string value = bytes.substr(bytes.size() / 2);
        uint32_t bits = 0;
        std::memcpy(&bits, value.data(), std::min<size_t>(value.size(), 4));
        float number = 0;
        std::memcpy(&number, &bits, sizeof number);
        switch (kind) {
        case 0: bag[name] = Variant(bool(bits & 1), name); break;
        case 1: bag[name] = Variant(int(bits), name); break;
        case 2: bag[name] = Variant(unsigned(bits), name); break;
        case 3: bag[name] = Variant(number, name); break;
        case 4: bag[name] = Variant(value, name); break;
        case 5: bag[name] = Variant(utf8_to_wide_lossy(value), name); break;
        case 6: bag[name] = Variant(wchar_t(bits & 0x10FFFF), name); break;
        case 7:
            if (depth < 8)
                bag[name] = Variant(read_bag(at, end, depth + 1), name);
            break;
        }
    }
    return bag;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* at = data;
    const Variant bag(read_bag(at, data + size, 0), L"bag");
    std::wstring text;
    try {
        if (Variant::json_stringify(bag, text) == 0 &&
            nlohmann::json::parse(wide_to_utf8_lossy(text), nullptr, false).is_discarded())
            std::abort(); // what it writes must be JSON
    } catch (const std::exception&) {
        // Text that is not Unicode is refused by throwing, as documented.
    }
    return 0;
}
