#pragma once
// A moment after the process let go of much (a renderer's last picture and its GPU objects):
// the program hands freed memory back to the system there. The in-process library installs
// nothing, so its client's allocator is left alone.
// Thread: any; the handler slot has its own mutex; the handler runs on the caller's thread,
// outside that mutex.
#include <functional>

// Installs (or, with an empty function, removes) what a quiet moment runs.
void SetQuietMomentHandler(std::function<void()> handler);
// Runs the installed handler, if any.
void QuietMoment();
