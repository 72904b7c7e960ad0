#pragma once
// A private D-Bus session daemon for tests that reach the session bus (GTK's indicator): started
// on construction, its address read back within a bounded wait, stopped on destruction.
#include <string>
#include <sys/types.h>

namespace x11test {

class PrivateDbus {
public:
    PrivateDbus();
    ~PrivateDbus();
    PrivateDbus(const PrivateDbus&) = delete;
    PrivateDbus& operator=(const PrivateDbus&) = delete;

    // The bus address for DBUS_SESSION_BUS_ADDRESS, or empty when the daemon did not come up
    // (the reason is in error()).
    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string address_;
    std::string error_;
};

} // namespace x11test
