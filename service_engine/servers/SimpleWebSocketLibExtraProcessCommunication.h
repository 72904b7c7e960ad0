#pragma once
// Transport kind 2: the WebSocket event channel.
#include "servers/EPCTransport.h"
#include "servers/UnstartedServer.h"

class SimpleWebSocketLibExtraProcessCommunication : public EPCTransport<UnstartedServer, UnstartedServer> {
public:
    SimpleWebSocketLibExtraProcessCommunication() : EPCTransport(websocket_transport_answers()) {}
};
