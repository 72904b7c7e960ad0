/*
 * Helps verbs reach displays, windows and the render thread. Display and window lookups report
 * failure as text or as a finished reply, so a verb can stop at once. Work for the render thread
 * goes through the service's queue as a step that receives the loop's renderer, from which
 * `served_renderers` finds the others that `end_playlist` must clear. Pending-delete marks cover
 * the time between asking for a delete and running it, and have their own mutex because different
 * threads set and test them.
 */
#include "orchestration/VerbSteps.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "displays/ISystemInformation.h"
#include "displays/ProcessSystemInformation.h"
#include "media/IPlaylist.h"
#include "orchestration/ProcessWindows.h"
#include "orchestration/VerbAtlas.h"
#include "renderer/IService.h"
#include "renderer/InterRendererDependencies.h"
#include "renderer/ProcessInterRendererDependencies.h"
#include "renderer/ProcessService.h"
#include "renderer/Renderer.h"

namespace {

std::mutex pending_mutex;
// A multiset, since the same playlist can be marked more than once at a time; it stays pending
// until its last mark is gone.
std::multiset<const IPlaylist*> pending_deletes; // guarded by pending_mutex

} // namespace

PendingDelete::PendingDelete(std::shared_ptr<IPlaylist> p) : playlist(std::move(p))
{
    std::lock_guard lock(pending_mutex);
    pending_deletes.insert(playlist.get());
}

PendingDelete::~PendingDelete()
{
    std::lock_guard lock(pending_mutex);
    // Erasing by iterator takes away one mark, where erasing by value would take them all: of two
    // marks, one remains. The `playlist` member is released only after this body, so the address
    // is still held while it is looked up.
    pending_deletes.erase(pending_deletes.find(playlist.get()));
}

bool delete_pending(const std::shared_ptr<IPlaylist>& playlist)
{
    std::lock_guard lock(pending_mutex);
    return pending_deletes.count(playlist.get()) != 0;
}

const wchar_t* const kMainThreadBusy = L"the service's main thread did not answer within 3 s";

std::shared_ptr<IWindow> window_or_reply(int head, const std::wstring& id, VariantMap& out)
{
    std::shared_ptr<IWindow> window;
    const Results made = process_windows()->find_or_make_window(head, nullptr, window);
    if (made == Completion && window)
        return window;
    // Pending is the result of a main thread that ran out of time; any other failure is blamed on
    // the index.
    verb_reply_message(out, id, Failure, made == Pending ? kMainThreadBusy : L"invalid head_index");
    return nullptr;
}

int existing_head(int head, std::wstring& problem)
{
    auto information = process_system_information();
    // Stays 0 without system information, so every index is refused below and the null pointer is
    // never used.
    unsigned count = 0;
    if (information)
        information->monitor_count(count);
    if (head == -1) {
        for (unsigned i = 0; i < count; ++i) {
            bool made = false;
            if (information->monitor_is_made_by_veyra(i, made, false) == Completion && made)
                return static_cast<int>(i);
        }
        problem = L"invalid head_index";
        return -1;
    }
    // Another display's window or calibration must never stand in for one that is not there.
    if (head < 0 || static_cast<unsigned>(head) >= count) {
        problem = L"invalid head_index " + std::to_wstring(head) + L": there are " + std::to_wstring(count) +
                  L" displays";
        return -1;
    }
    return head;
}

void post_render_step(std::function<void(std::shared_ptr<Renderer>)> step)
{
    auto service = made_process_service();
    service->post_to_current_queue(step);
    // Asked for after the step is queued, so that the update finds it there.
    service->set_request_update();
}

bool render_loop_running()
{
    const auto dependencies = process_inter_renderer_dependencies();
    return dependencies && dependencies->loop_running();
}

std::vector<std::shared_ptr<Renderer>> served_renderers(const std::shared_ptr<Renderer>& loop_renderer)
{
    std::vector<std::shared_ptr<Renderer>> renderers;
    if (!loop_renderer)
        return renderers;
    renderers.push_back(loop_renderer);
    // The listed renderers may include the loop's own, or null; both are skipped, so a step acts
    // once on each renderer.
    if (auto dependencies = process_inter_renderer_dependencies())
        for (auto& renderer : dependencies->listed())
            if (renderer && std::find(renderers.begin(), renderers.end(), renderer) == renderers.end())
                renderers.push_back(renderer);
    return renderers;
}

void end_playlist(const std::shared_ptr<Renderer>& loop_renderer, const std::shared_ptr<IPlaylist>& playlist)
{
    if (!playlist)
        return;
    // The renderers let go first, so that none is still using the playlist when its items are
    // stopped and taken apart below.
    for (const auto& served : served_renderers(loop_renderer))
        served->on_orchestration_playlist_delete(playlist);
    // Off screen too: a playlist that was replaced on its window still holds a prepared item.
    playlist->set_frame_source_event_sink(nullptr);
    playlist->stop(loop_renderer);
    playlist->deconstruct();
    playlist->cancel();
}
