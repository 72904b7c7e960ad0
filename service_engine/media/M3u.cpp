/*
 * Reads a playlist into a list of media paths and writes one back. Reading cuts the file at line
 * feeds and resolves each line against the playlist's folder; writing fills a temporary file and
 * renames it over the old one, so a failure before the rename leaves the old list as it was.
 */
#include "media/M3u.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/Helpers.h"
#include "media/Caldra.h"

namespace {

const wchar_t* const kBlanks = L" \t\n\r";

bool is_remote(const std::wstring& line) { return Extension(wide_to_utf8_lossy(line), true) == "uri"; }

// The path a line names: trimmed first (a line end or a blank is never part of a name), and
// joined to the playlist's folder only when it is relative and names nothing as written.
bool line_to_path(const std::string& bytes, const std::wstring& folder, std::string& path)
{
    std::wstring line;
    try {
        transform_to(line, bytes);
    } catch (...) {
        return false; // not UTF-8
    }
    TrimLeft(line, kBlanks);
    // Also takes off the carriage return of files with CRLF line ends, as read_m3u cuts at the
    // line feed only.
    TrimRight(line, kBlanks);
    if (line.empty())
        return false;
    if (line.front() != L'/' && !is_remote(line) && !file_exists(line))
        line = append_file_to_folder_path(folder, line);
    transform_to(path, line);
    return true;
}

// write may take just a part, so the loop goes on from there; an interrupted call is repeated.
bool write_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

void TrimLeft(std::wstring& text, const wchar_t* characters)
{
    // With nothing but blanks the search gives npos, which min turns into the text's size, so all
    // of it is erased.
    text.erase(0, std::min(text.find_first_not_of(characters), text.size()));
}

void TrimRight(std::wstring& text, const wchar_t* characters)
{
    const size_t last = text.find_last_not_of(characters);
    text.erase(last == std::wstring::npos ? 0 : last + 1);
}

Results read_m3u(const std::wstring& path, std::vector<std::string>& media)
{
    if (!file_exists(path))
        return FileNotFound;
    std::error_code error;
    const auto size = std::filesystem::file_size(std::filesystem::path(path), error);
    std::string bytes;
    // The size is tested before the read, so an oversized file is not loaded.
    if (error || size > kM3uMaxBytes || file_to_string_buffer(path, bytes) != Completion)
        return Failure;
    const std::wstring folder = get_folder_from_path(path);
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        std::string medium;
        // Blank lines and lines that are not UTF-8 are skipped; the others are appended to what
        // media already holds.
        if (line_to_path(bytes.substr(start, end - start), folder, medium))
            media.push_back(std::move(medium));
        // Without a final line feed this passes the end and stops the loop: "a\nb" has starts 0, 2
        // and 4.
        start = end + 1;
    }
    return Completion;
}

Results write_m3u(const std::wstring& path, const std::vector<std::wstring>& media)
{
    std::string target, text;
    // All text is converted before a file is made, so a failure here leaves nothing behind.
    try {
        transform_to(target, path);
        for (const auto& medium : media) {
            std::string line;
            transform_to(line, medium);
            text += line + "\n";
        }
    } catch (...) {
        return Failure;
    }
    // In the target's own folder, because rename cannot cross file systems.
    std::string temporary = target + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return Failure;
    struct stat old {};
    // mkstemp makes the file private to its owner, so the old file's mode is carried over, or 0644
    // for a new one.
    const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    // The contents must reach the disk before the rename, or a crash could leave the new name on
    // an incomplete file.
    const bool written = ::fchmod(fd, mode) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return Failure;
    }
    // The rename itself reaches the disk with its folder.
    const std::string folder = std::filesystem::path(target).parent_path().string();
    // The new list is already in place, so a failure here does not change the result.
    const int directory = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return Completion;
}
