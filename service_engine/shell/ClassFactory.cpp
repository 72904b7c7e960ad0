#include "shell/ClassFactory.h"

#include <dlfcn.h>
#include <unistd.h>

#include <SDL.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/CrashReporter.h"
#include "core/EventDispatcher.h"
#include "core/Helpers.h"
#include "core/ProcessEnding.h"
#include "core/ProcessLogger.h"
#include "core/ProcessSettings.h"
#include "core/ProcessUsageTracker.h"
#include "core/SentryWrapper.h"
#include "core/Settings.h"
#include "core/TerminalNotice.h"
#include "core/UsageTracker.h"
#include "displays/Calibration.h"
#include "displays/IMonitorEventTarget.h"
#include "displays/IMonitorGeometry.h"
#include "displays/ISystemInformation.h"
#include "displays/ProcessSystemInformation.h"
#include "media/IPlaylist.h"
#include "media/ProcessFileCache.h"
#include "media/RemoteFetches.h"
#include "orchestration/Orchestration.h"
#include "orchestration/ProcessOrchestrations.h"
#include "orchestration/ProcessVerbAtlas.h"
#include "orchestration/ProcessWindows.h"
#include "orchestration/SyncWorkingFolders.h"
#include "gpu/GpuRelease.h"
#include "gpu/ProcessDisableSystemSleep.h"
#include "renderer/InterRendererDependencies.h"
#include "renderer/IService.h"
#include "renderer/IWindow.h"
#include "renderer/ProcessInterRendererDependencies.h"
#include "renderer/ProcessOrchestrationEvents.h"
#include "renderer/ProcessService.h"
#include "servers/HTTPLibExtraProcessCommunication.h"
#include "servers/IExtraProcessCommunication.h"
#include "servers/NNGExtraProcessCommunication.h"
#include "servers/SimpleWebSocketLibExtraProcessCommunication.h"
#include "shell/ITray.h"
#include "shell/PlatformFactory.h"
#include "shell/TarselModeTeardownSafeWrapper.h"
#include "shell/TeardownSteps.h"

namespace {

// The process logger: Info and above to the daily file, the console (remembered) when the file
// cannot be made. Installed before main, so that whatever logs first gets the file.
const bool logger_maker_installed = [] {
    set_process_logger_maker([] {
        std::wstring file_name;
        MadeLogger made{platform_factory::make_daily_file_logger(file_name)};
        if (!made.logger) {
            made = {ILogger::instance(ILogger::Info, ILogger::Console, L""), true};
            made.logger->log_message(ILogger::Error,
                                     L"log file " + file_name + L" could not be opened; logging to the console");
        }
        return made;
    });
    return true;
}();

// The file cache for remote media, made on first use.
const bool file_cache_maker_installed = [] {
    set_process_file_cache_maker(platform_factory::make_file_cache);
    return true;
}();

// The renderers' sleep holds.
const bool sleep_maker_installed = [] {
    set_process_disable_system_sleep_maker(platform_factory::make_disable_system_sleep);
    return true;
}();

// The renderers' frame cycles report to the registered orchestrations.
const bool orchestration_events_finder_installed = [] {
    set_process_orchestration_events_finder([](const std::wstring& guid) -> std::shared_ptr<IFrameCycleEvents> {
        return ClassFactory::instance_orchestration(guid, OrchestrationByGUID);
    });
    return true;
}();

} // namespace

std::shared_ptr<ILogger> ClassFactory::instance_logger(ILogger::Level, ILogger::Destination, std::wstring)
{
    return process_logger();
}

bool ClassFactory::logger_fell_back()
{
    return process_logger_fell_back();
}

void ClassFactory::release_logger()
{
    release_process_logger();
}

void ClassFactory::set_logger(std::shared_ptr<ILogger> logger)
{
    set_process_logger(std::move(logger));
}

std::shared_ptr<Settings> ClassFactory::instance_settings()
{
    return process_settings();
}

std::shared_ptr<UsageTracker> ClassFactory::instance_usage_tracker()
{
    return process_usage_tracker();
}

// The services the layers below reach through their own accessors, installed before main.
namespace {

// The renderers' view of the displays; it does not keep the system information alive.
class MonitorGeometry final : public IMonitorGeometry {
public:
    Results monitor_rect(unsigned index, int& x, int& y, unsigned& width, unsigned& height,
                         bool from_broadcast) override
    {
        auto information = ClassFactory::instance_system_information();
        return information ? information->monitor_rect(index, x, y, width, height, from_broadcast) : ErrorInParams;
    }
};

// The window registry's look-ups, for the verbs and the servers.
class RegistryWindows final : public IProcessWindows {
public:
    std::shared_ptr<IWindow> instance_window(int head, std::shared_ptr<WindowShareParams> share) override
    {
        return ClassFactory::instance_window(head, std::move(share));
    }
    Results find_or_make_window(int head, std::shared_ptr<WindowShareParams> share,
                                std::shared_ptr<IWindow>& window) override
    {
        return ClassFactory::instance_window(head, std::move(share), window);
    }
    Results get_window(std::shared_ptr<IWindow>& window, int head) override
    {
        return ClassFactory::get_window(window, head);
    }
    std::shared_ptr<IWindow> instance_offscreen_window(unsigned width, unsigned height,
                                                       std::shared_ptr<ICalibration> calibration, int x, int y,
                                                       std::shared_ptr<WindowShareParams> share) override
    {
        return ClassFactory::instance_offscreen_window(width, height, std::move(calibration), x, y, std::move(share));
    }
};

const bool service_maker_installed = [] {
    set_process_service_maker([] { return ClassFactory::instance_service(); });
    return true;
}();

const bool dependencies_maker_installed = [] {
    set_process_inter_renderer_dependencies_maker([] {
        return std::make_shared<InterRendererDependencies>(
            ClassFactory::instance_service(), std::make_shared<MonitorGeometry>(), ClassFactory::instance_logger());
    });
    return true;
}();

const bool windows_installed = [] {
    set_process_windows(std::make_shared<RegistryWindows>());
    return true;
}();

} // namespace

namespace {

std::shared_ptr<ISentry> sentry_reporter()
{
    static std::shared_ptr<ISentry> reporter = [] {
        return ClassFactory::instance_settings()->enable_utilization_telemetry() ? std::make_shared<SentryWrapper>() : std::shared_ptr<ISentry>();
    }();
    return reporter;
}

} // namespace

Results ClassFactory::init_sentry()
{
    const auto reporter = sentry_reporter();
    if (!reporter)
        return Failure;
    try {
        return reporter->init_sentry(wide_to_utf8_lossy(Settings::default_settings_folder()));
    } catch (const std::exception& error) {
        instance_logger()->log_message(ILogger::Error, "Crash reporter not started: " + std::string(error.what()));
        return Failure;
    }
}

Results ClassFactory::stop_sentry()
{
    const auto reporter = sentry_reporter();
    return reporter ? reporter->stop_sentry() : Failure;
}

Results ClassFactory::log_sentry(std::string message, std::string logger)
{
    const auto reporter = sentry_reporter();
    return reporter ? reporter->log_sentry(std::move(message), std::move(logger)) : Failure;
}

std::string exec(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "popen failed!";
    std::string result;
    std::array<char, 128> buffer;
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.append(buffer.data(), got);
    pclose(pipe);
    return result;
}

std::shared_ptr<EventDispatcher> ClassFactory::instance_dispatcher()
{
    static std::recursive_mutex mutex;
    static std::shared_ptr<EventDispatcher> dispatcher;
    std::lock_guard lock(mutex);
    if (!dispatcher)
        dispatcher = std::make_shared<EventDispatcher>();
    return dispatcher;
}

std::shared_ptr<Orchestration> ClassFactory::instance_orchestration(const std::wstring& text, OrchestrationIdentifier how)
{
    return process_orchestration(text, how);
}

Results ClassFactory::remove_orchestration(const std::wstring& text, OrchestrationIdentifier how)
{
    return remove_process_orchestration(text, how);
}

std::list<std::shared_ptr<Orchestration>> ClassFactory::instanced_orchestrations()
{
    return process_orchestrations();
}

std::shared_ptr<VerbAtlas> ClassFactory::instance_verb_atlas()
{
    return process_verb_atlas();
}

std::shared_ptr<IDisableSystemSleep> ClassFactory::instance_disable_system_sleep(std::shared_ptr<Initialization> initialization)
{
    return process_disable_system_sleep(std::move(initialization));
}

std::shared_ptr<IFileCache> ClassFactory::instance_file_cache()
{
    return process_file_cache();
}

void ClassFactory::get_kavrin_version(unsigned& major, unsigned& minor, unsigned& build, std::wstring& text)
{
    major = static_cast<unsigned>(std::stoul("2"));
    minor = static_cast<unsigned>(std::stoul("4"));
    build = static_cast<unsigned>(std::stoul("4"));
    text = utf8_to_wide_lossy(std::string(" ") + KAVRIN_BUILD_ID);
    if (text == L" - ")
        text.clear();
}

// ---------------------------------------------------------------------------------------------
// Process state. Every slot below lives until the process ends (never destroyed), so threads
// still running at exit never find it gone.

namespace {

void log(ILogger::Level level, const std::string& text)
{
    if (auto logger = ClassFactory::instance_logger())
        logger->log_message(level, text);
}

// The teardown lock and flags. `closing` is set first, so that a new plug-in holder gives up
// instead of waiting for a lock the teardown holds while it waits for the holder's thread.
struct TeardownState {
    std::recursive_mutex mutex;
    std::atomic<bool> closing{false};
    std::atomic<bool> in_teardown{false};
    std::atomic<std::thread::id> owner{};
    // Guarded by mutex: the plug-in and its library.
    std::shared_ptr<ITarselMode> tmode;
    void* tmode_library = nullptr;
    std::atomic<bool> tmode_loaded{false};
    std::atomic<bool> ending_process{false}; // set by end_process: the logger is kept, flushed
    std::atomic<int> exit_status{0};
    // The program's end past its deadline: which of the two watches, the end's or the
    // teardown's, says so and ends the process. The end's watch takes kEndUnclaimed..kTornDown
    // to kEndOverdue; teardown_process moves it from kEndUnclaimed to kInTeardown.
    std::atomic<int> end_phase{0};
};

enum EndPhase { kEndUnclaimed, kInTeardown, kTornDown, kEndOverdue };

TeardownState& teardown_state()
{
    static auto* state = new TeardownState;
    return *state;
}

// The two pollers: how many run, and a wake-up for their sleeps when teardown begins.
struct PollerState {
    std::mutex mutex;
    std::condition_variable changed;
    int hardware_running = 0; // guarded by mutex
    int ipc_running = 0;      // guarded by mutex
};

PollerState& poller_state()
{
    static auto* state = new PollerState;
    return *state;
}

// Sleeps up to `period`; returns early when teardown begins.
void poller_sleep(std::chrono::milliseconds period)
{
    auto& pollers = poller_state();
    std::unique_lock lock(pollers.mutex);
    pollers.changed.wait_for(lock, period, [] { return teardown_state().in_teardown.load(); });
}

// Serialises the making of the service and its replacing; the service itself is kept by
// process_service's slot, where the layers below find it.
std::recursive_mutex& service_mutex()
{
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}

// The service when there is one, without making it.
std::shared_ptr<IService> existing_service()
{
    return process_service();
}

// A window belongs to the display it was made for, whatever index that display has later.
struct DisplayWindow {
    std::shared_ptr<IWindow> window;
    std::string display; // the identity of its display (display_identities)
};

struct ParkedWindow {
    int head = 0;        // the index its display had when it left
    std::string display; // the identity of its display
    std::shared_ptr<IWindow> window;
    bool showing = false; // when its display left
};

struct WindowRegistry {
    std::recursive_mutex mutex;
    std::map<int, DisplayWindow> windows; // by its display's current index; guarded by mutex
    std::vector<ParkedWindow> parked;     // their display left; guarded by mutex
    ClassFactory::WindowMaker maker;      // guarded by mutex
};

WindowRegistry& window_registry()
{
    static auto* registry = new WindowRegistry;
    return *registry;
}

// Each display's identity by index: its EDID name, which carries the unit's serial (with its
// place among displays of the same name), or its index where it tells no name.
std::vector<std::string> display_identities(ISystemInformation& information)
{
    unsigned count = 0;
    if (information.monitor_count(count) != Completion)
        count = 0;
    std::vector<std::string> identities;
    std::map<std::string, int> seen;
    for (unsigned i = 0; i < count; ++i) {
        std::string name;
        // The display list's name for a display whose EDID tells none.
        if (information.monitor_name(i, name, false) != Completion || name.empty() || name == "<unknown name>")
            identities.push_back("index " + std::to_string(i));
        else
            identities.push_back("name " + name + " #" + std::to_string(seen[name]++));
    }
    return identities;
}

std::string display_identity(int head)
{
    const auto information = ClassFactory::instance_system_information();
    if (!information || head < 0)
        return {};
    const auto identities = display_identities(*information);
    return static_cast<size_t>(head) < identities.size() ? identities[static_cast<size_t>(head)] : std::string();
}

std::shared_ptr<IWindow> find_window_locked(WindowRegistry& registry, int head)
{
    if (auto found = registry.windows.find(head); found != registry.windows.end())
        return found->second.window;
    if (head == -1) {
        if (!registry.windows.empty())
            return registry.windows.begin()->second.window;
        if (!registry.parked.empty())
            return registry.parked.front().window;
        return nullptr;
    }
    // A parked window stands for its own display only, not for another one now at its index.
    const std::string display = display_identity(head);
    for (const auto& entry : registry.parked)
        if (entry.head == head && (display.empty() || entry.display == display))
            return entry.window;
    return nullptr;
}

struct TransportRegistry {
    std::recursive_mutex mutex;
    std::map<ExtraProcessCommunications, std::shared_ptr<IExtraProcessCommunication>> transports; // guarded
    std::map<ExtraProcessCommunications, ClassFactory::TransportMaker> makers;                  // guarded
    std::set<int> reported_missing;                                                              // guarded
};

TransportRegistry& transport_registry()
{
    static auto* registry = new TransportRegistry;
    return *registry;
}

struct SimpleSlots {
    std::recursive_mutex tray_mutex;
    std::shared_ptr<ITray> tray; // guarded by tray_mutex
    std::mutex loader_mutex;
    ClassFactory::PlaylistLoader loader; // guarded by loader_mutex
    std::atomic<int> signal_descriptor{-1};
};

SimpleSlots& simple_slots()
{
    static auto* slots = new SimpleSlots;
    return *slots;
}

// The hardware poller: one pass a second until teardown or until the system information is gone.
void hardware_poller()
{
    crash_reporter::on_thread_start();
    while (!teardown_state().in_teardown && ClassFactory::instance_system_information()) {
        try {
            ClassFactory::hardware_poll_pass();
        } catch (const std::exception& error) {
            log(ILogger::Error, std::string("Display poll failed: ") + error.what());
        }
        if (teardown_state().in_teardown)
            break;
        poller_sleep(std::chrono::milliseconds(1000));
    }
    auto& pollers = poller_state();
    std::lock_guard lock(pollers.mutex);
    --pollers.hardware_running;
    pollers.changed.notify_all();
}

void start_hardware_poller()
{
    auto& pollers = poller_state();
    std::lock_guard lock(pollers.mutex);
    if (pollers.hardware_running > 0)
        return;
    ++pollers.hardware_running;
    std::thread(hardware_poller).detach();
}

// The IPC poller: every transport's periodic work each 33 ms, in kind order, until teardown or
// a transport answers 9.
void ipc_poller()
{
    crash_reporter::on_thread_start();
    bool leave = false;
    while (!leave && !teardown_state().in_teardown) {
        {
            auto& registry = transport_registry();
            std::lock_guard lock(registry.mutex);
            for (const auto& [kind, transport] : registry.transports) {
                if (transport->poll_communications() == InTeardown) {
                    leave = true;
                    break;
                }
            }
        }
        if (leave)
            break;
        // No yield before the sleep: the sleep gives the processor away, and a yield on a busy
        // machine is one more switch each pass.
        poller_sleep(std::chrono::milliseconds(33));
    }
    auto& pollers = poller_state();
    std::lock_guard lock(pollers.mutex);
    --pollers.ipc_running;
    pollers.changed.notify_all();
}

void start_ipc_poller()
{
    auto& pollers = poller_state();
    std::lock_guard lock(pollers.mutex);
    ++pollers.ipc_running;
    std::thread(ipc_poller).detach();
}

// How long teardown waits for another thread before it goes on without it: the pollers together,
// and a plug-in holder; less when the teardown's deadline comes first.
constexpr auto kTeardownWait = std::chrono::seconds(2);
// The whole teardown, counted from the moment the process was asked to end (the signal).
constexpr auto kTeardownDeadline = std::chrono::seconds(5);

// What a process that ends leaves: the log written out, then the exit. The settings were saved
// as they changed, so the status is 0 unless the program failed at what it was started for.
[[noreturn]] void end_now()
{
    flush_process_logger();
    std::fflush(nullptr);
    _exit(teardown_state().exit_status);
}

// The end's watch at its deadline. A teardown under way has a watch of its own that names the
// steps not ended and ends the process at the same deadline: this one says so only when that
// did not happen soon after.
[[noreturn]] void end_overdue()
{
    auto& state = teardown_state();
    constexpr auto kTeardownWatchGrace = std::chrono::milliseconds(500);
    int phase = kEndUnclaimed;
    if (!state.end_phase.compare_exchange_strong(phase, kEndOverdue)) {
        if (phase == kInTeardown)
            std::this_thread::sleep_for(kTeardownWatchGrace);
        state.end_phase = kEndOverdue;
    }
    static const char* const kWaitedFor[] = {
        "the main thread (busy, the teardown not begun)",
        "the teardown's steps",
        "the crash reporter's stop and the log after the teardown",
    };
    log(ILogger::Error, std::string("The end passed its deadline of 5 s; not ended: ") + kWaitedFor[phase]);
    end_now();
}

// A wait of the teardown: until when, and how its log line says so.
struct TeardownWait {
    TeardownTime until;
    const char* within;
};

TeardownWait teardown_wait(TeardownTime left)
{
    const auto full = std::chrono::steady_clock::now() + kTeardownWait;
    if (full <= left)
        return {full, "within 2 s"};
    return {left, "before the teardown's deadline"};
}

// Waits until no poller of that kind runs, at most until `give_up`. On the main thread the
// main-thread work keeps running meanwhile, since a poller's pass may be waiting for it.
bool wait_for_pollers(int PollerState::*running, const char* what, TeardownWait give_up)
{
    auto& pollers = poller_state();
    const auto service = existing_service();
    const bool on_main = service && service->is_current_thread_main();
    for (;;) {
        {
            std::unique_lock lock(pollers.mutex);
            if (pollers.*running == 0)
                return true;
            if (std::chrono::steady_clock::now() >= give_up.until)
                break;
            pollers.changed.wait_for(lock, std::chrono::milliseconds(10));
            if (pollers.*running == 0)
                return true;
        }
        if (on_main) {
            try {
                service->do_main_thread_work();
            } catch (...) {
                // teardown goes on
            }
        }
    }
    log(ILogger::Error, std::string("Teardown: the ") + what + " did not end " + give_up.within + "; teardown goes on");
    return false;
}

// The registries as the display broadcast sees them.
class MonitorWindow final : public IMonitorWindow {
public:
    explicit MonitorWindow(std::shared_ptr<IWindow> window) : window_(std::move(window)) {}
    Results get_showing(bool& showing) override { return window_->get_showing(showing); }
    Results update_window_position(int x, int y, unsigned width, unsigned height) override
    {
        return window_->update_window_position(x, y, width, height);
    }

private:
    const std::shared_ptr<IWindow> window_;
};

class MonitorEventHost final : public IMonitorEventHost {
public:
    std::vector<std::shared_ptr<IMonitorEventTarget>> instanced_orchestrations() override
    {
        std::vector<std::shared_ptr<IMonitorEventTarget>> targets;
        for (auto& orchestration : ClassFactory::instanced_orchestrations())
            targets.push_back(orchestration);
        return targets;
    }
    Results get_window(std::shared_ptr<IMonitorWindow>& window, int head_index) override
    {
        std::shared_ptr<IWindow> found;
        window.reset();
        if (ClassFactory::get_window(found, head_index) != Completion)
            return Failure;
        window = std::make_shared<MonitorWindow>(found);
        return Completion;
    }
};

std::string executable_folder()
{
    try {
        const std::string path = platform_factory::executable_path();
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    } catch (const std::exception&) {
        return {};
    }
}

// Where the displays' drives are mounted, for test rigs whose drive is a plain folder. Read at
// every start: the in-process library may start again in another setting.
void follow_drive_roots_variable()
{
    static std::atomic<bool> set_here{false};
    const char* roots = std::getenv("KAVRIN_DRIVE_ROOTS");
    if (!roots || !*roots) {
        if (set_here.exchange(false))
            Calibration::set_usb_mount_roots(std::nullopt);
        return;
    }
    std::vector<std::string> list;
    const std::string text = roots;
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find(':', start), text.size());
        if (end > start)
            list.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    Calibration::set_usb_mount_roots(std::move(list));
    set_here = true;
}

} // namespace

void ClassFactory::initialize_process()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (const std::string folder = executable_folder(); !folder.empty())
            load_tmode(folder + "/libtmode.so");
        // Made on first use, which also starts the hardware poller: its first pass waits for
        // the making to end, since it asks for the system information too.
        set_process_system_information_maker([] {
            auto information = platform_factory::make_system_information(
                std::make_shared<MonitorEventHost>(), [] { return ClassFactory::instance_tmode(); });
            start_hardware_poller();
            return information;
        });
        {
            auto& registry = window_registry();
            std::lock_guard lock(registry.mutex);
            registry.maker = [](int head, int x, int y, unsigned width, unsigned height,
                                std::shared_ptr<WindowShareParams> share,
                                std::shared_ptr<ICalibration> calibration) -> std::shared_ptr<IWindow> {
                // Headless: no window can be shown, so none is made (said once).
                if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
                    static std::once_flag said;
                    std::call_once(said, [] { log(ILogger::Warning, std::string("No SDL video: no display windows")); });
                    return nullptr;
                }
                return platform_factory::make_window(head, x, y, width, height, std::move(share),
                                                     std::move(calibration));
            };
        }
        set_transport_maker(NNGTransport, [] { return std::make_shared<NNGExtraProcessCommunication>(); });
        set_transport_maker(HTTPTransport, [] { return std::make_shared<HTTPLibExtraProcessCommunication>(); });
        set_transport_maker(WebSocketEventTransport,
                            [] { return std::make_shared<SimpleWebSocketLibExtraProcessCommunication>(); });
        platform_factory::route_tray_events_to_key_controls();
        sentry_reporter();
        sync_working_folders::remove_stale();
    });
    follow_drive_roots_variable();
}

std::shared_ptr<IService> ClassFactory::instance_service(int argc, char** argv, bool inproc)
{
    std::lock_guard lock(service_mutex());
    if (auto service = process_service())
        return service;
    instance_system_information();
    // Kept for the program's life, so the poller's listing of joysticks finds it running; the
    // in-process library starts no subsystem of its host's for good.
    if (!inproc && SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0)
        log(ILogger::Warning, std::string("SDL joysticks unavailable: ") + SDL_GetError());
    // Stored before final_construct, so that calls made from there find it.
    std::shared_ptr<IService> service = platform_factory::make_service(argc, argv, inproc);
    set_process_service(service);
    // Before any renderer exists: a texture let go of on any thread frees its names on the
    // render thread through the service's destructor list. The service is kept for the
    // process's life, so the poster may hold it.
    SetGpuReleasePoster([service](CommandQueue::Function release) { service->post_destructor_to_renderer(release); });
    service->final_construct(inproc);
    std::this_thread::yield();
    return service;
}

void ClassFactory::set_service(std::shared_ptr<IService> service)
{
    std::lock_guard lock(service_mutex());
    set_process_service(std::move(service)); // the one replaced is released after the slot's lock
}

std::shared_ptr<ITray> ClassFactory::instance_tray()
{
    auto& slots = simple_slots();
    std::lock_guard lock(slots.tray_mutex);
    if (!slots.tray)
        slots.tray = platform_factory::make_tray(instance_service(), slots.signal_descriptor.load());
    std::this_thread::yield();
    return slots.tray;
}

void ClassFactory::set_signal_descriptor(int descriptor)
{
    simple_slots().signal_descriptor = descriptor;
}

int ClassFactory::signal_descriptor()
{
    return simple_slots().signal_descriptor;
}

std::shared_ptr<ISystemInformation> ClassFactory::instance_system_information()
{
    return process_system_information();
}

void ClassFactory::set_system_information(std::shared_ptr<ISystemInformation> information, bool start_poller)
{
    const bool poll = start_poller && information;
    set_process_system_information(std::move(information)); // the one replaced is released after its lock
    if (poll)
        start_hardware_poller();
}

namespace {

// The poller hands a park's hide or a return's show to the main thread without waiting, so
// that a busy main thread does not hold back the display events; they run in the order handed.
void show_without_waiting(const std::shared_ptr<IWindow>& window, bool showing)
{
    const auto service = existing_service();
    if (service && !service->is_current_thread_main())
        // Held weakly: a window torn down before the main thread gets to it needs no show.
        service->post_work_to_main_thread([weak = std::weak_ptr<IWindow>(window), showing] {
            if (auto held = weak.lock())
                held->show(showing);
        });
    else
        window->show(showing);
}

} // namespace

void ClassFactory::hardware_poll_pass()
{
    const auto information = instance_system_information();
    if (!information)
        return;
    information->poll_monitors();
    const auto is_maker_display = [&](int head) {
        bool made = false;
        return head >= 0 && information->monitor_is_made_by_veyra(static_cast<unsigned>(head), made, false) == Completion &&
               made;
    };
    auto& registry = window_registry();
    // Where each window's display is now: the index of the maker display of its identity.
    const std::vector<std::string> identities = display_identities(*information);
    const auto now_at = [&](const std::string& display) {
        for (size_t i = 0; i < identities.size(); ++i)
            if (identities[i] == display && is_maker_display(static_cast<int>(i)))
                return static_cast<int>(i);
        return -1;
    };

    // Park the windows whose display left or is no longer the maker's (window calls made
    // unlocked); the others follow their display to its index.
    std::map<int, DisplayWindow> registered;
    {
        std::lock_guard lock(registry.mutex);
        registered = registry.windows;
    }
    for (const auto& [head, entry] : registered) {
        if (now_at(entry.display) != -1)
            continue;
        bool showing = false;
        entry.window->get_showing(showing);
        std::lock_guard lock(registry.mutex);
        if (auto found = registry.windows.find(head); found != registry.windows.end() && found->second.window == entry.window) {
            registry.parked.push_back({head, entry.display, entry.window, showing});
            registry.windows.erase(found);
        }
    }
    std::vector<std::pair<std::shared_ptr<IWindow>, int>> moved;
    {
        std::lock_guard lock(registry.mutex);
        std::map<int, DisplayWindow> followed;
        std::vector<std::pair<int, DisplayWindow>> unlisted; // made since the look above
        for (auto& [head, entry] : registry.windows) {
            const int index = now_at(entry.display);
            if (index == -1) {
                unlisted.emplace_back(head, std::move(entry));
                continue;
            }
            if (index != head)
                moved.emplace_back(entry.window, index);
            followed[index] = std::move(entry);
        }
        // Parked at the next pass; one whose index another display's window took waits parked.
        for (auto& [head, entry] : unlisted)
            if (!followed.emplace(head, entry).second)
                registry.parked.push_back({head, entry.display, entry.window, false});
        registry.windows.swap(followed);
    }
    for (const auto& [window, index] : moved)
        window->set_head_index(index);

    // Hide every parked window, then bring back those whose display returned, at its index now.
    std::vector<ParkedWindow> parked;
    {
        std::lock_guard lock(registry.mutex);
        parked = registry.parked;
    }
    for (const auto& entry : parked)
        show_without_waiting(entry.window, false);
    for (const auto& entry : parked) {
        const int index = now_at(entry.display);
        if (index == -1)
            continue;
        {
            std::lock_guard lock(registry.mutex);
            if (registry.windows.count(index))
                continue;
            registry.windows[index] = {entry.window, entry.display};
            std::erase_if(registry.parked, [&](const ParkedWindow& p) { return p.window == entry.window; });
        }
        entry.window->set_head_index(index);
        show_without_waiting(entry.window, entry.showing);
    }
    information->monitor_state_broadcast_to_orchestrations(false);
    // Said once, after the first listing: a user who sees nothing on the display learns why.
    static std::once_flag first_listing;
    std::call_once(first_listing, [&] {
        unsigned count = 0;
        if (information->monitor_count(count) != Completion)
            count = 0;
        for (unsigned head = 0; head < count; ++head)
            if (is_maker_display(static_cast<int>(head)))
                return;
        log(ILogger::Warning, std::string("No maker display found: nothing is shown until one is plugged in"));
        tell_terminal("Veyra Kavrin: no maker display found; nothing is shown until one is plugged in");
    });
}

std::shared_ptr<InterRendererDependencies> ClassFactory::instance_inter_renderer_dependencies()
{
    auto dependencies = process_inter_renderer_dependencies();
    std::this_thread::yield();
    return dependencies;
}

void ClassFactory::set_window_maker(WindowMaker maker)
{
    auto& registry = window_registry();
    std::lock_guard lock(registry.mutex);
    registry.maker = std::move(maker);
}

namespace {

// How long a client waits for the main thread to make a display's window.
constexpr auto kWindowMakingBound = std::chrono::seconds(3);

// On the main thread: the window of `head`, made for its display when none is registered.
std::shared_ptr<IWindow> make_display_window(int head, const std::shared_ptr<WindowShareParams>& share)
{
    auto& registry = window_registry();
    std::lock_guard lock(registry.mutex);
    if (auto found = find_window_locked(registry, head))
        return found;
    const auto information = ClassFactory::instance_system_information();
    if (!information || !registry.maker)
        return nullptr;
    unsigned count = 0;
    information->monitor_count(count);
    if (head == -1) {
        for (unsigned i = 0; i < count && head == -1; ++i) {
            bool made = false;
            if (information->monitor_is_made_by_veyra(i, made, false) == Completion && made)
                head = static_cast<int>(i);
        }
        if (head == -1)
            return nullptr;
    }
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    if (head < 0 || static_cast<unsigned>(head) >= count ||
        information->monitor_rect(static_cast<unsigned>(head), x, y, width, height, false) != Completion)
        return nullptr;
    auto window = registry.maker(head, x, y, width, height, share, nullptr);
    if (!window)
        return nullptr;
    if (const Results constructed = window->final_construct(); constructed != Completion) {
        log(ILogger::Error, "The window of display " + std::to_string(head) +
                                " did not construct: " + wide_to_utf8_lossy(ResultsToWString(constructed)));
        // Its renderer may already hold it as its event sink: only a teardown lets both go.
        window->teardown_process();
        return nullptr;
    }
    window->subscribe_to_events(ClassFactory::instance_dispatcher());
    registry.windows[head] = {window, display_identity(head)};
    return window;
}

} // namespace

std::shared_ptr<IWindow> ClassFactory::instance_window(int head, std::shared_ptr<WindowShareParams> share)
{
    std::shared_ptr<IWindow> window;
    instance_window(head, std::move(share), window);
    return window;
}

Results ClassFactory::instance_window(int head, std::shared_ptr<WindowShareParams> share, std::shared_ptr<IWindow>& window)
{
    if (get_window(window, head) == Completion)
        return Completion;
    const auto service = existing_service();
    if (!service)
        return Failure;
    // Shared with the work, which may still make (and register) the window after the bound.
    auto made = std::make_shared<std::shared_ptr<IWindow>>();
    try {
        if (!service->send_work_to_main_thread_within([made, head, share] { *made = make_display_window(head, share); },
                                                      kWindowMakingBound)) {
            log(ILogger::Warning, "The window of display " + std::to_string(head) +
                                      " was not made within 3 s: the main thread is busy");
            return Pending;
        }
    } catch (const std::exception& error) {
        log(ILogger::Error, std::string("Window not made: ") + error.what());
        return Failure;
    }
    std::this_thread::yield();
    window = *made;
    return window ? Completion : Failure;
}

Results ClassFactory::get_window(std::shared_ptr<IWindow>& window, int head)
{
    auto& registry = window_registry();
    std::lock_guard lock(registry.mutex);
    window = find_window_locked(registry, head);
    return window ? Completion : Failure;
}

std::shared_ptr<IWindow> ClassFactory::instance_offscreen_window(unsigned width, unsigned height,
                                                                 std::shared_ptr<ICalibration> calibration, int x,
                                                                 int y, std::shared_ptr<WindowShareParams> share)
{
    const auto service = existing_service();
    WindowMaker maker;
    {
        auto& registry = window_registry();
        std::lock_guard lock(registry.mutex);
        maker = registry.maker;
    }
    if (!service || !maker)
        return nullptr;
    std::shared_ptr<IWindow> window;
    service->send_work_to_main_thread([&] {
        window = maker(-2, x, y, width, height, share, calibration);
        if (window && window->final_construct() != Completion) {
            window->teardown_process(); // breaks the cycle with a renderer that holds it
            window.reset();
        }
    });
    return window;
}

std::map<int, std::shared_ptr<IWindow>> ClassFactory::registered_windows()
{
    auto& registry = window_registry();
    std::lock_guard lock(registry.mutex);
    std::map<int, std::shared_ptr<IWindow>> windows;
    for (const auto& [head, entry] : registry.windows)
        windows[head] = entry.window;
    return windows;
}

std::multimap<int, std::pair<std::shared_ptr<IWindow>, bool>> ClassFactory::parked_windows()
{
    auto& registry = window_registry();
    std::lock_guard lock(registry.mutex);
    std::multimap<int, std::pair<std::shared_ptr<IWindow>, bool>> parked;
    for (const auto& entry : registry.parked)
        parked.emplace(entry.head, std::pair{entry.window, entry.showing});
    return parked;
}

void ClassFactory::set_transport_maker(ExtraProcessCommunications kind, TransportMaker maker)
{
    auto& registry = transport_registry();
    std::lock_guard lock(registry.mutex);
    registry.makers[kind] = std::move(maker);
}

std::shared_ptr<IExtraProcessCommunication> ClassFactory::instance_extraprocess_communication(ExtraProcessCommunications kind)
{
    if (kind != NNGTransport && kind != HTTPTransport && kind != WebSocketEventTransport)
        return nullptr;
    std::shared_ptr<IExtraProcessCommunication> transport;
    bool first = false;
    {
        auto& registry = transport_registry();
        std::lock_guard lock(registry.mutex);
        if (auto found = registry.transports.find(kind); found != registry.transports.end())
            return found->second;
        const auto maker = registry.makers.find(kind);
        if (maker == registry.makers.end() || !maker->second) {
            if (registry.reported_missing.insert(kind).second)
                log(ILogger::Warning, "No transport of kind " + std::to_string(kind) + " is built: its servers do not start");
            return nullptr;
        }
        transport = maker->second();
        if (!transport)
            return nullptr;
        first = registry.transports.empty();
        registry.transports[kind] = transport;
    }
    if (first)
        start_ipc_poller();
    std::this_thread::yield();
    return transport;
}

std::shared_ptr<ITarselMode> ClassFactory::instance_tmode()
{
    auto& state = teardown_state();
    if (!state.tmode_loaded)
        return nullptr;
    // Never a plain wait: a teardown holding the lock may be waiting for this very thread.
    while (!state.mutex.try_lock()) {
        if (state.closing)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!state.tmode) {
        state.mutex.unlock();
        return nullptr;
    }
    return std::make_shared<TarselModeTeardownSafeWrapper>(state.tmode);
}

Results ClassFactory::load_tmode(const std::string& path)
{
    if (!file_exists(path))
        return FileNotFound;
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        log(ILogger::Warning, "Mode plug-in " + path + " does not open: " + (reason ? reason : "unknown"));
        return Failure;
    }
    auto factory = reinterpret_cast<NewTmodeFunction>(dlsym(library, "new_tmode"));
    if (!factory) {
        log(ILogger::Critical, "Mode plug-in " + path + " has no new_tmode");
        release_logger();
        std::abort();
    }
    std::shared_ptr<ITarselMode> tmode(factory(instance_settings()));
    auto& state = teardown_state();
    std::lock_guard lock(state.mutex);
    state.tmode = std::move(tmode);
    state.tmode_library = library;
    state.tmode_loaded = static_cast<bool>(state.tmode);
    return Completion;
}

void ClassFactory::set_playlist_loader(PlaylistLoader loader)
{
    auto& slots = simple_slots();
    std::lock_guard lock(slots.loader_mutex);
    slots.loader = std::move(loader);
}

Results ClassFactory::load_playlist(const std::wstring& path, std::shared_ptr<IPlaylist>& playlist)
{
    PlaylistLoader loader;
    {
        auto& slots = simple_slots();
        std::lock_guard lock(slots.loader_mutex);
        loader = slots.loader;
    }
    playlist.reset();
    const bool caldra = Extension(path) == L"json";
    if (loader)
        return loader(path, caldra, playlist);
    const Results made = IPlaylist::instance(PlaylistType_Playlist, nullptr, playlist);
    if (made != Completion || !playlist)
        return made;
    return caldra ? playlist->load_from_caldra_playlist(path) : playlist->load_from_m3u(path);
}

void ClassFactory::lock_teardown_process_lock()
{
    teardown_state().mutex.lock();
}

void ClassFactory::unlock_teardown_process_lock()
{
    teardown_state().mutex.unlock();
}

namespace {

// What the teardown's steps share, on the thread that tears down.
struct TeardownRun {
    TeardownState& state;
    std::unique_lock<std::recursive_mutex> tmode_lock; // owned once no plug-in holder is left
    TeardownWait pollers_give_up;
    std::shared_ptr<IService> service;
};

// Waits until no plug-in holder lives on another thread; a holder that never lets go keeps the
// plug-in loaded, and the rest of the teardown goes on.
// Polled, as a holder does: a timed lock of a recursive mutex escapes the thread checker.
void wait_for_tmode_holders(TeardownRun& run, TeardownTime left)
{
    const auto give_up = teardown_wait(left);
    while (!run.tmode_lock.try_lock() && std::chrono::steady_clock::now() < give_up.until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!run.tmode_lock.owns_lock())
        log(ILogger::Error, std::string("Teardown: a holder of the mode plug-in did not let go ") + give_up.within +
                                "; teardown goes on");
    run.state.owner = std::this_thread::get_id();
}

void end_tmode(TeardownRun& run, TeardownTime)
{
    if (!run.tmode_lock.owns_lock())
        return;
    auto& state = run.state;
    if (auto tmode = std::move(state.tmode)) {
        state.tmode_loaded = false;
        tmode->teardown_process();
    }
    if (state.tmode_library) {
        dlclose(state.tmode_library);
        state.tmode_library = nullptr;
    }
}

// The two pollers share one bound, counted from here.
void wake_pollers(TeardownRun& run, TeardownTime left)
{
    {
        std::lock_guard pollers(poller_state().mutex);
        run.state.in_teardown = true;
    }
    poller_state().changed.notify_all();
    run.pollers_give_up = teardown_wait(left);
}

void end_hardware_poller(TeardownRun& run, TeardownTime)
{
    wait_for_pollers(&PollerState::hardware_running, "hardware poller", run.pollers_give_up);
}

void end_ipc_poller(TeardownRun& run, TeardownTime)
{
    wait_for_pollers(&PollerState::ipc_running, "IPC poller", run.pollers_give_up);
}

// The transports' threads (a verb of a client) may be waiting for the main thread, which runs
// this teardown or no longer pumps: their waits end at once, so joining them ends.
void refuse_sent_work(TeardownRun& run, TeardownTime)
{
    run.service = existing_service();
    if (run.service)
        run.service->refuse_sent_work(true);
}

void end_transports(TeardownRun&, TeardownTime)
{
    std::map<ExtraProcessCommunications, std::shared_ptr<IExtraProcessCommunication>> transports;
    {
        auto& registry = transport_registry();
        std::lock_guard registry_lock(registry.mutex);
        transports.swap(registry.transports);
    }
    for (const auto& [kind, transport] : transports)
        transport->teardown_process();
}

void end_windows(TeardownRun&, TeardownTime)
{
    std::map<int, DisplayWindow> windows;
    std::vector<ParkedWindow> parked;
    {
        auto& registry = window_registry();
        std::lock_guard registry_lock(registry.mutex);
        windows.swap(registry.windows);
        parked.swap(registry.parked);
    }
    for (const auto& [head, entry] : windows)
        entry.window->teardown_process();
    // A parked window left registered would be handed out, dead, after a new start in this
    // process (the in-process library's).
    for (const auto& entry : parked)
        entry.window->teardown_process();
}

void end_fetches(TeardownRun&, TeardownTime)
{
    end_remote_fetches();
}

void remove_sync_working_folders(TeardownRun&, TeardownTime)
{
    sync_working_folders::remove_own();
}

void end_renderer_dependencies(TeardownRun&, TeardownTime)
{
    set_process_inter_renderer_dependencies(nullptr);
}

void end_tray(TeardownRun&, TeardownTime)
{
    auto& slots = simple_slots();
    std::shared_ptr<ITray> tray;
    {
        std::lock_guard slot_lock(slots.tray_mutex);
        tray.swap(slots.tray);
    }
    if (tray)
        tray->teardown_process();
}

void end_system_information(TeardownRun&, TeardownTime)
{
    ClassFactory::set_system_information(nullptr);
}

void end_logger(TeardownRun& run, TeardownTime)
{
    // The process ends next: write what is queued now rather than wait out the flush thread's
    // sleep.
    if (run.state.ending_process)
        flush_process_logger();
    else
        ClassFactory::release_logger();
}

// The teardown order.
constexpr TeardownStep<TeardownRun> kTeardownSteps[] = {
    {"mode plug-in holders", wait_for_tmode_holders},
    {"mode plug-in", end_tmode},
    {"pollers' sleeps", wake_pollers},
    {"hardware poller", end_hardware_poller},
    {"IPC poller", end_ipc_poller},
    {"work sent to the main thread", refuse_sent_work},
    {"transports", end_transports},
    {"windows", end_windows},
    // After the windows: no render thread asks for a fetch any more.
    {"remote fetches", end_fetches},
    {"sync working folders", remove_sync_working_folders},
    {"renderer dependencies", end_renderer_dependencies},
    {"tray", end_tray},
    {"system information", end_system_information},
    {"logger", end_logger},
};

} // namespace

Results ClassFactory::teardown_process()
{
    auto& state = teardown_state();
    if (state.closing.exchange(true))
        return Aborted;
    int unclaimed = kEndUnclaimed;
    if (!state.end_phase.compare_exchange_strong(unclaimed, kInTeardown) && unclaimed == kEndOverdue) {
        state.closing = false;
        return Aborted; // the end's watch ends the process now
    }
    // A still being read or a download on another thread would hold up the joins below.
    set_process_ending(true);
    const auto deadline = process_ending_since() + kTeardownDeadline;
    TeardownRun run{state, std::unique_lock(state.mutex, std::defer_lock), {}, nullptr};
    const auto to_log = [](ILogger::Level level, const std::string& text) { log(level, text); };
    // Past the deadline an ending process ends as it would after the teardown (the settings
    // were saved as they changed); the in-process library's host goes on with the teardown.
    const auto overdue = [&state] {
        if (state.ending_process)
            end_now();
    };
    const Results result = run_teardown_steps<TeardownRun>(kTeardownSteps, run, deadline, to_log, overdue);
    state.end_phase = state.ending_process ? kTornDown : kEndUnclaimed;

    if (run.service)
        run.service->refuse_sent_work(false); // the in-process library may start again
    state.owner = std::thread::id();
    state.in_teardown = false;
    if (!state.ending_process)
        set_process_ending(false);
    if (run.tmode_lock.owns_lock())
        run.tmode_lock.unlock();
    state.closing = false;
    return result;
}

void ClassFactory::end_process()
{
    auto& state = teardown_state();
    if (state.owner.load() == std::this_thread::get_id())
        return;
    state.ending_process = true;
    arm_end_deadline();
    teardown_process();
    stop_sentry();
    end_now();
}

void ClassFactory::set_exit_status(int status)
{
    teardown_state().exit_status = status;
}

void ClassFactory::arm_end_deadline()
{
    set_process_ending(true);
    static std::once_flag armed;
    std::call_once(armed, [] {
        teardown_state().ending_process = true;
        std::thread([] {
            std::this_thread::sleep_until(process_ending_since() + kTeardownDeadline);
            end_overdue();
        }).detach();
    });
}

void ClassFactory::end_at_once(const std::string& why)
{
    log(ILogger::Warning, why);
    end_now();
}
