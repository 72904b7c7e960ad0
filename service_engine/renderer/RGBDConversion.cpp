/*
 * Turns one frame into a lenticular picture over repeated calls of step. Early steps may only
 * prepare buffers, later ones run a net that draws views into the quilt, and the last one also
 * runs a second net from the quilt into the view target. Progress is read from the members:
 * slices_ is set once the first net exists, finished_ once the second does.
 */
#include "renderer/RGBDConversion.h"

#include "graph/FilterNet.h"
#include "graph/FilterPlace.h"
#include "graph/FilterTransitionLenticular.h"
#include "graph/FilterTransitionRGBD.h"
#include "graph/IPassRenderer.h"
#include "gpu/OpenGLEncapsulation.h"
#include "gpu/RenderTarget.h"
#include "media/Frame.h"
#include "media/IFrameSource.h"

// Only a quilt larger than a non-zero slice_work gets its buffers step by step: 16,000,000 pixels
// against a slice_work of 4,000,000 does, 3,000,000 does not.
RGBDConversion::RGBDConversion(std::shared_ptr<IFrameSource> source, std::shared_ptr<Frame> frame,
                               std::shared_ptr<VariantMap> parameters, TargetMaker make_quilt, uint64_t quilt_pixels,
                               std::shared_ptr<RenderTarget> view, const std::wstring& view_place,
                               uint64_t slice_work)
    : source_(std::move(source)), frame_(std::move(frame)),
      quilt_inputs_(parameters ? FilterTransitionRGBD::quilt_inputs(*parameters) : std::vector<uint32_t>{}),
      make_quilt_(std::move(make_quilt)), buffers_by_step_(slice_work != 0 && quilt_pixels > slice_work),
      view_place_(view_place), quiltify_(std::make_shared<FilterTransitionRGBD>(L"", true)),
      view_(std::make_shared<FilterPlace>(std::move(view), view_place))
{
    quiltify_->set_slice_work(slice_work);
}

RGBDConversion::~RGBDConversion() = default;

bool RGBDConversion::outdated(const std::shared_ptr<VariantMap>& parameters) const
{
    return !parameters || FilterTransitionRGBD::quilt_inputs(*parameters) != quilt_inputs_;
}

// With a large quilt the first three calls return true (begin, colour target and net, depth) and
// the later ones false. With a small one the first call makes the target and the net and returns
// false, so that step draws at once.
bool RGBDConversion::made_buffer()
{
    // Begun wherever the still is played, perhaps between two passes: the buffers come in the
    // passes after, each in its own.
    if (buffers_by_step_ && !begun_) {
        begun_ = true;
        return true;
    }
    if (!slices_) {
        quilt_target_ = make_quilt_ ? make_quilt_() : nullptr;
        // Called once only; dropping it frees whatever it captured.
        make_quilt_ = nullptr;
        auto entry = std::make_shared<FilterPlace>(source_, frame_, L"");
        std::shared_ptr<FilterTransition> pass = quiltify_;
        entry->add_video_pin(pass);
        std::shared_ptr<FilterPlace> quilt_place = std::make_shared<FilterPlace>(quilt_target_, L"QUILT_VIEW");
        quiltify_->add_video_pin(quilt_place);
        slices_ = std::make_shared<FilterNet>(entry);
        return buffers_by_step_ && quilt_target_;
    }
    if (!depth_made_) {
        depth_made_ = true;
        if (quilt_target_)
            quilt_target_->ensure_depth(); // the first slice would make it otherwise
        return buffers_by_step_ && quilt_target_;
    }
    return false;
}

Results RGBDConversion::step(const std::shared_ptr<IFilterRenderer>& renderer)
{
    if (finished_)
        return Completion;
    if (made_buffer())
        return Pending;
    const Results ran = slices_->execute(renderer);
    views_drawn_last_ = quiltify_->views_drawn();
    // If 45 views went 9 a slice, four drawing steps would answer Pending and the fifth would fall
    // through to finish in the same step. A slice that failed or drew nothing falls through too,
    // so the conversion cannot stay pending forever.
    if (ran == Completion && views_drawn_last_ > 0 && !quiltify_->quilt_complete()) {
        // Drawn in the renderer's context, the slice is only queued: a flush starts it.
        if (const auto engine = std::dynamic_pointer_cast<IPassRenderer>(renderer))
            if (const auto gl = engine->gl_table())
                gl->Flush();
        return Pending;
    }
    finish(renderer);
    return Completion;
}

void RGBDConversion::finish(const std::shared_ptr<IFilterRenderer>& renderer)
{
    std::shared_ptr<FilterPlace> quilt = std::make_shared<FilterPlace>(quilt_target_, L"QUILT_VIEW");
    std::shared_ptr<FilterTransition> lenticular =
        std::make_shared<FilterTransitionLenticular>(frame_->Width(), frame_->Height(), L"");
    quilt->add_video_pin(lenticular);
    lenticular->add_video_pin(view_);
    finished_ = std::make_shared<FilterNet>(quilt);
    finished_->execute(renderer);
    slices_.reset(); // holds the source and its frame
    // Nothing depth-tests into the finished quilt again: its depth buffer, as large as the
    // quilt itself, goes now, and the quilt stays readable.
    if (quilt_target_)
        quilt_target_->release_depth();
}

// Looks the texture up by the name view_ was given in the constructor; empty until finish has run.
std::shared_ptr<Texture> RGBDConversion::picture() const
{
    std::shared_ptr<Texture> out;
    if (finished_)
        finished_->get_named_place_texture(view_place_, out);
    return out;
}
