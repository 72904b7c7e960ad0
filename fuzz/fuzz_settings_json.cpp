// settings.json bytes as read from the file: a document that loads is saved and loads again to
// the same document, and a second save writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FuzzScratch.h"
#include "core/Settings.h"

namespace fs = std::filesystem;

namespace {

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
    const fs::path& folder = fuzz_scratch::folder();
    const fs::path input = folder / "settings.json", first = folder / "first.json", second = folder / "second.json";
    fuzz_scratch::write(input, data, size);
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
