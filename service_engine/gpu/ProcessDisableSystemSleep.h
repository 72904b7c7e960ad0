#pragma once
// The maker of the platform's sleep holds, reached from the renderer while it plays. The
// composition root installs it. Thread: any; one mutex guards the maker.
#include <functional>
#include <memory>

class IDisableSystemSleep;
struct Initialization;

using ProcessDisableSystemSleepMaker =
    std::function<std::shared_ptr<IDisableSystemSleep>(std::shared_ptr<Initialization> initialization)>;

// A new hold that keeps the computer awake while it lives; empty while no maker is installed.
std::shared_ptr<IDisableSystemSleep> process_disable_system_sleep(std::shared_ptr<Initialization> initialization);
void set_process_disable_system_sleep_maker(ProcessDisableSystemSleepMaker maker);
