#pragma once
// The process's system information as the layers below the composition root reach it. Once the
// process is initialised the composition root installs the maker (which also starts its
// hardware poller); tests put their own in place.
// Thread: any; the slot's own lock guards it and the maker, and the making runs under it.
#include <functional>
#include <memory>

class ISystemInformation;

// The one in place, else the one the installed maker makes now; empty without a maker.
std::shared_ptr<ISystemInformation> process_system_information();
// Puts `information` in place; empty removes it (released after the lock).
void set_process_system_information(std::shared_ptr<ISystemInformation> information);
void set_process_system_information_maker(std::function<std::shared_ptr<ISystemInformation>()> maker);
