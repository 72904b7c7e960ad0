/*
 * Runs a graph of places from its entry place and answers questions about the places collected by
 * name. A run copies the entry pointer under the lock, lets the lock go and passes the net itself
 * down the graph, where places fill its textures and set its progress. Because a run hands out
 * shared_from_this(), the net must be owned by a shared_ptr before it is first run. Closing ends
 * all later runs, while lookups by name go on working.
 */
#include "graph/FilterNet.h"

#include "core/jMath.h"
#include "graph/FilterPlace.h"
#include "graph/IFilterRenderer.h"
#include "gpu/RenderTarget.h"

FilterNet::FilterNet(std::shared_ptr<FilterPlace> entry)
{
    set_filter_entry_place(std::move(entry));
}

void FilterNet::set_filter_entry_place(std::shared_ptr<FilterPlace> entry)
{
    std::lock_guard lock(mutex_);
    entry_ = std::move(entry);
    // The walk calls shared_from_this() on each named place, so the places must already be owned
    // by shared_ptrs. It adds to the two maps and does not empty them first.
    if (entry_)
        entry_->expose_named_values(named_places_, named_transitions_);
}

Results FilterNet::execute(std::shared_ptr<IFilterRenderer> renderer)
{
    if (closed_)
        return Aborted;
    std::shared_ptr<FilterPlace> entry;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the run holds no lock: named_place() takes the same non-recursive mutex
        // and would deadlock if called during the run. The copy also keeps the entry place alive
        // until the run ends.
        entry = entry_;
    }
    if (!entry)
        return ErrorInParams;
    return entry->execute(shared_from_this(), std::move(renderer));
}

Results FilterNet::execute_standing_in(std::shared_ptr<IFilterRenderer> renderer, std::shared_ptr<IFrameSource> source)
{
    std::shared_ptr<FilterPlace> entry;
    {
        std::lock_guard lock(mutex_);
        entry = entry_;
    }
    if (closed_ || !entry)
        return execute(std::move(renderer));
    entry->stand_in(std::move(source));
    const Results result = entry->execute(shared_from_this(), std::move(renderer));
    // Taken off whatever the result, so that the next execute() reads the place's own source
    // again.
    entry->stand_in(nullptr);
    return result;
}

uint32_t FilterNet::entry_width()
{
    std::lock_guard lock(mutex_);
    return entry_ ? entry_->width() : 0;
}

uint32_t FilterNet::entry_height()
{
    std::lock_guard lock(mutex_);
    return entry_ ? entry_->height() : 0;
}

Results FilterNet::get_progress(float& out)
{
    out = progress_;
    return Completion;
}

Results FilterNet::close_external_places()
{
    std::shared_ptr<FilterPlace> entry;
    {
        std::lock_guard lock(mutex_);
        entry = entry_;
    }
    if (entry)
        entry->close_external_places();
    // Set after the walk, which still has to encode the pictures queued for the sinks.
    closed_ = true;
    return Completion;
}

std::shared_ptr<FilterPlace> FilterNet::named_place(const std::wstring& name)
{
    std::lock_guard lock(mutex_);
    const auto found = named_places_.find(name);
    return found == named_places_.end() ? nullptr : found->second;
}

Results FilterNet::get_named_place_render_target(const std::wstring& name, std::shared_ptr<RenderTarget>& out)
{
    out.reset();
    const auto place = named_place(name);
    if (!place || place->PlaceType() != FilterPlace_RenderTarget || !place->render_target())
        return ErrorInParams;
    out = place->render_target();
    return Completion;
}

Results FilterNet::get_named_place_texture(const std::wstring& name, std::shared_ptr<Texture>& out)
{
    out.reset();
    std::shared_ptr<RenderTarget> target;
    if (const Results result = get_named_place_render_target(name, target); result != Completion)
        return result;
    out = target->Texture();
    return Completion;
}

Results FilterNet::redirect_named_place_output(const std::wstring& name, std::shared_ptr<RenderTarget> target)
{
    const auto place = named_place(name);
    if (!place || place->PlaceType() != FilterPlace_RenderTarget)
        return ErrorInParams;
    place->redirect_output(std::move(target));
    return Completion;
}

Results FilterNet::draw_named_place_fullscreen(std::shared_ptr<IFilterRenderer> renderer, const std::wstring& name,
                                               bool)
{
    std::shared_ptr<RenderTarget> target;
    if (!renderer || get_named_place_render_target(name, target) != Completion)
        return ErrorInParams;
    const std::shared_ptr<Texture> texture = target->Texture();
    if (!texture)
        return ErrorInParams;
    renderer->SetRGBATexture(texture);
    renderer->SetRGBATextureOpaque(target->opaque());
    renderer->SetProgram(renderer->GetRGBAProgram(false));
    // The quad is drawn with lenticular off and the caller's setting is put back afterwards. The
    // other states are not saved: the texture and program are left null and the opaque flag false.
    const bool lenticular = renderer->UseLenticular();
    renderer->SetUseLenticular(false);
    std::shared_ptr<Program> program;
    renderer->GetProgram(program);
    if (program) // no program to draw with: nothing is drawn, the state is still restored
        renderer->DrawMesh(full_screen_quad(*renderer, false), false, kClockwiseFrontFaces);
    renderer->SetUseLenticular(lenticular);
    renderer->SetRGBATextureOpaque(false);
    renderer->SetRGBATexture(nullptr);
    renderer->SetProgram(nullptr);
    return Completion;
}

std::shared_ptr<Mesh> FilterNet::full_screen_quad(IFilterRenderer& renderer, bool flip)
{
    // A null quad is not remembered as made, so the next call asks the renderer again.
    auto& quad = quads_[flip ? 1 : 0];
    if (!quad)
        quad = renderer.GetFullScreenQuad(flip);
    return quad;
}
