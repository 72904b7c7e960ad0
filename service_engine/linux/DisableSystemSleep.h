#pragma once
// Keeps the system awake while any holder lives: a process-wide count of holders, and one
// inhibition taken by the first holder and given back by the last. The inhibition is systemd-
// logind's idle inhibitor over the system D-Bus, or, where that cannot be had (no system bus),
// SDL's screen-saver switch.
// Thread: holders are made and dropped on render threads; `SleepInhibition::mutex_` guards the
// count and the active mechanism, and is held across a mechanism's calls so that a release
// cannot overtake the acquire it undoes.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/IDisableSystemSleep.h"

struct Initialization;

// One way of keeping the system awake.
class ISleepInhibitor {
public:
    virtual ~ISleepInhibitor() = default;
    virtual const char* name() const = 0;
    // True when the system is now kept awake.
    virtual bool inhibit() = 0;
    virtual void uninhibit() = 0;
};

// logind's Inhibit("idle", …) through GIO; the hold is the returned file descriptor.
std::unique_ptr<ISleepInhibitor> make_logind_inhibitor();
// SDL_DisableScreenSaver; works once SDL's video subsystem is up.
std::unique_ptr<ISleepInhibitor> make_screen_saver_inhibitor();

class SleepInhibition {
public:
    // Tried in order by the first holder.
    explicit SleepInhibition(std::vector<std::unique_ptr<ISleepInhibitor>> mechanisms);
    // The process's: logind, then the screen saver.
    static std::shared_ptr<SleepInhibition> process();

    // Counts a holder; the first one takes the inhibition. False (nothing counted) when no
    // mechanism could keep the system awake.
    bool acquire();
    void release();
    unsigned holders();
    // The mechanism now holding the inhibition, or "" when none.
    std::string active();

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<ISleepInhibitor>> mechanisms_;
    ISleepInhibitor* active_ = nullptr; // guarded by mutex_
    unsigned holders_ = 0;              // guarded by mutex_
};

class DisableSystemSleep final : public IDisableSystemSleep {
public:
    // The initialisation record is not used. Throws std::runtime_error "Failed to prevent
    // system sleep" when the system cannot be kept awake.
    explicit DisableSystemSleep(std::shared_ptr<Initialization> initialization);
    DisableSystemSleep(std::shared_ptr<Initialization> initialization, std::shared_ptr<SleepInhibition> inhibition);
    ~DisableSystemSleep() override;
    DisableSystemSleep(const DisableSystemSleep&) = delete;
    DisableSystemSleep& operator=(const DisableSystemSleep&) = delete;

private:
    const std::shared_ptr<SleepInhibition> inhibition_;
};
