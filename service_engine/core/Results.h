#pragma once
// Status codes returned by operations throughout the engine and reported to clients.
#include <string>

enum Results : int {
    Completion = 0,
    Pending = 1,
    Failure = 2,
    NotImplemented = 3,
    Aborted = 4,
    FileNotFound = 5,
    InvalidCast = 6,
    ErrorInParams = 7,
    Incomplete = 8,
    InTeardown = 9,
    VerbNotFound = 10,
    UnknownOrchestration = 11,
    UnknownWork = 12,
    UnknownPlaylist = 13,
    ObjectDeleted = 14,
    FramesExhausted = 15,
};

std::wstring ResultsToWString(Results result);
