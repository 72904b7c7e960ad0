// Proxy threads may log through the process logger: keep its files in a temporary home for the
// whole test program, and flush and drop the logger at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "Calibration.h"
#include "ClassFactory.h"
#include "RecordingLogger.h"
#include "TempDir.h"

namespace {

class TemporaryHome : public testing::Environment {
public:
    void SetUp() override
    {
        temp_ = std::make_unique<testsupport::TempDir>();
        env_ = std::make_unique<testsupport::ScopedEnv>();
        const auto home = temp_->path() / "home";
        std::filesystem::create_directories(home);
        env_->set("HOME", home.string());
        env_->set("XDG_CONFIG_HOME", (home / ".config").string());
        env_->set("XDG_STATE_HOME", (home / ".local/state").string());
        env_->set("XDG_CACHE_HOME", (home / ".cache").string());
        Calibration::set_logger(std::make_shared<testsupport::RecordingLogger>());
    }
    void TearDown() override
    {
        Calibration::set_logger(nullptr);
        ClassFactory::release_logger();
        env_.reset();
        temp_.reset();
    }

private:
    std::unique_ptr<testsupport::TempDir> temp_;
    std::unique_ptr<testsupport::ScopedEnv> env_;
};

[[maybe_unused]] testing::Environment* const kHome = testing::AddGlobalTestEnvironment(new TemporaryHome);

} // namespace
