#pragma once
// The colour-and-depth layered renderer's settings and the arithmetic of its layered render:
// how the depth range is cut into layers, the depth offset of every layer of every tile, the
// horizontal shift of every view and the side of the square quilt.
// Thread: the setters and getters may come from any thread; `mutex_` guards the four settings
// and is held by a whole render of the concrete class.
#include <memory>
#include <mutex>
#include <vector>

#include "core/jMath.h"
#include "gpu/YUVConversion.h"

class Texture;

// How colour and depth share one frame. Only the alternative layouts (5 and 6) are told apart
// here; the others are stored and answered.
using DepthPosition = int;

class DipartiteColorAndDepth {
public:
    static constexpr float kDefaultInitialDepth = 0.0f;
    static constexpr unsigned kDefaultDepthLayers = 3;
    static constexpr float kDefaultDepthIncrement = -0.1f;
    static constexpr float kDefaultFieldOfView = 3.0f; // degrees

    virtual std::shared_ptr<Texture> RenderColorAndDepthToQuilt(std::shared_ptr<Texture> texture) = 0;
    // The YUV frames are converted with their frame's matrix and range (frame_yuv_conversion).
    virtual std::shared_ptr<Texture> RenderColorAndDepthToQuiltYUV(std::shared_ptr<Texture> y,
                                                                   std::shared_ptr<Texture> u,
                                                                   std::shared_ptr<Texture> v,
                                                                   YUVConversion conversion) = 0;
    virtual std::shared_ptr<Texture> RenderColorAndDepthToQuiltUYVY(std::shared_ptr<Texture> texture,
                                                                    YUVConversion conversion) = 0;
    virtual ::DepthPosition DepthPosition() const = 0;
    virtual unsigned Columns() const = 0;
    virtual unsigned Rows() const = 0;
    virtual unsigned Width() const = 0;
    virtual unsigned Height() const = 0;

    virtual void SetInitialDepth(float depth);
    virtual float InitialDepth() const;
    virtual void SetDepthLayers(unsigned layers);
    virtual unsigned DepthLayers() const;
    virtual void SetDepthIncrement(float increment);
    virtual float DepthIncrement() const;
    virtual void SetFieldOfView(float degrees);
    virtual float FieldOfView() const;

    // The depth range (low, high) of each layer: layer 0 holds the top of the scale, each next
    // one the 1/layers below it, floored at 0 (repeated subtraction, so the float steps show).
    static std::vector<nv::vec2<float>> LayerRanges(unsigned layers);
    // The depth offset of layer k of row j of a column, at [j * layers + k]. The offset starts
    // at `initial` in every column and is not reset between the rows of one column.
    static std::vector<float> DepthOffsets(float initial, float increment, unsigned layers, unsigned rows);
    // The horizontal shift of each of `views` tiles in drawing order (column-major), centred on
    // the middle view in steps of 1 / (2 * target width).
    static std::vector<float> ViewShifts(unsigned views, unsigned target_width);
    // The side of the square quilt target for a maximum texture size: at most 4096.
    static unsigned QuiltSide(int max_texture_size);

protected:
    DipartiteColorAndDepth() = default;
    // Not virtual: the object is always owned through a pointer made with its concrete type.
    ~DipartiteColorAndDepth() = default;

    float initial_depth_ = kDefaultInitialDepth;     // guarded by mutex_
    unsigned depth_layers_ = kDefaultDepthLayers;     // guarded by mutex_
    float depth_increment_ = kDefaultDepthIncrement; // guarded by mutex_
    float field_of_view_ = kDefaultFieldOfView;      // guarded by mutex_
    mutable std::mutex mutex_;
};
