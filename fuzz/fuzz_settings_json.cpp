// settings.json bytes as read from the file: a document that loads is saved and loads again to
// the same document, and a second save writes the same bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/Settings.h"

namespace fs = std::filesystem;

namespace {

// Saves fsync: on tmpfs that costs nothing, so the fuzzer keeps its pace.
fs::path scratch()
{
    std::error_code error;
    return fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

const fs::path& folder()
{
    static const fs::path made = [] {
        std::string pattern = (scratch() / "kavrin-fuzz-settings-XXXXXX").string();
        return mkdtemp(pattern.data()) ? fs::path(pattern) : fs::temp_directory_path();
    }();
    return made;
}

std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path input = folder() / "settings.json", first = folder() / "first.json", second = folder() / "second.json";
    std::ofstream(input, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    Settings settings;
    if (settings.load_from_file(input.wstring()) != Completion)
        return 0;
    if (settings.save_to_file(first.wstring()) != Completion)
        std::abort();
    Settings again;
    if (again.load_from_file(first.wstring()) != Completion || !(again.document() == settings.document()) ||
        again.save_to_file(second.wstring()) != Completion || read(first) != read(second))
        std::abort();
    return 0;
}
