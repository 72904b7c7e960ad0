#include "shell/ClassFactory.h"

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/EventDispatcher.h"
#include "core/Helpers.h"
#include "core/SentryWrapper.h"
#include "core/Settings.h"
#include "core/UsageTracker.h"
#include "displays/ISystemInformation.h"
#include "linux/DisableSystemSleep.h"
#include "linux/Logger.h"
#include "orchestration/Orchestration.h"

namespace {

struct LoggerSlot {
    std::recursive_mutex mutex;
    std::shared_ptr<ILogger> logger;
    bool fell_back = false;
};

LoggerSlot& logger_slot()
{
    static LoggerSlot slot;
    return slot;
}

} // namespace

std::shared_ptr<ILogger> ClassFactory::instance_logger(ILogger::Level, ILogger::Destination, std::wstring)
{
    auto& slot = logger_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.logger) {
        slot.logger = ILogger::instance(ILogger::Info, ILogger::File, next_timestamped_log_filename());
        if (!slot.logger) {
            slot.fell_back = true;
            slot.logger = ILogger::instance(ILogger::Info, ILogger::Console, L"");
            slot.logger->log_message(ILogger::Error,
                                     L"log file " + next_timestamped_log_filename() +
                                         L" could not be opened; logging to the console");
        }
    }
    return slot.logger;
}

bool ClassFactory::logger_fell_back()
{
    auto& slot = logger_slot();
    std::lock_guard lock(slot.mutex);
    return slot.fell_back;
}

void ClassFactory::release_logger()
{
    std::shared_ptr<ILogger> last;
    {
        auto& slot = logger_slot();
        std::lock_guard lock(slot.mutex);
        last.swap(slot.logger);
        slot.fell_back = false;
    }
    // Destroyed outside the lock: the destructor joins the flush thread.
}

std::shared_ptr<Settings> ClassFactory::instance_settings()
{
    static std::mutex mutex;
    static std::shared_ptr<Settings> settings;
    std::lock_guard lock(mutex);
    if (!settings) {
        settings = std::make_shared<Settings>();
        Results loaded = Failure;
        std::wstring reason;
        // The first caller may be any worker thread: a missing home or settings folder must
        // not end it.
        try {
            loaded = settings->final_construct();
        } catch (const std::exception& error) {
            reason = L" (" + utf8_to_wide_lossy(error.what()) + L")";
        }
        // The first run has no file yet: nothing is wrong.
        if (loaded == FileNotFound && reason.empty())
            instance_logger()->log_message(ILogger::Info,
                                           L"No persistent settings file yet: running with defaults.");
        else if (loaded != Completion)
            instance_logger()->log_message(
                ILogger::Error, L"Unable to load persistent settings from filesystem: running with defaults." + reason);
    }
    return settings;
}

std::shared_ptr<UsageTracker> ClassFactory::instance_usage_tracker()
{
    static std::mutex mutex;
    static std::shared_ptr<UsageTracker> tracker;
    std::lock_guard lock(mutex);
    if (!tracker)
        tracker = UsageTracker::instance();
    return tracker;
}

namespace {

std::shared_ptr<ISentry> crash_reporter()
{
    static std::shared_ptr<ISentry> reporter = [] {
        return ClassFactory::instance_settings()->enable_utilization_telemetry() ? std::make_shared<SentryWrapper>() : std::shared_ptr<ISentry>();
    }();
    return reporter;
}

} // namespace

Results ClassFactory::init_sentry()
{
    const auto reporter = crash_reporter();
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
    const auto reporter = crash_reporter();
    return reporter ? reporter->stop_sentry() : Failure;
}

Results ClassFactory::log_sentry(std::string message, std::string logger)
{
    const auto reporter = crash_reporter();
    return reporter ? reporter->log_sentry(std::move(message), std::move(logger)) : Failure;
}

std::string VeyraKavrinVersion()
{
    return std::string(KAVRIN_VERSION_MAJOR) + "." + KAVRIN_VERSION_MINOR + "." + KAVRIN_VERSION_PATCH;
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

namespace {

struct OrchestrationRegistry {
    std::recursive_mutex mutex;
    std::map<std::wstring, std::shared_ptr<Orchestration>> by_name; // guarded by mutex
};

// Never destroyed: orchestrations still registered at exit would otherwise join their proxy
// threads during static destruction, after the logger they may use is gone.
OrchestrationRegistry& orchestration_registry()
{
    static auto* registry = new OrchestrationRegistry;
    return *registry;
}

using RegistryEntry = std::map<std::wstring, std::shared_ptr<Orchestration>>::iterator;

RegistryEntry find_by_guid(OrchestrationRegistry& registry, const std::wstring& guid)
{
    auto entry = registry.by_name.begin();
    while (entry != registry.by_name.end() && entry->second->GUID() != guid)
        ++entry;
    return entry;
}

} // namespace

std::shared_ptr<Orchestration> ClassFactory::instance_orchestration(const std::wstring& text, OrchestrationIdentifier how)
{
    auto& registry = orchestration_registry();
    std::lock_guard lock(registry.mutex);
    if (how == OrchestrationByName) {
        auto& slot = registry.by_name[text];
        if (!slot)
            slot = std::make_shared<Orchestration>();
        return slot;
    }
    if (how == OrchestrationByGUID) {
        const auto entry = find_by_guid(registry, text);
        return entry == registry.by_name.end() ? nullptr : entry->second;
    }
    return nullptr;
}

Results ClassFactory::remove_orchestration(const std::wstring& text, OrchestrationIdentifier how)
{
    std::shared_ptr<Orchestration> removed; // its destructor waits for its proxy thread: not under the lock
    auto& registry = orchestration_registry();
    std::lock_guard lock(registry.mutex);
    RegistryEntry entry = registry.by_name.end();
    if (how == OrchestrationByName)
        entry = registry.by_name.find(text);
    else if (how == OrchestrationByGUID)
        entry = find_by_guid(registry, text);
    if (entry == registry.by_name.end())
        return UnknownOrchestration;
    removed = std::move(entry->second);
    registry.by_name.erase(entry);
    return Completion;
}

std::list<std::shared_ptr<Orchestration>> ClassFactory::instanced_orchestrations()
{
    auto& registry = orchestration_registry();
    std::lock_guard lock(registry.mutex);
    std::list<std::shared_ptr<Orchestration>> copy;
    for (const auto& [name, orchestration] : registry.by_name)
        copy.push_back(orchestration);
    return copy;
}

namespace {

struct SystemInformationSlot {
    std::recursive_mutex mutex;
    std::shared_ptr<ISystemInformation> information; // guarded by mutex
};

SystemInformationSlot& system_information_slot()
{
    static SystemInformationSlot slot;
    return slot;
}

} // namespace

std::shared_ptr<ISystemInformation> ClassFactory::instance_system_information()
{
    auto& slot = system_information_slot();
    std::lock_guard lock(slot.mutex);
    return slot.information;
}

void ClassFactory::set_system_information(std::shared_ptr<ISystemInformation> information)
{
    auto& slot = system_information_slot();
    std::unique_lock lock(slot.mutex);
    std::swap(slot.information, information);
    lock.unlock(); // the one replaced is released outside the lock
}

std::shared_ptr<IDisableSystemSleep> ClassFactory::instance_disable_system_sleep(std::shared_ptr<Initialization> initialization)
{
    return std::make_shared<DisableSystemSleep>(std::move(initialization));
}

std::shared_ptr<IFileCache> ClassFactory::instance_file_cache() { return nullptr; }
