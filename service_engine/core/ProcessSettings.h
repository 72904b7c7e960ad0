#pragma once
// The process's settings, reached from every layer.
// Thread: any; one mutex guards the making.
#include <memory>

class Settings;

// Loaded on first use; kept (with defaults) when loading failed. Never empty.
std::shared_ptr<Settings> process_settings();
