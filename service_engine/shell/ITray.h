#pragma once
// The owner of the main thread's loop.
#include "core/Results.h"

class ITray {
public:
    virtual ~ITray() = default;
    // Runs the main-thread loop until the teardown flag is set or a VeyraFailure leaves the
    // work list; 0.
    virtual int go_modal() = 0;
    // Sets the teardown flag; 9.
    virtual Results teardown_process() = 0;
};
