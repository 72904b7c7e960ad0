/*
 * Delivers events along two independent paths. Listeners are kept per event identifier under
 * listener_lock_, and dispatch calls them with the event itself. Window callbacks are kept per
 * window, one map for each kind of input, under callback_mutex_; dispatchExternal decodes an
 * event's integer payload and picks the map, while the trigger methods reach a map directly. Both
 * paths copy the matching entries under their lock and make the calls after releasing it, so
 * called code may come back into the dispatcher. The public register, unregister and trigger
 * methods are thin wrappers that choose a map for three shared templates.
 */
#include "core/EventDispatcher.h"

#include <algorithm>
#include <cstring>

#include "core/Variant.h"

namespace {

// Reads the first `count` 32-bit integers of an integer-typed payload (INT, UNSIGNED_INT,
// INT2 to INT4); false when the payload is missing, of another type or too short.
bool read_payload_ints(const Event& event, int* out, size_t count)
{
    const auto value = event.payload();
    if (!value || !value->payload)
        return false;
    // The type only establishes that the payload consists of integers; how many there are is
    // settled by the size check below, so an INT4 payload also serves a request for two.
    switch (value->type) {
    case Variant::INT:
    case Variant::UNSIGNED_INT:
    case Variant::INT2:
    case Variant::INT3:
    case Variant::INT4:
        break;
    default:
        return false;
    }
    // With 4-byte integers, a count of 2 needs 8 bytes: an INT payload of 4 bytes passes for a key
    // event but is refused for a mouse position.
    if (value->payload_size < count * sizeof(int))
        return false;
    // Copying bytes asks nothing of the payload's alignment. An unsigned value keeps its bit
    // pattern, so 0xFFFFFFFF is read as -1.
    std::memcpy(out, value->payload, count * sizeof(int));
    return true;
}

} // namespace

EventDispatcher::Handle EventDispatcher::addListener(const Listener& listener, const unsigned long long& id)
{
    // Held by shared_ptr because a running dispatch keeps the same object in its snapshot and must
    // see when it is deactivated. Adding an equal listener twice makes two registrations, each
    // with its own handle.
    auto registration = std::make_shared<Registration>();
    registration->listener = listener;
    std::lock_guard lock(listener_lock_);
    // One counter serves every identifier, so the serial must be drawn under the lock to stay
    // distinct.
    registration->handle.serial = ++last_serial_;
    listeners_[id].push_back(registration);
    return registration->handle;
}

// The handle is looked up only under the given id, so it must be the id used in addListener; any
// other combination returns false and changes nothing.
bool EventDispatcher::removeListener(const Handle& handle, const unsigned long long& id)
{
    std::lock_guard lock(listener_lock_);
    const auto found = listeners_.find(id);
    if (found == listeners_.end())
        return false;
    auto& list = found->second;
    // A match is marked inactive as well as erased: a dispatch already under way may still hold it
    // in its snapshot, and the flag makes it skip the listener. A call that has already begun is
    // not waited for.
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r->handle == handle; });
    if (it == list.end())
        return false;
    (*it)->active = false;
    list.erase(it);
    // Empty lists are dropped because hasListener looks only for the key, not at the list's
    // length.
    if (list.empty())
        listeners_.erase(found);
    return true;
}

bool EventDispatcher::hasListener(const unsigned long long& id)
{
    std::lock_guard lock(listener_lock_);
    return listeners_.contains(id);
}

// The result tells whether the id has a listener after the calls, not whether one ran: a sole
// listener that removes itself is called, yet the result is false. A listener added during the
// calls misses this event but makes the result true.
bool EventDispatcher::dispatch(std::shared_ptr<Event> event)
{
    if (!event)
        return false;
    const auto id = event->getEventId();
    std::vector<std::shared_ptr<Registration>> snapshot;
    {
        std::lock_guard lock(listener_lock_);
        if (const auto found = listeners_.find(id); found != listeners_.end())
            snapshot = found->second;
    }
    // The flag is tested just before each call, so if the first listener removes the second, the
    // second is not called.
    for (const auto& registration : snapshot) {
        if (registration->active)
            registration->listener(event);
    }
    return hasListener(id);
}

//  Event::KEYDOWN, KEYUP                 callbacks(first integer, value)
//  the button kinds and Event::MOUSEMOVE callbacks(first, second integer): x and y
//  Event::MOUSEWHEEL                     wheel callbacks(first integer)
bool EventDispatcher::dispatchExternal(std::shared_ptr<Event> event, int value, WindowKey window)
{
    if (!event)
        return false;
    // A pointer to member names a map without naming an object, so the one static table serves
    // every dispatcher and is applied to this one below.
    struct Route {
        unsigned long long id;
        CallbackMap<InputCallback> EventDispatcher::*callbacks;
        bool is_key; // keys read one integer and pass `value` second
    };
    // Built on first use: the identifiers are only set once static initialisation has run.
    static const Route routes[] = {
        {Event::KEYDOWN, &EventDispatcher::keydown_callbacks_, true},
        {Event::KEYUP, &EventDispatcher::keyup_callbacks_, true},
        {Event::LBUTTONDOWN, &EventDispatcher::l_buttondown_callbacks_, false},
        {Event::RBUTTONDOWN, &EventDispatcher::r_buttondown_callbacks_, false},
        {Event::LBUTTONUP, &EventDispatcher::l_buttonup_callbacks_, false},
        {Event::RBUTTONUP, &EventDispatcher::r_buttonup_callbacks_, false},
        {Event::MOUSEMOVE, &EventDispatcher::mousemove_callbacks_, false},
        {Event::MBUTTONDOWN, &EventDispatcher::m_buttondown_callbacks_, false},
        {Event::MBUTTONUP, &EventDispatcher::m_buttonup_callbacks_, false},
    };
    const auto id = event->getEventId();
    int ints[2] = {};
    // The wheel stands outside the table because its callbacks take one integer before the user
    // data, so its map has another type than the one Route can point to.
    if (id == Event::MOUSEWHEEL)
        return read_payload_ints(*event, ints, 1) && trigger_mousewheel_callbacks(window, ints[0]);
    for (const auto& route : routes) {
        if (route.id != id)
            continue;
        // A key payload of 65 with value 1 calls callbacks(65, 1, user data); a mouse payload of
        // 10, 20 calls callbacks(10, 20, user data) and ignores value.
        if (!read_payload_ints(*event, ints, route.is_key ? 1 : 2))
            return false;
        return trigger_in(this->*route.callbacks, window, ints[0], route.is_key ? value : ints[1]);
    }
    return false;
}

// User data is stored per window, not per callback. Registering a key callback with 5 and then a
// mouse callback with 7 for the same window makes both receive 7. The same callback registered
// twice is called twice.
template <class Callback>
Results EventDispatcher::register_in(CallbackMap<Callback>& map, WindowKey window, Callback callback,
                                     unsigned long user_data)
{
    if (!window || !callback)
        return Failure;
    std::lock_guard lock(callback_mutex_);
    // Must precede the emplace, which moves from window.
    user_data_[window] = user_data;
    map.emplace(std::move(window), callback); // equal keys keep insertion order
    return Completion;
}

// Removes one registration, the first equal one in registration order, so a callback registered
// twice has to be unregistered twice. Failure means that this map held no such pair.
template <class Callback>
Results EventDispatcher::unregister_in(CallbackMap<Callback>& map, const WindowKey& window, Callback callback)
{
    std::lock_guard lock(callback_mutex_);
    auto [first, last] = map.equal_range(window);
    const auto it = std::find_if(first, last, [&](const auto& entry) { return entry.second == callback; });
    // Compared with last rather than the map's end, since the range may be followed by another
    // window's entries.
    if (it == last)
        return Failure;
    map.erase(it);
    // Runs after the erase, so that the entry just removed no longer counts, and still under
    // callback_mutex_, which the helper relies on its caller to hold.
    forget_window_without_callbacks(window);
    return Completion;
}

// The user-data entry holds the window; once no callback is left it would only keep it alive.
void EventDispatcher::forget_window_without_callbacks(const WindowKey& window)
{
    // Every callback map has to appear here. If one were left out, its callbacks would receive 0
    // as user data once the window's callbacks in the other maps were gone.
    const bool has_callbacks = keydown_callbacks_.contains(window) || keyup_callbacks_.contains(window) ||
                               l_buttondown_callbacks_.contains(window) || r_buttondown_callbacks_.contains(window) ||
                               l_buttonup_callbacks_.contains(window) || r_buttonup_callbacks_.contains(window) ||
                               m_buttondown_callbacks_.contains(window) || m_buttonup_callbacks_.contains(window) ||
                               mousemove_callbacks_.contains(window) || wheel_callbacks_.contains(window);
    if (!has_callbacks)
        user_data_.erase(window);
}

// Calls a copy taken under the mutex, so a callback may register, unregister or trigger.
template <class Callback, class... Args>
bool EventDispatcher::trigger_in(CallbackMap<Callback>& map, const WindowKey& window, Args... args)
{
    std::vector<Callback> callbacks;
    unsigned long user_data = 0;
    {
        std::lock_guard lock(callback_mutex_);
        // Equal keys lie in insertion order, so callbacks run in the order they were registered.
        auto [first, last] = map.equal_range(window);
        for (auto it = first; it != last; ++it)
            callbacks.push_back(it->second);
        if (const auto found = user_data_.find(window); found != user_data_.end())
            user_data = found->second;
    }
    // There is no active flag here, unlike in dispatch: a callback unregistered after the copy was
    // taken is still called this time.
    for (const auto callback : callbacks)
        callback(args..., user_data);
    return !callbacks.empty();
}

using Window = EventDispatcher::WindowKey;
using Input = EventDispatcher::InputCallback;
using Wheel = EventDispatcher::WheelCallback;

Results EventDispatcher::register_external_keydown_callback(Window w, Input c, unsigned long u) { return register_in(keydown_callbacks_, w, c, u); }
// The user data argument plays no part in unregistering; window and callback alone identify the
// entry.
Results EventDispatcher::unregister_external_keydown_callback(Window w, Input c, unsigned long) { return unregister_in(keydown_callbacks_, w, c); }
Results EventDispatcher::register_external_keyup_callback(Window w, Input c, unsigned long u) { return register_in(keyup_callbacks_, w, c, u); }
Results EventDispatcher::unregister_external_keyup_callback(Window w, Input c, unsigned long) { return unregister_in(keyup_callbacks_, w, c); }
Results EventDispatcher::register_mouse_l_buttondown_callback(Window w, Input c, unsigned long u) { return register_in(l_buttondown_callbacks_, w, c, u); }
Results EventDispatcher::unregister_mouse_l_buttondown_callback(Window w, Input c, unsigned long) { return unregister_in(l_buttondown_callbacks_, w, c); }
Results EventDispatcher::register_mouse_r_buttondown_callback(Window w, Input c, unsigned long u) { return register_in(r_buttondown_callbacks_, w, c, u); }
Results EventDispatcher::unregister_mouse_r_buttondown_callback(Window w, Input c, unsigned long) { return unregister_in(r_buttondown_callbacks_, w, c); }
Results EventDispatcher::register_mouse_l_buttonup_callback(Window w, Input c, unsigned long u) { return register_in(l_buttonup_callbacks_, w, c, u); }
Results EventDispatcher::unregister_mouse_l_buttonup_callback(Window w, Input c, unsigned long) { return unregister_in(l_buttonup_callbacks_, w, c); }
Results EventDispatcher::register_mouse_r_buttonup_callback(Window w, Input c, unsigned long u) { return register_in(r_buttonup_callbacks_, w, c, u); }
Results EventDispatcher::unregister_mouse_r_buttonup_callback(Window w, Input c, unsigned long) { return unregister_in(r_buttonup_callbacks_, w, c); }
Results EventDispatcher::register_mouse_m_buttonup_callback(Window w, Input c, unsigned long u) { return register_in(m_buttonup_callbacks_, w, c, u); }
Results EventDispatcher::unregister_mouse_m_buttonup_callback(Window w, Input c, unsigned long) { return unregister_in(m_buttonup_callbacks_, w, c); }
Results EventDispatcher::register_mouse_m_buttondown_callback(Window w, Input c, unsigned long u) { return register_in(m_buttondown_callbacks_, w, c, u); }
Results EventDispatcher::unregister_mouse_m_buttondown_callback(Window w, Input c, unsigned long) { return unregister_in(m_buttondown_callbacks_, w, c); }
Results EventDispatcher::register_mousemove_callback(Window w, Input c, unsigned long u) { return register_in(mousemove_callbacks_, w, c, u); }
Results EventDispatcher::unregister_mousemove_callback(Window w, Input c, unsigned long) { return unregister_in(mousemove_callbacks_, w, c); }
Results EventDispatcher::register_mousewheel_callback(Window w, Wheel c, unsigned long u) { return register_in(wheel_callbacks_, w, c, u); }
Results EventDispatcher::unregister_mousewheel_callback(Window w, Wheel c, unsigned long) { return unregister_in(wheel_callbacks_, w, c); }

// The trigger methods pass their integers on unchanged and return false when the window has no
// callback of that kind.
bool EventDispatcher::trigger_external_keydown_callbacks(Window w, int a, int b) { return trigger_in(keydown_callbacks_, w, a, b); }
bool EventDispatcher::trigger_external_keyup_callbacks(Window w, int a, int b) { return trigger_in(keyup_callbacks_, w, a, b); }
bool EventDispatcher::trigger_mouse_l_buttondown_callbacks(Window w, int a, int b) { return trigger_in(l_buttondown_callbacks_, w, a, b); }
bool EventDispatcher::trigger_mouse_r_buttondown_callbacks(Window w, int a, int b) { return trigger_in(r_buttondown_callbacks_, w, a, b); }
bool EventDispatcher::trigger_mouse_l_buttonup_callbacks(Window w, int a, int b) { return trigger_in(l_buttonup_callbacks_, w, a, b); }
bool EventDispatcher::trigger_mouse_r_buttonup_callbacks(Window w, int a, int b) { return trigger_in(r_buttonup_callbacks_, w, a, b); }
bool EventDispatcher::trigger_mousemove_callbacks(Window w, int a, int b) { return trigger_in(mousemove_callbacks_, w, a, b); }
bool EventDispatcher::trigger_mouse_m_buttondown_callbacks(Window w, int a, int b) { return trigger_in(m_buttondown_callbacks_, w, a, b); }
bool EventDispatcher::trigger_mouse_m_buttonup_callbacks(Window w, int a, int b) { return trigger_in(m_buttonup_callbacks_, w, a, b); }
bool EventDispatcher::trigger_mousewheel_callbacks(Window w, int delta) { return trigger_in(wheel_callbacks_, w, delta); }
