#pragma once
// The service's own exceptions. Raising VeyraFailure inside main-thread work is the one orderly
// way to end the process (teardown, then exit status 0).
#include <exception>

class VeyraException : public std::exception {
public:
    const char* what() const noexcept override { return "VeyraException"; }
};

class VeyraFailure : public VeyraException {
public:
    const char* what() const noexcept override { return "VeyraFailure"; }
};
