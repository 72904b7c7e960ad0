/*
 * Exercises the event dispatcher along its two routes. Listeners are stored under an event id and
 * called by dispatch in the order they were added, while plain-function input callbacks are stored
 * per window and input kind and reached either through a trigger method or through
 * dispatchExternal, which unpacks the event's payload into their arguments. Listener tests note
 * names in the fixture's own vector; callback tests write to the global g_calls, which has to be
 * emptied before each expectation that starts afresh. A table of member pointers lets one test
 * body run over the input kinds that share a callback signature.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/EventDispatcher.h"
#include "core/Variant.h"
#include "shell/ClassFactory.h"
#include "FakeWindow.h"
#include "renderer/IWindow.h"

namespace {

std::shared_ptr<Variant> int_payload(std::vector<int> values)
{
    // The tag follows from the number of values: {10, 20} picks tags[1], INT2, with 8 bytes on a
    // platform with 4-byte int. Callers must pass one to four values, since an empty vector would
    // index before the array and five would run past it.
    static const Variant::Enum tags[] = {Variant::INT, Variant::INT2, Variant::INT3, Variant::INT4};
    auto payload = std::make_shared<Variant>();
    payload->AssureAlloc(values.size() * sizeof(int), tags[values.size() - 1]);
    std::memcpy(payload->payload, values.data(), values.size() * sizeof(int));
    return payload;
}

std::shared_ptr<Event> event_of(unsigned long long id, std::shared_ptr<Variant> payload = nullptr)
{
    return Event::create(id, std::move(payload), 0);
}

TEST(EventTest, IdentifiersHashTheirNamesAndDiffer)
{
    // The names are hashed at run time instead of being compared with fixed numbers, because
    // std::hash may give different results from one standard library to another. The last two
    // names carry no "Event" prefix, so the strings cannot be derived from a common pattern.
    const std::pair<unsigned long long, const char*> table[] = {
        {Event::CHANGE, "EventChanged"},         {Event::UPDATE, "EventUpdated"},
        {Event::CLOSE, "EventClosed"},           {Event::KEYDOWN, "EventKeyDown"},
        {Event::KEYUP, "EventKeyUp"},            {Event::LBUTTONDOWN, "EventLButtonDown"},
        {Event::LBUTTONUP, "EventLButtonUp"},    {Event::MBUTTONDOWN, "EventMButtonDown"},
        {Event::MBUTTONUP, "EventMButtonUp"},    {Event::RBUTTONDOWN, "EventRButtonDown"},
        {Event::RBUTTONUP, "EventRButtonUp"},    {Event::MOUSEMOVE, "MouseMove"},
        {Event::MOUSEWHEEL, "MouseWheel"},
    };
    // A set drops duplicates, so two identifiers with the same value would leave it smaller than
    // the 13 rows of the table.
    std::set<unsigned long long> distinct;
    for (const auto& [id, name] : table) {
        EXPECT_EQ(id, std::hash<std::string>{}(name)) << name;
        distinct.insert(id);
    }
    EXPECT_EQ(distinct.size(), std::size(table));
}

TEST(EventTest, CreateKeepsItsValues)
{
    auto payload = std::make_shared<Variant>(5, L"key");
    const auto event = Event::create(Event::KEYDOWN, payload, 42);
    EXPECT_EQ(event->getEventId(), Event::KEYDOWN);
    // Comparing shared pointers checks identity: the event has to hand back the same Variant
    // object, not an equal copy.
    EXPECT_EQ(event->payload(), payload);
    EXPECT_EQ(event->src(), 42u);
}

class EventDispatcherTest : public ::testing::Test {
protected:
    EventDispatcher dispatcher;
    std::vector<std::string> calls;

    // The listener takes the name by value, so it outlives this call, but reaches calls through
    // the fixture pointer and must not be run once the fixture is gone.
    EventDispatcher::Listener record(std::string name)
    {
        return [this, name](std::shared_ptr<Event>) { calls.push_back(name); };
    }
};

TEST_F(EventDispatcherTest, DispatchCallsTheListenersOfItsIdInOrderAndAnswersWhetherAnyExist)
{
    // Covers none, one and several listeners. With two, the expected calls are l0 then l1 and the
    // answer is true; with none, the answer is false.
    for (int listeners = 0; listeners <= 2; ++listeners) {
        EventDispatcher fresh;
        calls.clear();
        std::vector<std::string> expected;
        for (int i = 0; i < listeners; ++i) {
            fresh.addListener(record("l" + std::to_string(i)), Event::KEYDOWN);
            expected.push_back("l" + std::to_string(i));
        }
        // Present in every round, so the round with no KEYDOWN listener shows that the answer
        // depends on the event's own id and not on whether the dispatcher is empty.
        fresh.addListener(record("other id"), Event::KEYUP);
        EXPECT_EQ(fresh.dispatch(event_of(Event::KEYDOWN)), listeners > 0) << listeners;
        EXPECT_EQ(calls, expected) << listeners;
    }
    EXPECT_FALSE(dispatcher.dispatch(nullptr));
}

TEST_F(EventDispatcherTest, ListenerReceivesTheDispatchedEvent)
{
    std::shared_ptr<Event> received;
    dispatcher.addListener([&](std::shared_ptr<Event> e) { received = e; }, Event::KEYDOWN);
    const auto event = event_of(Event::KEYDOWN);
    dispatcher.dispatch(event);
    EXPECT_EQ(received, event);
}

TEST_F(EventDispatcherTest, RemoveByHandle)
{
    const auto first = dispatcher.addListener(record("first"), Event::KEYDOWN);
    const auto second = dispatcher.addListener(record("second"), Event::KEYDOWN);
    // A handle counts only together with the id it was added under. This failed attempt must leave
    // the listener in place, which the successful removal on the next line confirms.
    EXPECT_FALSE(dispatcher.removeListener(first, Event::KEYUP));
    EXPECT_TRUE(dispatcher.removeListener(first, Event::KEYDOWN));
    EXPECT_FALSE(dispatcher.removeListener(first, Event::KEYDOWN));
    // A default-constructed handle refers to no listener, so it must be refused without disturbing
    // the one still registered.
    EXPECT_FALSE(dispatcher.removeListener(EventDispatcher::Handle{}, Event::KEYDOWN));
    EXPECT_TRUE(dispatcher.dispatch(event_of(Event::KEYDOWN)));
    EXPECT_EQ(calls, (std::vector<std::string>{"second"}));
    EXPECT_TRUE(dispatcher.removeListener(second, Event::KEYDOWN));
    EXPECT_FALSE(dispatcher.hasListener(Event::KEYDOWN));
    EXPECT_FALSE(dispatcher.dispatch(event_of(Event::KEYDOWN)));
}

TEST_F(EventDispatcherTest, ListenersAddedOrRemovedDuringADispatch)
{
    // Declared ahead of the first listener, which captures it by reference; it gets its value from
    // the second registration, before any dispatch can read it.
    EventDispatcher::Handle later;
    dispatcher.addListener([&](std::shared_ptr<Event>) {
        calls.push_back("first");
        dispatcher.removeListener(later, Event::KEYDOWN);
        dispatcher.addListener(record("added"), Event::KEYDOWN);
    }, Event::KEYDOWN);
    later = dispatcher.addListener(record("removed"), Event::KEYDOWN);

    // A removal takes effect within the running dispatch, so "removed" is skipped although it was
    // registered when the dispatch began. An addition waits for the next dispatch, so "added" is
    // not called yet.
    EXPECT_TRUE(dispatcher.dispatch(event_of(Event::KEYDOWN)));
    EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
    calls.clear();
    // The listener runs again and adds a second "added", which also has to wait; that is why the
    // name appears once here and not twice.
    dispatcher.dispatch(event_of(Event::KEYDOWN));
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "added"}));
}

TEST_F(EventDispatcherTest, ConcurrentAddRemoveAndDispatch)
{
    std::atomic<int> called{0};
    std::atomic<bool> stop{false};
    // Adds and removes a listener 2000 times while the main thread dispatches the same id, so the
    // list changes under a running dispatch.
    std::thread churn([&] {
        for (int i = 0; i < 2000; ++i) {
            const auto h = dispatcher.addListener([&](std::shared_ptr<Event>) { called.fetch_add(1); }, Event::KEYDOWN);
            dispatcher.removeListener(h, Event::KEYDOWN);
        }
        stop = true;
    });
    // Stays registered for the whole loop, so each dispatch calls it once. The short-lived
    // listeners can only raise the count, hence the lower bound at the end instead of an exact
    // number.
    dispatcher.addListener([&](std::shared_ptr<Event>) { called.fetch_add(1); }, Event::KEYDOWN);
    int dispatched = 0;
    // The cap keeps the loop finite even if the other thread is slow to set stop.
    while (!stop && dispatched < 100000) {
        dispatcher.dispatch(event_of(Event::KEYDOWN));
        ++dispatched;
    }
    // Joining comes before the check because the thread uses the local counter and flag by
    // reference.
    churn.join();
    EXPECT_GE(called.load(), dispatched);
}

TEST(ClassFactoryDispatcherTest, OneDispatcherForTheProcess)
{
    const auto first = ClassFactory::instance_dispatcher();
    ASSERT_TRUE(first);
    EXPECT_EQ(ClassFactory::instance_dispatcher(), first);
}

// --- per-window input callbacks -------------------------------------------------------------

struct Call {
    std::string callback;
    // Wheel callbacks receive a single integer, so their records keep b at 0.
    int a, b;
    unsigned long user_data;
    // Memberwise equality lets a whole vector of calls be compared at once, covering order,
    // arguments and user data together.
    bool operator==(const Call&) const = default;
};
std::vector<Call> g_calls; // callbacks are plain functions; the tests call them on one thread

void first_callback(int a, int b, unsigned long u) { g_calls.push_back({"first", a, b, u}); }
void second_callback(int a, int b, unsigned long u) { g_calls.push_back({"second", a, b, u}); }
void wheel_callback(int delta, unsigned long u) { g_calls.push_back({"wheel", delta, 0, u}); }

using Register = Results (EventDispatcher::*)(EventDispatcher::WindowKey, EventDispatcher::InputCallback, unsigned long);
using Trigger = bool (EventDispatcher::*)(EventDispatcher::WindowKey, int, int);

// One row per input kind with the two-integer callback signature. The wheel passes one integer,
// does not fit these member pointer types and has its own test.
struct Kind {
    const char* name;
    Register add;
    Register remove;
    Trigger trigger;
    // Stored as an address and read only when a test runs, so building this table does not depend
    // on the identifiers having been initialised first.
    const unsigned long long* id; // the identifier dispatchExternal routes to this kind
    // For keys, dispatchExternal passes its own second argument as the callback's second integer;
    // for the mouse kinds both integers come from the payload.
    bool is_key;
};

const Kind kinds[] = {
    {"keydown", &EventDispatcher::register_external_keydown_callback, &EventDispatcher::unregister_external_keydown_callback,
     &EventDispatcher::trigger_external_keydown_callbacks, &Event::KEYDOWN, true},
    {"keyup", &EventDispatcher::register_external_keyup_callback, &EventDispatcher::unregister_external_keyup_callback,
     &EventDispatcher::trigger_external_keyup_callbacks, &Event::KEYUP, true},
    {"l down", &EventDispatcher::register_mouse_l_buttondown_callback, &EventDispatcher::unregister_mouse_l_buttondown_callback,
     &EventDispatcher::trigger_mouse_l_buttondown_callbacks, &Event::LBUTTONDOWN, false},
    {"r down", &EventDispatcher::register_mouse_r_buttondown_callback, &EventDispatcher::unregister_mouse_r_buttondown_callback,
     &EventDispatcher::trigger_mouse_r_buttondown_callbacks, &Event::RBUTTONDOWN, false},
    {"l up", &EventDispatcher::register_mouse_l_buttonup_callback, &EventDispatcher::unregister_mouse_l_buttonup_callback,
     &EventDispatcher::trigger_mouse_l_buttonup_callbacks, &Event::LBUTTONUP, false},
    {"r up", &EventDispatcher::register_mouse_r_buttonup_callback, &EventDispatcher::unregister_mouse_r_buttonup_callback,
     &EventDispatcher::trigger_mouse_r_buttonup_callbacks, &Event::RBUTTONUP, false},
    {"m up", &EventDispatcher::register_mouse_m_buttonup_callback, &EventDispatcher::unregister_mouse_m_buttonup_callback,
     &EventDispatcher::trigger_mouse_m_buttonup_callbacks, &Event::MBUTTONUP, false},
    {"m down", &EventDispatcher::register_mouse_m_buttondown_callback, &EventDispatcher::unregister_mouse_m_buttondown_callback,
     &EventDispatcher::trigger_mouse_m_buttondown_callbacks, &Event::MBUTTONDOWN, false},
    {"move", &EventDispatcher::register_mousemove_callback, &EventDispatcher::unregister_mousemove_callback,
     &EventDispatcher::trigger_mousemove_callbacks, &Event::MOUSEMOVE, false},
};

class ExternalCallbackTest : public ::testing::Test {
protected:
    // The record is global and would otherwise carry calls over from the previous test.
    ExternalCallbackTest() { g_calls.clear(); }
    EventDispatcher dispatcher;
    std::shared_ptr<IWindow> window = std::make_shared<testsupport::FakeWindow>();
    std::shared_ptr<IWindow> other_window = std::make_shared<testsupport::FakeWindow>();
};

TEST_F(ExternalCallbackTest, RegisterTriggerAndUnregisterEveryKind)
{
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        g_calls.clear();
        // A null window or a null callback is refused, and the trigger just below answers false
        // because neither attempt left an entry behind.
        EXPECT_EQ((dispatcher.*kind.add)(nullptr, first_callback, 1), Failure);
        EXPECT_EQ((dispatcher.*kind.add)(window, nullptr, 1), Failure);
        EXPECT_FALSE((dispatcher.*kind.trigger)(window, 1, 2));

        EXPECT_EQ((dispatcher.*kind.add)(window, first_callback, 5), Completion);
        EXPECT_EQ((dispatcher.*kind.add)(window, second_callback, 5), Completion);
        EXPECT_EQ((dispatcher.*kind.add)(window, first_callback, 5), Completion); // duplicate
        EXPECT_FALSE((dispatcher.*kind.trigger)(other_window, 1, 2));
        EXPECT_TRUE((dispatcher.*kind.trigger)(window, 1, 2));
        // A repeated registration is kept as a separate entry, so first_callback runs twice, in
        // its registration positions.
        EXPECT_EQ(g_calls, (std::vector<Call>{{"first", 1, 2, 5}, {"second", 1, 2, 5}, {"first", 1, 2, 5}}));

        g_calls.clear();
        EXPECT_EQ((dispatcher.*kind.remove)(other_window, first_callback, 5), Failure);
        EXPECT_EQ((dispatcher.*kind.remove)(window, first_callback, 0), Completion); // user data not looked at
        (dispatcher.*kind.trigger)(window, 3, 4);
        // One removal takes out the earliest match only: first, second, first becomes second,
        // first.
        EXPECT_EQ(g_calls, (std::vector<Call>{{"second", 3, 4, 5}, {"first", 3, 4, 5}}));
        EXPECT_EQ((dispatcher.*kind.remove)(window, first_callback, 5), Completion);
        // Both entries of first_callback are gone by now, so a third removal finds nothing,
        // although second_callback is still registered for the window.
        EXPECT_EQ((dispatcher.*kind.remove)(window, first_callback, 5), Failure);
        EXPECT_EQ((dispatcher.*kind.remove)(window, second_callback, 5), Completion);
        EXPECT_FALSE((dispatcher.*kind.trigger)(window, 1, 2));
    }
}

TEST_F(ExternalCallbackTest, WheelCallbacks)
{
    EXPECT_EQ(dispatcher.register_mousewheel_callback(nullptr, wheel_callback, 1), Failure);
    EXPECT_EQ(dispatcher.register_mousewheel_callback(window, nullptr, 1), Failure);
    EXPECT_FALSE(dispatcher.trigger_mousewheel_callbacks(window, -3));
    EXPECT_EQ(dispatcher.register_mousewheel_callback(window, wheel_callback, 9), Completion);
    EXPECT_TRUE(dispatcher.trigger_mousewheel_callbacks(window, -3));
    EXPECT_EQ(g_calls, (std::vector<Call>{{"wheel", -3, 0, 9}}));
    EXPECT_EQ(dispatcher.unregister_mousewheel_callback(window, wheel_callback, 0), Completion);
    EXPECT_EQ(dispatcher.unregister_mousewheel_callback(window, wheel_callback, 0), Failure);
}

// User data belongs to the window, not to the callback. The keydown callback is registered with 1
// but receives 2, because the later mousemove registration replaced the value for that window;
// other_window keeps its own 7.
TEST_F(ExternalCallbackTest, UserDataIsOnePerWindowLastRegistrationWins)
{
    dispatcher.register_external_keydown_callback(window, first_callback, 1);
    dispatcher.register_mousemove_callback(window, second_callback, 2);
    dispatcher.register_mousewheel_callback(window, wheel_callback, 2);
    dispatcher.register_mousemove_callback(other_window, second_callback, 7);
    dispatcher.trigger_external_keydown_callbacks(window, 0, 0);
    dispatcher.trigger_mousemove_callbacks(window, 0, 0);
    dispatcher.trigger_mousewheel_callbacks(window, 0);
    dispatcher.trigger_mousemove_callbacks(other_window, 0, 0);
    EXPECT_EQ(g_calls, (std::vector<Call>{{"first", 0, 0, 2}, {"second", 0, 0, 2}, {"wheel", 0, 0, 2}, {"second", 0, 0, 7}}));
}

TEST_F(ExternalCallbackTest, WindowIsReleasedOnceItsLastCallbackIsUnregistered)
{
    std::weak_ptr<IWindow> watch = window;
    dispatcher.register_external_keydown_callback(window, first_callback, 1);
    dispatcher.register_mousewheel_callback(window, wheel_callback, 1);
    // Unregistering needs the window as its key, so a second reference is kept while the fixture's
    // own is dropped. Once held is reset too, only the dispatcher can keep the window alive.
    auto held = window;
    window.reset();
    dispatcher.unregister_external_keydown_callback(held, first_callback, 1);
    held.reset();
    EXPECT_FALSE(watch.expired()); // the wheel callback still holds it
    // The pointer from lock() is a temporary that ends with this statement, so it does not keep
    // the window alive for the check that follows.
    dispatcher.unregister_mousewheel_callback(watch.lock(), wheel_callback, 1);
    EXPECT_TRUE(watch.expired());
}

// A plain function cannot capture anything, so the body that needs the fixture is passed through
// this global. It must be set before reentering_callback runs, as calling an empty std::function
// throws.
std::function<void()> g_reentry;
void reentering_callback(int, int, unsigned long) { g_reentry(); }

// Callbacks run outside the dispatcher's lock, so one may change the registrations.
TEST_F(ExternalCallbackTest, CallbackMayCallBackIntoTheDispatcher)
{
    g_reentry = [&] {
        dispatcher.unregister_external_keydown_callback(window, reentering_callback, 0);
        dispatcher.register_external_keydown_callback(window, first_callback, 3);
        dispatcher.trigger_mousemove_callbacks(window, 0, 0);
    };
    dispatcher.register_external_keydown_callback(window, reentering_callback, 3);
    EXPECT_TRUE(dispatcher.trigger_external_keydown_callbacks(window, 1, 1));
    // Discards whatever the first trigger recorded, leaving open whether a callback registered
    // during a trigger already runs in that same one. The second trigger must see only the
    // replacement.
    g_calls.clear();
    EXPECT_TRUE(dispatcher.trigger_external_keydown_callbacks(window, 1, 1));
    EXPECT_EQ(g_calls, (std::vector<Call>{{"first", 1, 1, 3}}));
    // The stored lambda refers to this fixture, which is destroyed after the test.
    g_reentry = nullptr;
}

TEST_F(ExternalCallbackTest, DispatchExternalRoutesEachKind)
{
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // A new dispatcher per kind keeps the registrations of earlier rows from answering for
        // this one.
        EventDispatcher fresh;
        g_calls.clear();
        fresh.register_external_keydown_callback(other_window, second_callback, 0); // another window
        ASSERT_EQ((fresh.*kind.add)(window, first_callback, 8), Completion);
        EXPECT_TRUE(fresh.dispatchExternal(event_of(*kind.id, int_payload({10, 20})), 99, window));
        // With payload {10, 20} and second argument 99, a key callback gets (10, 99) and a mouse
        // callback gets (10, 20).
        const Call expected = kind.is_key ? Call{"first", 10, 99, 8} : Call{"first", 10, 20, 8};
        EXPECT_EQ(g_calls, (std::vector<Call>{expected}));
        // A kind without callbacks for the window answers false.
        EXPECT_FALSE(fresh.dispatchExternal(event_of(*kind.id, int_payload({10, 20})), 99, std::make_shared<testsupport::FakeWindow>()));
    }
    g_calls.clear();
    dispatcher.register_mousewheel_callback(window, wheel_callback, 4);
    EXPECT_TRUE(dispatcher.dispatchExternal(event_of(Event::MOUSEWHEEL, int_payload({-2})), 99, window));
    EXPECT_EQ(g_calls, (std::vector<Call>{{"wheel", -2, 0, 4}}));
}

TEST_F(ExternalCallbackTest, DispatchExternalRefusesWhatItCannotRoute)
{
    // Keydown and mousemove both have a callback for this window, so their events below are
    // refused because of their payloads and not for want of a receiver.
    dispatcher.register_external_keydown_callback(window, first_callback, 0);
    dispatcher.register_mousemove_callback(window, first_callback, 0);
    auto text = std::make_shared<Variant>();
    // Four bytes is also the usual size of one int, so it is the type tag that has to rule this
    // payload out.
    text->AssureAlloc(4, Variant::FLOAT);
    const std::pair<const char*, std::shared_ptr<Event>> cases[] = {
        {"null event", nullptr},
        {"close", event_of(Event::CLOSE, int_payload({1, 2}))},
        {"null payload", event_of(Event::KEYDOWN)},
        {"payload that holds nothing", event_of(Event::KEYDOWN, std::make_shared<Variant>())},
        {"float payload", event_of(Event::KEYDOWN, text)},
        {"one integer for a move", event_of(Event::MOUSEMOVE, int_payload({1}))},
    };
    for (const auto& [name, event] : cases)
        EXPECT_FALSE(dispatcher.dispatchExternal(event, 0, window)) << name;
    EXPECT_TRUE(g_calls.empty());
}

} // namespace
