/*
 * Implements the nodes of a filter graph: a place holds a frame source, a fixed frame, a render
 * target or a frame sink, and `type_` decides which one its methods use. Running a place runs its
 * transitions, which are handed the place itself. Bound as an input, a place puts textures into
 * the net and the renderer; bound as an output, it binds its target or prepares an image for
 * reading back. Each bind is paired with an unbind of the same kind, which undoes it. For sinks,
 * encode_from() queues readbacks and encodes them later in order, so closing must empty that queue
 * before the sink is closed.
 */
#include "graph/FilterPlace.h"

#include "core/ProcessLogger.h"
#include "graph/FilterTransition.h"
#include "graph/IFilterRenderer.h"
#include "gpu/Image.h"
#include "media/Frame.h"
#include "media/IFrameSink.h"
#include "media/IFrameSource.h"
#include "gpu/RenderTarget.h"
#include "gpu/Texture.h"

namespace {

// The last size any place returned on this thread (a source that cannot tell leaves it).
thread_local uint32_t lastWidth = 0;
thread_local uint32_t lastHeight = 0;

// Interlaced images give a texture of one field: half the rows, organisation of the field.
::Organization field_organization(::Organization organization)
{
    if (organization == ORGANIZATION_INTERLACED_TOP)
        return ORGANIZATION_FIELD_TOP;
    if (organization == ORGANIZATION_INTERLACED_BOTTOM)
        return ORGANIZATION_FIELD_BOTTOM;
    return organization;
}

unsigned field_height(unsigned height, ::Organization organization)
{
    const bool interlaced =
        organization == ORGANIZATION_INTERLACED_TOP || organization == ORGANIZATION_INTERLACED_BOTTOM;
    // An interlaced image of 1080 rows gives a texture of 540; an odd row count is rounded down.
    return interlaced ? height / 2 : height;
}

bool is_planar_yuv(FrameSummary summary)
{
    return frame_summary_is(summary, FRAME_SUMMARY_PLANAR_YUV | FRAME_SUMMARY_FULL_RANGE_YUV);
}

bool hap_planes_valid(const Frame& frame)
{
    // A colour plane is required and an alpha plane is refused, as only the colour plane is
    // uploaded.
    return frame.planes[FRAME_PLANE_HAP_COLOR] && !frame.planes[FRAME_PLANE_HAP_ALPHA];
}

void upload(const std::shared_ptr<Texture>& texture, const std::shared_ptr<Image>& image, PixelFormats format,
            ::Organization organization)
{
    if (!texture || !image)
        return; // a texture the renderer could not make, or a missing plane: nothing to upload
    // The image's full size and its own organisation are passed on, even where the texture was
    // made at field height by make_cpu_textures().
    texture->Update(0, 0, image->Width(), image->Height(), image->Pitch(), format, image->ImageData(),
                    image->Columns(), image->Rows(), image->Aspect(), organization);
}

} // namespace

FilterPlace::FilterPlace(std::shared_ptr<IFrameSource> source, const std::wstring& name)
    : type_(FilterPlace_FrameSource), source_(std::move(source)), name_(name)
{
}

FilterPlace::FilterPlace(std::shared_ptr<::RenderTarget> target, const std::wstring& name)
    : type_(FilterPlace_RenderTarget), target_(std::move(target)), name_(name)
{
}

FilterPlace::FilterPlace(std::shared_ptr<IFrameSink> sink, const std::wstring& name)
    : type_(FilterPlace_FrameSink), sink_(std::move(sink)), name_(name)
{
}

FilterPlace::FilterPlace(std::shared_ptr<Frame> frame, const std::wstring& name)
    : type_(FilterPlace_FixedFrame), fixed_frame_(std::move(frame)), name_(name)
{
}

// The place counts as a fixed frame even with a source: bind(), extent() and aspect() go by
// `type_` and so use `fixed_frame_`.
FilterPlace::FilterPlace(std::shared_ptr<IFrameSource> source, std::shared_ptr<Frame> frame, const std::wstring& name)
    : type_(FilterPlace_FixedFrame), source_(std::move(source)), fixed_frame_(std::move(frame)), name_(name)
{
}

std::shared_ptr<Image> FilterPlace::readback_image() const
{
    // The image outlives its binding so that it can be reused, so the flag decides whether it is
    // shown: it is handed out only between an output bind and its unbind.
    return readback_bound_ ? readback_image_ : nullptr;
}

Results FilterPlace::add_video_pin(std::shared_ptr<FilterTransition> transition)
{
    transitions_.push_back(std::move(transition));
    return Completion;
}

Results FilterPlace::video_pins(Transitions& out)
{
    out = transitions_;
    return Completion;
}

Results FilterPlace::execute(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer)
{
    // Holds the place for the whole run and is what each transition receives as its origin.
    // Transitions run in the order they were added, and the first result other than Completion
    // stops the rest. A place without transitions completes at once.
    const auto self = shared_from_this();
    for (const auto& transition : transitions_)
        if (const Results result = transition->execute(net, renderer, self); result != Completion)
            return result;
    return Completion;
}

Results FilterPlace::bind(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                          FilterPlaceBindTypes type)
{
    if (!renderer)
        return ErrorInParams;
    if (type == FilterPlaceBind_Input) {
        switch (type_) {
        case FilterPlace_FrameSource: {
            if (!read_source())
                return Failure;
            std::shared_ptr<Frame> frame;
            // The source's own result is passed on when it has no frame to give, and nothing has
            // been bound by then.
            if (const Results result = read_source()->get_frame(renderer->FrameSourceRenderer(), frame);
                result != Completion)
                return result;
            // The result is not looked at, so bind() answers Completion even if the frame could
            // not be used. `current_frame_` is then not set by this bind, and an unbind() that
            // finds it empty answers Aborted.
            frame_based_bind_source(frame, net, renderer);
            return Completion;
        }
        case FilterPlace_RenderTarget: {
            const auto texture = target_ ? target_->Texture() : nullptr;
            // Only `rgba` is replaced. The texture for uploads has a slot of its own and stays
            // ready for the next CPU frame.
            if (net)
                net->textures.rgba = texture;
            renderer->SetRGBATexture(texture);
            return Completion;
        }
        case FilterPlace_FixedFrame:
            frame_based_bind_source(fixed_frame_, net, renderer);
            return Completion;
        default:
            return ErrorInParams;
        }
    }
    if (type == FilterPlaceBind_Output) {
        switch (type_) {
        case FilterPlace_RenderTarget:
            // A redirect replaces the place's own target but does not make up for a missing one.
            // unbind() chooses between the two again, so the redirect must not change between bind
            // and unbind.
            if (!target_)
                return ErrorInParams;
            (redirect_ ? redirect_ : target_)->Bind();
            return Completion;
        case FilterPlace_FrameSink: {
            if (!sink_)
                return ErrorInParams;
            const uint32_t w = sink_->width(), h = sink_->height();
            // Made again only when the sink's size changes, so pictures of one size share a single
            // image. encode_from() compares the target's texture with this size.
            if (!readback_image_ || readback_image_->Width() != w || readback_image_->Height() != h)
                readback_image_ = std::make_shared<Image>(w, h, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
            readback_bound_ = true;
            return Completion;
        }
        default:
            return ErrorInParams;
        }
    }
    return Completion;
}

Results FilterPlace::unbind(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                            FilterPlaceBindTypes type)
{
    if (!renderer)
        return ErrorInParams;
    if (type == FilterPlaceBind_Input) {
        switch (type_) {
        case FilterPlace_RenderTarget:
            if (net)
                net->textures.rgba.reset();
            renderer->SetRGBATexture(nullptr);
            return Completion;
        case FilterPlace_FrameSource:
        case FilterPlace_FixedFrame:
            // Nothing was bound, or it has been released already. release_frame() depends on this
            // check, since it summarises the current frame.
            if (!current_frame_)
                return Aborted;
            release_frame(*renderer);
            return Completion;
        default:
            return ErrorInParams;
        }
    }
    if (type == FilterPlaceBind_Output) {
        switch (type_) {
        case FilterPlace_RenderTarget:
            if (!target_)
                return ErrorInParams;
            (redirect_ ? redirect_ : target_)->Unbind();
            return Completion;
        case FilterPlace_FrameSink:
            readback_bound_ = false; // the image itself is kept for the next picture
            return Completion;
        default:
            return ErrorInParams;
        }
    }
    return Completion;
}

void FilterPlace::release_frame(IFilterRenderer& renderer)
{
    // The summary is worked out again from the held frame, so the slots cleared are the ones
    // frame_based_bind_source() filled. Only the renderer lets go of the textures; the net keeps
    // its own for the next frame.
    FrameSummary summary = 0;
    frame_summarize(current_frame_, summary);
    if (frame_summary_is(summary, FRAME_SUMMARY_UYVY)) {
        renderer.SetUYVYTexture(nullptr);
    } else if (is_planar_yuv(summary)) {
        renderer.SetYTexture(nullptr);
        renderer.SetUTexture(nullptr);
        renderer.SetVTexture(nullptr);
    } else if (frame_summary_is(summary, FRAME_SUMMARY_RGBA)) {
        renderer.SetRGBATexture(nullptr);
    }
    current_frame_.reset();
}

void FilterPlace::make_cpu_textures(const Frame& frame, FilterNet& net, IFilterRenderer& renderer)
{
    auto& t = net.textures;
    // Any one of these being set stops the making of textures, so a later frame of another size or
    // format does not get new ones. A net therefore serves one shape of content.
    if (t.y || t.upload || t.uyvy)
        return; // made for the first frame of this net, then only updated
    const auto make = [&renderer](const Image& image, unsigned height, PixelFormats format,
                                  ::Organization organization) {
        return renderer.CreateTexture(image.Width(), height, format, image.Columns(), image.Rows(), image.Aspect(),
                                      organization);
    };
    switch (frame.pixel_format) {
    case FRAME_PIX_FMT_UYVY422:
        if (const auto& plane = frame.planes[FRAME_PLANE_UYVY])
            t.uyvy = make(*plane, plane->Height(), plane->Format(), plane->Organization());
        break;
    case FRAME_PIX_FMT_RGBA:
    case FRAME_PIX_FMT_BGRA:
        if (const auto& plane = frame.planes[FRAME_PLANE_RGBA])
            t.upload = make(*plane, field_height(plane->Height(), plane->Organization()),
                            frame.pixel_format == FRAME_PIX_FMT_RGBA ? PF_RGBA : PF_BGRA,
                            field_organization(plane->Organization()));
        break;
    case FRAME_PIX_FMT_RGB0:
        // The plane's own format is kept, and so is its full height: the halving for fields is
        // applied to RGBA, BGRA and planar YUV only.
        if (const auto& plane = frame.planes[FRAME_PLANE_HAP_COLOR])
            t.upload = make(*plane, plane->Height(), plane->Format(), plane->Organization());
        break;
    case FRAME_PIX_FMT_YUV420P:
    case FRAME_PIX_FMT_YUV422P:
    case FRAME_PIX_FMT_YUV444P:
    case FRAME_PIX_FMT_YUVJ420P:
    case FRAME_PIX_FMT_YUVJ422P:
    case FRAME_PIX_FMT_YUVJ444P: {
        const auto& luma = frame.planes[FRAME_PLANE_Y];
        // All three planes or none: with one missing, no texture is made, and a later complete
        // frame can still make them.
        if (!luma || !frame.planes[FRAME_PLANE_U] || !frame.planes[FRAME_PLANE_V])
            break;
        // The luma plane's organisation decides for all three planes, so they are halved together.
        // Interlaced 4:2:0 at 1920x1080 gives a luma texture of 540 rows and chroma textures of
        // 270.
        const ::Organization organization = luma->Organization();
        // The order of the slots must match planes 0, 1 and 2 of the frame, since one index serves
        // both.
        std::shared_ptr<Texture>* slots[] = {&t.y, &t.u, &t.v};
        for (unsigned k = 0; k < 3; ++k) {
            const Image& plane = *frame.planes[k];
            *slots[k] = make(plane, field_height(plane.Height(), organization), PF_RED,
                             field_organization(organization));
        }
        break;
    }
    default:
        break;
    }
}

void FilterPlace::upload_cpu_planes(Frame& frame, FilterNet& net)
{
    auto& t = net.textures;
    switch (frame.pixel_format) {
    case FRAME_PIX_FMT_UYVY422:
        if (t.uyvy && frame.planes[FRAME_PLANE_UYVY])
            upload(t.uyvy, frame.planes[FRAME_PLANE_UYVY], t.uyvy->Format(),
                   frame.planes[FRAME_PLANE_UYVY]->Organization());
        break;
    case FRAME_PIX_FMT_RGBA:
    case FRAME_PIX_FMT_BGRA:
    case FRAME_PIX_FMT_RGB0: {
        const auto& plane =
            frame.planes[frame.pixel_format == FRAME_PIX_FMT_RGB0 ? FRAME_PLANE_HAP_COLOR : FRAME_PLANE_RGBA];
        // The texture's own format is used, so the format chosen when it was made, RGBA or BGRA
        // for instance, also holds for each update.
        if (t.upload && plane)
            upload(t.upload, plane, t.upload->Format(), plane->Organization());
        // Set again for each frame, because a render-target input overwrites `rgba` and its unbind
        // empties it.
        t.rgba = t.upload;
        break;
    }
    case FRAME_PIX_FMT_YUV420P:
    case FRAME_PIX_FMT_YUV422P:
    case FRAME_PIX_FMT_YUV444P:
    case FRAME_PIX_FMT_YUVJ420P:
    case FRAME_PIX_FMT_YUVJ422P:
    case FRAME_PIX_FMT_YUVJ444P: {
        const auto& luma = frame.planes[FRAME_PLANE_Y];
        if (!luma)
            break;
        // upload() skips a missing texture or plane, so only luma needs a check here, for its
        // organisation.
        upload(t.y, frame.planes[FRAME_PLANE_Y], PF_RED, luma->Organization());
        upload(t.u, frame.planes[FRAME_PLANE_U], PF_RED, luma->Organization());
        upload(t.v, frame.planes[FRAME_PLANE_V], PF_RED, luma->Organization());
        break;
    }
    default:
        break;
    }
}

Results FilterPlace::frame_based_bind_source(std::shared_ptr<Frame> frame, std::shared_ptr<FilterNet>& net,
                                             std::shared_ptr<IFilterRenderer> renderer)
{
    if (!frame || !renderer || !net)
        return ErrorInParams;
    // Checked before any texture is made, so a refused frame leaves the net and the renderer as
    // they were.
    if (frame->pixel_format == FRAME_PIX_FMT_RGB0 && frame->Type() == 0 && !hap_planes_valid(*frame))
        return ErrorInParams;
    auto& t = net->textures;

    // Type 0 frames carry their pixels in planes and are uploaded into the net's textures. Type 2
    // frames in RGBA or BGRA bring a texture along, which is used without a copy; the
    // prelenticular one is preferred when there is one.
    if (frame->Type() == 0) {
        make_cpu_textures(*frame, *net, *renderer);
        upload_cpu_planes(*frame, *net);
    } else if (frame->Type() == 2 &&
               (frame->pixel_format == FRAME_PIX_FMT_RGBA || frame->pixel_format == FRAME_PIX_FMT_BGRA)) {
        t.rgba = frame->prelenticular_texture ? frame->prelenticular_texture : frame->source_texture;
    }

    FrameSummary summary = 0;
    frame_summarize(frame, summary);
    // The texture to take the layout from is the one that will be sampled. For planar YUV the luma
    // texture speaks for all three.
    std::shared_ptr<Texture> layout;
    if (frame_summary_is(summary, FRAME_SUMMARY_UYVY))
        layout = t.uyvy;
    if (is_planar_yuv(summary))
        layout = t.y;
    if (frame_summary_is(summary, FRAME_SUMMARY_RGBA))
        layout = t.rgba;

    // These defaults, a single view with aspect 1, hold when there is no texture and the source
    // does not write its own values.
    float aspect = 1.0f;
    uint32_t columns = 1, rows = 1;
    if (layout) {
        aspect = layout->Aspect();
        columns = layout->Columns();
        rows = layout->Rows();
    }
    if (type_ == FilterPlace_FrameSource && read_source()) { // the source's own layout beats the texture's
        read_source()->aspect(aspect);
        read_source()->rows(rows);
        read_source()->cols(columns);
    }
    // A frame without a summary has no texture slot to fill: the renderer, the current frame and
    // the progress stay unchanged, and the answer is still Completion.
    if (summary == 0)
        return Completion;

    renderer->SetAspect(aspect);
    renderer->SetVx(static_cast<int>(columns));
    renderer->SetVy(static_cast<int>(rows));
    if (frame_summary_is(summary, FRAME_SUMMARY_UYVY)) {
        renderer->SetUYVYTexture(t.uyvy);
    } else if (is_planar_yuv(summary)) {
        renderer->SetYTexture(t.y);
        renderer->SetUTexture(t.u);
        renderer->SetVTexture(t.v);
    } else if (frame_summary_is(summary, FRAME_SUMMARY_RGBA)) {
        renderer->SetRGBATexture(t.rgba);
    }
    // Held until unbind(), both to keep the frame alive while it is drawn and to tell
    // release_frame() which slots to clear.
    current_frame_ = frame;

    float progress = 0.0f;
    const float position = static_cast<float>(frame->playlist_position_ms);
    const float playlist = static_cast<float>(frame->playlist_duration_ms);
    const float pts = static_cast<float>(frame->pts_ms);
    const float duration = static_cast<float>(frame->duration_ms);
    // Progress is a percentage, and the playlist comes before the single item: position 30000 of
    // 120000 ms gives 25. With a negative position or no playlist duration the item's own time is
    // used, so pts 5000 of 20000 ms also gives 25. Without either duration it is 0, and the tests
    // keep both divisors above zero. The result is not clamped.
    if (frame->playlist_position_ms >= 0 && frame->playlist_duration_ms > 0)
        progress = position / playlist * 100.0f;
    else if (frame->duration_ms > 0)
        progress = pts / duration * 100.0f;
    net->set_progress(progress);
    return Completion;
}

Results FilterPlace::expose_named_values(NamedPlaces& places, NamedTransitions& transitions)
{
    // A place without a name is left out but its transitions are still walked. When two places
    // share a name, the one visited later replaces the earlier in the map.
    if (!name_.empty())
        places[name_] = shared_from_this();
    for (const auto& transition : transitions_)
        transition->expose_named_values(places, transitions);
    return Completion;
}

uint32_t FilterPlace::width()
{
    return extent(true);
}

uint32_t FilterPlace::height()
{
    return extent(false);
}

uint32_t FilterPlace::extent(bool wide)
{
    // A reference to the thread's shared value, so each answer is also stored for the next call.
    // If a target of width 1280 was asked last and a source then writes no width, that source
    // answers 1280 too. Missing targets, sinks and fixed frames store 0 instead.
    uint32_t& last = wide ? lastWidth : lastHeight;
    switch (type_) {
    case FilterPlace_FrameSource:
        if (read_source())
            wide ? read_source()->width(last) : read_source()->height(last);
        return last;
    case FilterPlace_RenderTarget: {
        const auto texture = target_ ? target_->Texture() : nullptr;
        last = texture ? (wide ? texture->Width() : texture->Height()) : 0;
        return last;
    }
    case FilterPlace_FrameSink:
        last = sink_ ? (wide ? sink_->width() : sink_->height()) : 0;
        return last;
    case FilterPlace_FixedFrame:
        last = fixed_frame_ ? (wide ? fixed_frame_->Width() : fixed_frame_->Height()) : 0;
        return last;
    default:
        return 0;
    }
}

float FilterPlace::aspect()
{
    if (type_ == FilterPlace_FixedFrame)
        return fixed_frame_ ? fixed_frame_->Aspect() : 0.0f;
    // Asked of the source itself, since its picture may have an aspect that width over height does
    // not give. Without a source the answer is 0.
    if (type_ == FilterPlace_FrameSource) {
        float value = 0.0f;
        if (read_source())
            read_source()->aspect(value);
        return value;
    }
    // Left for targets and sinks, whose aspect follows from their size: 1920 by 1080 gives about
    // 1.78. A zero side is ruled out before dividing.
    const uint32_t w = width(), h = height();
    if (w != 0 && h != 0)
        return static_cast<float>(w) / static_cast<float>(h);
    process_logger()->log_message(ILogger::Debug, L"Cannot calculate aspect ratio");
    return 0.0f;
}

Results FilterPlace::encode_from(const std::shared_ptr<::RenderTarget>& target)
{
    if (!sink_ || !target || !readback_image_)
        return ErrorInParams;
    // Closed while its net ran (the pull that ended an item handed out its last picture once
    // more): the picture is no part of this file, nor may it wait on the target for the next.
    if (sink_closed_)
        return Aborted;
    // Pictures of another target come first.
    if (reading_ != target)
        encode_queued();
    // Two ways lead to the sink. If the texture has the image's size and the target accepts, a
    // readback is started now and collected in a later call. Otherwise the picture is read back
    // and encoded within this call.
    const auto texture = target->Texture();
    const bool fits = texture && texture->Width() == readback_image_->Width() &&
                      texture->Height() == readback_image_->Height();
    if (!fits || target->start_readback() != Completion) {
        // Earlier pictures must reach the sink before this one, which is about to be encoded
        // directly.
        encode_queued();
        // A refused readback leaves the image holding the last picture: it is not encoded again.
        if (target->readback(readback_image_) != Completion) {
            // The flag is not cleared again here, so a target that refuses every picture logs one
            // line, not one per frame.
            if (!refusal_logged_)
                process_logger()->log_message(
                    ILogger::Error, L"The picture to encode could not be read back: left out of " + name_);
            refusal_logged_ = true;
            return Failure;
        }
        sink_->encode(readback_image_);
        return Completion;
    }
    reading_ = target;
    // Leaves at most `kPicturesLate` pictures under way, so a call may complete without encoding
    // anything: if the limit were 2, the first two calls would only queue and the third would
    // encode one. The loop ends only if finish_readback() shortens the queue, even when it fails.
    while (reading_->queued_readbacks() > kPicturesLate) {
        if (reading_->finish_readback(readback_image_) == Completion)
            sink_->encode(readback_image_);
        else
            process_logger()->log_message(ILogger::Error, L"A read-back picture could not be mapped");
    }
    return Completion;
}

// Collects and encodes all readbacks still queued on `reading_`, then lets that target go. It uses
// `sink_` without a check, so callers must have made sure there is one. A picture that cannot be
// mapped is logged and left out, and the rest still follow.
void FilterPlace::encode_queued()
{
    if (!reading_)
        return;
    while (reading_->queued_readbacks() > 0) {
        if (readback_image_ && reading_->finish_readback(readback_image_) == Completion)
            sink_->encode(readback_image_);
        else
            process_logger()->log_message(ILogger::Error, L"A read-back picture could not be mapped");
    }
    reading_.reset();
}

Results FilterPlace::close_external_places()
{
    // Pictures still on their way are part of the file.
    if (sink_) {
        // The order matters: queued pictures are encoded while the sink is still open, and the
        // flag set after closing makes encode_from() turn away later ones.
        encode_queued();
        sink_->close();
        sink_closed_ = true;
    }
    // Passed on whether or not this place has a sink, so that sinks further down the graph are
    // closed as well.
    for (const auto& transition : transitions_)
        transition->close_external_places();
    return Completion;
}
