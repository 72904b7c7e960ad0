#pragma once
// Where the build installs the program's resources: "<folder of the executable>/Resources/".
// Backs SystemInformation::application_asset_path. Stateless; any thread.
#include <string>

#include "core/Results.h"

// Completion with the path, or Failure with `path` empty when the executable's path cannot be
// read or does not fit 1024 bytes.
Results application_asset_path(std::wstring& path);
// The same for the executable that the symbolic link `exe_link` names ("/proc/self/exe").
Results application_asset_path_from(const std::string& exe_link, std::wstring& path);
