#pragma once
// A renderer's transcode: the encoder graph that writes its own source (or each item of its own
// playlist) into frame sinks, the orchestration that asked for it and gets its progress, and the
// requested cancellation.
// Thread: the render thread runs the frame-cycle hooks; start and cancel come from any thread.
// Every field is guarded by the renderer-list lock handed to the constructor (recursive, held by
// the render loop's notifications). Sinks are closed and callbacks run after it is released.
// Encoder nets make GPU objects, so they are built only by `install_pending`, on the render
// thread: a start or an advance leaves the sink pending until then.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Results.h"

class Clock;
class FilterNet;
class IFrameCycleEvents;
class IFrameSink;
class IFrameSource;
class CheckedFrameSink;

class Transcoder {
public:
    using Lookup = std::function<std::shared_ptr<IFrameCycleEvents>(const std::wstring& orchestration)>;
    using NetBuilder =
        std::function<std::shared_ptr<FilterNet>(std::shared_ptr<IFrameSource>, std::shared_ptr<IFrameSink>)>;
    // Makes the source the renderer's pending source, without an orchestration.
    using Play = std::function<void(std::shared_ptr<IFrameSource>)>;

    // How a transcode ends, and the word its "Sync Progress" end event uses.
    enum class Ending { Completed, Cancelled, Failed };

    Transcoder(std::recursive_mutex& lock, Lookup lookup, NetBuilder build, Play play);
    ~Transcoder();
    // Run before a stopped transcode's nets are closed (on the closing thread, no lock held):
    // closing hands the sink the pictures still being read back, which needs the GL context.
    void set_before_close(std::function<void()> prepare) { before_close_ = std::move(prepare); }

    // 0; 11 when no orchestration has that GUID; 2 while a transcode runs (nothing changes).
    Results transcode(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameSink> sink, const std::wstring& name,
                      const std::wstring& orchestration);
    // Item i of the playlist goes into sink i. 7 for no sinks, else as the single form.
    Results transcode_playlist(std::shared_ptr<IFrameSource> playlist, const std::vector<std::shared_ptr<IFrameSink>>& sinks,
                               const std::wstring& name, const std::wstring& orchestration);
    // 0 (done runs after the next drawn pass); 11 for an unknown GUID; 4 when no transcode of
    // that orchestration runs or a cancellation is already asked for. Nothing changes but on 0.
    Results cancel(const std::wstring& orchestration, std::function<void()> done);

    // --- Frame-cycle hooks (render thread) ---
    // Builds the net for the pending sink and makes it the running one.
    void install_pending();
    bool running();
    // The running encoder net, for the pass to execute outside the lock.
    std::shared_ptr<FilterNet> encoder_net();
    // The time the transcode's source is pulled at: one frame period of the first sink's rate
    // further for each encoded frame, however long a pass takes. Empty while no transcode runs,
    // or for a sink without a rate of its own (the window's clock then times the source).
    std::shared_ptr<Clock> clock();
    // The pass's run of the encoder net handed the sink a frame.
    void frame_encoded();
    // Sends the "Sync Progress" update of a drawn pass; ends a transcode whose sink failed.
    // True when the transcode took the pass's progress event.
    bool report_progress();
    // Carries out a requested cancellation.
    void run_cancellation();
    // `source` ran out of frames (or its playlist went away): ends the transcode when it is the
    // transcode's own source. True when it did.
    bool end(const std::shared_ptr<IFrameSource>& source, Ending how);
    // `source` moved to its next item: the next sink takes it, when it is the transcode's own
    // playlist and sinks remain.
    void advance(const std::shared_ptr<IFrameSource>& source);
    // True when `source` is the transcode's own and its last sink has taken it: a looping
    // playlist never runs out, so moving on from there ends the transcode.
    bool at_last_sink(const std::shared_ptr<IFrameSource>& source);
    // The renderer goes away: a running transcode ends as cancelled and its sinks are closed.
    void abandon();

    size_t remaining_sinks();

private:
    struct Stopped {
        std::shared_ptr<FilterNet> running;
        std::shared_ptr<IFrameSink> pending;
        std::function<void()> done;
        std::function<void()> prepare;
        void close();
    };
    Results start(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameSink> sink, const std::wstring& name,
                  const std::wstring& orchestration, std::deque<std::shared_ptr<IFrameSink>> remaining);
    std::shared_ptr<FilterNet> net_for(std::shared_ptr<IFrameSink> sink); // lock held
    Stopped stop(); // lock held: empties the whole state

    std::recursive_mutex& lock_;
    const Lookup lookup_;
    const NetBuilder build_;
    const Play play_;

    std::shared_ptr<FilterNet> encoder_net_;
    std::shared_ptr<IFrameSink> pending_sink_; // its net is built by the next install_pending
    std::shared_ptr<IFrameCycleEvents> owner_;
    std::wstring owner_guid_;
    std::shared_ptr<IFrameSource> source_;
    std::shared_ptr<CheckedFrameSink> sink_;
    std::shared_ptr<Clock> clock_;
    std::deque<std::shared_ptr<IFrameSink>> remaining_;
    std::wstring name_;
    std::function<void()> cancel_done_;
    std::function<void()> before_close_; // set once, before the first transcode
};
