/*
 * Gives tests a folder of their own and environment variables that go back to their old values.
 * ScopedEnv saves a variable the first time it is touched and restores it on destruction;
 * XdgHomeTest joins the two by pointing the home variables into its folder.
 */
#include "TempDir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace testsupport {

TempDir::TempDir()
{
    // mkdtemp overwrites the six X's in place, so it needs a writable string, which afterwards
    // holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "kavrin-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& bytes) const
{
    const auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return full;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void ScopedEnv::remember(const std::string& name)
{
    // Only the value from before the first change counts: after A is set to B and then C, the
    // destructor must bring back A.
    if (saved_.count(name))
        return;
    const char* old = std::getenv(name.c_str());
    // No value means the variable was unset, which is restored differently from an empty one. The
    // text is copied because a later setenv may invalidate getenv's pointer.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value)
{
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name)
{
    remember(name);
    unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    for (auto& [name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

XdgHomeTest::XdgHomeTest()
{
    // Only the home folder is created; the three XDG paths are just named. `env` is declared after
    // `temp`, so the variables are restored before the folder goes.
    std::filesystem::create_directories(home());
    env.set("HOME", home().string());
    env.set("XDG_CONFIG_HOME", config_home().string());
    env.set("XDG_STATE_HOME", state_home().string());
    env.set("XDG_CACHE_HOME", cache_home().string());
}

} // namespace testsupport
