#pragma once
// The process's usage tracker, reached from every layer.
// Thread: any; the slot's own lock guards the making.
#include <memory>

class UsageTracker;

// Made on first use (again after a making that failed); empty while none could be made.
std::shared_ptr<UsageTracker> process_usage_tracker();
