#pragma once
// A renderer's filter graph: the entry place, the places and transitions found by name, the
// textures that frame binding fills and reuses frame after frame, the playback progress and the
// closed flag. Built once per shape of content, then run once per frame.
// Thread: the render thread builds, runs, queries and closes it. `mutex_` guards the entry place
// and the two name maps (held only while they are set and during each lookup, never while the
// net runs); everything else is the render thread's alone.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/Results.h"

class FilterPlace;
class IFrameSource;
class FilterTransition;
class IFilterRenderer;
class Mesh;
class RenderTarget;
class Texture;

using NamedPlaces = std::map<std::wstring, std::shared_ptr<FilterPlace>>;
using NamedTransitions = std::map<std::wstring, std::shared_ptr<FilterTransition>>;

// The textures of a net, made for the first CPU frame bound and then only updated.
struct FilterNetTextures {
    std::shared_ptr<Texture> y, u, v;
    // What the current pass samples as RGBA: the upload texture for CPU frames, a texture
    // frame's own texture, or the render target of a render-target input.
    std::shared_ptr<Texture> rgba;
    std::shared_ptr<Texture> uyvy;
    // The texture CPU RGBA, BGRA and Hap frames are uploaded into. A slot of its own, so that a
    // render-target input taking over `rgba` does not lose it (which would make one per frame).
    std::shared_ptr<Texture> upload;
};

class FilterNet : public std::enable_shared_from_this<FilterNet> {
public:
    // Stores the entry place and collects the names reachable from it (none for an empty one).
    explicit FilterNet(std::shared_ptr<FilterPlace> entry);
    virtual ~FilterNet() = default;
    FilterNet(const FilterNet&) = delete;
    FilterNet& operator=(const FilterNet&) = delete;

    // Runs the net once: 4 when closed, 7 without an entry place, else the entry place's result.
    Results execute(std::shared_ptr<IFilterRenderer> renderer);
    // Runs the net once with `source` read at its entry place in place of the place's own, so
    // that a picture it drew can be drawn again; as execute.
    Results execute_standing_in(std::shared_ptr<IFilterRenderer> renderer, std::shared_ptr<IFrameSource> source);
    uint32_t entry_width();
    uint32_t entry_height();

    Results get_progress(float& out);
    void set_progress(float progress) { progress_ = progress; }

    // Closes every frame sink reachable from the entry place; later runs answer 4.
    Results close_external_places();
    bool closed() const { return closed_; }

    // 7 (out empty) for a name not collected or a place that is not a render target.
    Results get_named_place_texture(const std::wstring& name, std::shared_ptr<Texture>& out);
    Results get_named_place_render_target(const std::wstring& name, std::shared_ptr<RenderTarget>& out);
    // Binds the named render-target place as `target` when it is an output (empty: its own
    // target again); 7 for a name not collected or a place that is not a render target.
    Results redirect_named_place_output(const std::wstring& name, std::shared_ptr<RenderTarget> target);
    // Draws a named render-target place's texture over the current target; 7 without one.
    Results draw_named_place_fullscreen(std::shared_ptr<IFilterRenderer> renderer, const std::wstring& name, bool);

    // The full-screen quad of this net for `flip`, made once through the renderer; every pass
    // of the net draws the same mesh (0: not flipped, 1: flipped).
    std::shared_ptr<Mesh> full_screen_quad(IFilterRenderer& renderer, bool flip);

    FilterNetTextures textures; // render thread: filled by frame binding and render-target inputs

private:
    void set_filter_entry_place(std::shared_ptr<FilterPlace> entry);
    std::shared_ptr<FilterPlace> named_place(const std::wstring& name);

    std::mutex mutex_;
    std::shared_ptr<FilterPlace> entry_;     // guarded by mutex_
    NamedPlaces named_places_;               // guarded by mutex_
    NamedTransitions named_transitions_;     // guarded by mutex_
    float progress_ = 0.0f;
    bool closed_ = false;
    std::shared_ptr<Mesh> quads_[2];
};
