#pragma once
// Stands in for a transport kind whose server is not built: it never starts, so the kind's
// create_server answers 2 and the service runs on without that endpoint.
#include <string>

#include "servers/IEPCServer.h"

class UnstartedServer : public IEPCServer {
public:
    explicit UnstartedServer(const std::string&) {}
    int final_construct() { return Failure; }
    Results poll_communications() override { return Completion; }
    Results teardown_process() override { return Completion; }
};
