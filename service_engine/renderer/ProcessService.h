#pragma once
// The process's service core as the layers below the composition root reach it. The composition
// root puts its service here when it makes it (a test puts its own), and installs the maker
// that makes the platform's service on first use.
// Thread: any; the slot's own lock guards the service and the maker.
#include <functional>
#include <memory>

class IService;

// The service in place, or empty before one is made; never makes one.
std::shared_ptr<IService> process_service();
// The service in place, else the one the installed maker makes (the composition root's makes
// the platform's service, as its own first use does); empty without a maker. The maker runs
// outside the slot's lock: it serialises its own making and puts the service here itself.
std::shared_ptr<IService> made_process_service();
// Puts `service` in place; empty removes it.
void set_process_service(std::shared_ptr<IService> service);
void set_process_service_maker(std::function<std::shared_ptr<IService>()> maker);
