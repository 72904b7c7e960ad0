/*
 * Binds the generic transport to HTTPLibServer with the HTTP answers: polling gives
 * NotImplemented, and teardown tears down and drops each server.
 */
#pragma once
// Transport kind 1: the HTTP interface.
#include "servers/EPCTransport.h"
#include "servers/HTTPLibServer.h"

class HTTPLibExtraProcessCommunication : public EPCTransport<HTTPLibServer> {
public:
    HTTPLibExtraProcessCommunication() : EPCTransport(http_transport_answers()) {}
    // create_server calls a non-empty maker instead of constructing the server itself.
    explicit HTTPLibExtraProcessCommunication(Maker maker) : EPCTransport(http_transport_answers(), std::move(maker)) {}
};
