#pragma once
// What the frame cycle asks of a playlist source beyond IFrameSource: its item count and the
// path of an item. A playlist source implements it beside IFrameSource; the renderer finds it by
// a dynamic cast of its current source.
// Thread: any; the implementation guards its own lists.
#include <string>

#include "Results.h"

class IPlaylistItems {
public:
    virtual ~IPlaylistItems() = default;
    virtual Results count(unsigned& out) = 0;
    // 2 when `index` is not below the item count.
    virtual Results get_uri(unsigned index, std::wstring& out) = 0;
};
