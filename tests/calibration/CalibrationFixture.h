#pragma once
// Shared by the calibration tests: every log line of the calibration code goes to a capturing
// logger, and the USB drive search sees only a temporary folder, never the real mounts.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Calibration.h"
#include "Helpers.h"
#include "ILogger.h"
#include "TempDir.h"

class CapturingLogger final : public ILogger {
public:
    bool final_construct() override { return true; }
    Results log_message(Level level, const std::wstring& text) override
    {
        std::lock_guard lock(mutex_);
        entries_.emplace_back(level, text);
        return Completion;
    }
    Results log_message(Level level, const std::string& text) override
    {
        return log_message(level, utf8_to_wide_lossy(text));
    }
    Results flush() override { return Completion; }

    std::vector<std::pair<Level, std::wstring>> entries()
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<std::wstring> texts(Level level)
    {
        std::vector<std::wstring> out;
        for (auto& [l, text] : entries())
            if (l == level)
                out.push_back(text);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<Level, std::wstring>> entries_;
};

class CalibrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Calibration::set_logger(log);
        Calibration::set_usb_mount_roots(std::vector<std::string>{(temp.path() / "mounts").string()});
    }
    void TearDown() override
    {
        Calibration::set_usb_mount_roots(std::nullopt);
        Calibration::set_logger(nullptr);
    }

    testsupport::TempDir temp;
    std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
};
