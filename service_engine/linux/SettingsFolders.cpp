// Where the settings live on this platform.
#include <cstdlib>
#include <stdexcept>

#include "core/Helpers.h"
#include "core/Settings.h"
#include "linux/Logger.h"

std::wstring settings_config_home()
{
    // A relative value counts as unset: XDG_CONFIG_HOME=conf falls through to .config under the
    // home directory.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/')
        return utf8_to_wide_lossy(config);
    const std::string home = user_home();
    if (home.empty())
        throw std::runtime_error("Unable to find the user's home directory.");
    return utf8_to_wide_lossy(home + "/.config");
}

std::string program_cache_folder()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // An absolute XDG_CACHE_HOME replaces the whole base: /tmp/c gives /tmp/c/Veyra/Kavrin/, with
    // the trailing slash kept.
    const std::string base = cache && *cache == '/' ? std::string(cache) : user_home() + "/.cache";
    return base + "/Veyra/Kavrin/";
}
