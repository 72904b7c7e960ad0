#pragma once
// An input or system notification: a kind identifier, a payload and an opaque source id.
// Thread: immutable after creation; shared freely between threads.
#include <memory>

class Variant;

class Event {
public:
    // Kind identifiers: the string hash of fixed names, computed at load. Only equality matters;
    // the values never leave the process. Read them only after static initialisation.
    static const unsigned long long CHANGE;
    static const unsigned long long UPDATE;
    static const unsigned long long CLOSE;
    static const unsigned long long KEYDOWN;
    static const unsigned long long KEYUP;
    static const unsigned long long LBUTTONDOWN;
    static const unsigned long long LBUTTONUP;
    static const unsigned long long MBUTTONDOWN;
    static const unsigned long long MBUTTONUP;
    static const unsigned long long RBUTTONDOWN;
    static const unsigned long long RBUTTONUP;
    static const unsigned long long MOUSEMOVE;
    static const unsigned long long MOUSEWHEEL;

    static std::shared_ptr<Event> create(unsigned long long id, std::shared_ptr<Variant> payload,
                                         unsigned long long source);

    virtual ~Event() = default;
    virtual unsigned long long getEventId() const { return id_; }
    std::shared_ptr<Variant> payload() const { return payload_; }
    unsigned long long src() const { return source_; }

private:
    Event(unsigned long long id, std::shared_ptr<Variant> payload, unsigned long long source)
        : id_(id), payload_(std::move(payload)), source_(source) {}

    const unsigned long long id_;
    const std::shared_ptr<Variant> payload_; // may be null
    const unsigned long long source_;
};
