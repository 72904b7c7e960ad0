/*
 * Translates raw SDL events into the engine's own events and passes them to the process
 * dispatcher. dispatch tries the key translation first and the repaint translation second; they
 * accept different SDL event types, so one SDL event yields at most one engine event. Both name
 * the window by its SDL_Window pointer cast to an integer. An event that neither translation
 * accepts ends there, before the dispatcher is even asked for.
 */
#include "linux/KeyControls.h"

#include <SDL2/SDL.h>

#include "core/EventDispatcher.h"
#include "core/Events.h"
#include "core/Variant.h"
#include "shell/ClassFactory.h"

namespace KeyControls {

std::shared_ptr<Event> key_event(const SDL_Event& event)
{
    if (event.type != SDL_KEYDOWN)
        return nullptr;
    std::shared_ptr<Variant> payload;
    switch (event.key.keysym.sym) {
    case SDLK_SPACE: payload = std::make_shared<Variant>(static_cast<char>(32), L"value"); break;
    // The payload of backspace is 51 (not 8 or 127): listeners know the key by that number.
    case SDLK_BACKSPACE: payload = std::make_shared<Variant>(static_cast<char>(51), L"value"); break;
    case SDLK_ESCAPE: payload = std::make_shared<Variant>(static_cast<char>(27), L"value"); break;
    // The arrows carry a wchar_t where the other keys carry a char, since 0x2193 does not fit in a
    // char.
    case SDLK_DOWN: payload = std::make_shared<Variant>(static_cast<wchar_t>(0x2193), L"value"); break;
    case SDLK_UP: payload = std::make_shared<Variant>(static_cast<wchar_t>(0x2191), L"value"); break;
    default: return nullptr;
    }
    // SDL gives null for a window id it does not know; the event then goes out with source 0.
    SDL_Window* window = SDL_GetWindowFromID(event.key.windowID);
    return Event::create(Event::KEYDOWN, payload, reinterpret_cast<unsigned long long>(window));
}

std::shared_ptr<Event> repaint_event(const SDL_Event& event)
{
    if (event.type != SDL_WINDOWEVENT)
        return nullptr;
    switch (event.window.event) {
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_SIZE_CHANGED: break;
    default: return nullptr;
    }
    SDL_Window* window = SDL_GetWindowFromID(event.window.windowID);
    return Event::create(Event::UPDATE, nullptr, reinterpret_cast<unsigned long long>(window));
}

void dispatch(const SDL_Event* event)
{
    if (!event)
        return;
    auto happened = key_event(*event);
    if (!happened)
        happened = repaint_event(*event);
    if (happened)
        if (auto dispatcher = ClassFactory::instance_dispatcher())
            dispatcher->dispatch(happened);
}

} // namespace KeyControls
