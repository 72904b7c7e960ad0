#pragma once
// Waiting out a proxy thread's queue.
#include <atomic>
#include <memory>

#include "Eventually.h"
#include "core/ProxyThreadedObject.h"

namespace testsupport {

// True once every task queued on the object's proxy thread before this call has run.
inline bool drain(ProxyThreadedObject& object)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    if (object.execute_on_proxy_thread([done] { *done = true; }) != Pending)
        return false;
    return eventually([&] { return done->load(); });
}

} // namespace testsupport
