#pragma once
// A place of the filter graph: what a pass reads or writes (a frame source, a render target, a
// frame sink or one fixed frame), the transitions it feeds, and the frame bound by its last
// input binding, turned into textures by frame binding.
// Thread: the render thread, inside a run of its net; no lock. The last returned width and
// height are kept per thread, since windows driven by their clients render on threads of their
// own.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/Results.h"
#include "graph/FilterNet.h"

class Frame;
class IFrameSink;
class IFrameSource;
class Image;

enum FilterPlaceBindTypes : int {
    FilterPlaceBind_Input = 0,
    FilterPlaceBind_Output = 1,
};

enum FilterPlaceTypes : uint32_t {
    FilterPlace_Empty = 0,
    FilterPlace_FrameSource = 1,
    FilterPlace_RenderTarget = 2,
    FilterPlace_FrameSink = 3,
    FilterPlace_FixedFrame = 4,
};

class FilterPlace : public std::enable_shared_from_this<FilterPlace> {
public:
    using Transitions = std::list<std::shared_ptr<FilterTransition>>;

    FilterPlace() = default;
    FilterPlace(std::shared_ptr<IFrameSource> source, const std::wstring& name);
    FilterPlace(std::shared_ptr<RenderTarget> target, const std::wstring& name);
    FilterPlace(std::shared_ptr<IFrameSink> sink, const std::wstring& name);
    FilterPlace(std::shared_ptr<Frame> frame, const std::wstring& name);
    // Keeps the source beside the fixed frame but never consults it.
    FilterPlace(std::shared_ptr<IFrameSource> source, std::shared_ptr<Frame> frame, const std::wstring& name);
    virtual ~FilterPlace() = default;

    uint32_t PlaceType() const { return type_; }
    const std::wstring& Name() const { return name_; }
    std::shared_ptr<IFrameSource> frame_source() const { return read_source(); }
    std::shared_ptr<::RenderTarget> render_target() const { return target_; }
    std::shared_ptr<IFrameSink> frame_sink() const { return sink_; }
    std::shared_ptr<Frame> fixed_frame() const { return fixed_frame_; }
    std::shared_ptr<Frame> current_frame() const { return current_frame_; }
    // The sink-size image of a bound frame-sink output; empty while not bound as an output.
    std::shared_ptr<Image> readback_image() const;
    // A frame-sink place: queues the readback of `target` and hands its sink what the target
    // held kPicturesLate passes ago (every picture once, in order; a target that cannot queue is
    // read at once). 7 when the place has no sink or image, or there is no target; 2, nothing
    // encoded, when the target refuses to be read into the image (of another size); 4, nothing
    // read, once the place's external places are closed.
    static constexpr size_t kPicturesLate = 2;
    Results encode_from(const std::shared_ptr<::RenderTarget>& target);

    Results add_video_pin(std::shared_ptr<FilterTransition> transition);
    Results video_pins(Transitions& out);

    // Runs the transitions in order; the first non-zero result stops the place.
    Results execute(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer);
    Results bind(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer, FilterPlaceBindTypes type);
    Results unbind(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                   FilterPlaceBindTypes type);
    // Turns `frame` into textures of the net, hands them and the quilt layout to the renderer,
    // makes it the current frame and records the progress. 7 for an empty frame or renderer, or
    // a Hap frame without its colour plane (or with an alpha plane).
    Results frame_based_bind_source(std::shared_ptr<Frame> frame, std::shared_ptr<FilterNet>& net,
                                    std::shared_ptr<IFilterRenderer> renderer);

    Results expose_named_values(NamedPlaces& places, NamedTransitions& transitions);

    uint32_t width();
    uint32_t height();
    float aspect();

    Results close_external_places();

    // A render-target output bound as `target` in place of its own until reset (empty: its own
    // again); the place's texture then keeps its last picture.
    void redirect_output(std::shared_ptr<::RenderTarget> target) { redirect_ = std::move(target); }
    bool redirected() const { return redirect_ != nullptr; }
    // A source read in place of the place's own (its frames, layout and parameters) until reset
    // (empty: its own again).
    void stand_in(std::shared_ptr<IFrameSource> source) { stand_in_ = std::move(source); }

private:
    // Width (wide) or height of what the place holds, remembered for this thread.
    uint32_t extent(bool wide);
    void make_cpu_textures(const Frame& frame, FilterNet& net, IFilterRenderer& renderer);
    void upload_cpu_planes(Frame& frame, FilterNet& net);
    void release_frame(IFilterRenderer& renderer);

    uint32_t type_ = FilterPlace_Empty;
    std::shared_ptr<IFrameSource> source_;
    std::shared_ptr<::RenderTarget> target_;
    std::shared_ptr<::RenderTarget> redirect_;
    std::shared_ptr<IFrameSource> stand_in_;
    const std::shared_ptr<IFrameSource>& read_source() const { return stand_in_ ? stand_in_ : source_; }
    std::shared_ptr<IFrameSink> sink_;
    std::shared_ptr<Frame> fixed_frame_;
    // Kept between runs and reused while the sink's size stays (a 4K picture is 33 MB).
    std::shared_ptr<Image> readback_image_;
    bool readback_bound_ = false;
    // The target whose queued readbacks are this sink's next pictures.
    std::shared_ptr<::RenderTarget> reading_;
    bool refusal_logged_ = false; // a refused readback is logged once per place
    bool sink_closed_ = false;    // set by close_external_places: the sink takes no more pictures
    // Hands the sink every picture still queued, oldest first.
    void encode_queued();
    Transitions transitions_;
    std::wstring name_;
    std::shared_ptr<Frame> current_frame_;
};
