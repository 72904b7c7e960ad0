#pragma once
// The endpoint texts of the client interfaces, with the ports of the settings. Each call builds
// the text again and logs it at Info ("Using ENDPOINT_REST: http://127.0.0.1:33334").
#include <string>

inline constexpr const char* kIpcEndpoint = "ipc:///tmp/lumastra-driver.ipc";

std::string ENDPOINT_WS();              // legacy channel, "ws://127.0.0.1:<legacy_websocket_port>/driver"
std::string ENDPOINT_IPC();             // legacy channel, "ipc:///tmp/lumastra-driver.ipc"
std::string ENDPOINT_REST();            // HTTP, "http://127.0.0.1:<rest_port>" (logged only)
std::string ENDPOINT_WS_ASYNC_EVENTS(); // WebSocket events, "^/event_source/?$:<websocket_port>"
std::string ENDPOINT_TCP();             // "tcp://localhost:<legacy_tcp_port>", not served
std::string ENDPOINT_INPROC();          // "inproc://driver", not served
