#pragma once
// One listening server of a transport kind, bound to one endpoint text. Always owned through a
// shared_ptr made from the concrete type (no virtual destructor).
#include "core/Results.h"

class IEPCServer {
public:
    virtual Results poll_communications() = 0;
    virtual Results teardown_process() = 0;

protected:
    ~IEPCServer() = default;
};
