// The graph logs a few Debug lines through the process logger.
#include "TemporaryHomeEnvironment.h"

namespace {

[[maybe_unused]] testing::Environment* const kHome =
    testing::AddGlobalTestEnvironment(new testsupport::TemporaryHomeEnvironment);

} // namespace
