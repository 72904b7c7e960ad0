#pragma once
// Raises the calling thread to the highest priority its current scheduling policy allows.
// Stateless; any thread (the render thread calls it when it starts).
#include "core/Results.h"

class ThreadPriority {
public:
    // Keeps the thread's policy (never switches to a real-time one). 0 when raised or already at
    // the maximum or the policy knows no maximum; 2 when the parameters cannot be read or set.
    static Results set_thread_to_highest_priority();
};
