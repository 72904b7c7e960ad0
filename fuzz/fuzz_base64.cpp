// Both base64 decoders: no crash, and what the strict one takes round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base64/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        base64_decode(text, size % 2 == 0);
    } catch (const std::runtime_error&) {
    }
    try {
        const std::string bytes = base64_decode_strict(text);
        const bool url = text.find_first_of("-_") != std::string::npos;
        std::string again = base64_encode(bytes, url);
        if (url)
            for (auto& c : again)
                if (c == '.')
                    c = '=';
        // The strict decoder takes unpadded text too.
        if (again != text && again.substr(0, again.find('=')) != text)
            std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
