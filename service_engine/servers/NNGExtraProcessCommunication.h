#pragma once
// Transport kind 0: the legacy request/reply channel.
#include "servers/EPCTransport.h"
#include "servers/NNGServer.h"

class NNGExtraProcessCommunication : public EPCTransport<NNGServer> {
public:
    NNGExtraProcessCommunication() : EPCTransport(nng_transport_answers()) {}
};
