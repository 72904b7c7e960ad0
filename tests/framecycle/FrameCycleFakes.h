/*
 * Records what a frame cycle reports and encodes, so a test can check it afterwards. Broadcasts of
 * different kinds are flattened into one event shape and appended to a single list, which keeps
 * their relative order; tests read it directly or through the count and text queries. The sink
 * keeps only call counters and gives a scripted answer to encodes. Nothing here locks.
 */
#pragma once
// Recording stand-ins for what the frame cycle talks to: orchestrations, frame sinks and a
// frame source that hands out nothing.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IdleSource.h"
#include "media/IFrameSink.h"
#include "media/IFrameSource.h"
#include "renderer/IFrameCycleEvents.h"

namespace framecycletest {

class RecordingOrchestration : public IFrameCycleEvents {
public:
    // `what` tells the broadcasts apart and decides what the other fields mean; numbers a
    // broadcast lacks stay 0.
    struct Event {
        std::wstring what, kind, text;
        float percent = 0.0f, interval = 0.0f;
    };
    void broadcast_progress_start(const std::wstring& kind, const std::wstring& text) override
    {
        events.push_back({L"start", kind, text});
    }
    void broadcast_progress_update(const std::wstring& kind, float percent, const std::wstring& text,
                                   float interval) override
    {
        events.push_back({L"update", kind, text, percent, interval});
    }
    void broadcast_progress_end(const std::wstring& kind, const std::wstring& text) override
    {
        events.push_back({L"end", kind, text});
    }
    void broadcast_test_result(const std::wstring& known_good, bool passed, float difference,
                               const std::wstring& message) override
    {
        // `percent` carries the difference here, and `kind` the known good name.
        events.push_back({passed ? L"test passed" : L"test failed", known_good, message, difference});
    }
    void broadcast_test_create_asset(const std::wstring& known_good, const std::wstring& message) override
    {
        events.push_back({L"create asset", known_good, message});
    }
    void broadcast_new_item_playing(const std::wstring& playlist_name, unsigned index,
                                    const std::wstring& tag) override
    {
        // The index travels in `percent`, so item 2 reads back as 2.0f. `playlist_name` is the
        // parameter, which hides the member of that name.
        events.push_back({L"new item", playlist_name, tag, static_cast<float>(index)});
    }
    // Holds every playlist under `playlist_name`; an empty name holds none.
    Results get_playlist_name(const std::shared_ptr<IFrameSource>&, std::wstring& name) override
    {
        // `name` is overwritten even when the answer is Failure.
        name = playlist_name;
        return name.empty() ? Failure : Completion;
    }
    size_t count(const std::wstring& what) const
    {
        size_t n = 0;
        for (const auto& e : events)
            n += e.what == what;
        return n;
    }
    std::vector<std::wstring> texts(const std::wstring& what) const
    {
        std::vector<std::wstring> out;
        for (const auto& e : events)
            if (e.what == what)
                out.push_back(e.text);
        return out;
    }
    // Grows for the object's whole life; counts cover everything since construction unless a test
    // clears it.
    std::vector<Event> events;
    std::wstring playlist_name;
};

class FakeSink : public IFrameSink {
public:
    uint32_t width() override { return 8; }
    uint32_t height() override { return 8; }
    Results final_construct() override { return Completion; }
    Results encode(std::shared_ptr<Image>&) override
    {
        // Counted before answering, so encodes told to fail are included.
        ++encoded;
        return answer;
    }
    Results close() override
    {
        ++closed;
        return Completion;
    }
    // Scripts `encode` alone; `close` completes whatever this holds.
    Results answer = Completion;
    int encoded = 0, closed = 0;
};

using IdleSource = testsupport::IdleSourceOf<IFrameSource>;

} // namespace framecycletest
