/*
 * DisableSystemSleep takes a hold in its constructor and gives it back in its destructor;
 * SleepInhibition turns overlapping holds into one inhibit and one uninhibit call. The first hold
 * remembers in active_ the mechanism that succeeded, so the last release undoes that one and
 * leaves the others alone. Whenever mutex_ is free, active_ is set exactly when holders_ is above
 * zero.
 */
#include "linux/DisableSystemSleep.h"

#include <SDL2/SDL.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// Bounds the wait for logind's answer, during which acquire keeps the mutex and other holders
// queue behind it.
constexpr int kLogindTimeoutMs = 2000;

class LogindInhibitor final : public ISleepInhibitor {
public:
    const char* name() const override { return "logind"; }

    bool inhibit() override
    {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            return false;
        }
        GUnixFDList* fds = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
            g_variant_new("(ssss)", "idle", "Veyra Kavrin", "Prevent system sleep", "block"), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, kLogindTimeoutMs, nullptr, &fds, nullptr, &error);
        g_object_unref(bus);
        if (!reply) {
            g_clear_error(&error);
            return false;
        }
        // The reply holds an index into the descriptor list, not a descriptor. g_unix_fd_list_get
        // returns a duplicate, so the hold outlives the list and stays open until uninhibit closes
        // it.
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);
        fd_ = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
        if (fds)
            g_object_unref(fds);
        return fd_ >= 0;
    }

    void uninhibit() override
    {
        if (fd_ >= 0)
            close(fd_); // logind ends the inhibition when the descriptor closes
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

class ScreenSaverInhibitor final : public ISleepInhibitor {
public:
    const char* name() const override { return "screen saver"; }

    bool inhibit() override
    {
        // The switch belongs to SDL's video driver; without that subsystem the mechanism reports
        // failure, and acquire counts no holder on its account.
        if (SDL_WasInit(SDL_INIT_VIDEO) == 0)
            return false;
        SDL_DisableScreenSaver();
        return SDL_IsScreenSaverEnabled() == SDL_FALSE;
    }

    void uninhibit() override { SDL_EnableScreenSaver(); }
};

} // namespace

std::unique_ptr<ISleepInhibitor> make_logind_inhibitor()
{
    return std::make_unique<LogindInhibitor>();
}

std::unique_ptr<ISleepInhibitor> make_screen_saver_inhibitor()
{
    return std::make_unique<ScreenSaverInhibitor>();
}

SleepInhibition::SleepInhibition(std::vector<std::unique_ptr<ISleepInhibitor>> mechanisms)
    : mechanisms_(std::move(mechanisms))
{
}

std::shared_ptr<SleepInhibition> SleepInhibition::process()
{
    // Built once, on first use, even when several threads arrive together. Each holder keeps its
    // own shared_ptr, so the record lives until the last of them is gone.
    static const auto inhibition = [] {
        std::vector<std::unique_ptr<ISleepInhibitor>> mechanisms;
        mechanisms.push_back(make_logind_inhibitor());
        mechanisms.push_back(make_screen_saver_inhibitor());
        return std::make_shared<SleepInhibition>(std::move(mechanisms));
    }();
    return inhibition;
}

bool SleepInhibition::acquire()
{
    std::lock_guard lock(mutex_);
    if (!active_) {
        for (auto& mechanism : mechanisms_)
            if (mechanism->inhibit()) {
                active_ = mechanism.get();
                break;
            }
        if (!active_)
            return false;
    }
    ++holders_;
    return true;
}

void SleepInhibition::release()
{
    std::lock_guard lock(mutex_);
    // The zero test comes first so that an unmatched release cannot wrap the unsigned count. With
    // two holders, the first release leaves 1 and returns; the second reaches 0 and goes on to
    // uninhibit.
    if (holders_ == 0 || --holders_ > 0)
        return;
    active_->uninhibit();
    active_ = nullptr;
}

unsigned SleepInhibition::holders()
{
    std::lock_guard lock(mutex_);
    return holders_;
}

std::string SleepInhibition::active()
{
    std::lock_guard lock(mutex_);
    return active_ ? active_->name() : "";
}

DisableSystemSleep::DisableSystemSleep(std::shared_ptr<Initialization> initialization)
    : DisableSystemSleep(std::move(initialization), SleepInhibition::process())
{
}

DisableSystemSleep::DisableSystemSleep(std::shared_ptr<Initialization>, std::shared_ptr<SleepInhibition> inhibition)
    : inhibition_(std::move(inhibition))
{
    // When this throws, the destructor does not run, which matches acquire having counted nothing.
    if (!inhibition_->acquire())
        throw std::runtime_error("Failed to prevent system sleep");
}

DisableSystemSleep::~DisableSystemSleep()
{
    inhibition_->release();
}
