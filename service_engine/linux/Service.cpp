/*
 * Decides at construction whether this process may run, using an flock on a per-user file, and can
 * replace the process with a new copy. A refused start and a restart both end by posting an
 * exception to the main thread rather than throwing where they stand. The static functions stand
 * apart from that: they record install folders, write the autostart entry and count processes by
 * name.
 */
#include "linux/Service.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/Helpers.h"
#include "core/Settings.h"
#include "core/TerminalNotice.h"
#include "core/VeyraException.h"
#include "shell/ClassFactory.h"
#include "shell/SingleInstance.h"

extern char** environ;

namespace {

void log(ILogger::Level level, const std::string& text)
{
    if (auto logger = ClassFactory::instance_logger())
        logger->log_message(level, text);
}

// The pointers in argv borrow the strings in args, which outlive the call. posix_spawn returns its
// error number instead of setting errno, and the new process id is not kept.
int spawn_detached(const std::string& path, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // The service blocks its end signals for its signal descriptor; the new copy must not.
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without this flag the signal mask set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int result = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return result;
}

// Held for the life of the process; closed on exec so a spawned copy does not inherit it.
int instance_lock_descriptor = -1;

// The holder writes its process id into the lock, so that a refused copy can name it.
bool try_instance_lock(const std::string& path)
{
    // The descriptor stays open between tries, also after a refusal, because instance_lock_holder
    // reads the other copy's id through it.
    if (instance_lock_descriptor < 0)
        instance_lock_descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (instance_lock_descriptor < 0) {
        log(ILogger::Error, "Unable to open the instance lock " + path);
        return false;
    }
    if (::flock(instance_lock_descriptor, LOCK_EX | LOCK_NB) != 0)
        return false;
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first removes a longer earlier id: writing "678\n" over "12345\n" would leave
    // "678\n5\n". A failed write only warns, since the lock itself is already held.
    if (::ftruncate(instance_lock_descriptor, 0) != 0 ||
        ::pwrite(instance_lock_descriptor, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        log(ILogger::Warning, "Unable to write this process's id into the instance lock " + path);
    return true;
}

// The process id the lock's holder wrote; 0 when there is none.
long instance_lock_holder()
{
    char text[24] = {};
    if (instance_lock_descriptor < 0 || ::pread(instance_lock_descriptor, text, sizeof text - 1, 0) <= 0)
        return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    // Accepts a positive number ended by a newline or the end of the text: "4321\n" gives 4321,
    // "12ab" gives 0. The zeroed buffer keeps its last byte, so the text is always terminated.
    return end != text && (*end == '\n' || *end == '\0') && pid > 0 ? pid : 0;
}

std::string refusal_line()
{
    const long pid = instance_lock_holder();
    if (pid == 0)
        return "Veyra Kavrin is already running; this copy ends (end the running one first to start anew)";
    const std::string id = std::to_string(pid);
    return "Veyra Kavrin is already running (pid " + id + "); this copy ends (end that one first, e.g. kill " + id +
           ", to start anew)";
}


} // namespace

std::function<void(std::chrono::milliseconds)> Service::instance_wait = [](std::chrono::milliseconds period) {
    std::this_thread::sleep_for(period);
};
std::function<int(const std::string&, const std::vector<std::string>&)> Service::spawn = spawn_detached;

Service::Service() = default;

Service::Service(int argc, char** argv, bool inproc) : BaseService(argc, argv)
{
    if (inproc)
        return;
    const std::vector<std::string> args(argv, argv + argc);
    const std::string lock_path = instance_lock_path();
    // Each try returns at once because of LOCK_NB; any waiting is left to instance_wait. A copy
    // started by restart_service_process carries "/restart", which restart_requested looks for.
    if (acquire_single_instance([&] { return try_instance_lock(lock_path); }, instance_wait, restart_requested(args)))
        return;
    log(ILogger::Critical, "Unable to start Veyra Kavrin: Another instance is already running.");
    tell_terminal(refusal_line());
    ClassFactory::set_exit_status(1);
    // The constructor itself returns normally; the exception is raised later, when the main thread
    // runs this work, with the exit status already set.
    send_work_to_main_thread([] { throw VeyraFailure(); });
}

void Service::restart_service_process()
{
    // Teardown comes before the spawn, so the new copy starts after this one has shut its parts
    // down. A failed spawn is only logged, and this process ends all the same.
    ClassFactory::teardown_process();
    try {
        const std::string path = executable_path();
        if (const int failed = spawn(path, {path, "/restart"}); failed != 0)
            log(ILogger::Error, "Unable to start the new service copy: error " + std::to_string(failed));
    } catch (const std::exception& error) {
        log(ILogger::Error, std::string("Unable to restart: ") + error.what());
    }
    send_work_to_main_thread([] { throw VeyraFailure(); });
}

std::string Service::instance_lock_path()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/' && is_directory(runtime))
        return std::string(runtime) + "/VeyraKavrin.lock";
    return wide_to_utf8_lossy(Settings::default_settings_folder()) + "/VeyraKavrin.lock";
}

Results Service::register_new_install_and_remove_uninstalled_entries(const std::wstring& executable)
{
    std::wstring name, folder;
    SplitFilename(executable, name, folder);
    // Trailing slashes go, so "/opt/vk//" is stored as "/opt/vk"; the size check keeps a lone "/"
    // from becoming empty.
    while (folder.size() > 1 && folder.back() == L'/')
        folder.pop_back();
    if (!file_exists(executable) || folder.empty() || !Settings::dir_exists(folder))
        return Failure;
    const auto settings = ClassFactory::instance_settings();
    auto locations = settings->get_install_locations();
    std::erase_if(locations, [](const auto& entry) { return !Settings::dir_exists(entry.second); });
    // Replaces the folder recorded earlier for the same version, so each version has one entry.
    locations[utf8_to_wide_lossy(VeyraKavrinVersion())] = folder;
    return settings->set_install_locations(locations);
}

Results Service::register_for_autostart(const std::string& path, std::string* failure)
{
    const auto fail = [&](const std::string& reason) {
        log(ILogger::Error, reason);
        if (failure)
            *failure = reason;
        return Failure;
    };
    std::string text;
    try {
        text = desktop_entry_text(executable_path());
    } catch (const std::exception& error) {
        return fail(std::string("Autostart entry not written: ") + error.what());
    }
    if (text.empty())
        return fail("Autostart entry not written: the executable path holds a control character");
    // Opening empties an existing entry, which is why the text is built and checked first: a
    // failure up to here leaves the old file as it was.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0;
    for (size_t done = 0; written && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A short write continues from where it stopped: 120 of 200 bytes leaves 80 for the next
        // pass. Zero counts as failure, or the loop could run forever.
        written = n > 0;
        done += written ? static_cast<size_t>(n) : 0;
    }
    // Saved before close, which may overwrite errno; a close error is reported only when the
    // writing itself succeeded.
    int error = errno;
    if (fd >= 0 && ::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written)
        return fail("Unable to write the autostart entry " + path + ": " + std::strerror(error));
    return Completion;
}

unsigned Service::count_running_processes(const std::string& name)
{
    unsigned count = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return 0;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end after it was listed; the read then fails and it is not counted. The
        // kernel cuts comm to 15 characters, so a longer name never matches.
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    ::closedir(proc);
    return count;
}

std::string executable_path()
{
    std::vector<char> buffer(256);
    for (;;) {
        // readlink cuts a long path silently, so a result that fills the buffer is taken as
        // incomplete: 256 bytes in a buffer of 256 leads to a retry with 512, up to 65536.
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            throw std::runtime_error("Failed to resolve executable path");
        if (static_cast<size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(length));
        if (buffer.size() >= 65536)
            throw std::runtime_error("Failed to resolve executable path");
        buffer.resize(buffer.size() * 2);
    }
}

std::string quote_desktop_exec_argument(const std::string& argument)
{
    // The Exec rules: inside double quotes `"`, backquote, `$` and `\` take a backslash, and a
    // literal `%` is doubled. The key file then escapes every backslash once more.
    std::string exec = "\"";
    // The path /opt/a$b becomes "/opt/a\$b" in this pass and "/opt/a\\$b" in the next; a single
    // backslash ends up as four.
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            exec += '\\';
        exec += c;
        if (c == '%')
            exec += '%';
    }
    exec += '"';
    std::string escaped;
    for (const char c : exec) {
        if (c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string desktop_entry_text(const std::string& executable)
{
    // A newline in the path would end the Exec line and start another key. The unsigned type lets
    // UTF-8 bytes from 0x80 up pass; as signed values they would be negative and rejected.
    for (const unsigned char c : executable)
        if (c < 0x20 || c == 0x7f)
            return {};
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=VeyraKavrin\n"
           "Exec=" +
           quote_desktop_exec_argument(executable) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}
