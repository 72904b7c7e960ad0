#pragma once
// The process's verb atlas, reached by the servers and the in-process library.
// Thread: any; the slot's own lock guards the making.
#include <memory>

class VerbAtlas;

// Made and filled with every verb on first use; never empty.
std::shared_ptr<VerbAtlas> process_verb_atlas();
