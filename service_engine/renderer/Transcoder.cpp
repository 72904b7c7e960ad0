/*
 * Encodes a played source into one sink, or into several in turn for a playlist, one transcode at
 * a time. start stores the first sink as pending and plays the source, install_pending builds the
 * net that feeds it, and advance closes that net and makes the next sink pending. A transcode
 * finishes through end, abandon, run_cancellation or a failure seen by report_progress, which all
 * empty the state through stop. The state is guarded by the caller's recursive `lock_`; nets are
 * closed and the play and done callbacks run after the method's own hold on it is released.
 */
#include "renderer/Transcoder.h"

#include <cmath>

#include "gpu/Clock.h"
#include "graph/FilterNet.h"
#include "media/IFrameSink.h"
#include "media/IFrameSource.h"
#include "renderer/IFrameCycleEvents.h"

namespace {

const std::wstring kSyncProgress = L"Sync Progress";

std::wstring quoted(const std::wstring& name)
{
    return L"\"" + name + L"\"";
}

std::wstring ending_text(Transcoder::Ending how, const std::wstring& name)
{
    switch (how) {
    case Transcoder::Ending::Cancelled:
        return L"cancelled lenticular encoding of: " + quoted(name);
    case Transcoder::Ending::Failed:
        return L"failed lenticular encoding of: " + quoted(name);
    // Leaves the switch instead of returning inside it, so that the function ends in a return on
    // every path.
    case Transcoder::Ending::Completed:
        break;
    }
    return L"completed lenticular encoding of: " + quoted(name);
}

// Steps one frame of the sink's file per encoded frame.
std::shared_ptr<Clock> encoder_clock(IFrameSink& sink)
{
    const float rate = sink.fps();
    // A rate of 0, below 0, infinite or NaN gives no clock, and frame_encoded then has nothing to
    // step.
    if (!std::isfinite(rate) || rate <= 0.0f)
        return nullptr;
    return std::make_shared<Clock>(rate, ClockType_Stepped);
}

} // namespace

// Passes every call on and remembers a picture the sink could not take, so that a sink whose
// file never opened fails its transcode instead of letting it complete without a file.
class CheckedFrameSink : public IFrameSink {
public:
    explicit CheckedFrameSink(std::shared_ptr<IFrameSink> sink) : sink_(std::move(sink)) {}
    uint32_t width() override { return sink_->width(); }
    uint32_t height() override { return sink_->height(); }
    float fps() override { return sink_->fps(); }
    Results final_construct() override { return sink_->final_construct(); }
    Results encode(std::shared_ptr<Image>& image) override
    {
        const Results result = sink_->encode(image);
        // Other results are passed back without being remembered. The flag is not cleared, but
        // net_for wraps each sink anew, so one file's failure does not mark the next.
        if (result == Failure)
            failed_ = true;
        return result;
    }
    Results close() override { return sink_->close(); }
    bool failed() const { return failed_; }

private:
    const std::shared_ptr<IFrameSink> sink_;
    bool failed_ = false; // render thread, inside a run of the net
};

// `prepare` has to come before the net is closed and is skipped when there is none. A pending sink
// was not yet given to a net, so it is closed directly.
void Transcoder::Stopped::close()
{
    if (running && prepare)
        prepare();
    if (running)
        running->close_external_places();
    if (pending)
        pending->close();
}

Transcoder::Transcoder(std::recursive_mutex& lock, Lookup lookup, NetBuilder build, Play play)
    : lock_(lock), lookup_(std::move(lookup)), build_(std::move(build)), play_(std::move(play))
{
}

Transcoder::~Transcoder() = default;

std::shared_ptr<FilterNet> Transcoder::net_for(std::shared_ptr<IFrameSink> sink)
{
    // Kept here as well as in the net, because report_progress asks it whether a picture failed.
    sink_ = std::make_shared<CheckedFrameSink>(std::move(sink));
    return build_(source_, sink_);
}

Transcoder::Stopped Transcoder::stop()
{
    // Called with `lock_` held. What must be closed or called is moved out, so the caller can
    // unlock first; `before_close_` is copied because the next transcode needs it too.
    Stopped stopped{std::move(encoder_net_), std::move(pending_sink_), std::move(cancel_done_), before_close_};
    encoder_net_.reset();
    pending_sink_.reset();
    // A moved-from std::function is not sure to be empty, and a leftover here would count as a
    // cancellation of the next transcode.
    cancel_done_ = nullptr;
    owner_.reset();
    owner_guid_.clear();
    source_.reset();
    sink_.reset();
    clock_.reset();
    remaining_.clear();
    name_.clear();
    return stopped;
}

Results Transcoder::start(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameSink> sink,
                          const std::wstring& name, const std::wstring& orchestration,
                          std::deque<std::shared_ptr<IFrameSink>> remaining)
{
    {
        std::lock_guard guard(lock_);
        auto owner = lookup_(orchestration);
        if (!owner)
            return UnknownOrchestration;
        // A second transcode would take over the running one's file before it is finished.
        if (encoder_net_ || pending_sink_)
            return Failure;
        owner_ = std::move(owner);
        owner_guid_ = orchestration;
        source_ = source;
        remaining_ = std::move(remaining);
        name_ = name;
        // Must precede the move below, which leaves `sink` null. In a playlist the first sink's
        // rate sets the clock, and advance keeps it.
        clock_ = sink ? encoder_clock(*sink) : nullptr;
        pending_sink_ = std::move(sink);
        owner_->broadcast_progress_start(kSyncProgress, L"Started lenticular encoding of: " + quoted(name));
    }
    // Comes after the sink is pending and the guard is gone, so whatever playing triggers finds
    // the transcode already set up.
    play_(std::move(source));
    return Completion;
}

Results Transcoder::transcode(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameSink> sink,
                              const std::wstring& name, const std::wstring& orchestration)
{
    return start(std::move(source), std::move(sink), name, orchestration, {});
}

Results Transcoder::transcode_playlist(std::shared_ptr<IFrameSource> playlist,
                                       const std::vector<std::shared_ptr<IFrameSink>>& sinks, const std::wstring& name,
                                       const std::wstring& orchestration)
{
    if (sinks.empty())
        return ErrorInParams;
    // With three sinks the first starts at once and the other two wait here in order.
    std::deque<std::shared_ptr<IFrameSink>> remaining(sinks.begin() + 1, sinks.end());
    return start(std::move(playlist), sinks.front(), name, orchestration, std::move(remaining));
}

// Records the request and leaves the stopping to run_cancellation. The answer is Aborted when
// nothing runs, when another orchestration owns the transcode, or when a cancellation is already
// waiting.
Results Transcoder::cancel(const std::wstring& orchestration, std::function<void()> done)
{
    std::lock_guard guard(lock_);
    if (!lookup_(orchestration))
        return UnknownOrchestration;
    // Between two sinks of a playlist there is no net but a pending sink, and that still counts as
    // running.
    const bool runs = encoder_net_ || pending_sink_;
    if (!runs || orchestration != owner_guid_ || cancel_done_)
        return Aborted;
    // An empty callback still asks for the cancellation.
    cancel_done_ = done ? std::move(done) : [] {};
    return Completion;
}

void Transcoder::install_pending()
{
    std::shared_ptr<FilterNet> replaced;
    {
        std::lock_guard guard(lock_);
        if (!pending_sink_)
            return;
        replaced = std::move(encoder_net_);
        auto sink = std::move(pending_sink_);
        pending_sink_.reset();
        // Built under the lock, so no other thread sees both the net and the pending sink missing
        // and takes the transcode for finished.
        encoder_net_ = net_for(std::move(sink));
    }
    // Only an advance replaces a running net, and it closed that one already.
    if (replaced && !replaced->closed())
        replaced->close_external_places();
}

bool Transcoder::running()
{
    std::lock_guard guard(lock_);
    // False while the first or next sink is still pending, although start already refuses a second
    // transcode then.
    return encoder_net_ != nullptr;
}

std::shared_ptr<FilterNet> Transcoder::encoder_net()
{
    std::lock_guard guard(lock_);
    return encoder_net_;
}

std::shared_ptr<Clock> Transcoder::clock()
{
    std::lock_guard guard(lock_);
    return clock_;
}

void Transcoder::frame_encoded()
{
    std::lock_guard guard(lock_);
    if (clock_)
        clock_->step();
}

bool Transcoder::report_progress()
{
    std::unique_lock guard(lock_);
    if (!encoder_net_)
        return false;
    // Looked at before the progress, so a failed file is not reported as advancing. The end is
    // broadcast before stop clears the owner and the name.
    if (sink_ && sink_->failed()) {
        if (owner_)
            owner_->broadcast_progress_end(kSyncProgress, ending_text(Ending::Failed, name_));
        Stopped stopped = stop();
        guard.unlock();
        stopped.close();
        return true;
    }
    if (!owner_)
        return false;
    float progress = 0.0f;
    encoder_net_->get_progress(progress);
    owner_->broadcast_progress_update(kSyncProgress, progress, L"frame update", 0.25f);
    return true;
}

void Transcoder::run_cancellation()
{
    std::unique_lock guard(lock_);
    // cancel replaces an empty callback with one that does nothing, so this tests for a request,
    // and `done` can be called below without a check.
    if (!cancel_done_)
        return;
    Stopped stopped = stop();
    guard.unlock();
    stopped.close();
    stopped.done();
}

bool Transcoder::end(const std::shared_ptr<IFrameSource>& source, Ending how)
{
    std::unique_lock guard(lock_);
    // With no transcode `source_` is null, and a null argument would match it without the first
    // test. A second end for the same source stops here too, since stop cleared `source_`.
    if (!source || source != source_)
        return false;
    if (owner_)
        owner_->broadcast_progress_end(kSyncProgress, ending_text(how, name_));
    Stopped stopped = stop();
    guard.unlock();
    stopped.close();
    // A cancellation asked for in the meantime is answered: its transcode is over.
    if (stopped.done)
        stopped.done();
    return true;
}

void Transcoder::advance(const std::shared_ptr<IFrameSource>& source)
{
    std::shared_ptr<FilterNet> finished;
    {
        std::lock_guard guard(lock_);
        if (!encoder_net_ || !source || source != source_ || remaining_.empty())
            return;
        finished = std::move(encoder_net_);
        encoder_net_.reset();
        auto next = std::move(remaining_.front());
        remaining_.pop_front();
        // With sinks A, B and C, the first call closes A's net and makes B pending with C left.
        // Once C runs, `remaining_` is empty and a further call returns early, leaving the finish
        // to end.
        pending_sink_ = std::move(next);
    }
    finished->close_external_places();
}

bool Transcoder::at_last_sink(const std::shared_ptr<IFrameSource>& source)
{
    std::lock_guard guard(lock_);
    // True as soon as the last sink is pending, before its net is built.
    return source && source == source_ && (encoder_net_ || pending_sink_) && remaining_.empty();
}

void Transcoder::abandon()
{
    std::shared_ptr<IFrameSource> source;
    {
        std::lock_guard guard(lock_);
        // Copied because end takes a reference and stop resets `source_`. end compares again under
        // the lock, so a transcode of another source begun in between is left alone.
        source = source_;
    }
    if (source)
        end(source, Ending::Cancelled);
}

size_t Transcoder::remaining_sinks()
{
    std::lock_guard guard(lock_);
    return remaining_.size();
}
