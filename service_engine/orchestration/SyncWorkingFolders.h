#pragma once
// Where syncs encode their videos before they go to a display's drive: a folder per sync under
// the program's cache folder, grouped by the process that made it
// (`<cache>/Veyra/Kavrin/Sync/<pid>/<GUID>/`), so a process removes its own at shutdown and the
// ones of processes that are gone at start, and never those of a copy still running.
// Thread: any; only the file system is touched.
#include <filesystem>

namespace sync_working_folders {

// The folder that holds every process's group.
std::filesystem::path root();
// A new, empty folder of this process that only this user can enter; false when none could be
// made.
bool make(std::filesystem::path& folder);
// At shutdown: this process's folders, with whatever the syncs left in them.
void remove_own();
// At start: the groups of processes that no longer run (a sync killed mid-way leaves its
// folder), and any left under this process's id by an earlier one.
void remove_stale();

} // namespace sync_working_folders
