#pragma once
// Xlib's XOpenDisplay holds a process-wide lock while it waits for the server's answer, and GTK's
// start-up grabs the server and then needs that lock: a connection opened on another thread in
// between waits for a server that answers only the grabbing connection, and every client of the
// X server stalls with it. GTK's start-up and the display listing's connections take turns here.
#include <mutex>

inline std::mutex& x_connection_mutex()
{
    static std::mutex mutex;
    return mutex;
}
