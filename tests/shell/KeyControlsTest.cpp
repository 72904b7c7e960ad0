// The display-window keys and window changes: SDL key presses and window events as events.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include "core/Events.h"
#include "core/Variant.h"
#include "linux/KeyControls.h"

namespace {

// Feeds hand-built SDL events to KeyControls and checks which ones become an Event and which give
// nothing. No window or event queue is needed: key_down and the window_event lambda zero an
// SDL_Event, set the fields that matter here, and the result goes straight to key_event or
// repaint_event. Each of the two functions is also handed the other's kind of input, so a key
// press must not cause a repaint and a window event must not pass as a key.
SDL_Event key_down(SDL_Keycode key)
{
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = key;
    return event;
}

TEST(KeyControls, TheFiveKeysBecomeKeyDownEventsAndNoOtherDoes)
{
    const struct {
        SDL_Keycode key;
        int tag;
        int value;
    } cases[] = {
        {SDLK_SPACE, Variant::CHAR, 32},
        {SDLK_BACKSPACE, Variant::CHAR, 51},
        {SDLK_ESCAPE, Variant::CHAR, 27},
        {SDLK_DOWN, Variant::WCHAR_TAG, 0x2193},
        {SDLK_UP, Variant::WCHAR_TAG, 0x2191},
    };
    for (const auto& c : cases) {
        const auto event = KeyControls::key_event(key_down(c.key));
        ASSERT_TRUE(event) << c.key;
        EXPECT_EQ(event->getEventId(), Event::KEYDOWN);
        ASSERT_TRUE(event->payload());
        ASSERT_EQ(event->payload()->type, c.tag) << c.key;
        // The payload is an untyped pointer whose real type follows the tag, so the cast must
        // match it: the space key is read as a char (32), the down arrow as a wchar_t (0x2193).
        // The tag assertion above has to come first, or the wrong width could be read.
        const int value = c.tag == Variant::CHAR ? *static_cast<const char*>(event->payload()->payload)
                                                 : static_cast<int>(*static_cast<const wchar_t*>(event->payload()->payload));
        EXPECT_EQ(value, c.value) << c.key;
    }
    for (SDL_Keycode other : {SDLK_a, SDLK_RETURN, SDLK_LEFT, SDLK_RIGHT, SDLK_DELETE})
        EXPECT_FALSE(KeyControls::key_event(key_down(other))) << other;
    // Starts from a key that is accepted when pressed, so the event type alone can be the cause of
    // the refusal.
    SDL_Event up = key_down(SDLK_SPACE);
    up.type = SDL_KEYUP;
    EXPECT_FALSE(KeyControls::key_event(up)) << "only presses";
}

TEST(KeyControls, AWindowExposedResizedOrShownBecomesItsUpdateEventAndNoOtherWindowEventDoes)
{
    const auto window_event = [](SDL_WindowEventID what) {
        SDL_Event event{};
        event.type = SDL_WINDOWEVENT;
        event.window.event = what;
        event.window.windowID = 77; // no such window here: the source is then 0
        return event;
    };
    for (const auto what : {SDL_WINDOWEVENT_EXPOSED, SDL_WINDOWEVENT_SHOWN, SDL_WINDOWEVENT_RESTORED,
                            SDL_WINDOWEVENT_SIZE_CHANGED}) {
        const auto event = KeyControls::repaint_event(window_event(what));
        ASSERT_TRUE(event) << int(what);
        EXPECT_EQ(event->getEventId(), Event::UPDATE);
        EXPECT_EQ(event->src(), 0u);
        EXPECT_FALSE(KeyControls::key_event(window_event(what)));
    }
    for (const auto what : {SDL_WINDOWEVENT_MOVED, SDL_WINDOWEVENT_HIDDEN, SDL_WINDOWEVENT_FOCUS_GAINED,
                            SDL_WINDOWEVENT_ENTER})
        EXPECT_FALSE(KeyControls::repaint_event(window_event(what))) << int(what);
    EXPECT_FALSE(KeyControls::repaint_event(key_down(SDLK_SPACE)));
}

} // namespace
