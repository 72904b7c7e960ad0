// Proxy threads may log through the process logger, and the display events read calibrations.
#include "RecordingLogger.h"
#include "TemporaryHomeEnvironment.h"
#include "displays/Calibration.h"

namespace {

class Environment : public testsupport::TemporaryHomeEnvironment {
public:
    void SetUp() override
    {
        TemporaryHomeEnvironment::SetUp();
        Calibration::set_logger(std::make_shared<testsupport::RecordingLogger>());
    }
    void TearDown() override
    {
        Calibration::set_logger(nullptr);
        TemporaryHomeEnvironment::TearDown();
    }
};

[[maybe_unused]] testing::Environment* const kHome = testing::AddGlobalTestEnvironment(new Environment);

} // namespace
