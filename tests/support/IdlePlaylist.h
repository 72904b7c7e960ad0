#pragma once
// A playlist that holds nothing: editing succeeds and keeps nothing, it counts no items, and
// its files are never there. `Base` is a frame source implementing IPlaylist's source side
// (IdleSourceOf<IPlaylist>, or a test's scripted source of IPlaylist).
#include <memory>
#include <string>

#include "IdleSource.h"
#include "media/IPlaylist.h"

namespace testsupport {

template <class Base>
class IdlePlaylistOf : public Base {
public:
    using Base::Base;
    Results insert(unsigned, std::shared_ptr<IFrameSource>) override { return Completion; }
    Results push_front(std::shared_ptr<IFrameSource>) override { return Completion; }
    Results push_back(std::shared_ptr<IFrameSource>) override { return Completion; }
    Results pop_front() override { return Completion; }
    Results pop_back() override { return Completion; }
    Results count(unsigned& out) override
    {
        out = 0;
        return Completion;
    }
    Results loop(bool& out) override
    {
        out = false;
        return Completion;
    }
    Results set_loop(bool) override { return Completion; }
    Results save_to_m3u(const std::wstring&) override { return Failure; }
    Results load_from_m3u(const std::wstring&) override { return FileNotFound; }
    Results load_from_caldra_playlist(const std::wstring&) override { return FileNotFound; }
    Results get_uri(unsigned, std::wstring&) override { return Failure; }
};

using IdlePlaylist = IdlePlaylistOf<IdleSourceOf<IPlaylist>>;

} // namespace testsupport
