// m3u playlist bytes as read from a drive: whatever is read, written back and read again,
// names the same media.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "core/Helpers.h"
#include "media/M3u.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto input = fuzz_scratch::folder() / "in.m3u";
    const auto output = fuzz_scratch::folder() / "out.m3u";
    fuzz_scratch::write(input, data, size);
    std::vector<std::string> media;
    if (read_m3u(input.wstring(), media) != Completion)
        std::abort();
    std::vector<std::wstring> wide;
    for (const auto& medium : media) {
        if (medium.empty())
            std::abort();
        wide.push_back(utf8_to_wide_lossy(medium));
    }
    if (write_m3u(output.wstring(), wide) != Completion)
        std::abort();
    std::vector<std::string> again;
    if (read_m3u(output.wstring(), again) != Completion || again != media)
        std::abort();
    return 0;
}
