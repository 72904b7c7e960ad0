// The kept picture drawn again while the current source has no picture yet, and a readback's
// capture of what a pass drew.
#include "renderer/KeptPicture.h"

#include <utility>

#include "gpu/Image.h"
#include "gpu/Initialization.h"
#include "gpu/RenderTarget.h"
#include "gpu/Texture.h"
#include "graph/FilterNet.h"
#include "media/Frame.h"
#include "media/IFrameSource.h"
#include "renderer/Renderer.h"
#include "renderer/RendererFrameCycle.h"

namespace {

constexpr unsigned kGlRgba = 0x1908;        // GL_RGBA
constexpr unsigned kGlUnsignedByte = 0x1401; // GL_UNSIGNED_BYTE
const std::wstring kView = L"RENDERER_VIEW";

class KeptFrameSource : public IFrameSource {
public:
    KeptFrameSource(std::shared_ptr<Frame> frame, const SourceState& state) : frame_(std::move(frame)), state_(state)
    {
        SetParameters(state.parameters);
        if (state.rows)
            set_rows(*state.rows);
        if (state.cols)
            set_cols(*state.cols);
        if (state.aspect)
            set_aspect(*state.aspect);
    }
    Results play(std::shared_ptr<IFrameSourceRenderer>) override { return Completion; }
    Results stop(std::shared_ptr<IFrameSourceRenderer>) override { return Completion; }
    Results pause(std::shared_ptr<IFrameSourceRenderer>) override { return Completion; }
    Results get_frame(std::shared_ptr<IFrameSourceRenderer>, std::shared_ptr<Frame>& frame) override
    {
        frame = frame_;
        return frame ? Completion : Failure;
    }
    Results video_frame_rate(float& fps) override
    {
        fps = 0.0f;
        return Completion;
    }
    Results set_frame_source_event_sink(std::shared_ptr<IFrameSourceEventSink>) override { return Completion; }
    Results path(std::wstring& out) override
    {
        out.clear();
        return Completion;
    }
    Results duration_ms(long long& out) override
    {
        out = 0;
        return Completion;
    }
    Results teardown_process() override { return Completion; }
    Results width(uint32_t& out) override { return answer(state_.width, out); }
    Results height(uint32_t& out) override { return answer(state_.height, out); }

private:
    static Results answer(const std::optional<uint32_t>& value, uint32_t& out)
    {
        if (!value)
            return ErrorInParams;
        out = *value;
        return Completion;
    }
    const std::shared_ptr<Frame> frame_;
    const SourceState state_;
};

} // namespace

SourceState SourceState::of(IFrameSource* source)
{
    SourceState state;
    if (!source)
        return state;
    source->GetParameters(state.parameters);
    const auto put = [](auto& slot, auto value, Results answered) {
        if (answered == Completion)
            slot = value;
    };
    uint32_t n = 0;
    float a = 0.0f;
    put(state.rows, n, source->rows(n));
    put(state.cols, n, source->cols(n));
    put(state.width, n, source->width(n));
    put(state.height, n, source->height(n));
    put(state.aspect, a, source->aspect(a));
    return state;
}

std::shared_ptr<IFrameSource> kept_frame_source(std::shared_ptr<Frame> frame, const SourceState& state)
{
    return std::make_shared<KeptFrameSource>(std::move(frame), state);
}

std::shared_ptr<Image> read_place(FilterNet& net, const std::wstring& place)
{
    std::shared_ptr<RenderTarget> target;
    if (net.get_named_place_render_target(place, target) != Completion || !target)
        return nullptr;
    const auto texture = target->Texture();
    if (!texture)
        return nullptr;
    auto image = std::make_shared<Image>(texture->Width(), texture->Height(), texture->Format(), ORGANIZATION_FRAME,
                                         1, 1, 1.0f);
    return target->readback(image) == Completion ? image : nullptr;
}

// A pass of a source whose picture is still being made: the window keeps what it shows. It is
// drawn again for a readback, which reads it, and presented again only when the window lost it
// (exposed, resized, shown again). False when it is the background (or nothing yet), drawn as any
// background.
bool Renderer::show_kept_picture()
{
    auto& c = *cycle_;
    c.pending_pass = true;
    if (c.kept.kind == KeptPicture::LastFrame)
        replay_last_frame();
    const KeptPicture kept = c.kept; // the draws below set it again
    const auto in_window = [&](std::shared_ptr<const void> content, uint64_t run) {
        return c.on_screen && *c.on_screen == picture_of(std::move(content), run);
    };
    bool shown = false;
    switch (kept.kind) {
    case KeptPicture::Background:
    case KeptPicture::LastFrame: // not reached: one that cannot be drawn again leaves the background
        return false;
    case KeptPicture::Finished:
        shown = in_window(kept.finished, 0);
        c.converted_net = kept.net;
        show_finished(kept.finished);
        break;
    case KeptPicture::NetOutput:
        shown = in_window(kept.net, c.last_run_number);
        show_last_output(kept.net, nullptr);
        break;
    }
    if (shown)
        c.present = false;
    return true;
}

// The last frame drawn straight into the window runs through its net again, into the net's own
// output: from there it is drawn as often as the window needs it, and the frame goes. The window
// is not drawn here: it shows that picture already, unless it lost it meanwhile.
void Renderer::replay_last_frame()
{
    auto& c = *cycle_;
    const KeptPicture kept = std::exchange(c.kept, KeptPicture{});
    const bool in_window = c.on_screen && *c.on_screen == picture_of(kept.net, kept.run);
    ++c.net_executions;
    // The source the net reads may have moved on: it reads what its source said with the frame.
    const auto stand_in = kept_frame_source(kept.frame, kept.source);
    {
        std::lock_guard lock(c.source_lock);
        c.standing_in = stand_in;
    }
    const Results ran = kept.net->execute_standing_in(shared_from_this(), stand_in);
    {
        std::lock_guard lock(c.source_lock);
        c.standing_in.reset();
    }
    if (ran != Completion)
        return;
    SetRenderTarget(nullptr);
    c.last_run_number = c.net_executions;
    c.kept = KeptPicture::net_output(kept.net);
    if (in_window)
        c.on_screen = picture_of(kept.net, c.last_run_number);
}

// A readback reads only what this pass drew: a request made during a pass drawn straight into the
// window, or during one that drew nothing, is captured in the next, which draws again (the
// window's buffer after a swap holds nothing defined). While a still's picture is being made a
// request reads the kept one; a test run of the still waits for its own picture.
void Renderer::capture_readback()
{
    auto& c = *cycle_;
    const bool drew = c.window_begun || c.drawn_net;
    if (drew && !c.direct_pass && !(c.pending_pass && c.readback.test_armed()))
        c.readback.capture([this](const std::wstring& place) { return capture_place(place); });
}

std::shared_ptr<Image> Renderer::capture_place(const std::wstring& place)
{
    auto& c = *cycle_;
    if (c.drawn_net)
        return read_place(*c.drawn_net, place);
    // No net drew this pass: what the display shows is read from the window drawn in it, before
    // its swap; the other places of a finished picture from the net that made it.
    if (place != kView && c.converted_net)
        return read_place(*c.converted_net, place);
    const auto init = initialization();
    if (place != kView || !init || !c.window_begun)
        return nullptr;
    Image shown(static_cast<unsigned>(init->width), static_cast<unsigned>(init->height), PF_RGBA, ORGANIZATION_FRAME,
                1, 1, 1.0f);
    if (!shown.ImageData())
        return nullptr;
    ReadPixels(0, 0, shown.Width(), shown.Height(), kGlRgba, kGlUnsignedByte, shown.ImageData());
    return shown.Flip();
}
