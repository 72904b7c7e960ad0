// The "modes", "status" and "edid" files of a DRM connector, cut from one input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzScratch.h"
#include "linux/DrmDisplayBackend.h"

namespace fs = std::filesystem;

namespace {

const fs::path& root()
{
    static const fs::path folder = [] {
        fs::create_directories(fuzz_scratch::folder() / "card0-HDMI-A-1");
        return fuzz_scratch::folder();
    }();
    return folder;
}

void put(const fs::path& path, const std::string& bytes)
{
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the backend reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The first NUL splits the input: "1920x1080", NUL, "abc" puts "1920x1080" in modes and "abc"
    // in edid; with no NUL, modes takes everything.
    const size_t cut = input.find('\0');
    const fs::path connector = root() / "card0-HDMI-A-1";
    put(connector / "status", "connected\n");
    put(connector / "modes", input.substr(0, cut));
    // npos is tested first because npos + 1 wraps to 0, which would copy the whole input into
    // edid.
    put(connector / "edid", cut == std::string::npos ? std::string() : input.substr(cut + 1));
    DrmDisplayBackend(root().string()).displays();
    return 0;
}
