#pragma once
// The service core on this platform: the single-instance rule at construction (an exclusive
// flock held for the life of the process), the restart, and the installer's operations.
// Thread: constructed on the main thread; restart_service_process from any thread.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/Results.h"
#include "shell/BaseService.h"

class Service : public BaseService {
public:
    // How long the single-instance rule sleeps between tries; replaceable for tests.
    static std::function<void(std::chrono::milliseconds)> instance_wait;
    // Starts a program detached, with an empty signal mask and no shell: 0, or the errno.
    static std::function<int(const std::string& path, const std::vector<std::string>& args)> spawn;

    Service();
    // Unless `inproc`, takes the instance lock or, refused, logs the Critical line, tells a
    // terminal who holds the lock and ends the process with status 1.
    Service(int argc, char** argv, bool inproc);

    // Tears down, starts a new copy with "/restart" and ends this one.
    void restart_service_process() override;

    // Records the folder of `executable_path` for this version and forgets folders that are
    // gone: 0; 2 (settings untouched) when the path or its folder does not exist, or when the
    // settings could not be saved.
    static Results register_new_install_and_remove_uninstalled_entries(const std::wstring& executable_path);
    // Writes the XDG autostart entry for this executable at `path`: 0; 2 when it could not,
    // logged with the reason (also put in `failure`).
    static Results register_for_autostart(const std::string& path, std::string* failure = nullptr);
    static void uninstall_previous_versions(const std::string&) {}
    // Processes whose name (/proc/<pid>/comm) is exactly `name`, of every user.
    static unsigned count_running_processes(const std::string& name);

    // The lock file: $XDG_RUNTIME_DIR/VeyraKavrin.lock, else in the settings folder.
    static std::string instance_lock_path();
};

// The running executable's absolute path; raises std::runtime_error when it cannot be read.
std::string executable_path();

// The autostart entry's text for `executable`; empty when the path holds a control character.
std::string desktop_entry_text(const std::string& executable);

// A path quoted as one argument of a Desktop Entry "Exec" value, key-file escaping included.
std::string quote_desktop_exec_argument(const std::string& argument);
