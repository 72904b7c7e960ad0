#pragma once
// The transport kinds of the client interfaces.
enum ExtraProcessCommunications : int {
    NNGTransport = 0,
    HTTPTransport = 1,
    WebSocketEventTransport = 2,
};
