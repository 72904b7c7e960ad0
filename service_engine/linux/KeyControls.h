#pragma once
// The five display-window keys as key-down events: space, backspace, escape, down and up.
// Thread: main thread (SDL delivers keys there); the dispatch is synchronous.
#include <memory>

union SDL_Event;
class Event;

namespace KeyControls {

// The event of a key press, its source the SDL window that had the key; empty for other keys
// and other SDL events.
std::shared_ptr<Event> key_event(const SDL_Event& event);
// Hands the key's event, if any, to the process dispatcher.
void dispatch(const SDL_Event* event);

} // namespace KeyControls
