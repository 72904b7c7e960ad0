#pragma once
// Console, file and system-log destinations of the process logger.
// Thread: as BaseLogger; file_ is written only under the base mutex.
#include <cstdio>

#include "core/BaseLogger.h"

class Logger : public BaseLogger {
public:
    Logger(Level threshold, Destination destination, std::wstring name);
    ~Logger() override;

    bool final_construct() override;
    Results log_entry(const std::wstring& timestamp, std::shared_ptr<LogEntry> entry) override;
    Results flush_io() override;

private:
    FILE* file_ = nullptr;
    std::string name_utf8_;
    bool syslog_open_ = false;
};

// Home folder from the password database (not the environment); empty when there is no entry.
std::string password_database_home();
// The user's home folder for logs and settings alike: $HOME when set, else the password
// database; empty when neither has one.
std::string user_home();
// "${XDG_STATE_HOME:-~/.local/state}/Veyra/Kavrin <version>/logs/"; a leading "~" is left for
// Logger::final_construct to expand (a "~" anywhere else is part of a name).
std::wstring default_log_folder();
std::wstring next_timestamped_log_filename();
