#pragma once
// The playlist: its items in the order they were added, and the rotation of the items still to
// be shown, whose front is the current item. Frame requests go to the current item; when an item
// runs out of frames the playlist advances the rotation, restarts the item or ends, and tells
// its own event sink (the renderer).
// Thread: the render thread plays, pulls frames and runs the transport; request threads and the
// main thread edit, load, save and update parameters. `list_mutex` guards every read and change
// of the items, the rotation, the start offsets, the last frame, the renderer and the cache. It
// is recursive: the render thread re-enters the playlist from inside an item's get_frame (an
// item's end, a still's conversion reading the playlist's parameters through the renderer).
// Request threads copy an item pointer out and call the item after releasing the lock; the
// render thread calls items under it. `sink_mutex` guards the outer sink.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "media/IFrameSourceEventSink.h"
#include "media/IPlaylist.h"

class Playlist : public IPlaylist, public IFrameSourceEventSink {
public:
    // A round of a looping playlist in which no item drew a frame (every one failed to load, say)
    // is followed by this wait, on the renderer's clock, before the next round starts.
    static constexpr std::chrono::seconds kBlankRoundPause{1};

    Playlist();
    ~Playlist() override;

    Results play(std::shared_ptr<IFrameSourceRenderer> renderer) override;
    // Stops every item and detaches it; forgets the renderer. Answers 3.
    Results stop(std::shared_ptr<IFrameSourceRenderer> renderer) override;
    Results pause(std::shared_ptr<IFrameSourceRenderer> renderer) override;
    Results get_frame(std::shared_ptr<IFrameSourceRenderer> renderer, std::shared_ptr<Frame>& frame) override;
    Results video_frame_rate(float& fps) override;
    Results set_frame_source_event_sink(std::shared_ptr<IFrameSourceEventSink> sink) override;
    Results path(std::wstring& out) override;
    Results duration_ms(long long& out) override;
    Results teardown_process() override;
    Results next() override;
    Results previous() override;
    Results seek_to_index(uint32_t index) override;
    Results get_index(uint32_t& out) override;
    Results get_name(std::wstring& out) override;
    Results pump_audio(float rate) override;
    Results get_paused(bool& out) override;
    // Keeps the cache the items are prepared with (the process's while none is given); 0.
    Results final_construct(std::shared_ptr<IFileCache> cache) override;
    // Lets every item go of what it prepared (a video its decoder thread, a still its image and
    // textures) and drops the last frame; the rotation stays. 0.
    Results deconstruct() override;
    Results GetParameters(std::shared_ptr<ParameterMap>& out) override;
    Results SetParameters(std::shared_ptr<ParameterMap> parameters) override;
    Results rows(uint32_t& out) override;
    Results cols(uint32_t& out) override;
    Results aspect(float& out) override;
    Results view_count(uint32_t& out) override;
    Results width(uint32_t& out) override;
    Results height(uint32_t& out) override;
    Results set_is_prelenticular(bool value) override;

    Results insert(unsigned position, std::shared_ptr<IFrameSource> source) override;
    Results push_front(std::shared_ptr<IFrameSource> source) override;
    Results push_back(std::shared_ptr<IFrameSource> source) override;
    Results pop_front() override;
    Results pop_back() override;
    Results count(unsigned& out) override;
    Results loop(bool& out) override;
    Results set_loop(bool value) override;
    Results save_to_m3u(const std::wstring& path) override;
    Results load_from_m3u(const std::wstring& path) override;
    Results load_from_caldra_playlist(const std::wstring& path) override;
    Results get_uri(unsigned index, std::wstring& out) override;
    Results UpdateParameters(std::shared_ptr<ParameterMap> parameters) override;
    Results UpdateParameters(int index, std::shared_ptr<ParameterMap> parameters) override;

    // IFrameSourceEventSink: what the current item reports from inside its get_frame.
    void on_dropped_frame() override;
    void on_frames_exhausted() override;
    void on_playlist_advance() override;

    // Moves the rotation until `target` is current (render thread, lock held or taken): 7 for
    // an empty target, 2 when it could not get there.
    Results advance_to_target(std::shared_ptr<IFrameSource> target);

private:
    using Items = std::vector<std::shared_ptr<IFrameSource>>;

    std::shared_ptr<IFileCache> cache();       // lock held
    std::shared_ptr<IFrameSourceEventSink> item_sink();
    std::shared_ptr<IFrameSourceEventSink> outer_sink();
    // The current item, else the first; empty when there are none.
    std::shared_ptr<IFrameSource> current_or_first();
    void adopt(const std::shared_ptr<IFrameSource>& source); // lock held
    Results build_rotation();                               // lock held
    template <typename Move>
    Results transport(Move pick_target);
    // Prepares and plays the rotation's front (lock held).
    void start_front();
    // The renderer's clock time (the steady clock's without one).
    static std::chrono::steady_clock::time_point clock_now(const std::shared_ptr<IFrameSourceRenderer>& on);
    // The current showing ended: counted when it drew nothing; a round of such showings holds
    // the next one back for kBlankRoundPause (lock held).
    void end_showing();
    // True while the next showing is held back; starts the front once the wait is over.
    bool held(const std::shared_ptr<IFrameSourceRenderer>& given);
    void forget_blank_showings();

    Items items;                                       // list_mutex
    std::deque<std::shared_ptr<IFrameSource>> rotation; // list_mutex
    std::unordered_map<const IFrameSource*, int64_t> start_offsets; // list_mutex
    std::atomic<int64_t> total_duration_ms{0};
    std::mutex sink_mutex;
    std::shared_ptr<IFrameSourceEventSink> event_sink; // sink_mutex
    std::recursive_mutex list_mutex;
    std::atomic<bool> loop_flag{false};
    std::shared_ptr<Frame> last_frame;   // list_mutex
    std::shared_ptr<IFrameSourceRenderer> renderer;  // list_mutex
    std::shared_ptr<IFileCache> items_cache; // list_mutex
    // What items report to: it forwards to this playlist without owning it, so items do not
    // keep their playlist alive.
    std::shared_ptr<IFrameSourceEventSink> forwarder;   // list_mutex
    // Showings ended in a row without a frame, whether the current one drew one, and the clock
    // time the next showing waits for after a round that drew nothing (list_mutex).
    size_t blank_showings = 0;
    bool showing_drew = false;
    std::optional<std::chrono::steady_clock::time_point> held_until;
};
