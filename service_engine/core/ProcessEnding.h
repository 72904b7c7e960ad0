#pragma once
// The process's "ending": set once the process (or the in-process library) is asked to end, and
// looked at by every call that could block, which then gives up: downloads, image reads,
// decoders and demuxers, waits for the main thread. Cleared when a teardown has ended, so that
// the in-process library may start again. Any thread; one atomic flag.

void set_process_ending(bool ending);
bool process_ending();
