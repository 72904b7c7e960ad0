#pragma once
// What the library changes of its host's SDL, put back as the host had it: a hint held for a
// while, and the subsystems the library started. Thread: the caller's; SDL's own lock guards
// the hints.
#include <SDL2/SDL.h>

#include <optional>
#include <string>

// Holds an SDL hint at `value` for the object's life, then gives the host's value back (or
// none, when the host had set none).
class ScopedSdlHint {
public:
    ScopedSdlHint(const char* name, const char* value) : name_(name)
    {
        if (const char* held = SDL_GetHint(name))
            saved_ = held;
        SDL_SetHint(name, value);
    }
    ~ScopedSdlHint()
    {
        if (saved_)
            SDL_SetHint(name_, saved_->c_str());
        else
            SDL_ResetHint(name_);
    }
    ScopedSdlHint(const ScopedSdlHint&) = delete;
    ScopedSdlHint& operator=(const ScopedSdlHint&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// Starts the subsystems of `flags` the host has not started, without SDL's handlers for
// SIGINT and SIGTERM (the host's stay as they are): those this call started, for a later quit.
inline Uint32 start_host_sdl_subsystems(Uint32 flags)
{
    const Uint32 missing = flags & ~SDL_WasInit(flags);
    if (missing == 0)
        return 0;
    ScopedSdlHint no_signal_handlers(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    return SDL_InitSubSystem(missing) == 0 ? missing : 0;
}
