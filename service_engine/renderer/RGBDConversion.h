#pragma once
// An RGB-D still on its way to the display's picture, drawn a slice of views per pass so that
// the render thread goes on drawing every other window meanwhile: the quilt, its depth buffer
// and the next view to draw stay here between passes. A quilt of more pixels than a slice's
// work has each of its two buffers made in a pass of its own, before the first slice: on a
// software rasterizer making one costs as much as drawing a slice. The last slice is followed
// by the lenticular pass into the picture.
// Thread: the render thread of the renderer that made it; nothing is shared. Its targets are
// released through the GPU release poster, into the context that made them, whoever drops it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Results.h"
#include "core/Variant.h"

class FilterNet;
class FilterPlace;
class FilterTransitionRGBD;
class Frame;
class IFilterRenderer;
class IFrameSource;
class RenderTarget;
class Texture;

class RGBDConversion {
public:
    using TargetMaker = std::function<std::shared_ptr<RenderTarget>()>;
    // `make_quilt` makes the target of `quilt_pixels` pixels that receives the views
    // ("QUILT_VIEW"), at the first step; `view` receives the picture (named `view_place`).
    // `parameters` is the source's map as it stood at the start. `slice_work` bounds each slice
    // (see FilterTransitionRGBD::set_slice_work; 0 draws every view in one).
    RGBDConversion(std::shared_ptr<IFrameSource> source, std::shared_ptr<Frame> frame,
                   std::shared_ptr<VariantMap> parameters, TargetMaker make_quilt, uint64_t quilt_pixels,
                   std::shared_ptr<RenderTarget> view, const std::wstring& view_place, uint64_t slice_work);
    ~RGBDConversion();

    // Makes the next buffer, or draws the next slice and lets it rasterize while the caller goes
    // on: 1 while views remain;
    // 0 once the picture is made (a slice that drew nothing, as a pass with parameters out of
    // range, ends the quilt as it stands, as the one-go conversion did).
    Results step(const std::shared_ptr<IFilterRenderer>& renderer);

    // After the last step: the picture and the net that made it (its "QUILT_VIEW" readable).
    std::shared_ptr<Texture> picture() const;
    const std::shared_ptr<FilterNet>& finished_net() const { return finished_; }

    const std::shared_ptr<IFrameSource>& source() const { return source_; }
    const std::shared_ptr<Frame>& frame() const { return frame_; }
    // A value the quilt reads changed since the start (or the map went): the slices to come
    // would not match those drawn. Other keys may change freely.
    bool outdated(const std::shared_ptr<VariantMap>& parameters) const;
    int views_drawn_last() const { return views_drawn_last_; }

    // Set by the renderer: the pass that stepped it last.
    uint64_t stepped_in_pass = 0;

private:
    void finish(const std::shared_ptr<IFilterRenderer>& renderer);
    // Makes the quilt's buffers, one a step when they are large: true when this step was taken
    // by them.
    bool made_buffer();

    const std::shared_ptr<IFrameSource> source_;
    const std::shared_ptr<Frame> frame_;
    const std::vector<uint32_t> quilt_inputs_; // of the map as it stood at the start
    TargetMaker make_quilt_;
    const bool buffers_by_step_;
    std::shared_ptr<RenderTarget> quilt_target_;
    bool begun_ = false;
    bool depth_made_ = false;
    const std::wstring view_place_;
    std::shared_ptr<FilterTransitionRGBD> quiltify_;
    std::shared_ptr<FilterNet> slices_;   // the frame into the quilt
    std::shared_ptr<FilterNet> finished_; // the quilt into the picture, made by the last step
    std::shared_ptr<FilterPlace> view_;
    int views_drawn_last_ = 0;
};
