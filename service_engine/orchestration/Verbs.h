#pragma once
// Adds the orchestration's verbs to the atlas. Called by the composition root when it makes the
// atlas (a registrar in a file that nothing references would be dropped by the linker).
#include <chrono>

class VerbAtlas;

void add_orchestration_verbs(VerbAtlas& atlas);

// The groups, one per file.
void add_entry_verbs(VerbAtlas& atlas);
void add_playlist_verbs(VerbAtlas& atlas);
void add_display_query_verbs(VerbAtlas& atlas);
void add_window_verbs(VerbAtlas& atlas);
void add_play_verbs(VerbAtlas& atlas);
void add_readback_verbs(VerbAtlas& atlas);

// How long a readback waits for the render thread before it answers "Failure" (5 s).
void set_readback_wait(std::chrono::milliseconds wait);
