#include "linux/ApplicationAssetPath.h"

#include <unistd.h>

#include <array>

#include "core/Helpers.h"

Results application_asset_path(std::wstring& path)
{
    return application_asset_path_from("/proc/self/exe", path);
}

Results application_asset_path_from(const std::string& exe_link, std::wstring& path)
{
    path.clear();
    std::array<char, 1024> buffer;
    const ssize_t length = readlink(exe_link.c_str(), buffer.data(), buffer.size());
    // readlink truncates silently: a result that fills the buffer may not be the whole path.
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size())
        return Failure;
    const std::string exe(buffer.data(), static_cast<size_t>(length));
    const size_t slash = exe.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : exe.substr(0, slash);
    // The build tree keeps them beside the program; an install under <prefix>/bin in the
    // prefix's data folder.
    std::string assets = folder + "/Resources/";
    if (!is_directory(assets)) {
        const size_t parent = folder.rfind('/');
        const std::string installed =
            (parent == std::string::npos ? std::string() : folder.substr(0, parent)) + "/" + kInstalledAssetFolder + "/";
        if (is_directory(installed))
            assets = installed;
    }
    std::wstring wide;
    try {
        transform_to(wide, assets);
    } catch (...) {
        return Failure;
    }
    path = wide;
    return Completion;
}
