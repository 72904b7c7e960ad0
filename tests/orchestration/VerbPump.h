#pragma once
// Runs a verb through the process atlas on a thread of its own while the test's thread serves
// as the service's main thread (and, when asked, runs the render-thread queue), as the HTTP
// worker and the program's loops do.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "OrchestrationFakes.h"
#include "core/Helpers.h"
#include "core/Variant.h"
#include "orchestration/VerbAtlas.h"
#include "shell/ClassFactory.h"
#include "renderer/IService.h"

namespace orchtest {

struct VerbCall {
    Results result = Failure;
    VariantMap out;
};

// One turn of the loops the test stands in for.
using PumpStep = std::function<void()>;

// Runs the verb on its own thread and `step` on this one until it returned (at most 20 s).
inline VerbCall call_verb(const std::wstring& verb, const Bag& in, const PumpStep& step)
{
    auto future = std::async(std::launch::async, [verb, map = in.map] {
        VerbCall call;
        call.result = ClassFactory::instance_verb_atlas()->execute(verb, map, call.out);
        return call;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "verb " << wide_to_utf8_lossy(verb) << " did not return";
            break;
        }
        step();
    }
    return future.get();
}

// The payload entry's text, or "<none>".
inline std::wstring payload_text(const VerbCall& call, const std::wstring& key)
{
    const auto payload = call.out.find(L"payload");
    if (payload == call.out.end())
        return L"<none>";
    const auto entry = payload->second.variant_map.find(key);
    return entry == payload->second.variant_map.end() ? L"<none>" : entry->second.wstring_value;
}

inline std::wstring status_of(const VerbCall& call)
{
    const auto status = call.out.find(L"status");
    return status == call.out.end() ? L"<none>" : status->second.wstring_value;
}

} // namespace orchtest
