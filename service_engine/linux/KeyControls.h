#pragma once
// The five display-window keys as key-down events: space, backspace, escape, down and up; and a
// window's exposure, resize or showing as its update event.
// Thread: main thread (SDL delivers its events there); the dispatch is synchronous.
#include <memory>

union SDL_Event;
class Event;

namespace KeyControls {

// The event of a key press, its source the SDL window that had the key; empty for other keys
// and other SDL events.
std::shared_ptr<Event> key_event(const SDL_Event& event);
// The update event of a window that was exposed, resized or shown, its source that SDL window:
// what it showed must be drawn again. Empty for other SDL events.
std::shared_ptr<Event> repaint_event(const SDL_Event& event);
// Hands the key's or the window's event, if any, to the process dispatcher.
void dispatch(const SDL_Event* event);

} // namespace KeyControls
