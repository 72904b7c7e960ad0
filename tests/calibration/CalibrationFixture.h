#pragma once
// Shared by the calibration tests: every log line of the calibration code goes to a capturing
// logger, and the USB drive search sees only a temporary folder, never the real mounts.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "RecordingLogger.h"
#include "TempDir.h"
#include "core/Helpers.h"
#include "core/ILogger.h"
#include "displays/Calibration.h"

using CapturingLogger = testsupport::RecordingLogger;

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
