/*
 * Builds each endpoint text from a literal and logs it before returning it. Texts with a
 * configurable port pass through with_port, which puts the setting in place of the literal's port
 * and calls finish; the others go straight to finish.
 */
#include "servers/Endpoints.h"

#include "core/Helpers.h"
#include "core/ILogger.h"
#include "core/ProcessLogger.h"
#include "core/ProcessSettings.h"
#include "core/Settings.h"

namespace {

std::string finish(const char* name, std::string text)
{
    // Without a process logger the text is still returned, just not logged.
    if (auto logger = process_logger())
        logger->log_message(ILogger::Info, std::string("Using ") + name + ": " + text);
    return text;
}

std::string with_port(const char* name, std::string text, const char* placeholder, unsigned port)
{
    // The placeholder must match the port digits in the literal, or the setting does not get in.
    replace(text, placeholder, std::to_string(port));
    return finish(name, std::move(text));
}

} // namespace

std::string ENDPOINT_WS()
{
    return with_port("ENDPOINT_WS", "ws://127.0.0.1:11222/driver", "11222",
                     process_settings()->get_legacy_websocket_port());
}

std::string ENDPOINT_IPC() { return finish("ENDPOINT_IPC", kIpcEndpoint); }

std::string ENDPOINT_REST()
{
    return with_port("ENDPOINT_REST", "http://127.0.0.1:33334", "33334",
                     process_settings()->get_rest_port());
}

std::string ENDPOINT_WS_ASYNC_EVENTS()
{
    // A path pattern followed by a port, not a URL: port 9000 gives "^/event_source/?$:9000".
    return with_port("ENDPOINT_WS_ASYNC_EVENTS", "^/event_source/?$:9724", "9724",
                     process_settings()->get_websocket_port());
}

std::string ENDPOINT_TCP()
{
    return with_port("ENDPOINT_TCP", "tcp://localhost:8898", "8898",
                     process_settings()->get_legacy_tcp_port());
}

std::string ENDPOINT_INPROC() { return finish("ENDPOINT_INPROC", "inproc://driver"); }
