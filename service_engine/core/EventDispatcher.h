#pragma once
// Delivers events to the listeners registered for their identifier, and keeps the per-window
// input callbacks that a client application registers through the in-process library.
// Thread: any thread; listeners run on the dispatching thread, callbacks on the triggering one.
// `listener_lock_` guards the listener lists, `callback_mutex_` the callback maps and user data;
// neither is held while a listener or callback runs, so both may call back into the dispatcher.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Events.h"
#include "core/Results.h"

class EventDispatcher {
public:
    using Listener = std::function<void(std::shared_ptr<Event>)>;
    using InputCallback = void (*)(int, int, unsigned long);
    using WheelCallback = void (*)(int, unsigned long);
    // Names the window a client's callbacks belong to. Callers make it from the window's own
    // shared_from_this(), so one window always gives the same key; the key keeps the window
    // alive while it has callbacks.
    using WindowKey = std::shared_ptr<const void>;

    // Names one listener registration; the default value names none.
    struct Handle {
        unsigned long long serial = 0;
        bool operator==(const Handle&) const = default;
    };

    virtual ~EventDispatcher() = default;

    virtual Handle addListener(const Listener& listener, const unsigned long long& id);
    virtual bool removeListener(const Handle& handle, const unsigned long long& id);
    virtual bool hasListener(const unsigned long long& id);
    // Runs the listeners of the event's identifier as they were when the dispatch began, in
    // registration order, skipping those removed meanwhile; then answers whether any listener
    // is registered for it. False for a null event.
    virtual bool dispatch(std::shared_ptr<Event> event);
    // Routes an input event to the window's callbacks of its kind (see the .cpp table). False for
    // a null event, another kind, or a payload without the integers the kind reads.
    virtual bool dispatchExternal(std::shared_ptr<Event> event, int value, WindowKey window);

    // Register: 2 for a null window or callback; otherwise adds the callback and sets the
    // window's one user-data word (shared by all its kinds), 0. Unregister: removes the first
    // matching registration, 0, or 2 when there is none; the user-data word stays.
    virtual Results register_external_keydown_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results unregister_external_keydown_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results register_external_keyup_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results unregister_external_keyup_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results register_mouse_l_buttondown_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results unregister_mouse_l_buttondown_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results register_mouse_r_buttondown_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results unregister_mouse_r_buttondown_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results register_mouse_l_buttonup_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results unregister_mouse_l_buttonup_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results register_mouse_r_buttonup_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results unregister_mouse_r_buttonup_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results register_mouse_m_buttonup_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results unregister_mouse_m_buttonup_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results register_mouse_m_buttondown_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results unregister_mouse_m_buttondown_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results register_mousemove_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results unregister_mousemove_callback(WindowKey window, InputCallback callback, unsigned long user_data);
    virtual Results register_mousewheel_callback(WindowKey window, WheelCallback callback, unsigned long user_data);
    virtual Results unregister_mousewheel_callback(WindowKey window, WheelCallback callback, unsigned long user_data);

    // Call the window's callbacks of one kind in registration order as callback(a, b, user data)
    // (wheel: callback(delta, user data)); true when at least one ran.
    bool trigger_external_keydown_callbacks(WindowKey window, int a, int b);
    bool trigger_external_keyup_callbacks(WindowKey window, int a, int b);
    bool trigger_mouse_l_buttondown_callbacks(WindowKey window, int a, int b);
    bool trigger_mouse_r_buttondown_callbacks(WindowKey window, int a, int b);
    bool trigger_mouse_l_buttonup_callbacks(WindowKey window, int a, int b);
    bool trigger_mouse_r_buttonup_callbacks(WindowKey window, int a, int b);
    bool trigger_mousemove_callbacks(WindowKey window, int a, int b);
    bool trigger_mouse_m_buttondown_callbacks(WindowKey window, int a, int b);
    bool trigger_mouse_m_buttonup_callbacks(WindowKey window, int a, int b);
    bool trigger_mousewheel_callbacks(WindowKey window, int delta);

private:
    struct Registration {
        Handle handle;
        Listener listener;
        std::atomic<bool> active{true}; // cleared on removal, so a running dispatch skips it
    };
    template <class Callback>
    using CallbackMap = std::multimap<WindowKey, Callback>;

    template <class Callback>
    Results register_in(CallbackMap<Callback>& map, WindowKey window, Callback callback, unsigned long user_data);
    template <class Callback>
    Results unregister_in(CallbackMap<Callback>& map, const WindowKey& window, Callback callback);
    template <class Callback, class... Args>
    bool trigger_in(CallbackMap<Callback>& map, const WindowKey& window, Args... args);
    void forget_window_without_callbacks(const WindowKey& window); // callback_mutex_ held

    std::mutex listener_lock_;
    std::map<unsigned long long, std::vector<std::shared_ptr<Registration>>> listeners_; // guarded by listener_lock_
    unsigned long long last_serial_ = 0;                                                // guarded by listener_lock_

    std::mutex callback_mutex_; // guards every member below
    CallbackMap<InputCallback> keydown_callbacks_;
    CallbackMap<InputCallback> keyup_callbacks_;
    CallbackMap<InputCallback> l_buttondown_callbacks_;
    CallbackMap<InputCallback> r_buttondown_callbacks_;
    CallbackMap<InputCallback> l_buttonup_callbacks_;
    CallbackMap<InputCallback> r_buttonup_callbacks_;
    CallbackMap<InputCallback> m_buttondown_callbacks_;
    CallbackMap<InputCallback> m_buttonup_callbacks_;
    CallbackMap<InputCallback> mousemove_callbacks_;
    CallbackMap<WheelCallback> wheel_callbacks_;
    std::map<WindowKey, unsigned long> user_data_;
};
