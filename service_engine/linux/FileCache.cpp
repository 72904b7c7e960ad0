/*
 * Builds the cache folder's path, creates the folder if it is absent, and returns the path as a
 * wide string.
 */
#include "linux/FileCache.h"

#include <filesystem>
#include <system_error>

#include "core/Helpers.h"
#include "core/ILogger.h"
#include "core/Settings.h"
#include "shell/ClassFactory.h"

std::wstring FileCache::default_file_cache_folder()
{
    const std::string folder = program_cache_folder() + "FileCache/";
    std::error_code error;
    const std::filesystem::path path(folder);
    if (!std::filesystem::is_directory(path, error)) {
        std::filesystem::create_directories(path, error);
        // The mode given at creation is narrowed by the process's umask, so it is set again here,
        // on the last folder only.
        if (!error)
            std::filesystem::permissions(path, std::filesystem::perms(0755), error);
        if (error || !std::filesystem::is_directory(path))
            ClassFactory::instance_logger()->log_message(ILogger::Error, L"Can't create FileCache Folder");
    }
    std::wstring out;
    transform_to(out, folder);
    return out;
}
