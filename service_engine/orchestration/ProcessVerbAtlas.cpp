#include "orchestration/ProcessVerbAtlas.h"

#include "core/ProcessSlot.h"
#include "orchestration/VerbAtlas.h"
#include "orchestration/Verbs.h"

std::shared_ptr<VerbAtlas> process_verb_atlas()
{
    // Never destroyed: a server thread still running at exit may ask for it.
    static auto* slot = new ProcessSlot<VerbAtlas>([] {
        auto atlas = std::make_shared<VerbAtlas>();
        add_orchestration_verbs(*atlas);
        return atlas;
    });
    return slot->instance();
}
