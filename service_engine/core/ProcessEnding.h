#pragma once
// The process's "ending": set once the process (or the in-process library) is asked to end, and
// looked at by the calls that could block for long, which then give up: downloads, image reads,
// the video demuxer's reads. Cleared when a teardown has ended, so that the in-process library
// may start again. Any thread; atomics only.
#include <chrono>

void set_process_ending(bool ending);
// Sets the ending as asked for at `since`, a moment past (tests of the deadline counted from it).
void set_process_ending_since(std::chrono::steady_clock::time_point since);
bool process_ending();
// When the ending was first set since it was last cleared (the process's end is counted from
// there); now while it is not set.
std::chrono::steady_clock::time_point process_ending_since();
