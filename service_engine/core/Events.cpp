/*
 * Gives the event kinds their identifiers by hashing fixed names while the program loads, and
 * builds events as shared objects.
 */
#include "core/Events.h"

#include <functional>
#include <string>

namespace {

unsigned long long GetHash(const std::string& name)
{
    // std::hash promises equal values for equal strings only within one run, so a stored
    // identifier could not be matched later.
    return std::hash<std::string>{}(name);
}

} // namespace

// Filled at run time, in order within this file; a static object elsewhere that reads one earlier
// gets 0.
const unsigned long long Event::CHANGE = GetHash("EventChanged");
const unsigned long long Event::UPDATE = GetHash("EventUpdated");
const unsigned long long Event::CLOSE = GetHash("EventClosed");
const unsigned long long Event::KEYDOWN = GetHash("EventKeyDown");
const unsigned long long Event::KEYUP = GetHash("EventKeyUp");
const unsigned long long Event::LBUTTONDOWN = GetHash("EventLButtonDown");
const unsigned long long Event::LBUTTONUP = GetHash("EventLButtonUp");
const unsigned long long Event::MBUTTONDOWN = GetHash("EventMButtonDown");
const unsigned long long Event::MBUTTONUP = GetHash("EventMButtonUp");
const unsigned long long Event::RBUTTONDOWN = GetHash("EventRButtonDown");
const unsigned long long Event::RBUTTONUP = GetHash("EventRButtonUp");
const unsigned long long Event::MOUSEMOVE = GetHash("MouseMove");
const unsigned long long Event::MOUSEWHEEL = GetHash("MouseWheel");

std::shared_ptr<Event> Event::create(unsigned long long id, std::shared_ptr<Variant> payload,
                                     unsigned long long source)
{
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<Event>(new Event(id, std::move(payload), source));
}
