#pragma once
// The process's file cache for remote media, reached from the sources and playlists. The
// composition root installs the maker of the platform's cache.
// Thread: any; one mutex guards the cache and its maker.
#include <functional>
#include <memory>

class IFileCache;

using ProcessFileCacheMaker = std::function<std::shared_ptr<IFileCache>()>;

// Made on first use (and kept even when its final_construct failed, which is logged); empty
// while no maker is installed.
std::shared_ptr<IFileCache> process_file_cache();
void set_process_file_cache_maker(ProcessFileCacheMaker maker);
