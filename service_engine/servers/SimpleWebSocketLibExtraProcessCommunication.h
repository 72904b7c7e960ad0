/*
 * Binds the WebSocket server into the shared transport template, with the answers that
 * websocket_transport_answers() supplies; it overrides nothing.
 */
#pragma once
// Transport kind 2: the WebSocket event channel.
#include "servers/EPCTransport.h"
#include "servers/SimpleWebSocketLibServer.h"

class SimpleWebSocketLibExtraProcessCommunication : public EPCTransport<SimpleWebSocketLibServer, SimpleWebSocketLibServer> {
public:
    SimpleWebSocketLibExtraProcessCommunication() : EPCTransport(websocket_transport_answers()) {}
};
