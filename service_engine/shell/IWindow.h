#pragma once
// Minimal stand-in for the display window's interface: the event dispatcher only keys its
// callbacks by window identity. The full interface replaces it.
class IWindow {
public:
    virtual ~IWindow() = default;
};
