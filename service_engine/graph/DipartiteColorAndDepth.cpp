/*
 * Keeps four render settings behind one mutex and, apart from them, works out layer ranges, depth
 * offsets, view shifts and the quilt side. The four calculations are static and touch no member,
 * so they take no lock. The accessors lock `mutex_` on each call, and std::mutex is not recursive,
 * so code that already holds it must read the fields directly.
 */
#include "graph/DipartiteColorAndDepth.h"

#include <algorithm>

void DipartiteColorAndDepth::SetInitialDepth(float depth)
{
    std::lock_guard lock(mutex_);
    initial_depth_ = depth;
}

float DipartiteColorAndDepth::InitialDepth() const
{
    std::lock_guard lock(mutex_);
    return initial_depth_;
}

void DipartiteColorAndDepth::SetDepthLayers(unsigned layers)
{
    std::lock_guard lock(mutex_);
    depth_layers_ = layers;
}

unsigned DipartiteColorAndDepth::DepthLayers() const
{
    std::lock_guard lock(mutex_);
    return depth_layers_;
}

void DipartiteColorAndDepth::SetDepthIncrement(float increment)
{
    std::lock_guard lock(mutex_);
    depth_increment_ = increment;
}

float DipartiteColorAndDepth::DepthIncrement() const
{
    std::lock_guard lock(mutex_);
    return depth_increment_;
}

void DipartiteColorAndDepth::SetFieldOfView(float degrees)
{
    std::lock_guard lock(mutex_);
    field_of_view_ = degrees;
}

float DipartiteColorAndDepth::FieldOfView() const
{
    std::lock_guard lock(mutex_);
    return field_of_view_;
}

std::vector<nv::vec2<float>> DipartiteColorAndDepth::LayerRanges(unsigned layers)
{
    std::vector<nv::vec2<float>> ranges;
    ranges.reserve(layers);
    float high = 1.0f;
    for (unsigned k = 0; k < layers; ++k) {
        // Three layers give about (0.667, 1), (0.333, 0.667) and (0, 0.333). With no layers the
        // loop does not run, so nothing is divided by zero.
        const float low = std::max(high - 1.0f / float(layers), 0.0f);
        ranges.emplace_back(low, high);
        high = low;
    }
    return ranges;
}

std::vector<float> DipartiteColorAndDepth::DepthOffsets(float initial, float increment, unsigned layers,
                                                        unsigned rows)
{
    std::vector<float> offsets;
    offsets.reserve(size_t(layers) * rows);
    float z = initial;
    for (unsigned j = 0; j < rows; ++j)
        for (unsigned k = 0; k < layers; ++k) {
            offsets.push_back(z);
            // With initial 0, increment -0.1 and 3 layers the steps are -0.2, -0.1 and 0: row 0
            // gets 0, -0.2, -0.3 and row 1 goes on with -0.3, -0.5, -0.6.
            z += increment * float(layers - 1 - k);
        }
    return offsets;
}

std::vector<float> DipartiteColorAndDepth::ViewShifts(unsigned views, unsigned target_width)
{
    std::vector<float> shifts;
    if (views == 0 || target_width == 0)
        return shifts;
    shifts.reserve(views);
    const float step = 1.0f / (2.0f * float(target_width));
    // Whole-number division: 4 views at width 100 start at -0.005 and run -0.005, 0, 0.005, 0.01,
    // so an even count has one more shift on the positive side.
    float shift = -step * float((views - 1) / 2);
    for (unsigned n = 0; n < views; ++n) {
        shifts.push_back(shift);
        shift += step;
    }
    return shifts;
}

unsigned DipartiteColorAndDepth::QuiltSide(int max_texture_size)
{
    if (max_texture_size <= 0)
        return 0;
    return max_texture_size > 4095 ? 4096u : unsigned(max_texture_size);
}
