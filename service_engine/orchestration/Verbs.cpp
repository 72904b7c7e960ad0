/*
 * Fills one atlas group by group; with `VerbAtlas::add`, a repeated name keeps the later verb.
 */
#include "orchestration/Verbs.h"

void add_orchestration_verbs(VerbAtlas& atlas)
{
    add_entry_verbs(atlas);
    add_playlist_verbs(atlas);
    add_display_query_verbs(atlas);
    add_window_verbs(atlas);
    add_play_verbs(atlas);
    add_readback_verbs(atlas);
}
