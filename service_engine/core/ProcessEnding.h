#pragma once
// The process's "ending": set once the process (or the in-process library) is asked to end, and
// looked at by the calls that could block for long, which then give up: downloads, image reads,
// the video demuxer's reads. Cleared when a teardown has ended, so that the in-process library
// may start again. Any thread; one atomic flag.

void set_process_ending(bool ending);
bool process_ending();
