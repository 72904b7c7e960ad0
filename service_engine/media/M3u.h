#pragma once
// The m3u form of a playlist: one media path per line, ended by a line feed, with no header and
// no comment syntax; lines are UTF-8. Stateless; any thread.
#include <string>
#include <vector>

#include "core/Results.h"

constexpr unsigned long long kM3uMaxBytes = 16ull << 20;

// Remove the longest run of `characters` at the start or the end of `text`.
void TrimLeft(std::wstring& text, const wchar_t* characters);
void TrimRight(std::wstring& text, const wchar_t* characters);

// The paths of the m3u file at `path`, in order: each line trimmed of blanks and line ends, a
// relative one that names nothing as written joined to the file's folder; lines that are empty
// or not UTF-8 give none. 0; 5 when no file is there; 2 when it cannot be read.
Results read_m3u(const std::wstring& path, std::vector<std::string>& media);
// Replaces the file at `path` with one line per entry: written beside it, flushed to disk and
// renamed over it, so a failure leaves the old file as it was. 0, or 2.
Results write_m3u(const std::wstring& path, const std::vector<std::wstring>& media);
