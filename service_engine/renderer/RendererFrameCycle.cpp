// The platform-neutral frame cycle of every renderer: what PreRender, Render and PostRender do
// in each pass, the two operations that change what a renderer shows, and the renderer's side of
// its source's notifications.
#include "renderer/RendererFrameCycle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>
#include <tuple>
#include <utility>

#include "core/ILogger.h"
#include "core/Settings.h"
#include "graph/FilterNet.h"
#include "graph/FilterPlace.h"
#include "graph/FilterTransition.h"
#include "graph/FilterTransitionLenticular.h"
#include "graph/FilterTransitionRGBD.h"
#include "graph/FilterTransitionYUVtoRGB.h"
#include "gpu/Image.h"
#include "graph/OnScreenDisplay.h"
#include "media/Frame.h"
#include "media/IFrameSink.h"
#include "media/IFrameSource.h"
#include "media/IPlaylist.h"
#include "renderer/EncoderNet.h"
#include "renderer/IFrameCycleEvents.h"
#include "gpu/Initialization.h"
#include "renderer/InterRendererDependencies.h"
#include "renderer/ProcessOrchestrationEvents.h"
#include "renderer/RGBDConversion.h"
#include "gpu/Mesh.h"
#include "gpu/PixelBuffer.h"
#include "gpu/ProcessDisableSystemSleep.h"
#include "renderer/Renderer.h"
#include "gpu/Texture.h"
#include "renderer/IService.h"

namespace {

const std::wstring kRendererView = L"RENDERER_VIEW";
const std::wstring kPlaylistProgress = L"Playlist Progress";
// The work of one slice of an RGB-D conversion (see FilterTransitionRGBD::set_slice_work): one
// view of the default 8192 x 8192 quilt of 5 x 9 views, two of a 4096 one, every view of a
// small quilt.
constexpr uint64_t kRGBDSliceWork = 1'300'000;

// The quilt an RGB-D frame is turned into. Sources marked RGB-D carry 4096 for both sides; a
// missing, unusable or oversized value from outside falls back to that or to the largest side an
// image may have, rather than to a target that cannot be made.
std::pair<unsigned, unsigned> rgbd_quilt_size(const std::shared_ptr<VariantMap>& parameters)
{
    const auto side = [&](const wchar_t* key) {
        float value = 4096.0f;
        if (parameters)
            read_parameter(*parameters, key, value);
        if (!std::isfinite(value) || value < 1.0f)
            value = 4096.0f;
        return static_cast<unsigned>(std::min(value, static_cast<float>(Image::kMaxSide)));
    };
    return {side(L"quilt_size_x"), side(L"quilt_size_y")};
}

// Formats the lenticular pass can sample from a client's texture.
bool interop_format_supported(PixelFormats format)
{
    return format == PF_RGBA || format == PF_RGBA_INTEGER || format == PF_RGB10_A2;
}

bool parameter_is_one(const std::shared_ptr<VariantMap>& parameters, const std::wstring& key)
{
    int32_t value = 0;
    return parameters && read_parameter(*parameters, key, value) && value == 1;
}

// Hands the source a copy of its map with "updateRequested" back at 0 (maps are never edited in
// place: a net may still read the old one).
void clear_update_request(IFrameSource& source, const std::shared_ptr<VariantMap>& parameters)
{
    auto updated = copy_variant_map(parameters);
    (*updated)[L"updateRequested"] = Variant(0, L"updateRequested");
    source.SetParameters(updated);
}

// How far the medium of `frame` has played, in percent, as its playlist or its own times say;
// empty when neither tells.
std::optional<float> frame_progress(const Frame& frame)
{
    if (frame.playlist_position_ms >= 0 && frame.playlist_duration_ms > 0)
        return static_cast<float>(frame.playlist_position_ms) / static_cast<float>(frame.playlist_duration_ms) *
               100.0f;
    if (frame.duration_ms > 0)
        return static_cast<float>(frame.pts_ms) / static_cast<float>(frame.duration_ms) * 100.0f;
    return std::nullopt;
}

} // namespace

std::shared_ptr<IDisableSystemSleep> Renderer::make_keep_awake(std::shared_ptr<Initialization> init)
{
    return process_disable_system_sleep(std::move(init));
}

std::shared_ptr<FilterNet> Renderer::playback_net() const { return cycle_->playback_net; }
std::shared_ptr<FilterNet> Renderer::prelenticular_net() const { return cycle_->prelenticular_net; }

std::shared_ptr<IFrameCycleEvents> Renderer::find_orchestration(const std::wstring& guid)
{
    return process_orchestration_events(guid);
}

void Renderer::set_interop_texture(std::shared_ptr<Texture> texture, float value)
{
    {
        std::lock_guard lock(cycle_->interop_lock);
        cycle_->interop_texture = std::move(texture);
        cycle_->interop_value = value;
    }
    wake_loop();
}

std::shared_ptr<Texture> Renderer::interop_texture() const
{
    std::lock_guard lock(cycle_->interop_lock);
    return cycle_->interop_texture;
}

std::shared_ptr<IFrameSource> Renderer::current_source() const
{
    std::lock_guard lock(cycle_->source_lock);
    return cycle_->current_source;
}

Results Renderer::GetParameters(std::shared_ptr<VariantMap>& out)
{
    out.reset();
    // A source being started (a still converting itself inside its play) is still pending.
    std::shared_ptr<IFrameSource> source;
    {
        std::lock_guard lock(cycle_->source_lock);
        source = cycle_->standing_in ? cycle_->standing_in
                 : cycle_->pending_source ? cycle_->pending_source
                                          : cycle_->current_source;
    }
    if (!source || source->GetParameters(out) != Completion || !out) {
        out.reset();
        return Failure;
    }
    return Completion;
}

void Renderer::place_work(std::function<void()> item)
{
    // The render-thread id is written before the initialised flag, so it is read only after it.
    if (Initialized() && render_thread_id_ == std::this_thread::get_id()) {
        run_with_own_context(item);
        return;
    }
    {
        std::lock_guard lock(cycle_->work_lock);
        cycle_->work.push_back(std::move(item));
    }
    wake_loop();
}

void Renderer::run_with_own_context(const std::function<void()>& item)
{
    // A client-driven renderer draws in its client's context, which stays the client's.
    if (!threaded()) {
        item();
        return;
    }
    // The loop runs its commands after every window drew, with the last one's context current,
    // and what the work makes (a still's textures) exists only in the context it was made in.
    make_context_current();
    item();
    if (passing_ && passing_ != this)
        passing_->make_context_current();
}

void Renderer::wake_loop()
{
    dependencies_->service().wake_render_loop();
}

Results Renderer::SetFrameSource(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameCycleEvents> orchestration)
{
    set_source(std::move(source), std::move(orchestration), nullptr);
    return Completion;
}

void Renderer::set_source(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameCycleEvents> orchestration,
                          std::shared_ptr<IFrameSourceEventSink> events)
{
    place_work([self = shared_from_this(), source, orchestration, events] {
        std::shared_ptr<IFrameSource> replaced;
        std::shared_ptr<IFrameCycleEvents> replaced_owner;
        {
            std::lock_guard lock(self->cycle_->source_lock);
            replaced = std::exchange(self->cycle_->pending_source, source);
            replaced_owner = std::exchange(self->cycle_->pending_orchestration, orchestration);
        }
        self->end_if_abandoned(replaced, replaced_owner, self);
        if (source) {
            if (events)
                self->cycle_->transcode_events = events;
            source->set_frame_source_event_sink(events ? events : std::shared_ptr<IFrameSourceEventSink>(self));
            source->play(self);
        }
        if (orchestration)
            orchestration->broadcast_progress_start(kPlaylistProgress, L"Playlist on SetFrameSource");
    });
}

// What the transcode's source reports. A source set after the transcode started (a play that
// reached the render thread late) becomes current while the encoder still pulls the
// transcode's source, so its reports must not be taken for the current source's.
// Holds neither end: the source owns this, and the renderer owns the source.
class Renderer::TranscodeSourceEvents : public IFrameSourceEventSink {
public:
    TranscodeSourceEvents(std::weak_ptr<Renderer> renderer, std::weak_ptr<IFrameSource> source)
        : renderer_(std::move(renderer)), source_(std::move(source))
    {
    }
    void on_dropped_frame() override
    {
        if (const auto r = renderer_.lock())
            r->on_dropped_frame();
    }
    void on_frames_exhausted() override
    {
        const auto r = renderer_.lock();
        const auto s = source_.lock();
        if (r && s)
            r->transcode_source_exhausted(s);
    }
    void on_playlist_advance() override
    {
        const auto r = renderer_.lock();
        const auto s = source_.lock();
        if (r && s)
            r->transcode_source_advanced(s);
    }

private:
    const std::weak_ptr<Renderer> renderer_;
    const std::weak_ptr<IFrameSource> source_;
};

void Renderer::play_transcode_source(std::shared_ptr<IFrameSource> source)
{
    auto events = source ? std::make_shared<TranscodeSourceEvents>(weak_from_this(), source) : nullptr;
    set_source(std::move(source), nullptr, std::move(events));
}

void Renderer::transcode_source_exhausted(const std::shared_ptr<IFrameSource>& source)
{
    if (source == current_source()) {
        on_frames_exhausted();
        return;
    }
    // Not current: only the encoder pulled it, and the current source plays on.
    if (!cycle_->transcoder->end(source, Transcoder::Ending::Completed))
        return;
    source->complete();
    source->set_frame_source_event_sink(nullptr);
    std::this_thread::yield();
}

void Renderer::transcode_source_advanced(const std::shared_ptr<IFrameSource>& source)
{
    if (source == current_source()) {
        on_playlist_advance();
        return;
    }
    if (cycle_->transcoder->at_last_sink(source)) {
        transcode_source_exhausted(source);
        return;
    }
    cycle_->transcoder->advance(source);
    SetFocus(0.0f);
    std::this_thread::yield();
}

Results Renderer::ClearPlaylistFrameSource()
{
    if (!current_source())
        return Aborted;
    place_work([self = shared_from_this()] { self->clear_playlist_source(); });
    return Completion;
}

void Renderer::clear_playlist_source()
{
    auto& c = *cycle_;
    const auto source = current_source();
    auto* items = dynamic_cast<IPlaylist*>(source.get());
    if (!items)
        return;
    std::wstring first;
    unsigned count = 0;
    items->get_uri(0, first);
    items->count(count);
    if (first.find(L"default-quilt_qs5x9a1.78.jpg") != std::wstring::npos && count == 1)
        return; // the placeholder playlist keeps playing
    std::wstring guid;
    source->orchestration(guid);
    source->stop(shared_from_this());
    source->deconstruct(); // its stills let go of their pictures too; a replay prepares them again
    if (const auto owner = find_orchestration(guid)) {
        std::wstring name;
        owner->get_playlist_name(source, name);
        owner->broadcast_progress_end(kPlaylistProgress, L"User cleared playlist: " + name);
    }
    std::shared_ptr<IFrameCycleEvents> came_with;
    {
        std::lock_guard lock(c.source_lock);
        if (c.current_source == source)
            c.current_source.reset();
        came_with = c.current_orchestration;
    }
    end_if_abandoned(source, came_with, shared_from_this());
    c.last_announced_index = -1;
    c.last_announced_name.clear();
}

Results Renderer::Readback(FrameReadback::Done done, const std::wstring& place)
{
    const Results result = cycle_->readback.request(std::move(done), place);
    wake_loop();
    return result;
}

void Renderer::fail_undrawn_readback()
{
    if (!WillDrawPasses())
        cycle_->readback.fail();
}

Results Renderer::WithdrawReadback()
{
    cycle_->readback.withdraw();
    return Completion;
}

bool Renderer::WillDrawPasses() const
{
    const auto init = initialization();
    if (!init)
        return false;
    if (!init->threaded)
        return true;
    if (!dependencies_->serves(this))
        return false;
    const bool client_bound = init->shared_gl_context || init->metal_device;
    return requested_show_state_ || client_bound || cycle_->transcoder->running();
}

// The pending source becomes current, and what it replaced ends unless another renderer holds
// it; with no source left, nothing drawn for one is kept.
void Renderer::make_pending_source_current()
{
    auto& c = *cycle_;
    bool source_changed = false, no_source = false;
    std::shared_ptr<IFrameSource> replaced;
    std::shared_ptr<IFrameCycleEvents> replaced_owner;
    {
        std::lock_guard lock(c.source_lock);
        if (c.pending_source) {
            replaced = std::exchange(c.current_source, std::move(c.pending_source));
            c.pending_source.reset();
            replaced_owner = std::exchange(c.current_orchestration, c.pending_orchestration);
            source_changed = true;
        }
        no_source = !c.current_source;
    }
    end_if_abandoned(replaced, replaced_owner, shared_from_this());
    // The last conversion's net holds the still it converted (its full-size picture as a
    // texture): with nothing shown or about to be, nothing draws from it any more.
    if (no_source) {
        c.kept = KeptPicture{};
        c.last_prelenticular_net.reset();
        // The converted still's net, kept for reading the last pass's places back: a hidden
        // window draws no pass that would let it go.
        c.converted_net.reset();
        // A hidden window pulls nothing, so a conversion under way would stay with its quilt
        // until the window is shown again; with no source, nothing will pull it.
        c.rgbd_conversions.clear();
        // Nothing will be kept on screen from the net that ran last, and the cached nets hold
        // the source they pulled from, with its textures and their view target (a net is never
        // reused for another source). A client's texture is drawn through them while there is
        // no source.
        if (!interop_texture()) {
            c.last_run_net.reset();
            c.shown_net.reset();
            c.last_run_inputs = ShownInputs{};
            c.playback_net.reset();
            c.prelenticular_net.reset();
            c.playback_key.reset();
            c.prelenticular_key.reset();
            c.playback_source = c.prelenticular_source = nullptr;
            FilterTransitionRGBD::ReleaseGrid(*this);
            // Nothing draws from the textures the last draws sampled, and they would outlive the
            // targets they came from (a still's window-sized picture among them).
            release_sampled_textures();
        }
        c.prune_targets = true;
        c.let_go = c.let_go || c.had_source;
    }
    c.had_source = !no_source;
    if (source_changed) {
        release_sampled_textures();
        content_width_ = content_height_ = 0;
        c.keep_awake_failed = false;
    }
}

Results Renderer::PreRender()
{
    auto& c = *cycle_;
    // The nets replaced in the last pass are gone now that the window shows what replaced them:
    // the targets only they used go, so the sizes and places of nets gone do not stay.
    if (std::exchange(c.prune_targets, false))
        c.render_targets.drop_unused();
    const auto init = initialization();
    // Client-driven windows and windows sharing a client's context draw whenever their client
    // asks, shown or not.
    const bool client_bound = init && (init->shared_gl_context || init->metal_device);
    // A hidden window keeps transcoding: the test is made again once the work has run.
    const auto skipped = [&] { return !show_state_ && !c.transcoder->running() && threaded() && !client_bound; };
    const bool skip = skipped();

    // A hidden window neither delivers nor captures: a readback waits until it is shown.
    if (!skip) {
        auto [source, orchestration] = c.current();
        c.readback.deliver([&](std::shared_ptr<Image> captured) {
            if (!source)
                return;
            std::wstring path;
            source->path(path);
            const auto files =
                test_run_files(Settings::default_test_assets_folder(), path, init ? init->serial : std::wstring());
            compare_test_run(files, std::move(captured), orchestration.get());
        });
    }

    // Before the work, which may start a conversion (a still's play) in this pass.
    if (!skip)
        drop_unpulled_conversions();

    if (c.drop_playback_net) {
        c.drop_playback_net = false;
        c.playback_net.reset();
        c.playback_key.reset();
    }

    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(c.work_lock);
        work.swap(c.work);
    }
    for (auto& item : work)
        item();

    c.transcoder->install_pending();

    make_pending_source_current();

    if (skipped()) {
        keep_awake_.reset();
        return Aborted;
    }

    if (!current_source()) {
        keep_awake_.reset();
        c.keep_awake_failed = false;
    } else if (!keep_awake_ && !c.keep_awake_failed) {
        // A holder that cannot be had must not end the render thread.
        try {
            keep_awake_ = make_keep_awake(init);
        } catch (const std::exception& e) {
            c.keep_awake_failed = true;
            dependencies()->logger().log_message(ILogger::Warning, std::string("Keep-awake unavailable: ") + e.what());
        }
    }

    if (init && init->clock)
        init->clock->start_tick();
    return Completion;
}

std::shared_ptr<RenderTarget> Renderer::pooled_target(const std::wstring& place, unsigned width, unsigned height)
{
    return cycle_->render_targets.get(render_target_pool_key(place, width, height),
                                      [&] { return CreateRenderTarget(width, height, PF_RGBA); });
}

void Renderer::Repaint()
{
    cycle_->repaint = true;
    wake_loop();
}

bool Renderer::pass_presents() const
{
    return cycle_->present;
}

bool Renderer::take_let_go()
{
    return std::exchange(cycle_->let_go, false);
}

bool Renderer::rests_after_pass() const
{
    auto& c = *cycle_;
    if (c.present || c.repaint || c.transcoder->running() || c.readback.state() != FrameReadback::Idle ||
        interop_texture())
        return false;
    {
        std::lock_guard lock(c.source_lock);
        if (c.current_source || c.pending_source)
            return false;
    }
    std::lock_guard lock(c.work_lock);
    return c.work.empty();
}

uint64_t Renderer::window_draws() const
{
    return cycle_->window_draws;
}

void Renderer::begin_window_draw()
{
    auto& c = *cycle_;
    if (c.window_begun)
        return;
    c.window_begun = true;
    c.on_screen.reset();
    c.kept = KeptPicture{}; // cleared: the background, until the pass draws over it
    ++c.window_draws;
    clear_window();
}

ShownPicture Renderer::picture_of(std::shared_ptr<const void> content, uint64_t run) const
{
    unsigned width = 0, height = 0;
    GetWidth(width);
    GetHeight(height);
    return {std::move(content), run, width, height, {background_.r, background_.g, background_.b, background_.a}};
}

bool Renderer::keep_on_screen(const ShownPicture& picture)
{
    auto& c = *cycle_;
    const auto init = initialization();
    // A readback reads what the pass draws; the statistics change with every pass. A window that
    // shares a client's context is drawn whenever its client asks, as its client's windowing
    // tells it nothing of exposures.
    if (c.readback.state() != FrameReadback::Idle ||
        (init && (init->statistics_overlay || init->shared_gl_context || init->metal_device)))
        return false;
    if (!c.on_screen || !(*c.on_screen == picture))
        return false;
    c.present = false;
    return true;
}

Results Renderer::Render()
{
    auto& c = *cycle_;
    if (c.repaint.exchange(false))
        c.on_screen.reset();
    c.present = true;
    c.window_begun = false;
    c.pending_pass = false;
    const Results result = draw_picture();
    if (result == Pending && show_kept_picture())
        return result;
    // Nothing drawn: the window shows its background, presented once and then left there.
    if (c.present && !c.window_begun) {
        auto background = picture_of(nullptr, 0);
        if (!keep_on_screen(background)) {
            begin_window_draw();
            c.on_screen = std::move(background);
        }
    }
    return result;
}

// What a pass draws: the frame pulled from the source (or the client's texture as one), what
// came with it, and the output as it stood when it was pulled. Render thread, one pass.
struct PassFrame {
    std::shared_ptr<IFrameSource> source; // empty for a client's texture
    std::shared_ptr<Texture> interop;     // the client's texture, when that is the frame
    std::shared_ptr<VariantMap> parameters;
    std::shared_ptr<Frame> frame;
    FrameSummary summary = 0;
    bool update_requested = false;
    std::shared_ptr<const Initialization> init;
    unsigned out_width = 0, out_height = 0;

    bool planar_yuv() const
    {
        return frame_summary_is(summary, FRAME_SUMMARY_PLANAR_YUV | FRAME_SUMMARY_FULL_RANGE_YUV);
    }
    bool uyvy() const { return frame_summary_is(summary, FRAME_SUMMARY_UYVY); }
};

// The pass: the encoder's while transcoding; otherwise the frame is pulled, the net its layout
// needs is chosen (built once per layout), and run and drawn unless the window shows its picture.
Results Renderer::draw_picture()
{
    auto& c = *cycle_;
    c.drawn_net.reset();
    c.converted_net.reset();
    c.direct_pass = false;
    c.moved_on = false;
    const std::shared_ptr<IFrameSource> source = current_source();
    arm_test_of_new_source(source);
    // An advance or the end inside the run empties the transcoder's slot, hence the reference
    // taken first.
    if (const auto encoder = c.transcoder->encoder_net())
        return draw_encoder_pass(encoder);
    PassFrame pass;
    if (const Results pulled = pull_frame(source, pass); pulled != Completion)
        return pulled;
    bool prelenticular = false;
    if (source)
        source->is_prelenticular(prelenticular);
    if (!prelenticular && pass.frame->prelenticular_texture)
        return draw_finished_picture(pass);
    const auto net = prelenticular ? prelenticular_net_for(pass) : playback_net_for(pass);
    if (!net)
        return Failure;
    return run_and_draw(net, pass);
}

// A source seen for the first time runs its test when it is one: its pass is read back.
void Renderer::arm_test_of_new_source(const std::shared_ptr<IFrameSource>& source)
{
    auto& c = *cycle_;
    if (!source)
        return;
    std::wstring path;
    source->path(path);
    if (path == c.last_source_path)
        return;
    c.last_source_path = path;
    bool test = false;
    source->perform_test(test);
    if (test)
        c.readback.arm_test();
}

// Drawn over whatever this pass showed; a pass with nothing to draw shows no statistics.
Results Renderer::finish_drawn_pass()
{
    auto& c = *cycle_;
    const auto init = initialization();
    if (c.overlay && init && init->statistics_overlay)
        c.overlay->Render(frames_in_last_window(), dropped_frames());
    return Completion;
}

// While transcoding, the window shows what is being encoded.
Results Renderer::draw_encoder_pass(const std::shared_ptr<FilterNet>& encoder)
{
    auto& c = *cycle_;
    begin_window_draw();
    c.shown_net.reset();
    c.last_run_net.reset();
    c.ran_last_pass = false;
    ++c.net_executions;
    const std::shared_ptr<IFilterRenderer> self = shared_from_this();
    if (encoder->execute(self) == Completion) {
        c.transcoder->frame_encoded();
        SetRenderTarget(nullptr);
        encoder->draw_named_place_fullscreen(self, kRendererView, false);
        c.drawn_net = encoder;
        // Its target is drawn into again for the next frame only while the transcode runs, and
        // the net holds the sink: the picture is kept, not the net.
        std::shared_ptr<Texture> shown;
        encoder->get_named_place_texture(kRendererView, shown);
        if (shown)
            c.kept = KeptPicture::finished_picture(shown, nullptr);
    }
    return finish_drawn_pass();
}

// The source's frame, or the client's texture as one when there is no source. A source without
// a frame leaves nothing to keep on screen; Pending: one whose picture is still being made.
Results Renderer::pull_frame(const std::shared_ptr<IFrameSource>& source, PassFrame& pass)
{
    auto& c = *cycle_;
    pass.source = source;
    Results pulled = Completion;
    if (source) {
        source->GetParameters(pass.parameters);
        // `source` keeps the source alive: it may end itself inside the call.
        if ((pulled = source->get_frame(shared_from_this(), pass.frame)) != Completion)
            pass.frame.reset();
        // A playlist whose item ended in this pull has begun its next, whose first picture comes
        // in a later pass: the window keeps the last one meanwhile, not its background.
        if (pulled == Failure && c.moved_on && current_source() == source)
            pulled = Pending;
    } else if ((pass.interop = interop_texture())) {
        if (!interop_format_supported(pass.interop->Format())) {
            dependencies()->logger().log_message(
                ILogger::Error, L"Tried to interop a non-RGBA, non-RGBA_INTEGER, non-RGB10_A2 quilt -- not currently "
                                L"supported!");
            return Failure;
        }
        pass.frame = std::make_shared<Frame>(pass.interop);
    } else {
        return Failure;
    }
    if (!pass.frame) {
        c.shown_net.reset();
        c.last_run_net.reset();
        c.last_run_inputs = ShownInputs{};
        c.ran_last_pass = false;
        return pulled == Pending ? Pending : Failure;
    }
    pass.update_requested = parameter_is_one(pass.parameters, L"updateRequested");
    frame_summarize(pass.frame, pass.summary);
    pass.init = initialization();
    GetWidth(pass.out_width);
    GetHeight(pass.out_height);
    return Completion;
}

// A frame already in display layout is copied (or converted from YUV) into the view. Empty when
// nothing can be drawn (UYVY).
std::shared_ptr<FilterNet> Renderer::prelenticular_net_for(const PassFrame& pass)
{
    auto& c = *cycle_;
    const PrelenticularNetKey key{pass.planar_yuv(), pass.uyvy(), pass.frame->Width(), pass.frame->Height()};
    if (net_needs_rebuild(c.prelenticular_key, key, false) || c.prelenticular_source != pass.source.get()) {
        if (key.uyvy)
            return nullptr;
        auto entry = std::make_shared<FilterPlace>(pass.source, L"");
        std::shared_ptr<FilterPlace> view = std::make_shared<FilterPlace>(
            pooled_target(kRendererView, pass.out_width, pass.out_height), kRendererView);
        std::shared_ptr<FilterTransition> step;
        if (key.planar_yuv)
            step = std::make_shared<FilterTransitionYUVtoRGB>(L"");
        else
            step = std::make_shared<FilterTransition>(L"");
        entry->add_video_pin(step);
        step->add_video_pin(view);
        c.prelenticular_net = std::make_shared<FilterNet>(entry);
        c.prelenticular_key = key;
        c.prelenticular_source = pass.source.get();
        c.playback_net.reset();
        c.playback_key.reset();
        c.drop_playback_net = false;
        c.prune_targets = true;
    }
    c.last_prelenticular_net = c.prelenticular_net;
    return c.prelenticular_net;
}

// A converted still's finished texture is drawn as it is.
Results Renderer::draw_finished_picture(const PassFrame& pass)
{
    auto& c = *cycle_;
    const auto& texture = pass.frame->prelenticular_texture;
    if (pass.update_requested && pass.source)
        clear_update_request(*pass.source, pass.parameters);
    if (const auto& made = c.last_prelenticular_net) {
        std::shared_ptr<Texture> output;
        if (made->get_named_place_texture(kRendererView, output) != Completion)
            made->get_named_place_texture(L"CONVERSION_VIEW", output);
        if (output == texture)
            c.converted_net = made;
    }
    if (const auto progress = frame_progress(*pass.frame))
        c.progress_percent = *progress;
    return show_finished(texture);
}

// A finished picture, drawn unless the window shows it already; the cycle's converted net is
// the net that made it, when known.
Results Renderer::show_finished(const std::shared_ptr<Texture>& texture)
{
    auto& c = *cycle_;
    SetProgram(GetRGBAProgram(false));
    const nv::matrix4f identity;
    SetWorldTransform(identity);
    SetViewTransform(identity);
    SetProjectionTransform(identity);
    SetDiffuseTextureTransform(identity);
    SetRGBATexture(texture);
    // The finished texture is made once and never drawn into: the same texture is the same
    // picture.
    auto picture = picture_of(texture, 0);
    const bool kept = keep_on_screen(picture);
    if (!kept) {
        begin_window_draw();
        if (!c.quad)
            c.quad = GetFullScreenQuad(false);
        DrawMesh(c.quad, false, WINDING_CW);
        c.on_screen = std::move(picture);
    }
    c.kept = KeptPicture::finished_picture(texture, c.converted_net);
    return kept ? Completion : finish_drawn_pass();
}

// The net of an ordinary source's frames or a client's texture: rebuilt when the layout, the
// source or the asked-for update says so. Empty when nothing can be drawn (UYVY outside RGB-D).
std::shared_ptr<FilterNet> Renderer::playback_net_for(const PassFrame& pass)
{
    auto& c = *cycle_;
    const PlaybackNetKey key{parameter_is_one(pass.parameters, L"isRGBD"),
                             pass.planar_yuv(),
                             pass.uyvy(),
                             frame_summary_is(pass.summary, FRAME_SUMMARY_RECTANGLE),
                             pass.frame->Width(),
                             pass.frame->Height(),
                             pass.interop.get()};
    if (pass.update_requested && pass.source)
        clear_update_request(*pass.source, pass.parameters);
    if ((net_needs_rebuild(c.playback_key, key, pass.update_requested) || c.playback_source != pass.source.get()) &&
        !build_playback_net(pass, key))
        return nullptr;
    // What this net draws is no converted still: the last conversion (an RGB-D one holds a
    // quilt of the route's size) is not kept for a picture no longer shown.
    c.last_prelenticular_net.reset();
    return c.playback_net;
}

bool Renderer::build_playback_net(const PassFrame& pass, const PlaybackNetKey& key)
{
    auto& c = *cycle_;
    // A client texture is held as this pass's frame; the net keeps drawing it while the client
    // renders into the same texture.
    auto entry = pass.interop ? std::make_shared<FilterPlace>(pass.frame, L"")
                              : std::make_shared<FilterPlace>(pass.source, L"");
    const auto shape = playback_net_shape(key);
    const bool rgbd = shape == PlaybackNetShape::RGBD || shape == PlaybackNetShape::RGBDFromPlanarYUV;
    auto lenticular = rgbd ? std::make_shared<FilterTransitionLenticular>(key.frame_width, key.frame_height, L"")
                           : std::make_shared<FilterTransitionLenticular>(0, 0, L"");
    const auto quilt = quilt_place_for(shape, entry, key, pass.parameters);
    if (!quilt)
        return false;
    quilt->add_video_pin(lenticular);
    std::shared_ptr<FilterPlace> view =
        std::make_shared<FilterPlace>(pooled_target(kRendererView, pass.out_width, pass.out_height), kRendererView);
    lenticular->add_video_pin(view);
    c.playback_net = std::make_shared<FilterNet>(entry);
    c.playback_key = key;
    c.playback_source = pass.source.get();
    c.prelenticular_net.reset();
    c.prelenticular_key.reset();
    c.prune_targets = true;
    return true;
}

// The place whose quilt the lenticular pass reads, after the passes the shape puts before it;
// empty for a shape that draws nothing.
std::shared_ptr<FilterPlace> Renderer::quilt_place_for(PlaybackNetShape shape, const std::shared_ptr<FilterPlace>& entry,
                                                       const PlaybackNetKey& key,
                                                       const std::shared_ptr<VariantMap>& parameters)
{
    switch (shape) {
    case PlaybackNetShape::RGBDFromPlanarYUV:
        return quilt_from_rgbd(rgba_from_yuv(entry, key), parameters);
    case PlaybackNetShape::RGBD:
        return quilt_from_rgbd(entry, parameters);
    case PlaybackNetShape::PlanarYUV:
        return rgba_from_yuv(entry, key);
    case PlaybackNetShape::Quilt:
    case PlaybackNetShape::Interop:
        return entry;
    case PlaybackNetShape::None:
        break;
    }
    return nullptr;
}

std::shared_ptr<FilterPlace> Renderer::rgba_from_yuv(const std::shared_ptr<FilterPlace>& from,
                                                     const PlaybackNetKey& key)
{
    auto yuv = std::make_shared<FilterTransitionYUVtoRGB>(L"");
    auto rgba = std::make_shared<FilterPlace>(pooled_target(L"RGBA_VIEW", key.frame_width, key.frame_height),
                                              L"RGBA_VIEW");
    from->add_video_pin(yuv);
    yuv->add_video_pin(rgba);
    return rgba;
}

std::shared_ptr<FilterPlace> Renderer::quilt_from_rgbd(const std::shared_ptr<FilterPlace>& from,
                                                       const std::shared_ptr<VariantMap>& parameters)
{
    const auto [quilt_width, quilt_height] = rgbd_quilt_size(parameters);
    auto quiltify = std::make_shared<FilterTransitionRGBD>(L"");
    auto quilt = std::make_shared<FilterPlace>(pooled_target(L"QUILT_VIEW", quilt_width, quilt_height), L"QUILT_VIEW");
    from->add_video_pin(quiltify);
    quiltify->add_video_pin(quilt);
    return quilt;
}

// The values the passes read, as they stand now; after a run they are what it used.
ShownInputs Renderer::inputs_of(const PassFrame& pass) const
{
    const auto& frame = *pass.frame;
    ShownInputs in;
    in.frame = pass.frame;
    in.texture = frame.source_texture;
    std::copy(frame.planes.begin(), frame.planes.end(), in.planes.begin());
    in.parameters = pass.parameters;
    // Compared by their bits: a NaN from a broken calibration is still the same NaN.
    const auto put = [&in](auto value) {
        uint32_t word = 0;
        if constexpr (sizeof(value) == 8) {
            uint64_t wide = 0;
            std::memcpy(&wide, &value, 8);
            in.values.push_back(static_cast<uint32_t>(wide));
            in.values.push_back(static_cast<uint32_t>(wide >> 32));
        } else {
            std::memcpy(&word, &value, sizeof(value));
            in.values.push_back(word);
        }
    };
    put(frame.index);
    // A still's time moves on while its picture stays.
    if (!frame.fixed_picture())
        put(static_cast<uint64_t>(frame.pts_ms));
    for (const float value :
         {pitch_, slope_, center_, aspect_, focus_, background_.r, background_.g, background_.b, background_.a})
        put(value);
    for (const int value : {screen_w_, screen_h_, cell_pattern_mode_, vx_, vy_})
        put(value);
    for (const bool value : {view_dimming_, use_lenticular_.load(), pass.init && pass.init->statistics_overlay})
        put(value);
    put(pass.out_width);
    put(pass.out_height);
    for (const auto& cell : cells_)
        for (const float value :
             {cell.ROffsetX, cell.ROffsetY, cell.GOffsetX, cell.GOffsetY, cell.BOffsetX, cell.BOffsetY})
            put(value);
    return in;
}

// An unchanged picture is presented from the last output, or left in the window that shows it.
// A source that moved on inside this pull (a playlist at its next item) is pulled again by the
// net, which starts the next item in this pass, as every pass did before.
Results Renderer::run_and_draw(const std::shared_ptr<FilterNet>& net, const PassFrame& pass)
{
    auto& c = *cycle_;
    const auto& frame = pass.frame;
    // Only a CPU frame, or one whose texture keeps one picture (a still's), is known unchanged by
    // its identity: another texture may be drawn into by its owner between passes.
    const bool known = frame->Type() == 0 || frame->fixed_picture();
    bool unchanged = known && !pass.update_requested && !c.drop_playback_net && c.last_run_net == net &&
                     c.last_run_inputs == inputs_of(pass);
    if (unchanged && c.shown_net == net && frame->fixed_picture() && pass.source) {
        // A still's time runs through its pulls: it is pulled a second time, as the net's entry
        // place would, and drawn anew when that pull moved it on.
        std::shared_ptr<Frame> again;
        unchanged = pass.source->get_frame(shared_from_this(), again) == Completion && again == frame &&
                    !c.drop_playback_net;
    }
    if (unchanged && c.shown_net == net)
        if (const auto shown = show_last_output(net, frame.get()))
            return *shown;
    return run_net(net, pass, unchanged, known);
}

// The last output of `net` kept in the window, or drawn into it again; empty when it cannot be
// drawn and the net must run.
// `frame`: the frame of this pass, empty while the source has none yet.
std::optional<Results> Renderer::show_last_output(const std::shared_ptr<FilterNet>& net, const Frame* frame)
{
    auto& c = *cycle_;
    // The entry place that would have read this pass's frame is not run: its progress is
    // brought along here.
    if (frame)
        net->set_progress(frame_progress(*frame).value_or(0.0f));
    auto picture = picture_of(net, c.last_run_number);
    if (keep_on_screen(picture)) {
        c.drawn_net = net;
        c.ran_last_pass = false;
        c.kept = KeptPicture::net_output(net);
        return Completion;
    }
    begin_window_draw();
    SetRenderTarget(nullptr);
    if (net->draw_named_place_fullscreen(shared_from_this(), kRendererView, false) != Completion)
        return std::nullopt;
    c.drawn_net = net;
    c.ran_last_pass = false;
    c.on_screen = std::move(picture);
    c.kept = KeptPicture::net_output(net);
    return finish_drawn_pass();
}

// `known`: the frame is known by its identity, so the run's inputs are kept to recognise it.
Results Renderer::run_net(const std::shared_ptr<FilterNet>& net, const PassFrame& pass, bool unchanged, bool known)
{
    auto& c = *cycle_;
    const bool begun_before = c.window_begun;
    auto shown_before = std::make_pair(c.on_screen, c.kept);
    begin_window_draw();
    // A picture that changes from pass to pass goes straight into the window when nothing reads
    // "RENDERER_VIEW" in this pass; one that stopped changing is drawn into it, to be kept.
    const auto window = !unchanged && c.ran_last_pass && c.last_run_net == net &&
                                c.readback.state() == FrameReadback::Idle
                            ? window_target()
                            : nullptr;
    const bool direct = window && window->Width() == pass.out_width && window->Height() == pass.out_height &&
                        net->redirect_named_place_output(kRendererView, window) == Completion;
    c.shown_net.reset();
    c.last_run_net.reset();
    c.last_run_inputs = ShownInputs{};
    c.ran_last_pass = false;
    c.direct_pass = direct;
    ++c.net_executions;
    const std::shared_ptr<IFilterRenderer> self = shared_from_this();
    const Results ran = net->execute(self);
    if (direct)
        net->redirect_named_place_output(kRendererView, nullptr);
    if (ran != Completion && (ran == Pending || c.moved_on)) {
        // The source moved on inside the run (a playlist at its next item), whose picture is
        // still being made or comes in a later pass: nothing was drawn, and the window keeps
        // the last picture (the cleared buffer is not presented; whatever presents next draws
        // it whole).
        c.direct_pass = false;
        c.window_begun = begun_before;
        std::tie(c.on_screen, c.kept) = std::move(shown_before);
        return Pending;
    }
    if (ran == Completion) {
        SetRenderTarget(nullptr);
        c.last_run_number = c.net_executions;
        if (direct) {
            // The frame and its net are what draws it again; the net's output does not hold it.
            c.on_screen = picture_of(net, c.last_run_number);
            c.kept = KeptPicture::last_frame(net, pass.frame, SourceState::of(pass.source.get()), c.last_run_number);
        } else {
            net->draw_named_place_fullscreen(self, kRendererView, false);
            c.drawn_net = net;
            c.shown_net = net;
            c.on_screen = picture_of(net, c.last_run_number);
            c.kept = KeptPicture::net_output(net);
        }
        c.ran_last_pass = true;
        c.last_run_net = net;
        if (known)
            c.last_run_inputs = inputs_of(pass);
    }
    return finish_drawn_pass();
}

std::shared_ptr<Clock> Renderer::transcode_clock() const
{
    return cycle_->transcoder->clock();
}

uint64_t Renderer::net_executions() const
{
    return cycle_->net_executions;
}

Results Renderer::PostRender(bool)
{
    auto& c = *cycle_;
    auto [source, orchestration] = c.current();

    if (!c.transcoder->report_progress() && orchestration) {
        float progress = c.progress_percent;
        if (c.playback_net)
            c.playback_net->get_progress(progress);
        else if (c.prelenticular_net)
            c.prelenticular_net->get_progress(progress);
        orchestration->broadcast_progress_update(kPlaylistProgress, progress, L"frame update", 0.25f);
    }

    // An item whose picture is still being made (decoded, converted) is not playing yet: a client
    // told so would read back the picture before it.
    if (orchestration && !c.pending_pass && dynamic_cast<IPlaylist*>(source.get())) {
        uint32_t index = 0;
        std::wstring name;
        if (source->get_index(index) == Completion && orchestration->get_playlist_name(source, name) == Completion &&
            (orchestration != c.last_announced || static_cast<int32_t>(index) != c.last_announced_index ||
             name != c.last_announced_name)) {
            std::wstring tag;
            std::shared_ptr<VariantMap> parameters;
            if (source->GetParameters(parameters) == Completion && parameters)
                if (const auto found = parameters->find(L"tag"); found != parameters->end())
                    tag = found->second.wstring_value;
            c.last_announced = orchestration;
            c.last_announced_index = static_cast<int32_t>(index);
            c.last_announced_name = name;
            orchestration->broadcast_new_item_playing(name, index, tag);
        }
    }

    c.transcoder->run_cancellation();

    const auto init = initialization();
    if (init && init->clock)
        c.frame_end = init->clock->now();

    capture_readback();
    step_held_back_slices();
    c.direct_pass = false;

    c.frame_rate.frame_end(c.frame_end);
    return Completion;
}

float Renderer::frames_in_last_window() const { return cycle_->frame_rate.frames_in_last_window(); }
uint32_t Renderer::dropped_frames() const { return cycle_->dropped_frames.load(); }

void Renderer::on_dropped_frame()
{
    ++cycle_->dropped_frames;
}

void Renderer::on_frames_exhausted()
{
    auto& c = *cycle_;
    std::shared_ptr<IFrameSource> source;
    std::shared_ptr<IFrameCycleEvents> came_with;
    {
        std::lock_guard lock(c.source_lock);
        source.swap(c.current_source);
        came_with = c.current_orchestration;
    }
    c.transcoder->end(source, Transcoder::Ending::Completed);
    if (source)
        source->complete();
    c.drop_playback_net = true;
    if (source)
        source->set_frame_source_event_sink(nullptr);
    // This runs inside the source's own report: it ends in the next pass, not under its feet.
    if (source && came_with && came_with->abandoned()) {
        std::lock_guard lock(c.work_lock);
        c.work.push_back([this, source, came_with] { end_if_abandoned(source, came_with, shared_from_this()); });
    }
    c.last_announced.reset();
    c.last_announced_index = -1;
    c.last_announced_name.clear();
    std::this_thread::yield();
}

void Renderer::on_playlist_advance()
{
    cycle_->moved_on = true;
    // Past the last item's sink a looping playlist would be encoded into that file for ever.
    if (cycle_->transcoder->at_last_sink(current_source())) {
        on_frames_exhausted();
        return;
    }
    cycle_->transcoder->advance(current_source());
    cycle_->drop_playback_net = true;
    SetFocus(0.0f);
    std::this_thread::yield();
}

std::shared_ptr<FilterNet> Renderer::make_encoder_net(std::shared_ptr<IFrameSource> source,
                                                     std::shared_ptr<IFrameSink> sink)
{
    unsigned width = 0, height = 0;
    GetWidth(width);
    GetHeight(height);
    // Pooled, with its ring of readback buffers: clip after clip (and item after item) at one size
    // reuses them. One transcode runs at a time, and its net is closed before the next is built.
    return build_encoder_net(std::move(source), std::move(sink), pooled_target(L"TRANSCODE_VIEW", width, height));
}

Results Renderer::Transcode(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameSink> sink,
                            const std::wstring& name, const std::wstring& orchestration)
{
    return cycle_->transcoder->transcode(std::move(source), std::move(sink), name, orchestration);
}

Results Renderer::Transcode(std::shared_ptr<IPlaylist> playlist, const std::vector<std::shared_ptr<IFrameSink>>& sinks,
                            const std::wstring& name, const std::wstring& orchestration)
{
    return cycle_->transcoder->transcode_playlist(std::move(playlist), sinks, name, orchestration);
}

Results Renderer::TranscodeCancel(const std::wstring& orchestration, std::function<void()> done)
{
    return cycle_->transcoder->cancel(orchestration, std::move(done));
}

Results Renderer::on_orchestration_playlist_delete(std::shared_ptr<IPlaylist> playlist)
{
    if (!playlist)
        return ErrorInParams;
    bool was_pending = false;
    {
        std::lock_guard lock(cycle_->source_lock);
        if (cycle_->pending_source == playlist) {
            cycle_->pending_source.reset();
            was_pending = true;
        }
    }
    if (was_pending) { // played, but not on screen yet: it must not get there
        playlist->set_frame_source_event_sink(nullptr);
        playlist->stop(shared_from_this());
        playlist->cancel();
    }
    if (current_source() != playlist)
        return Completion;
    playlist->stop(shared_from_this());
    playlist->cancel();
    // The transcode of a deleted playlist did not complete.
    cycle_->transcoder->end(playlist, Transcoder::Ending::Cancelled);
    on_frames_exhausted();
    return Completion;
}

std::shared_ptr<Texture> Renderer::PooledTexture(unsigned width, unsigned height, PixelFormats format,
                                                 unsigned columns, unsigned rows, float aspect,
                                                 ::Organization organization)
{
    return cycle_->textures.get(texture_pool_key(width, height, format, columns, rows, aspect, organization), [&] {
        return CreateTexture(width, height, format, columns, rows, aspect, organization);
    });
}

std::shared_ptr<PixelBuffer> Renderer::PooledPixelBuffer(unsigned width, unsigned height, unsigned pitch)
{
    return cycle_->pixel_buffers.get(pixel_buffer_pool_key(width, height, pitch),
                                     [&] { return CreatePixelBuffer(width, height, pitch, nullptr); });
}

Results Renderer::ConvertRGBDToPrelenticular(std::shared_ptr<IFrameSource> source, std::shared_ptr<Frame> frame,
                                             std::shared_ptr<Texture>& out)
{
    std::shared_ptr<VariantMap> parameters;
    if (!source || !frame || source->GetParameters(parameters) != Completion || !parameters)
        return ErrorInParams;
    unsigned width = 0, height = 0;
    GetWidth(width);
    GetHeight(height);
    const auto [quilt_width, quilt_height] = rgbd_quilt_size(parameters);
    // Targets of their own, not pooled: the source keeps the picture while later conversions
    // make theirs, and the quilt stays readable through the last prelenticular net.
    auto make_quilt = [weak = weak_from_this(), w = quilt_width, h = quilt_height]() -> std::shared_ptr<RenderTarget> {
        const auto self = weak.lock();
        return self ? self->CreateRenderTarget(w, h, PF_RGBA) : nullptr;
    };
    return step_rgbd_conversion(std::make_shared<RGBDConversion>(source, frame, parameters, std::move(make_quilt),
                                                                 uint64_t(quilt_width) * quilt_height,
                                                                 CreateRenderTarget(width, height, PF_RGBA),
                                                                 kRendererView, kRGBDSliceWork),
                                out);
}

Results Renderer::ContinueRGBDConversion(std::shared_ptr<IFrameSource> source, std::shared_ptr<Texture>& out)
{
    const auto& list = cycle_->rgbd_conversions;
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c->source() == source; });
    if (!source || found == list.end())
        return Aborted;
    const auto conversion = *found;
    if (conversion->stepped_in_pass == cycle_->pass_number)
        return Pending; // one slice a pass: pulled again in the pass that started it
    std::shared_ptr<VariantMap> parameters;
    source->GetParameters(parameters);
    // The slices still to come would be drawn with other values than those drawn: again.
    if (conversion->outdated(parameters))
        return ConvertRGBDToPrelenticular(source, conversion->frame(), out);
    // A readback is captured at the end of this pass: the slice comes after the capture, which
    // would otherwise wait for it to rasterize.
    if (cycle_->readback.state() == FrameReadback::Requested && !conversion->finished_net()) {
        conversion->stepped_in_pass = cycle_->pass_number;
        cycle_->held_back_slices.push_back(conversion);
        return Pending;
    }
    return step_rgbd_conversion(conversion, out);
}

void Renderer::step_held_back_slices()
{
    auto& c = *cycle_;
    // A conversion that ends here hands its picture over when its source is pulled next.
    for (const auto& conversion : std::exchange(c.held_back_slices, {}))
        conversion->step(shared_from_this());
    SetRenderTarget(nullptr);
}

Results Renderer::step_rgbd_conversion(std::shared_ptr<RGBDConversion> conversion, std::shared_ptr<Texture>& out)
{
    auto& c = *cycle_;
    std::erase_if(c.rgbd_conversions, [&](const auto& kept) { return kept->source() == conversion->source(); });
    conversion->stepped_in_pass = c.pass_number;
    const Results stepped = conversion->step(shared_from_this());
    SetRenderTarget(nullptr);
    if (stepped == Pending) {
        c.rgbd_conversions.push_back(std::move(conversion));
        return Pending;
    }
    out = conversion->picture();
    c.last_prelenticular_net = conversion->finished_net();
    return Completion;
}

void Renderer::drop_unpulled_conversions()
{
    auto& c = *cycle_;
    ++c.pass_number;
    std::erase_if(c.rgbd_conversions, [&](const auto& kept) { return kept->stepped_in_pass + 1 < c.pass_number; });
}

Results Renderer::ConvertQuiltToPrelenticular(std::shared_ptr<Frame> frame, std::shared_ptr<Texture>& out)
{
    out.reset();
    if (!frame)
        return ErrorInParams;
    unsigned width = 0, height = 0;
    GetWidth(width);
    GetHeight(height);
    auto entry = std::make_shared<FilterPlace>(frame, L"");
    std::shared_ptr<FilterTransition> lenticular = std::make_shared<FilterTransitionLenticular>(0, 0, L"");
    // A target of its own, not pooled: the source keeps the picture as its frame's texture
    // while later conversions make theirs.
    std::shared_ptr<FilterPlace> view =
        std::make_shared<FilterPlace>(CreateRenderTarget(width, height, PF_RGBA), L"CONVERSION_VIEW");
    entry->add_video_pin(lenticular);
    lenticular->add_video_pin(view);
    auto net = std::make_shared<FilterNet>(entry);
    net->execute(shared_from_this());
    SetRenderTarget(nullptr);
    net->get_named_place_texture(L"CONVERSION_VIEW", out);
    cycle_->last_prelenticular_net = net;
    return Completion;
}

Results Renderer::SaveImageToFile(const std::string& path, void* pixels, PixelFormats format, unsigned long width,
                                  unsigned long height)
{
    if (!pixels || format != PF_RGBA || !Image::SizeAllowed(width, height))
        return Failure;
    Image image(static_cast<unsigned>(width), static_cast<unsigned>(height), PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    if (!image.ImageData())
        return Failure;
    std::memcpy(image.ImageData(), pixels, image.ByteSize());
    return image.SaveImage(path, true);
}

std::vector<std::shared_ptr<IFrameSource>> Renderer::frame_sources() const
{
    std::vector<std::shared_ptr<IFrameSource>> sources;
    std::lock_guard lock(cycle_->source_lock);
    for (const auto& source : {cycle_->current_source, cycle_->pending_source})
        if (source)
            sources.push_back(source);
    return sources;
}

bool Renderer::holds_source(const std::shared_ptr<IFrameSource>& source) const
{
    std::lock_guard lock(cycle_->source_lock);
    return source && (cycle_->current_source == source || cycle_->pending_source == source);
}

void Renderer::end_sources()
{
    std::pair<std::shared_ptr<IFrameSource>, std::shared_ptr<IFrameCycleEvents>> sources[2];
    {
        std::lock_guard lock(cycle_->source_lock);
        sources[0] = {std::move(cycle_->current_source), cycle_->current_orchestration};
        sources[1] = {std::move(cycle_->pending_source), cycle_->pending_orchestration};
        cycle_->current_source.reset();
        cycle_->pending_source.reset();
    }
    // Empty in the destructor, where no reference can be made any more.
    const auto self = weak_from_this().lock();
    for (const auto& [source, came_with] : sources) {
        if (!source)
            continue;
        source->set_frame_source_event_sink(nullptr);
        source->stop(self);
        source->deconstruct();
        end_if_abandoned(source, came_with, self);
    }
}

void Renderer::end_if_abandoned(const std::shared_ptr<IFrameSource>& source,
                                const std::shared_ptr<IFrameCycleEvents>& orchestration,
                                const std::shared_ptr<Renderer>& self)
{
    if (!source || !orchestration || !orchestration->abandoned() || holds_source(source))
        return;
    for (const auto& renderer : dependencies_->listed())
        if (renderer.get() != this && renderer->holds_source(source))
            return;
    source->set_frame_source_event_sink(nullptr);
    source->stop(self);
    source->deconstruct();
    source->cancel();
}

void Renderer::release_frame_cycle()
{
    auto& c = *cycle_;
    c.overlay.reset(); // holds a program: released here, on the GL thread
    FilterTransitionRGBD::ClearStaticData();
    // A transcode cannot outlive its renderer: its file is finished and its owner told.
    c.transcoder->abandon();
    c.transcode_events.reset();
    // Queued items hold the renderer: dropping them ends that cycle of references.
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(c.work_lock);
        work.swap(c.work);
    }
    work.clear();
    {
        std::lock_guard lock(c.source_lock);
        c.current_source.reset();
        c.pending_source.reset();
        c.current_orchestration.reset();
        c.pending_orchestration.reset();
    }
    c.rgbd_conversions.clear(); // their targets go to this context, still current here
    c.held_back_slices.clear();
    c.playback_net.reset();
    c.prelenticular_net.reset();
    c.last_prelenticular_net.reset();
    c.drawn_net.reset();
    c.shown_net.reset();
    c.last_run_net.reset();
    c.last_run_inputs = ShownInputs{};
    c.on_screen.reset(); // may hold a finished texture
    c.kept = KeptPicture{};
    c.playback_key.reset();
    c.prelenticular_key.reset();
    c.quad.reset();
    c.render_targets.clear();
    c.textures.clear();
    c.pixel_buffers.clear();
    set_interop_texture(nullptr, 1.0f);
}
