#pragma once
// One listening server of a transport, bound to one endpoint text.
// Servers are owned through a shared_ptr made from their concrete type, so the concrete
// destructor always runs; the base destructor is protected to keep it that way.
#include "core/Results.h"

class IEPCServer {
public:
    virtual Results poll_communications() = 0;
    virtual Results teardown_process() = 0;

protected:
    ~IEPCServer() = default;
};
