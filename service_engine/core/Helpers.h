#pragma once
// Text, path, file and GUID helpers shared by the whole engine. Stateless and re-entrant.
#include <cstdint>
#include <string>

#include "core/Results.h"

// UTF-8 <-> wide (UTF-32) conversions. Malformed input raises the utfcpp exception
// (utf8::invalid_utf8, utf8::not_enough_room, utf8::invalid_code_point); out is then unchanged.
int transform_to(std::wstring& out, const std::string& in);
int transform_to(std::string& out, const std::wstring& in);
int transform_to(std::wstring& out, const std::wstring& in);
int transform_to(std::string& out, const std::string& in);

// Lossy conversions for text that must never fail (log lines, diagnostics): bad bytes or
// code points become U+FFFD.
std::wstring utf8_to_wide_lossy(const std::string& in);
std::string wide_to_utf8_lossy(const std::wstring& in);

bool file_exists(const std::string& path);
bool file_exists(const std::wstring& path);
bool is_directory(const std::string& path);

// 5 when the path does not exist, 2 when it names anything but a regular file (a folder, a
// FIFO, a device), cannot be read or holds more than `max_bytes`, else 0.
Results file_to_string_buffer(const std::wstring& path, std::string& out, uint64_t max_bytes = UINT64_MAX);
// As above; bytes that are not UTF-8 are read one character per byte (Latin-1).
Results file_to_wstring_buffer(const std::wstring& path, std::wstring& out);

// Outputs in the order name, folder.
void SplitFilename(const std::wstring& path, std::wstring& name, std::wstring& folder);
void SplitFilename(const std::string& path, std::string& name, std::string& folder);
std::wstring append_file_to_folder_path(const std::wstring& folder, const std::wstring& file);
std::wstring Extension(std::wstring path);
// The media classification of a UTF-8 path: its lower-cased last dot piece, or "uri" for a
// remote address ("://" but not "file://") when `uri_aware` is set.
std::string Extension(std::string path, bool uri_aware);

void MakeLower(std::string& text);
bool replace(std::string& text, const std::string& pattern, const std::string& replacement);

// "<major>.<minor>.<patch>" of this build.
std::string VeyraKavrinVersion();

void GenerateGUID(std::string& guid);
void GenerateGUID(std::wstring& guid);

// Gives an object a GUID at construction; immutable afterwards.
class ObjectWithGUID {
public:
    ObjectWithGUID();
    virtual ~ObjectWithGUID() = default;
    std::wstring GUID() const { return guid_; }

private:
    std::wstring guid_;
};
