#include "shell/ProgramEntry.h"

#include <SDL.h>
#include <X11/Xlib.h>
extern "C" {
#include <libavutil/log.h>
}
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/Helpers.h"
#include "core/ProcessEnding.h"
#include "core/QuietMoment.h"
#include "core/Settings.h"
#include "core/TerminalNotice.h"
#include "linux/Logger.h"
#include "linux/Service.h"
#include "linux/Tray.h"
#include "shell/ClassFactory.h"
#include "shell/ITray.h"

namespace fs = std::filesystem;

namespace {

void log(ILogger::Level level, const std::string& text)
{
    if (auto logger = ClassFactory::instance_logger())
        logger->log_message(level, text);
}

// Connections, media files and decoders all take descriptors: the soft limit (often 1,024)
// is raised to the hard one so the servers' caps are reached before the process runs out.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // An unlimited hard limit is still held to the kernel's per-process ceiling.
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : limit.rlim_max;
    if (limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        log(ILogger::Warning, "Could not raise the open-file limit to " + std::to_string(wanted));
}

bool is_end_signal(uint32_t number)
{
    return number == SIGINT || number == SIGTERM || number == SIGHUP;
}

// The one reader of the blocked signals, whatever the main thread is doing (the main loop may
// be in a download of an autostart playlist, or held busy): the first end signal arms the end's
// deadline and is handed on to the main loop through `main_loop`; one while the process ends
// ends it at once. The tests' stall signal is only handed on.
void watch_signals(int signals, int main_loop)
{
    std::thread([signals, main_loop] {
        pollfd watched {signals, POLLIN, 0};
        for (;;) {
            if (::poll(&watched, 1, -1) < 0 && errno != EINTR)
                return;
            signalfd_siginfo info {};
            if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
                continue;
            if (is_end_signal(info.ssi_signo)) {
                // Ending already: an earlier signal, the tray's Exit or a lost X connection.
                if (process_ending())
                    ClassFactory::end_at_once("Signal " + std::to_string(info.ssi_signo) +
                                              " received while ending: the service ends at once");
                ClassFactory::arm_end_deadline();
            }
            // A pipe takes the record whole (it is far below PIPE_BUF); a full pipe already
            // holds an end for the loop to read.
            [[maybe_unused]] const ssize_t handed = ::write(main_loop, &info, sizeof info);
        }
    }).detach();
}

// The end signals (and the tests' stall signal) blocked in every thread and read by the
// watcher; the main loop gets them from the descriptor set here.
void take_signals()
{
    // Blocked before any thread starts, so every thread inherits the mask.
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGHUP);
    if (main_thread_stall_for_tests().count() > 0)
        sigaddset(&taken, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &taken, nullptr);
    const int signals = signalfd(-1, &taken, SFD_CLOEXEC);
    int loop[2] = {-1, -1};
    if (signals < 0 || ::pipe2(loop, O_CLOEXEC | O_NONBLOCK) != 0) {
        log(ILogger::Error, "The end signals cannot be read: the service ends only when killed");
        return;
    }
    ClassFactory::set_signal_descriptor(loop[0]);
    watch_signals(signals, loop[1]);
}

// What the service alone wants of the libraries it shares with a host of the in-process library.
void set_process_wide_settings()
{
    av_log_set_callback([](void*, int, const char*, va_list) {});
    // Before any SDL subsystem starts: the service reads its end signals itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // No event of joysticks or sensors is read: the main loop's pump need not poll their
    // devices each pass (the display poller lists the joysticks itself, once a second).
    SDL_SetHint(SDL_HINT_AUTO_UPDATE_JOYSTICKS, "0");
    SDL_SetHint(SDL_HINT_AUTO_UPDATE_SENSORS, "0");
}

void prepare_process()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A person at a terminal is told where it serves and what failed; autostart and
        // service managers read the log.
        enable_terminal_notices(isatty(STDERR_FILENO) == 1);
        prepare_allocator();
        // Smaller blocks freed when a picture goes (GL's, decoders') stay in the arenas of the
        // threads that freed them: given back once the renderers rest after letting it go.
        SetQuietMomentHandler([] { malloc_trim(0); });
        XInitThreads();
        take_signals();
        set_process_wide_settings();
        ClassFactory::initialize_process();
        ClassFactory::init_sentry();
        raise_descriptor_limit();
    });
}

void run_service(const std::vector<std::string>& args)
{
    // The service keeps argv for its life: the strings live until the process ends.
    static std::vector<std::string> kept;
    static std::vector<char*> argv;
    kept = args;
    argv.clear();
    for (auto& arg : kept)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto service = ClassFactory::instance_service(static_cast<int>(kept.size()), argv.data(), false);
    ClassFactory::instance_tray()->go_modal();
}

std::string lower_case(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A verb that failed says why on standard error (an installer's log), as well as in the log.
void tell_verb_failure(std::ostream& err, const std::string& reason)
{
    log(ILogger::Error, reason);
    err << "VeyraKavrin: " << reason << std::endl;
}

std::string settings_file_for_people()
{
    try {
        // Named, not made: --help creates no folder.
        return wide_to_utf8_lossy(settings_config_home()) + "/Veyra/Kavrin/settings.json";
    } catch (const std::exception&) {
        return "the settings file";
    }
}

// The installer's verbs, in command-line order: nothing when none of them handled the run,
// else the exit status (1 when one of them failed).
std::optional<int> run_verbs(const std::vector<std::string>& args, const ProgramHooks& hooks, std::ostream& err)
{
    bool handled = false;
    int status = 0;
    const auto failed = [&](const std::string& reason) {
        tell_verb_failure(err, reason);
        status = 1;
    };
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& verb = args[i];
        const bool has_value = i + 1 < args.size();
        if (verb == "/register_install") {
            handled = true;
            try {
                const std::string executable = hooks.executable_path();
                if (Service::register_new_install_and_remove_uninstalled_entries(utf8_to_wide_lossy(executable)) !=
                    Completion)
                    failed("Install not registered: " + executable + " or its folder does not exist, or " +
                           settings_file_for_people() + " could not be saved");
            } catch (const std::exception& error) {
                failed(std::string("Install not registered: ") + error.what());
            }
        } else if (verb == "/register_autostart") {
            handled = true;
            std::string reason;
            if (has_value && Service::register_for_autostart(args[i + 1], &reason) != Completion)
                failed(reason);
            ++i;
        } else if (verb == "/uninstall_previous_versions") {
            handled = true;
            if (has_value)
                Service::uninstall_previous_versions(args[i + 1]);
            ++i;
        } else if (verb == "/set_enable_utilization_telemetry" && has_value) {
            handled = true;
            ++i;
            if (ClassFactory::instance_settings()->set_enable_utilization_telemetry(lower_case(args[i]) == "true") !=
                Completion)
                failed("Usage reporting switch not saved: " + settings_file_for_people() + " could not be written");
        }
    }
    return handled ? std::optional<int>(status) : std::nullopt;
}

// The verbs that take the next argument as their value (which then is no option).
bool takes_value(const std::string& verb)
{
    return verb == "/register_autostart" || verb == "/uninstall_previous_versions" ||
           verb == "/set_enable_utilization_telemetry";
}

std::string log_folder_for_people()
{
    std::string folder = wide_to_utf8_lossy(default_log_folder());
    if (folder.rfind("~/", 0) == 0)
        folder = user_home() + folder.substr(1);
    return folder;
}

// The README beside an installed program (<prefix>/share/doc/veyra-kavrin/), else the one of
// the tree it was built from.
std::string readme_for_people()
{
    try {
        const fs::path installed =
            fs::path(executable_path()).parent_path().parent_path() / "share/doc/veyra-kavrin/README.md";
        std::error_code error;
        if (fs::is_regular_file(installed, error))
            return installed.string();
    } catch (const std::exception&) {
    }
    return KAVRIN_SOURCE_README;
}

std::string usage_text()
{
    return "Usage: VeyraKavrin [VERB]...\n"
           "Veyra Kavrin " + VeyraKavrinVersion() +
           ", the display service for the maker's light-field displays. Without a verb it\n"
           "serves until Ctrl-C, SIGTERM or SIGHUP; one copy runs at a time.\n"
           "\n"
           "Verbs (each runs once and starts no service; a failed one exits with status 1):\n"
           "  /register_install                        record this version's folder in the settings\n"
           "  /register_autostart FILE                 write an XDG autostart entry, e.g.\n"
           "                                           ~/.config/autostart/VeyraKavrin.desktop\n"
           "  /set_enable_utilization_telemetry true|false  store the usage-reporting switch\n"
           "  /uninstall_previous_versions VALUE       does nothing (kept for installers)\n"
           "  /restart                                 serve once the running copy has ended (waits 10 s)\n"
           "  --help                                   this text\n"
           "  --version                                the version\n"
           "\n"
           "Settings: " + settings_file_for_people() + "\n"
           "Log:      " + log_folder_for_people() + "\n"
           "README:   " + readme_for_people() + "\n";
}

} // namespace

std::optional<int> answer_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    bool help = false, version = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (takes_value(arg)) {
            ++i;
        } else if (arg == "--help") {
            help = true;
        } else if (arg == "--version") {
            version = true;
        } else if (arg.rfind("--", 0) == 0) {
            err << "VeyraKavrin: unknown option " << arg << "\n" << usage_text() << std::flush;
            return 2;
        }
    }
    if (help)
        out << usage_text() << std::flush;
    else if (version)
        out << "Veyra Kavrin " << VeyraKavrinVersion() << std::endl;
    return help || version ? std::optional<int>(0) : std::nullopt;
}

void prepare_allocator()
{
    // Pictures of tens of MiB and decoders with threads of their own come and go with every
    // playlist. Past the first large buffer freed, glibc would raise its mmap threshold (and
    // with it its trim threshold) so far that such buffers come from the threads' arenas,
    // which then keep megabytes each for good; a fixed threshold gives every buffer from
    // 1 MiB on back to the system when it is freed and lets the arenas shrink.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Every thread that allocates while the others hold theirs gets an arena of its own, up
    // to eight a core, and an arena's free top stays resident for good: trimming gives back
    // the main arena's top only. Decoders, clients and windows come and go with threads of
    // their own, so without a bound each new peak of threads left megabytes behind.
    mallopt(M_ARENA_MAX, kAllocatorArenas);
}

ProgramHooks platform_program_hooks(ProgramHooks hooks)
{
    if (!hooks.prepare_process)
        hooks.prepare_process = prepare_process;
    if (!hooks.sleep)
        hooks.sleep = Service::instance_wait;
    if (!hooks.run_service)
        hooks.run_service = run_service;
    if (!hooks.executable_path)
        hooks.executable_path = executable_path;
    return hooks;
}

int run_main(const std::vector<std::string>& args, ProgramHooks hooks)
{
    if (hooks.prepare_process)
        hooks.prepare_process();
    if (const auto status = run_verbs(args, hooks, std::cerr))
        return *status;
    // Started by init or a service manager (parent pid 1) it serves as it is: the manager
    // supervises this process, so no copy of it is started.
    try {
        if (hooks.sleep)
            Service::instance_wait = hooks.sleep;
        hooks.run_service(args);
    } catch (const std::exception& error) {
        log(ILogger::Error, std::string("The service ended on an error: ") + error.what());
    } catch (...) {
        log(ILogger::Error, "The service ended on an unknown error");
    }
    return 0;
}
