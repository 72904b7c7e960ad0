#include "linux/JoystickList.h"

#include <SDL2/SDL.h>

#include <algorithm>

JoystickList::JoystickList() : initialised_(SDL_InitSubSystem(SDL_INIT_JOYSTICK) == 0) {}

JoystickList::~JoystickList()
{
    if (initialised_)
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
}

int JoystickList::count()
{
    if (!initialised_)
        return 0;
    // Without a pass over the devices a joystick plugged in since the last one is not listed.
    SDL_JoystickUpdate();
    return std::max(SDL_NumJoysticks(), 0);
}

std::optional<std::string> JoystickList::name(int index)
{
    if (!initialised_)
        return std::nullopt;
    SDL_Joystick* joystick = SDL_JoystickOpen(index);
    if (!joystick)
        return std::nullopt;
    std::optional<std::string> result;
    if (const char* text = SDL_JoystickName(joystick))
        result = text;
    // Closed even when it was unplugged meanwhile: SDL frees a detached joystick's handle too.
    SDL_JoystickClose(joystick);
    return result;
}
