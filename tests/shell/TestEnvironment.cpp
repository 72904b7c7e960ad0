// The shell's tests log through the process logger and keep settings: all in a temporary home.
#include "TemporaryHomeEnvironment.h"

namespace {

[[maybe_unused]] testing::Environment* const kHome =
    testing::AddGlobalTestEnvironment(new testsupport::TemporaryHomeEnvironment);

} // namespace
