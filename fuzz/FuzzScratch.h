#pragma once
// A scratch folder for the targets that read their input from a file: in memory when /dev/shm
// is there, so writing each input costs nothing; made once per process, removed at its exit.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz_scratch {

inline const std::filesystem::path& folder()
{
    static const std::filesystem::path made = [] {
        std::error_code error;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        static std::string pattern = (base / "kavrin-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return std::filesystem::temp_directory_path();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(pattern, ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return made;
}

inline void write(const std::filesystem::path& path, const uint8_t* data, size_t size)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  std::streamsize(size));
}

} // namespace fuzz_scratch
