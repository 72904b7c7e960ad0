#pragma once
// The process logger, reached from every layer. The composition root installs the maker of the
// daily file logger; a program without one (a test of a lower layer) logs to the console.
// Thread: any; one recursive mutex guards the logger, its maker and the fall-back flag.
#include <functional>
#include <memory>

#include "core/ILogger.h"

// What a maker gives: the logger, and whether it only stands in for the one wanted.
struct MadeLogger {
    std::shared_ptr<ILogger> logger;
    bool fell_back = false;
};
using ProcessLoggerMaker = std::function<MadeLogger()>;

// The process logger, made by the maker on first use (and again after a release); never empty.
std::shared_ptr<ILogger> process_logger();
// True when the logger in place only stands in for the one the maker wanted.
bool process_logger_fell_back();
// Releases the process logger; what it still holds is written first (by its destructor).
void release_process_logger();
// Puts `logger` in the process logger's place (tests that read what was logged); empty releases.
void set_process_logger(std::shared_ptr<ILogger> logger);
// The maker used from the next making on; empty restores the console.
void set_process_logger_maker(ProcessLoggerMaker maker);
// Writes what the logger in place holds now, without making one.
void flush_process_logger();
