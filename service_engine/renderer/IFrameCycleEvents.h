#pragma once
// The events a renderer's frame cycle sends to the orchestration that owns what it shows or
// transcodes. The orchestration queues them on its own thread, so no call waits for a client.
// Orchestration implements it; the renderer's tests fake it. Nothing reads a result of these
// broadcasts, so they return none.
// Thread: called on the render thread (and by a transcode's start on the caller's thread).
#include <memory>
#include <string>

#include "core/Results.h"

class IFrameSource;

class IFrameCycleEvents {
public:
    virtual ~IFrameCycleEvents() = default;
    virtual void broadcast_progress_start(const std::wstring& kind, const std::wstring& text) = 0;
    virtual void broadcast_progress_update(const std::wstring& kind, float percent, const std::wstring& text,
                                           float interval) = 0;
    virtual void broadcast_progress_end(const std::wstring& kind, const std::wstring& text) = 0;
    virtual void broadcast_test_result(const std::wstring& known_good, bool passed, float difference,
                                       const std::wstring& message) = 0;
    virtual void broadcast_test_create_asset(const std::wstring& known_good, const std::wstring& message) = 0;
    virtual void broadcast_new_item_playing(const std::wstring& playlist_name, unsigned index,
                                            const std::wstring& tag) = 0;
    // 0 with the name this orchestration holds the playlist under; 2 with an empty name when
    // it does not hold it.
    virtual Results get_playlist_name(const std::shared_ptr<IFrameSource>& playlist, std::wstring& name) = 0;
    // True once its last client left: nothing but the renderers holds what it still shows, so
    // a renderer that lets such a source go ends it. Any thread.
    virtual bool abandoned() const { return false; }
};
