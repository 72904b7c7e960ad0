#pragma once
// An ordered list of frame sources played one after another, with transport. The position of
// the item now playing is IFrameSource::get_index.
// Thread: any; an implementation guards its own list.
#include <string>

#include "media/IFrameSource.h"

class IPlaylist : public IFrameSource {
public:
    // The number of items, 0.
    virtual Results count(unsigned& count) = 0;
    // The path of item `index`: 0, or 2 when `index` is not below the item count.
    virtual Results get_uri(unsigned index, std::wstring& uri) = 0;
    // Whether an exhausted item goes back to the end of the rotation; 0.
    virtual Results set_loop(bool loop) = 0;
};
