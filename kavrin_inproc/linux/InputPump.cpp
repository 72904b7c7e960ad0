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

} // namespace

void pump_window_input(const std::vector<std::shared_ptr<IWindow>>& windows)
{
    if (windows.empty() || SDL_WasInit(SDL_INIT_VIDEO) == 0)
        return;
    SDL_PumpEvents();
    auto dispatcher = ClassFactory::instance_dispatcher();
    SDL_Event events[32];
    // Bounded: input arriving while the callbacks run waits for the next export.
    for (int round = 0; round < 8; ++round) {
        const int count = SDL_PeepEvents(events, 32, SDL_GETEVENT, SDL_KEYDOWN, SDL_MOUSEWHEEL);
        if (count <= 0)
            return;
        for (int i = 0; i < count; ++i) {
            int value = 0;
            uint32_t window_id = 0;
            auto event = event_of(events[i], value, window_id);
            if (!event)
                continue;
            if (auto window = window_of(windows, window_id); window && dispatcher)
                dispatcher->dispatchExternal(event, value, window);
        }
    }
}

} // namespace kavrin_interop
