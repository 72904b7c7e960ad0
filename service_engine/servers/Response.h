#pragma once
// The legacy channel's reply: the error code, its text on request, and for "info" and "init"
// the version and the maker's displays, encoded as one CBOR map (keys in byte order).
// Thread: built on the IPC poller, sent by the receive thread; one at a time.
#include <memory>
#include <vector>

#include "servers/Message.h"

class Response {
public:
    Response(MSG_error error, std::shared_ptr<Message> message);
    ~Response();

    // The encoded reply, valid while the response lives.
    const std::vector<unsigned char>& getView() const { return bytes_; }

private:
    struct Reply;
    void AddVersion();
    void AddInfo();
    void AddIsOptOut();

    std::unique_ptr<Reply> reply_; // the object being built; released once encoded
    std::vector<unsigned char> bytes_;
};
