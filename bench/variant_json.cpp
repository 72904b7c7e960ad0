// Building and stringifying one event bag: done for every event to every subscriber, up to
// 60 times a second per display.
#include <benchmark/benchmark.h>

#include <string>

#include "core/Variant.h"

namespace {

// Builds an event as a nested Variant and times building it, turning it into JSON text, and both
// together. The payload map holds strings, a float, unsigned numbers and a bool; event_bag() wraps
// it in an outer map beside an id and a status.
VariantMap progress_event_payload()
{
    VariantMap payload;
    auto add = [&payload](const std::wstring& key, auto value) { payload[key] = Variant(value, key); };
    add(L"event", L"Progress Update");
    add(L"progress", 0.1f);
    add(L"message", L"frame update");
    add(L"progress_type", L"Playlist Progress");
    add(L"index", 3u);
    // Wraps to the largest unsigned value, 4294967295 at 32 bits, so a ten-digit number gets
    // written too.
    add(L"head_index", static_cast<unsigned>(-1));
    add(L"tag", L"caf\u00e9 / item");
    add(L"looping", true);
    return payload;
}

Variant event_bag(const VariantMap& payload)
{
    VariantMap outer;
    outer[L"payload"] = Variant(payload, L"payload");
    outer[L"orchestration"] = Variant(L"0f8c2a4e-7d1b-4c3a-9e5f-2b6d8a1c4e7f", L"orchestration");
    outer[L"status"] = Variant(L"Completion", L"status");
    return Variant(outer, L"value");
}

void BM_BuildEventBag(benchmark::State& state)
{
    for (auto _ : state) {
        // The bag dies at the end of each pass, so its destruction is timed with its building.
        Variant bag = event_bag(progress_event_payload());
        benchmark::DoNotOptimize(bag);
    }
}
BENCHMARK(BM_BuildEventBag);

void BM_StringifyEventBag(benchmark::State& state)
{
    // Built once outside the loop, which leaves only the stringifying in the measured time.
    const Variant bag = event_bag(progress_event_payload());
    std::wstring text;
    for (auto _ : state) {
        Variant::json_stringify(bag, text);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StringifyEventBag);

void BM_BuildAndStringifyEventBag(benchmark::State& state)
{
    std::wstring text;
    for (auto _ : state) {
        Variant::json_stringify(event_bag(progress_event_payload()), text);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_BuildAndStringifyEventBag);

} // namespace
