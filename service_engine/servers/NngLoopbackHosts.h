#pragma once
// nng's WebSocket listener serves only the Host its URL names (ws://127.0.0.1:…/driver takes no
// page of http://localhost). This adds, on the listener's own HTTP server, the other loopback
// names: such an upgrade is handed to the listener over a loopback connection of ours, its
// Host rewritten to the listener's, and the two connections are joined byte for byte. The
// listener's checks (Origin among them) then see the request as the page sent it.
//
// Thread: start and stop on the server's receive thread; relays run on nng's threads, each
// guarded by its own mutex; `Shared::mutex` guards the set of live relays.
#include <memory>
#include <string>
#include <vector>

#include <nng/nng.h>
#include <nng/supplemental/http/http.h>

class NngLoopbackHosts {
public:
    NngLoopbackHosts() = default;
    NngLoopbackHosts(const NngLoopbackHosts&) = delete;
    NngLoopbackHosts& operator=(const NngLoopbackHosts&) = delete;
    ~NngLoopbackHosts() { stop(); }

    // Once the ws:// listener on `url` listens: 0, or nng's error (the other names are then not
    // served; the URL's own still is).
    int start(const std::string& url);
    // Takes the names away and ends the relays, waiting for them a bounded time.
    void stop();

    struct Shared;

private:
    nng_http_server* server_ = nullptr;
    std::vector<nng_http_handler*> handlers_;
    std::shared_ptr<Shared> shared_;
};
