#pragma once
// Test fixtures: a temporary folder removed afterwards, and HOME plus the XDG folders pointed
// into one, so that nothing a test does reaches the real user's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::wstring wstr() const { return path_.wstring(); }
    // Writes `bytes` to `relative` (folders created) and returns the full path.
    std::filesystem::path write(const std::string& relative, const std::string& bytes) const;

private:
    std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Sets environment variables for its lifetime and restores the previous values afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

class TempDirTest : public ::testing::Test {
protected:
    TempDir temp;
};

// HOME, XDG_CONFIG_HOME, XDG_STATE_HOME and XDG_CACHE_HOME inside a temporary folder.
class XdgHomeTest : public ::testing::Test {
protected:
    XdgHomeTest();
    TempDir temp;
    ScopedEnv env;
    std::filesystem::path home() const { return temp.path() / "home"; }
    std::filesystem::path config_home() const { return home() / ".config"; }
    std::filesystem::path state_home() const { return home() / ".local/state"; }
    std::filesystem::path cache_home() const { return home() / ".cache"; }
};

} // namespace testsupport
