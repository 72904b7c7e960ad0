#pragma once
// The single-instance rule, apart from the lock it takes: a started copy takes the lock at once
// or is refused; a relaunched copy ("/restart" anywhere in its joined arguments) retries every
// 500 ms for 10 s while its predecessor ends.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

constexpr std::chrono::milliseconds kInstanceRetryPeriod{500};
constexpr std::chrono::milliseconds kInstanceRetryBudget{10000};

// True when `try_lock` succeeded within the budget.
bool acquire_single_instance(const std::function<bool()>& try_lock,
                             const std::function<void(std::chrono::milliseconds)>& sleep, bool restarted);

// The arguments, index 0 included, joined without separator, contain "/restart".
bool restart_requested(const std::vector<std::string>& args);
