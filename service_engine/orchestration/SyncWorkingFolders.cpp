/*
 * Gives a sync a private directory two levels below the root, one named by the process id and
 * inside it one named by a fresh GUID. The id in the path is the only record of ownership, so
 * cleanup needs no state in memory. Shutdown deletes the group of its own id, while start walks
 * the root and asks the system about each id it finds.
 */
#include "orchestration/SyncWorkingFolders.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "core/Helpers.h"
#include "core/Settings.h"

namespace fs = std::filesystem;

namespace sync_working_folders {

namespace {

fs::path own_group() { return root() / std::to_string(::getpid()); }

// Signal 0 delivers nothing and only tests that the process exists; EPERM means it exists but may
// not be signalled, so it counts as running.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The process id a group is named by; 0 for any other name.
pid_t group_pid(const std::string& name)
{
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a positive number: "412" gives 412, while "412a" and "-5" give 0 and
    // are left alone by the cleanup.
    return error == std::errc() && end == name.data() + name.size() && pid > 0 ? pid : 0;
}

} // namespace

fs::path root() { return fs::path(program_cache_folder()) / "Sync"; }

bool make(fs::path& folder)
{
    std::error_code error;
    const fs::path group = own_group();
    fs::create_directories(group, error);
    if (error)
        return false;
    ::chmod(root().c_str(), 0700);
    ::chmod(group.c_str(), 0700);
    std::string guid;
    GenerateGUID(guid);
    folder = group / guid;
    return ::mkdir(folder.c_str(), 0700) == 0;
}

void remove_own()
{
    std::error_code ignored;
    fs::remove_all(own_group(), ignored);
}

void remove_stale()
{
    std::error_code error;
    // A root that does not exist yet sets `error`, which ends the loop before its first pass.
    for (auto it = fs::directory_iterator(root(), error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const pid_t pid = group_pid(it->path().filename().string());
        // The own id needs its own test because it would be found running; so this must come
        // before the first `make`, whose folder it would delete.
        if (pid != 0 && (pid == ::getpid() || !process_runs(pid))) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

} // namespace sync_working_folders
