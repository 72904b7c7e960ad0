/*
 * Writes log entries to standard output, a file or the system log, as chosen at construction.
 * ILogger::instance hands out a logger only after final_construct has opened its destination. From
 * then on log_entry formats and writes single entries, and flush_io pushes out what the C library
 * still buffers for the file. The functions for the home and log folders supply the default path,
 * whose leading "~" is expanded only when the file is opened.
 */
#include "linux/Logger.h"

#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "core/Helpers.h"
#include "shell/ClassFactory.h"

std::shared_ptr<ILogger> ILogger::instance(Level level, Destination destination, std::wstring name)
{
    std::shared_ptr<ILogger> logger = std::make_shared<Logger>(level, destination, std::move(name));
    // A constructor cannot return a failure, so opening is a separate step; callers must be ready
    // for null.
    if (!logger->final_construct())
        return nullptr;
    return logger;
}

Logger::Logger(Level threshold, Destination destination, std::wstring name)
    : BaseLogger(threshold, destination, std::move(name))
{
}

Logger::~Logger()
{
    // The thread has to end before file_ is closed. This happens here and not in the base
    // destructor, because by then this class's overrides and members are gone.
    wait_for_logger_thread_exit();
    // What was queued after the thread's last pass is written rather than lost.
    flush();
    if (file_)
        std::fclose(file_);
    if (syslog_open_)
        closelog();
}

std::string password_database_home()
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size; 16384 bytes are used then.
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    // A user without an entry is reported as success with a null result, hence the separate test
    // of found.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return {};
    return found->pw_dir;
}

std::string user_home()
{
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    return password_database_home();
}

bool Logger::final_construct()
{
    BaseLogger::final_construct();
    name_utf8_ = wide_to_utf8_lossy(name_);
    if (destination_ == File) {
        std::string path = name_utf8_;
        // Only "~" alone or "~/" is expanded; "~name/x" stays a literal path. With home "/home/u",
        // "~/a.log" becomes "/home/u/a.log".
        if (path == "~" || path.rfind("~/", 0) == 0) {
            const std::string home = user_home();
            if (home.empty())
                return false;
            path.replace(0, 1, home);
        }
        // Create every missing folder on the way to the file.
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            // For "/a/b/c.log" this makes "/a", then "/a/b"; the search starts at 1 to pass over
            // the root slash. A failed mkdir shows up when fopen fails.
            const std::string folder = path.substr(0, slash);
            if (!file_exists(folder))
                mkdir(folder.c_str(), 0775);
        }
        if (is_directory(path))
            return false;
        // Append mode keeps what earlier runs wrote to the same file.
        file_ = std::fopen(path.c_str(), "a");
        if (!file_)
            return false;
    } else if (destination_ == SystemLog) {
        // openlog keeps the pointer instead of copying the text, so the name must be a member that
        // lives until closelog.
        openlog(name_utf8_.c_str(), LOG_PID, LOG_USER);
        syslog_open_ = true;
    }
    return true;
}

namespace {

int syslog_priority(ILogger::Level level)
{
    switch (level) {
    case ILogger::Debug: return LOG_DEBUG;
    case ILogger::Info: return LOG_INFO;
    case ILogger::Warning: return LOG_WARNING;
    case ILogger::Error: return LOG_ERR;
    case ILogger::Critical: return LOG_EMERG;
    }
    return LOG_INFO;
}

} // namespace

Results Logger::log_entry(const std::wstring& timestamp, std::shared_ptr<LogEntry> entry)
{
    if (entry->level < threshold_)
        return Aborted;
    // Text that is not Unicode is written with U+FFFD so the rest of the batch goes on.
    const std::string line = wide_to_utf8_lossy(format_entry(timestamp, entry));
    switch (destination_) {
    case Console: std::fputs(line.c_str(), stdout); break;
    case File:
        if (file_)
            std::fprintf(file_, "%s", line.c_str());
        break;
    // The line is passed as an argument, not as the format, so a "%" in a message is printed as it
    // is.
    case SystemLog: syslog(syslog_priority(entry->level), "%s", line.c_str()); break;
    }
    return Completion;
}

Results Logger::flush_io()
{
    if (destination_ == File && file_)
        std::fflush(file_);
    return Completion;
}

std::wstring default_log_folder()
{
    std::string base;
    const char* state = std::getenv("XDG_STATE_HOME");
    // Only an absolute path is accepted; a relative or empty value falls back to the default.
    if (state && *state == '/')
        base = state;
    else
        base = "~/.local/state";
    std::wstring folder;
    transform_to(folder, base + "/Veyra/Kavrin " + VeyraKavrinVersion() + "/logs/");
    return folder;
}

std::wstring next_timestamped_log_filename()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local {};
    localtime_r(&now, &local);
    std::wstring date;
    transform_to(date, time_to_string("%m-%d-%Y", &local));
    // The name changes only with the local date, so loggers started on the same day append to one
    // file.
    return default_log_folder() + L"Veyra Kavrin " + date + L".log";
}
