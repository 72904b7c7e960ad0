#include "InputPump.h"

#include <SDL2/SDL.h>

#include "core/EventDispatcher.h"
#include "core/Events.h"
#include "core/Variant.h"
#include "core/jMath.h"
#include "linux/Window.h"
#include "shell/ClassFactory.h"

namespace kavrin_interop {

namespace {

std::shared_ptr<IWindow> window_of(const std::vector<std::shared_ptr<IWindow>>& windows, uint32_t id)
{
    SDL_Window* sdl = SDL_GetWindowFromID(id);
    if (!sdl)
        return nullptr;
    for (const auto& window : windows) {
        auto platform = std::dynamic_pointer_cast<VeyraKavrin::Window>(window);
        if (platform && platform->native_id() == reinterpret_cast<uint64_t>(sdl))
            return window;
    }
    return nullptr;
}

// The dispatcher's event for an SDL input event and the integer it passes second for keys.
std::shared_ptr<Event> event_of(const SDL_Event& e, int& value, uint32_t& window_id)
{
    const auto ints = [](int a, int b) { return std::make_shared<Variant>(nv::vec2<int>(a, b), L"input"); };
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        window_id = e.key.windowID;
        value = e.key.keysym.mod;
        return Event::create(e.type == SDL_KEYDOWN ? Event::KEYDOWN : Event::KEYUP,
                             std::make_shared<Variant>(static_cast<int>(e.key.keysym.sym), L"key"), window_id);
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        window_id = e.button.windowID;
        const bool down = e.type == SDL_MOUSEBUTTONDOWN;
        unsigned long long id = 0;
        if (e.button.button == SDL_BUTTON_LEFT)
            id = down ? Event::LBUTTONDOWN : Event::LBUTTONUP;
        else if (e.button.button == SDL_BUTTON_RIGHT)
            id = down ? Event::RBUTTONDOWN : Event::RBUTTONUP;
        else if (e.button.button == SDL_BUTTON_MIDDLE)
            id = down ? Event::MBUTTONDOWN : Event::MBUTTONUP;
        else
            return nullptr;
        return Event::create(id, ints(e.button.x, e.button.y), window_id);
    }
    case SDL_MOUSEMOTION:
        window_id = e.motion.windowID;
        return Event::create(Event::MOUSEMOVE, ints(e.motion.x, e.motion.y), window_id);
    case SDL_MOUSEWHEEL:
        window_id = e.wheel.windowID;
        return Event::create(Event::MOUSEWHEEL, std::make_shared<Variant>(static_cast<int>(e.wheel.y), L"wheel"),
                             window_id);
    default: return nullptr;
    }
}

struct OwnEvent {
    std::shared_ptr<Event> event;
    int value = 0;
    std::shared_ptr<IWindow> window;
};

struct Picked {
    const std::vector<std::shared_ptr<IWindow>>& windows;
    std::vector<OwnEvent> events;
};

bool is_input(uint32_t type) { return type >= SDL_KEYDOWN && type <= SDL_MOUSEWHEEL; }

// The window an input event was sent to; 0 for one that names none (a keymap change).
uint32_t window_id_of(const SDL_Event& e)
{
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: return e.key.windowID;
    case SDL_TEXTEDITING: return e.edit.windowID;
    case SDL_TEXTEDITING_EXT: return e.editExt.windowID;
    case SDL_TEXTINPUT: return e.text.windowID;
    case SDL_MOUSEMOTION: return e.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return e.button.windowID;
    case SDL_MOUSEWHEEL: return e.wheel.windowID;
    default: return 0;
    }
}

// SDL_FilterEvents' filter: 0 takes the event off the queue. Only input sent to one of the
// library's windows is taken; everything else stays for the client.
int pick_own_input(void* data, SDL_Event* e)
{
    if (!is_input(e->type))
        return 1;
    auto& picked = *static_cast<Picked*>(data);
    const uint32_t id = window_id_of(*e);
    auto window = id ? window_of(picked.windows, id) : nullptr;
    if (!window)
        return 1;
    try {
        OwnEvent own;
        uint32_t sent_to = 0;
        own.event = event_of(*e, own.value, sent_to);
        if (own.event) {
            own.window = std::move(window);
            picked.events.push_back(std::move(own));
        }
    } catch (...) {
        // out of memory: the event is dropped here rather than unwound through SDL
    }
    return 0;
}

} // namespace

void pump_window_input(const std::vector<std::shared_ptr<IWindow>>& windows)
{
    if (windows.empty() || SDL_WasInit(SDL_INIT_VIDEO) == 0)
        return;
    SDL_PumpEvents();
    // The filter runs under SDL's queue lock: it only picks the library's own events out, and
    // the callbacks run after it, so they may queue events of their own.
    Picked picked{windows, {}};
    SDL_FilterEvents(pick_own_input, &picked);
    auto dispatcher = ClassFactory::instance_dispatcher();
    if (!dispatcher)
        return;
    for (auto& own : picked.events)
        dispatcher->dispatchExternal(own.event, own.value, own.window);
}

} // namespace kavrin_interop
