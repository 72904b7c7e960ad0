/*
 * Plays a list of frame sources as if it were one source. The first play builds the rotation from
 * the items; after that each get_frame pulls from the rotation's front. An item that runs out
 * reports through ItemSink into on_frames_exhausted from inside that same pull, so the pull can
 * return to a different front or to an empty rotation. Client steps go through transport and meet
 * the item's own endings in advance_to_target. Edits change the item list alone, and the rotation
 * takes them up when it is next built, which happens in a play that finds it empty.
 */
#include "media/Playlist.h"

#include <algorithm>
#include <thread>

#include "core/Helpers.h"
#include "media/Caldra.h"
#include "gpu/Clock.h"
#include "media/Frame.h"
#include "media/FrameSourceFactory.h"
#include "media/IFrameSourceRenderer.h"
#include "media/M3u.h"
#include "media/ProcessFileCache.h"

namespace {

// Holds an atomic flag at a value for a scope and puts the old value back.
class ScopedAtomicBoolToggler {
public:
    // The exchange sets the new value and fetches the old one in a single atomic step, so no store
    // by another thread can slip in between the two.
    ScopedAtomicBoolToggler(std::atomic<bool>* flag, bool value) : flag_(flag), kept_(flag->exchange(value)) {}
    ~ScopedAtomicBoolToggler() { flag_->store(kept_); }
    ScopedAtomicBoolToggler(const ScopedAtomicBoolToggler&) = delete;
    ScopedAtomicBoolToggler& operator=(const ScopedAtomicBoolToggler&) = delete;

private:
    std::atomic<bool>* flag_;
    bool kept_;
};

// Each report locks the weak pointer first: the playlist then stays alive for the length of the
// call, and a report that arrives after the playlist is gone is dropped.
class ItemSink : public IFrameSourceEventSink {
public:
    explicit ItemSink(std::weak_ptr<Playlist> playlist) : playlist_(std::move(playlist)) {}
    void on_dropped_frame() override
    {
        if (const auto p = playlist_.lock())
            p->on_dropped_frame();
    }
    void on_frames_exhausted() override
    {
        if (const auto p = playlist_.lock())
            p->on_frames_exhausted();
    }
    void on_playlist_advance() override
    {
        if (const auto p = playlist_.lock())
            p->on_playlist_advance();
    }

private:
    const std::weak_ptr<Playlist> playlist_;
};

} // namespace

Results IPlaylist::instance(PlaylistType type, std::shared_ptr<IFrameSourceEventSink> sink,
                            std::shared_ptr<IPlaylist>& out)
{
    // Cleared first, so a refused type or a failed allocation leaves the caller an empty pointer
    // rather than an old playlist.
    out.reset();
    if (type != PlaylistType_Playlist)
        return Failure;
    try {
        out = std::make_shared<Playlist>();
    } catch (...) {
        return Failure;
    }
    out->set_frame_source_event_sink(std::move(sink));
    return Completion;
}

Playlist::Playlist() = default;
Playlist::~Playlist() = default;

// Chosen anew at each call, so a cache given later through final_construct serves the next item
// prepared.
std::shared_ptr<IFileCache> Playlist::cache()
{
    return items_cache ? items_cache : process_file_cache();
}

// Made at the first request, since shared_from_this cannot work in the constructor; the same
// forwarder then serves all items. Callers such as adopt and play already hold list_mutex, which
// is why the mutex must be recursive.
std::shared_ptr<IFrameSourceEventSink> Playlist::item_sink()
{
    std::lock_guard lock(list_mutex);
    if (!forwarder) {
        try {
            forwarder = std::make_shared<ItemSink>(std::static_pointer_cast<Playlist>(shared_from_this()));
        } catch (const std::bad_weak_ptr&) {
            return nullptr; // not owned by a shared pointer: nothing can report to it
        }
    }
    return forwarder;
}

// Hands out a copy, so the caller reports to the sink after sink_mutex is released and the sink
// may replace itself during the call.
std::shared_ptr<IFrameSourceEventSink> Playlist::outer_sink()
{
    std::lock_guard lock(sink_mutex);
    return event_sink;
}

// The fallback to the first item lets size and parameter queries be answered before any play has
// built the rotation.
std::shared_ptr<IFrameSource> Playlist::current_or_first()
{
    std::lock_guard lock(list_mutex);
    if (!rotation.empty())
        return rotation.front();
    return items.empty() ? nullptr : items.front();
}

void Playlist::adopt(const std::shared_ptr<IFrameSource>& source)
{
    source->set_frame_source_event_sink(item_sink());
    // A prepared item holds its decoder and frames: only the item playing is prepared.
    source->deconstruct();
}

Results Playlist::final_construct(std::shared_ptr<IFileCache> given)
{
    std::lock_guard lock(list_mutex);
    items_cache = std::move(given);
    return Completion;
}

Results Playlist::deconstruct()
{
    // The items are copied and the frame moved out under the lock; the items' deconstruct calls
    // and the release of the frame come after it, so a slow teardown does not keep other threads
    // from the list.
    Items all;
    std::shared_ptr<Frame> shown;
    {
        std::lock_guard lock(list_mutex);
        all = items;
        shown = std::move(last_frame);
    }
    for (const auto& item : all)
        item->deconstruct();
    return Completion;
}

// --- Transport (render thread) ---

Results Playlist::build_rotation()
{
    // The caller must have made sure that there is an item, because the front is used unchecked.
    const auto first_cache = cache();
    items.front()->prepare_without_waiting(first_cache);
    int64_t total = 0;
    start_offsets.clear();
    try {
        for (const auto& item : items) {
            // Each item starts where the durations before it end, and an unknown or negative
            // duration counts as 0. Durations of 4000, -1 and 6000 ms give the offsets 0, 4000 and
            // 4000 and a total of 10000.
            start_offsets[item.get()] = total;
            long long duration = 0;
            // An item that cannot tell its duration yet is constructed just long enough to be
            // asked again, then let go, so that building a long list does not leave every decoder
            // open.
            if (item->duration_ms(duration) == Failure) {
                item->final_construct(first_cache);
                item->duration_ms(duration);
                item->deconstruct();
            }
            total += std::max<long long>(duration, 0);
        }
        total_duration_ms = total;
        // Filled last: when an item throws earlier, the rotation stays empty, and that is what
        // play checks instead of this method's result.
        rotation.assign(items.begin(), items.end());
    } catch (...) {
        return Failure;
    }
    return Completion;
}

Results Playlist::play(std::shared_ptr<IFrameSourceRenderer> given)
{
    std::shared_ptr<IFrameSource> current;
    {
        std::lock_guard lock(list_mutex);
        renderer = given;
        forget_blank_showings(); // a play starts the current item at once
        // A stop detached the items: they report to the playlist again.
        const auto sink = item_sink();
        for (const auto& item : items)
            item->set_frame_source_event_sink(sink);
        // A rotation left by an earlier play is kept, so a play after a stop resumes with the item
        // that was current, and items added meanwhile stay out. Only an empty rotation is built
        // again.
        if (rotation.empty()) {
            if (items.empty())
                return Failure;
            try {
                build_rotation();
            } catch (...) {
                return Failure;
            }
        }
        if (rotation.empty())
            return Failure;
        current = rotation.front();
        try {
            current->play(given);
        } catch (...) {
            return Failure;
        }
    }
    // Reached after the lock's scope has closed, so a thread waiting for the list gets a chance to
    // take it.
    std::this_thread::yield();
    return Completion;
}

Results Playlist::stop(std::shared_ptr<IFrameSourceRenderer> given)
{
    std::lock_guard lock(list_mutex);
    for (const auto& item : items) {
        // Detached before it is stopped, so that anything the item reports while stopping cannot
        // advance the rotation. The rotation itself is left as it is.
        item->set_frame_source_event_sink(nullptr);
        item->stop(given);
    }
    forget_blank_showings();
    renderer.reset();
    return NotImplemented;
}

Results Playlist::pause(std::shared_ptr<IFrameSourceRenderer> given)
{
    std::lock_guard lock(list_mutex);
    if (rotation.empty())
        return Failure;
    return rotation.front()->pause(given);
}

Results Playlist::get_frame(std::shared_ptr<IFrameSourceRenderer> given, std::shared_ptr<Frame>& out)
{
    Results result = Failure;
    std::shared_ptr<Frame> shown;
    {
        std::lock_guard lock(list_mutex);
        // The empty test must come first: held may start the rotation's front, which has to exist.
        if (rotation.empty() || held(given)) {
            last_frame.reset(); // nothing is drawn while a round that drew nothing is waited out
        } else {
            try {
                // Held here: the item may leave the rotation inside its own call.
                const auto current = rotation.front();
                current->prepare_without_waiting(cache());
                std::shared_ptr<Frame> frame;
                // A frame that comes with the item's end is not to draw: the next showing has begun.
                const Results pulled = current->get_frame(given, frame);
                // The item's end runs end_showing inside the call above and clears showing_drew.
                // Requiring Completion here keeps a frame that came with the end from being
                // credited to the next showing.
                if (pulled == Completion && frame)
                    showing_drew = true;
                if (pulled == Pending && !frame)
                    result = Pending; // the item's picture is still being made
                if (frame && rotation.empty())
                    return Failure; // the item ended the playlist
                if (frame) {
                    // Turns the item's own time into playlist time: a frame at 1500 ms in an item
                    // that starts at 4000 is at 5500. An item with no stored offset counts from 0.
                    const auto offset = start_offsets.find(rotation.front().get());
                    frame->playlist_position_ms = (offset == start_offsets.end() ? 0 : offset->second) + frame->pts_ms;
                    frame->playlist_duration_ms = total_duration_ms;
                    result = Completion;
                }
                // Stored even when empty, so a pull that brought nothing also clears the frame
                // handed out before.
                last_frame = frame;
            } catch (...) {
                result = Failure;
            }
        }
        shown = last_frame;
    }
    std::this_thread::yield();
    out = shown;
    return result;
}

Results Playlist::advance_to_target(std::shared_ptr<IFrameSource> target)
{
    if (!target)
        return ErrorInParams;
    std::lock_guard lock(list_mutex);
    if (rotation.empty())
        return Failure;
    // Taken before anything moves. The lone item is its own target, so without this flag the loop
    // below would end at once; with it the item is turned exactly once, then either restarted when
    // looping or dropped.
    const bool single = rotation.size() == 1;
    bool was_paused = false;
    // A full turn of the rotation reaches any item in it; more steps cannot.
    for (size_t steps = 0; rotation.front() != target || single; ++steps) {
        if (steps > rotation.size() + 1)
            return Failure;
        // While an item is set to repeat, nothing is moved here; transport switches the repeat off
        // for its own steps.
        if (!loop_single_) {
            // A counted reference: pop_front drops the rotation's own, and the item is still
            // stopped and deconstructed afterwards.
            const auto q = rotation.front();
            // A paused item is set playing again before it is stopped; the flag then carries the
            // pause over to the new front further down.
            q->get_paused(was_paused);
            if (was_paused)
                q->play(renderer);
            rotation.pop_front();
            // A departing item always stops and lets go of its decoder and frames, so that a
            // replay starts it from its beginning.
            if (loop_flag) {
                q->set_frame_source_event_sink(item_sink());
                rotation.push_back(q);
            }
            q->stop(renderer);
            // An item looping alone comes straight back: a still keeps its picture rather than
            // reading its file again (a stopped video has let go of its decoder already).
            if (!(single && loop_flag))
                q->deconstruct();
            // The outer sink hears of every item passed, so a move over two items reports two
            // advances. Exhaustion is reported when the item that left was the last.
            if (const auto outer = outer_sink())
                rotation.empty() ? outer->on_frames_exhausted() : outer->on_playlist_advance();
            if (single)
                break;
        }
        if (rotation.size() < 2)
            return Failure;
    }
    if (rotation.empty())
        return Failure;
    // Set by end_showing just before this advance when a whole round stayed blank; held then
    // starts the front from a later get_frame.
    if (held_until)
        return Completion; // the front starts once the wait is over
    start_front();
    if (was_paused)
        rotation.front()->pause(renderer);
    return Completion;
}

// Needs a rotation that is not empty; the front is used unchecked. Preparing comes before playing
// because adopt and earlier advances leave items deconstructed.
void Playlist::start_front()
{
    const auto front = rotation.front();
    front->prepare_without_waiting(cache());
    front->play(renderer);
}

// Deadlines are set and compared through this one function, so a renderer with its own clock
// governs the length of the pause.
std::chrono::steady_clock::time_point Playlist::clock_now(const std::shared_ptr<IFrameSourceRenderer>& on)
{
    std::shared_ptr<Clock> clock;
    if (on)
        on->GetClock(clock);
    return clock ? clock->now() : std::chrono::steady_clock::now();
}

// Must run before the rotation moves, since it counts against the rotation's present size. In a
// looping rotation of three, blank showings bring the count to 1, 2 and 3; the third meets the
// round, resets the count and sets the wait. One showing that drew puts the count back to 0.
void Playlist::end_showing()
{
    blank_showings = showing_drew ? 0 : blank_showings + 1;
    showing_drew = false;
    // A round is every item of the rotation once, or one showing of an item set to repeat.
    const size_t round = loop_single_ ? 1 : rotation.size();
    // Without looping a playlist of blank items simply runs out, so it needs no wait.
    if (!(loop_flag || loop_single_) || blank_showings < round)
        return;
    blank_showings = 0;
    held_until = clock_now(renderer) + kBlankRoundPause;
}

bool Playlist::held(const std::shared_ptr<IFrameSourceRenderer>& given)
{
    if (!held_until)
        return false;
    if (clock_now(given) < *held_until)
        return true;
    // Cleared before the front starts, so the wait ends once. The answer is then false, and the
    // same get_frame goes on to pull from the item just started.
    held_until.reset();
    start_front();
    return false;
}

void Playlist::forget_blank_showings()
{
    blank_showings = 0;
    showing_drew = false;
    held_until.reset();
}

void Playlist::on_frames_exhausted()
{
    {
        std::lock_guard lock(list_mutex);
        if (rotation.empty())
            return;
        // Comes before the restart or the advance, both of which look at held_until to decide
        // whether the next showing may start now.
        end_showing();
        auto target = rotation.front();
        if (loop_single_) {
            // The item starts again from its beginning, a single one too (an advance would
            // leave it stopped with nothing to restart it); a still keeps its picture.
            target->stop(renderer);
            if (!held_until)
                start_front();
        } else {
            // With a single item the target stays the front itself, which advance_to_target treats
            // as one turn: a restart when looping, the end of the playlist otherwise.
            if (rotation.size() > 1)
                target = rotation[1];
            advance_to_target(target);
        }
    }
    std::this_thread::yield();
}

void Playlist::on_dropped_frame()
{
    if (const auto outer = outer_sink())
        outer->on_dropped_frame();
}

// An advance reported by an item moves nothing here and is not passed on; the outer sink is told
// of this playlist's own advances by advance_to_target.
void Playlist::on_playlist_advance() {}

// The frame shared by all client steps: pick_target runs under the lock, with a rotation that is
// not empty, and any answer of its own but Completion ends the step before anything has moved. The
// final answer tells that a target was picked, not how the move went.
template <typename Move>
Results Playlist::transport(Move pick_target)
{
    // An item set to repeat would hold the rotation in place, so the repeat is off for the length
    // of the step and then put back.
    ScopedAtomicBoolToggler hold(&loop_single_, false);
    std::lock_guard lock(list_mutex);
    if (rotation.empty())
        return Failure;
    std::shared_ptr<IFrameSource> target;
    if (const Results picked = pick_target(target); picked != Completion)
        return picked;
    forget_blank_showings(); // the client's step starts its item at once
    // Read before the move, because advance_to_target resumes a paused item before stopping it
    // and, over several steps, remembers just the last item passed. Starts as false in case the
    // item does not answer.
    bool was_paused = false;
    rotation.front()->get_paused(was_paused);
    advance_to_target(target);
    if (was_paused && !rotation.empty())
        rotation.front()->pause(renderer);
    return Completion;
}

Results Playlist::next()
{
    return transport([this](std::shared_ptr<IFrameSource>& target) {
        // The lone item as target makes advance_to_target turn it once.
        target = rotation.size() == 1 ? rotation.front() : rotation[1];
        return Completion;
    });
}

Results Playlist::previous()
{
    return transport([this](std::shared_ptr<IFrameSource>& target) {
        // In a looping rotation the back is the item shown before the current one. From B, C, A
        // the target is A: B and C are passed in turn, each one stopped and moved to the back,
        // which leaves A, B, C.
        target = rotation.back();
        return Completion;
    });
}

// The index counts in the item list, not in the rotation, whose order shifts as it turns.
Results Playlist::seek_to_index(uint32_t index)
{
    {
        std::lock_guard lock(list_mutex);
        // Checked before transport, so an index out of range answers ErrorInParams even when
        // nothing has been played.
        if (index >= items.size())
            return ErrorInParams;
    }
    return transport([this, index](std::shared_ptr<IFrameSource>& target) {
        // Checked again, since the lock was released in between and another thread may have
        // removed items.
        if (index >= items.size())
            return ErrorInParams;
        target = items[index];
        // A looping rotation that does not hold the item (it was added after play) would turn
        // for ever looking for it.
        if (loop_flag && std::find(rotation.begin(), rotation.end(), target) == rotation.end())
            return Failure;
        return Completion;
    });
}

// Gives the current item's place in the item list, or 0 when nothing is current. A source listed
// twice gives its first place. A current item that was removed from the list gives the list's
// size, together with Failure.
Results Playlist::get_index(uint32_t& out)
{
    std::lock_guard lock(list_mutex);
    if (rotation.empty()) {
        out = 0;
        return Completion;
    }
    const auto found = std::find(items.begin(), items.end(), rotation.front());
    out = static_cast<uint32_t>(found - items.begin());
    return found == items.end() ? Failure : Completion;
}

Results Playlist::get_name(std::wstring&)
{
    std::lock_guard lock(list_mutex);
    return Failure;
}

Results Playlist::pump_audio(float rate)
{
    std::lock_guard lock(list_mutex);
    if (rotation.empty())
        return Failure;
    return rotation.front()->pump_audio(rate);
}

// With nothing current, `out` is left as the caller set it.
Results Playlist::get_paused(bool& out)
{
    std::lock_guard lock(list_mutex);
    if (rotation.empty())
        return Failure;
    return rotation.front()->get_paused(out);
}

Results Playlist::teardown_process()
{
    // Works on a copy, so the items are called without the lock and the list may be edited
    // meanwhile.
    Items all;
    {
        std::lock_guard lock(list_mutex);
        all = items;
    }
    for (const auto& item : all)
        item->teardown_process();
    return Completion;
}

Results Playlist::set_is_prelenticular(bool value)
{
    // Turning this on gives the present items a single view, one column by one row, with aspect 1.
    // Turning it off does not bring their former values back, and items added later are not
    // changed here.
    if (value) {
        Items all;
        {
            std::lock_guard lock(list_mutex);
            all = items;
        }
        for (const auto& item : all) {
            item->set_aspect(1.0f);
            item->set_cols(1);
            item->set_rows(1);
        }
    }
    prelenticular = value;
    return Completion;
}

// --- Queries ---

Results Playlist::video_frame_rate(float& fps)
{
    // With no items the answer is still Completion, and `fps` keeps the caller's value.
    if (const auto item = current_or_first()) {
        try {
            item->video_frame_rate(fps);
        } catch (...) {
            return Failure;
        }
    }
    std::this_thread::yield();
    return Completion;
}

Results Playlist::set_frame_source_event_sink(std::shared_ptr<IFrameSourceEventSink> sink)
{
    std::lock_guard lock(sink_mutex);
    event_sink = std::move(sink);
    return Completion;
}

Results Playlist::path(std::wstring& out)
{
    std::shared_ptr<IFrameSource> current;
    {
        std::lock_guard lock(list_mutex);
        // Unlike the size queries, this does not fall back to the first item: before a play, `out`
        // stays as it was and the answer is Completion.
        if (rotation.empty())
            return Completion;
        current = rotation.front();
    }
    try {
        current->path(out);
    } catch (...) {
        return Failure;
    }
    return Completion;
}

namespace {

// What the playlist's item answers, or `without` when it has none.
template <class T>
Results ask(const std::shared_ptr<IFrameSource>& item, Results (IFrameSource::*question)(T&), T& out, Results without)
{
    return item ? ((*item).*question)(out) : without;
}

} // namespace

// Read from an atomic, without the lock. It is the sum from the last time the rotation was built:
// 0 before that, and unchanged by later edits.
Results Playlist::duration_ms(long long& out)
{
    out = total_duration_ms;
    return Completion;
}

Results Playlist::GetParameters(std::shared_ptr<ParameterMap>& out)
{
    const auto item = current_or_first();
    return item ? item->GetParameters(out) : Aborted;
}

Results Playlist::SetParameters(std::shared_ptr<ParameterMap> parameters)
{
    const auto item = current_or_first();
    return item ? item->SetParameters(std::move(parameters)) : Aborted;
}

Results Playlist::rows(uint32_t& out)
{
    return ask(current_or_first(), &IFrameSource::rows, out, Aborted);
}

Results Playlist::cols(uint32_t& out)
{
    return ask(current_or_first(), &IFrameSource::cols, out, Aborted);
}

Results Playlist::aspect(float& out)
{
    return ask(current_or_first(), &IFrameSource::aspect, out, Aborted);
}

Results Playlist::view_count(uint32_t& out)
{
    return ask(current_or_first(), &IFrameSource::view_count, out, Aborted);
}

Results Playlist::width(uint32_t& out)
{
    return ask(current_or_first(), &IFrameSource::width, out, ErrorInParams);
}

Results Playlist::height(uint32_t& out)
{
    return ask(current_or_first(), &IFrameSource::height, out, ErrorInParams);
}

// Index 0 is the current item once there is a rotation, and the first listed item before.
Results Playlist::UpdateParameters(std::shared_ptr<ParameterMap> parameters)
{
    return UpdateParameters(0, std::move(parameters));
}

Results Playlist::UpdateParameters(int index, std::shared_ptr<ParameterMap> parameters)
{
    std::shared_ptr<IFrameSource> item;
    {
        std::lock_guard lock(list_mutex);
        // The index counts in the rotation while there is one. With items A, B, C and the rotation
        // at C, A, B, index 1 means A, not B.
        const size_t size = rotation.empty() ? items.size() : rotation.size();
        if (index < 0 || static_cast<size_t>(index) >= size)
            return Aborted;
        item = rotation.empty() ? items[static_cast<size_t>(index)] : rotation[static_cast<size_t>(index)];
    }
    std::shared_ptr<ParameterMap> held;
    if (item->GetParameters(held) != Completion || !held)
        return Aborted;
    // A copy: the render thread may be reading the held map.
    auto merged = copy_variant_map(held);
    // Given keys replace or join the held ones and the others keep their values; an empty pointer
    // sets an unchanged copy.
    if (parameters)
        for (const auto& [key, value] : *parameters)
            (*merged)[key] = value;
    return item->SetParameters(merged);
}

// --- Editing ---

Results Playlist::insert(unsigned position, std::shared_ptr<IFrameSource> source)
{
    if (!source)
        return ErrorInParams;
    {
        std::lock_guard lock(list_mutex);
        // A position equal to the size is allowed and appends; the caldra loader uses that.
        if (position > items.size())
            return Failure;
        try {
            adopt(source);
            items.insert(items.begin() + position, std::move(source));
        } catch (...) {
            return Failure;
        }
    }
    std::this_thread::yield();
    return Completion;
}

// An empty source is taken as nothing to add, where insert itself would answer ErrorInParams.
Results Playlist::push_front(std::shared_ptr<IFrameSource> source)
{
    return source ? insert(0, std::move(source)) : Completion;
}

Results Playlist::push_back(std::shared_ptr<IFrameSource> source)
{
    if (!source)
        return Completion;
    {
        std::lock_guard lock(list_mutex);
        try {
            adopt(source);
            items.push_back(std::move(source));
        } catch (...) {
        }
    }
    std::this_thread::yield();
    return Completion;
}

// Takes the item out of the list alone. If the rotation holds it too, it keeps its turn there, so
// removing the current item does not interrupt it. An empty list also answers Completion.
Results Playlist::pop_front()
{
    std::shared_ptr<IFrameSource> removed; // released after the lock
    {
        std::lock_guard lock(list_mutex);
        if (!items.empty()) {
            removed = items.front();
            items.erase(items.begin());
        }
    }
    std::this_thread::yield();
    return Completion;
}

Results Playlist::pop_back()
{
    std::shared_ptr<IFrameSource> removed;
    {
        std::lock_guard lock(list_mutex);
        if (!items.empty()) {
            removed = items.back();
            items.pop_back();
        }
    }
    std::this_thread::yield();
    return Completion;
}

Results Playlist::count(unsigned& out)
{
    {
        std::lock_guard lock(list_mutex);
        out = static_cast<unsigned>(items.size());
    }
    std::this_thread::yield();
    return Completion;
}

Results Playlist::loop(bool& out)
{
    out = loop_flag;
    std::this_thread::yield();
    return Completion;
}

// The flag is read whenever an item leaves the rotation, so a change during play takes effect at
// the next advance; items that left earlier do not return until the rotation is built again.
Results Playlist::set_loop(bool value)
{
    loop_flag = value;
    std::this_thread::yield();
    return Completion;
}

Results Playlist::get_uri(unsigned index, std::wstring& out)
{
    std::shared_ptr<IFrameSource> item;
    {
        std::lock_guard lock(list_mutex);
        if (index >= items.size())
            return Failure;
        // The copied pointer keeps the item alive when another thread removes it before its path
        // is read.
        item = items[index];
    }
    item->path(out);
    return Completion;
}

// --- Files ---

Results Playlist::save_to_m3u(const std::wstring& path)
{
    Items all;
    {
        std::lock_guard lock(list_mutex);
        all = items;
    }
    std::vector<std::wstring> media;
    for (const auto& item : all) {
        std::wstring medium;
        item->path(medium);
        // An item that gives no path still gets an entry, an empty line that read_m3u skips on
        // loading.
        media.push_back(std::move(medium));
    }
    return write_m3u(path, media);
}

// Adds to the items already there instead of replacing them. The file is read before the lock is
// taken, so a slow disk does not hold up the render thread.
Results Playlist::load_from_m3u(const std::wstring& path)
{
    std::vector<std::string> media;
    const Results read = read_m3u(path, media);
    // A missing file returns here with the looping flag untouched; any other result goes on with
    // the paths that were read and turns looping on.
    if (read == FileNotFound)
        return read;
    std::shared_ptr<IFileCache> items_from;
    {
        std::lock_guard lock(list_mutex);
        // Fetched once under the lock, which cache() requires, and then used for every source made
        // below.
        items_from = cache();
    }
    for (const auto& medium : media) {
        std::shared_ptr<IFrameSource> source;
        FrameSourceFactory::instance(medium, source, items_from);
        // A path that yields no source leaves the pointer empty, and push_back ignores it, so one
        // bad line does not end the load.
        push_back(source);
    }
    set_loop(true);
    return read;
}

Results Playlist::load_from_caldra_playlist(const std::wstring& path)
{
    CaldraPlaylist list;
    const Results read = load_caldra_playlist_json(path, list);
    // After a failed read no items are added, but looping is still turned on below.
    if (read != Failure) {
        std::shared_ptr<IFileCache> items_from;
        {
            std::lock_guard lock(list_mutex);
            items_from = cache();
        }
        for (const auto& entry : list.entries()) {
            std::string medium;
            try {
                transform_to(medium, entry.filename());
            } catch (...) {
                // A filename that cannot be converted skips its own entry, and the rest of the
                // list is still loaded.
                continue;
            }
            std::shared_ptr<IFrameSource> source;
            FrameSourceFactory::instance(medium, source, items_from);
            if (source) {
                unsigned at = 0;
                // The present size is the position that appends. Insert checks it again under its
                // own lock, so if items were removed in between, the position is refused rather
                // than used beyond the end.
                count(at);
                insert(at, source);
            }
        }
    }
    set_loop(true);
    return read;
}
