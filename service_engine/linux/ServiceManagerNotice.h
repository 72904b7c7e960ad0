#pragma once
// Tells a service manager (systemd's Type=notify) how the program's life goes: READY=1 once its
// servers have listened, STOPPING=1 when its end begins. Nothing is sent when NOTIFY_SOCKET is
// unset, as under a terminal or an autostart entry.
// Thread: any; each call sends one datagram.
#include <string>

// Sends `state` (e.g. "READY=1") to $NOTIFY_SOCKET; false when it is unset or nothing was sent.
bool notify_service_manager(const std::string& state);
// STOPPING=1, once in the process's life: every path to the end may tell it.
void notify_service_manager_stopping();
