#pragma once
// Where the program's resources are: "<folder of the executable>/Resources/" in the build tree,
// else "<prefix>/share/veyra-kavrin/" for a program installed as "<prefix>/bin/VeyraKavrin".
// Backs SystemInformation::application_asset_path. Stateless; any thread.
#include <string>

#include "core/Results.h"

// Below the install prefix; the install rules put the resources there.
inline constexpr const char* kInstalledAssetFolder = "share/veyra-kavrin";

// Completion with the path (the build tree's when neither folder is there), or Failure with
// `path` empty when the executable's path cannot be read or does not fit 1024 bytes.
Results application_asset_path(std::wstring& path);
// The same for the executable that the symbolic link `exe_link` names ("/proc/self/exe").
Results application_asset_path_from(const std::string& exe_link, std::wstring& path);
