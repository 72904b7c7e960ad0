#include "linux/FileCache.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/Helpers.h"
#include "core/ILogger.h"
#include "linux/Logger.h"
#include "shell/ClassFactory.h"

std::wstring FileCache::default_file_cache_folder()
{
    std::string base;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = (home && *home ? std::string(home) : password_database_home()) + "/.cache";
    }
    const std::string folder = base + "/Veyra/Kavrin/FileCache/";
    std::error_code error;
    const std::filesystem::path path(folder);
    if (!std::filesystem::is_directory(path, error)) {
        std::filesystem::create_directories(path, error);
        if (!error)
            std::filesystem::permissions(path, std::filesystem::perms(0755), error);
        if (error || !std::filesystem::is_directory(path))
            ClassFactory::instance_logger()->log_message(ILogger::Error, L"Can't create FileCache Folder");
    }
    std::wstring out;
    transform_to(out, folder);
    return out;
}
