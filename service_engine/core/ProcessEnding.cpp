#include "core/ProcessEnding.h"

#include <atomic>

namespace {

std::atomic<bool> ending{false};

} // namespace

void set_process_ending(bool value)
{
    ending = value;
}

bool process_ending()
{
    return ending.load();
}
