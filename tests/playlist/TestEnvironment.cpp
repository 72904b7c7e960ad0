// Sources and readers log through the process logger: it writes into a temporary home.
#include "TemporaryHomeEnvironment.h"

namespace {

[[maybe_unused]] testing::Environment* const kHome =
    testing::AddGlobalTestEnvironment(new testsupport::TemporaryHomeEnvironment);

} // namespace
