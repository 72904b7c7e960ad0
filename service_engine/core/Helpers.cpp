/*
 * Converts text between UTF-8 and wide strings, reads whole files into memory, takes paths apart
 * and makes GUIDs. Wide paths become UTF-8 before they reach the system calls, so the strict
 * conversion sits under the file functions. The file reader turns its exception into a result,
 * while the wide existence check lets it through. The lossy conversions substitute a character
 * where the strict ones throw.
 */
#include "core/Helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include <utf8.h>

int transform_to(std::wstring& out, const std::string& in)
{
    // Built aside and moved at the end, so a throw halfway leaves the caller's string as it was.
    std::wstring converted;
    converted.reserve(in.size());
    utf8::utf8to32(in.begin(), in.end(), std::back_inserter(converted));
    out = std::move(converted);
    return 0;
}

int transform_to(std::string& out, const std::wstring& in)
{
    std::string converted;
    converted.reserve(in.size());
    for (wchar_t c : in) {
        const auto cp = static_cast<uint32_t>(c);
        // Each wide character is a whole code point, so surrogates are refused, not paired: 0xD83D
        // followed by 0xDE00 throws at the first.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            throw utf8::invalid_code_point(cp);
        utf8::append(static_cast<char32_t>(cp), std::back_inserter(converted));
    }
    out = std::move(converted);
    return 0;
}

int transform_to(std::wstring& out, const std::wstring& in)
{
    out = in;
    return 0;
}

int transform_to(std::string& out, const std::string& in)
{
    out = in;
    return 0;
}

std::wstring utf8_to_wide_lossy(const std::string& in)
{
    std::string valid;
    valid.reserve(in.size());
    // Bad bytes are replaced first, so the strict conversion below receives valid UTF-8.
    utf8::replace_invalid(in.begin(), in.end(), std::back_inserter(valid), 0xFFFD);
    std::wstring out;
    transform_to(out, valid);
    return out;
}

std::string wide_to_utf8_lossy(const std::wstring& in)
{
    std::string out;
    out.reserve(in.size());
    for (wchar_t c : in) {
        auto cp = static_cast<uint32_t>(c);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = 0xFFFD;
        utf8::append(static_cast<char32_t>(cp), std::back_inserter(out));
    }
    return out;
}

bool file_exists(const std::string& path)
{
    struct stat info {};
    // True for folders and devices too; a dangling link, or a path that may not be examined,
    // counts as missing.
    return stat(path.c_str(), &info) == 0;
}

bool file_exists(const std::wstring& path)
{
    std::string narrow;
    transform_to(narrow, path);
    return file_exists(narrow);
}

bool is_directory(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Results file_to_string_buffer(const std::wstring& path, std::string& out, uint64_t max_bytes)
{
    std::string narrow;
    try {
        transform_to(narrow, path);
    } catch (const std::exception&) {
        return Failure;
    }
    // Non-blocking, so that a FIFO is refused instead of waiting for a writer.
    const int fd = ::open(narrow.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // ENOTDIR means that a parent in the path is not a folder, so "a.txt/b" is reported as not
    // found; a denied permission is a Failure.
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? FileNotFound : Failure;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Asks the open descriptor, not the path, so the answer concerns the file being read even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_size) > max_bytes)
        return Failure;
    std::string contents;
    // The measured size only reserves memory; reading goes on until read returns 0, so a file that
    // reports size 0, as many under /proc do, still comes whole.
    contents.reserve(static_cast<size_t>(info.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        // A signal interrupted the read before any data came; try again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Failure;
        if (got == 0)
            break;
        // The file may have grown since it was measured.
        if (contents.size() + size_t(got) > max_bytes)
            return Failure;
        contents.append(chunk, size_t(got));
    }
    out = std::move(contents);
    return Completion;
}

Results file_to_wstring_buffer(const std::wstring& path, std::wstring& out)
{
    std::string bytes;
    const Results result = file_to_string_buffer(path, bytes);
    if (result != Completion)
        return result;
    try {
        transform_to(out, bytes);
    } catch (const std::exception&) {
        // One bad sequence switches the whole file to Latin-1: bytes C3 A9 FF become three
        // characters, although C3 A9 alone would be one.
        std::wstring latin1;
        latin1.reserve(bytes.size());
        for (unsigned char b : bytes)
            latin1.push_back(static_cast<wchar_t>(b));
        out = std::move(latin1);
    }
    return Completion;
}

namespace {

// The path must not be the same string as either output, because they are written while it is
// still being read.
template <typename S>
void split_filename(const S& path, S& name, S& folder)
{
    using C = typename S::value_type;
    // The closing zero ends the set for find_last_of, which takes it as a C string.
    const C both[] = {C('/'), C('\\'), C(0)};
    auto split_at = [&](size_t p) {
        // Without a separator both outputs receive the whole path.
        if (p == S::npos) {
            folder = path;
            name = path;
        } else {
            folder = path.substr(0, p);
            name = path.substr(p + 1);
        }
    };
    split_at(path.find_last_of(both));
    // A trailing backslash may belong to the name: "a/b\" first gives an empty name, then "b\" in
    // folder "a". With a trailing slash the name stays empty.
    if (name.empty())
        split_at(path.find_last_of(C('/')));
}

} // namespace

void SplitFilename(const std::wstring& path, std::wstring& name, std::wstring& folder)
{
    split_filename(path, name, folder);
}

void SplitFilename(const std::string& path, std::string& name, std::string& folder)
{
    split_filename(path, name, folder);
}

std::wstring append_file_to_folder_path(const std::wstring& folder, const std::wstring& file)
{
    // A display without a sync folder hands in an empty folder: the file alone is the path.
    if (folder.empty())
        return file;
    if (folder.back() == L'/')
        return folder + file;
    return folder + L"/" + file;
}

std::wstring Extension(std::wstring path)
{
    for (auto& c : path) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    if (path.find(L"://") != std::wstring::npos && path.find(L"file://") == std::wstring::npos)
        return L"uri";
    std::wstringstream stream(path);
    std::wstring piece;
    std::wstring last;
    // Without a dot the whole path is returned, and folders are not set apart: "/a.b/c" gives
    // "b/c".
    while (std::getline(stream, piece, L'.'))
        last = piece;
    return last;
}

void MakeLower(std::string& text)
{
    // The cast matters: tolower is undefined for negative values other than EOF, which bytes from
    // 0x80 up can be as plain char.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string Extension(std::string path, bool uri_aware)
{
    MakeLower(path);
    if (uri_aware && path.find("://") != std::string::npos && path.find("file://") == std::string::npos)
        return "uri";
    std::stringstream stream(path);
    std::string piece;
    std::string last;
    while (std::getline(stream, piece, '.'))
        last = piece;
    return last;
}

bool replace(std::string& text, const std::string& pattern, const std::string& replacement)
{
    // An empty pattern matches at every position, so the loop might not end.
    if (pattern.empty())
        return true;
    size_t q = 0;
    while ((q = text.find(pattern, q)) != std::string::npos) {
        text.replace(q, pattern.size(), replacement);
        // Skips the inserted text, so a replacement containing the pattern is not matched again:
        // "a" to "aa" turns "aba" into "aabaa".
        q += replacement.size();
    }
    return true;
}

std::string VeyraKavrinVersion()
{
    return std::string(KAVRIN_VERSION_MAJOR) + "." + KAVRIN_VERSION_MINOR + "." + KAVRIN_VERSION_PATCH;
}

void GenerateGUID(std::string& guid)
{
    uuid_t id;
    uuid_generate(id);
    // 36 characters of text and the terminating zero, which the assign below leaves out.
    char text[37];
    uuid_unparse_lower(id, text);
    guid.assign(text, 36);
}

void GenerateGUID(std::wstring& guid)
{
    std::string narrow;
    GenerateGUID(narrow);
    transform_to(guid, narrow);
}

ObjectWithGUID::ObjectWithGUID()
{
    GenerateGUID(guid_);
}
