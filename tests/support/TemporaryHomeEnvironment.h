#pragma once
// For test programs whose code logs through the process logger: HOME and the XDG folders point
// into a temporary folder for the whole program, and the logger is flushed and dropped at the end,
// so no test writes into the real home.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "TempDir.h"
#include "shell/ClassFactory.h"

namespace testsupport {

class TemporaryHomeEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        temp_ = std::make_unique<TempDir>();
        env_ = std::make_unique<ScopedEnv>();
        const auto home = temp_->path() / "home";
        std::filesystem::create_directories(home);
        env_->set("HOME", home.string());
        env_->set("XDG_CONFIG_HOME", (home / ".config").string());
        env_->set("XDG_STATE_HOME", (home / ".local/state").string());
        env_->set("XDG_CACHE_HOME", (home / ".cache").string());
    }
    void TearDown() override
    {
        ClassFactory::release_logger();
        env_.reset();
        temp_.reset();
    }

private:
    std::unique_ptr<TempDir> temp_;
    std::unique_ptr<ScopedEnv> env_;
};

} // namespace testsupport
