#pragma once
// Transport kind 0: the legacy request/reply channel.
#include "servers/EPCTransport.h"
#include "servers/UnstartedServer.h"

class NNGExtraProcessCommunication : public EPCTransport<UnstartedServer> {
public:
    NNGExtraProcessCommunication() : EPCTransport(nng_transport_answers()) {}
};
