#pragma once
// A display window, as the composition root, the pollers and the autostart drive it. Always
// owned by a shared_ptr made from its concrete class.
// Thread: any; show and update_window_position wait for the main thread, so no caller holds a
// lock the main thread takes (the window registry, the teardown lock) while calling them.
#include <memory>
#include <string>

#include "core/Results.h"

class EventDispatcher;
class IFrameSource;
class Orchestration;

class IWindow : public std::enable_shared_from_this<IWindow> {
public:
    virtual Results final_construct() = 0;
    virtual Results update_window_position(unsigned x, unsigned y, unsigned width, unsigned height) = 0;
    virtual Results show(bool show) = 0;
    virtual Results get_showing(bool& showing) = 0;
    virtual Results get_head_index(int& head) = 0;
    // Stores `source` under `name`, replacing what was there: 0.
    virtual Results queue_source(std::wstring name, std::shared_ptr<IFrameSource> source) = 0;
    // Makes the source queued under `name` the renderer's: 0; 7 when none is queued there.
    virtual Results show_source(std::wstring name, std::shared_ptr<Orchestration> orchestration) = 0;
    virtual Results teardown_process() = 0;
    virtual Results subscribe_to_events(std::shared_ptr<EventDispatcher> dispatcher) = 0;
    virtual ~IWindow() = default;
};
