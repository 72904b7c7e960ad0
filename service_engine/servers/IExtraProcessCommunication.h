#pragma once
// One transport kind of the client interfaces: it owns the listening servers of its endpoints.
// Thread: servers are created on the main thread; the IPC poller polls; teardown stops them.
#include <memory>
#include <string>

#include "core/Results.h"

class IEPCServer;

class IExtraProcessCommunication {
public:
    virtual ~IExtraProcessCommunication() = default;
    // Creates (or finds) the server for `endpoint`: 0; 2 when it cannot be made.
    virtual Results create_server(const std::string& endpoint, std::shared_ptr<IEPCServer>& server) = 0;
    // The transport's periodic work; 9 (InTeardown) ends the IPC poller.
    virtual Results poll_communications() = 0;
    virtual Results teardown_process() = 0;
};
