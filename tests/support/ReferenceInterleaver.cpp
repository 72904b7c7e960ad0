/*
 * Computes on the CPU, in floating point, the picture that lenticular interleaving gives for a
 * quilt. For each pixel centre, subpixel_views finds where each colour channel falls across the
 * range of views, the chosen filter turns those positions into colours by way of views_colours,
 * view_channel and texel, and edge filtering and fading finish the pixel. The functions at the end
 * build matching inputs: a quilt of solid tiles, panel uniforms and subpixel cell offsets.
 */
#include "ReferenceInterleaver.h"

#include <algorithm>
#include <cmath>

namespace testsupport {

namespace {

// Based on floor, so negative input wraps upward: -0.25 gives 0.75.
float fract(float x) { return x - std::floor(x); }

float smoothstep(float e0, float e1, float x)
{
    const float h = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return h * h * (3.0f - 2.0f * h);
}

class Interleaver {
public:
    Interleaver(const RGBA8Image& quilt, const LenticularUniforms& u, QuiltTexture texture, float phase_shift)
        : quilt_(quilt), u_(u), rectangle_(texture == QuiltTexture::Rectangle), phase_shift_(phase_shift)
    {
    }

    RGBf pixel(float sx, float sy) const
    {
        const auto& m = u_.textureTransform;
        // Column-major matrix applied to (sx, sy, 1, 1), which is why the third and fourth columns
        // are both added.
        const float tx = m[0] * sx + m[4] * sy + m[8] + m[12];
        const float ty = m[1] * sx + m[5] * sy + m[9] + m[13];
        const RGBf v = subpixel_views(sx, sy);

        // Modes 2 and 3 differ only in reach, with 3 and 21 samples; an unknown mode leaves the
        // pixel black. A 2D quilt of one view skips filtering.
        int mode = u_.filter_mode;
        if (!rectangle_ && u_.tileCount == 1.0f)
            mode = 0;
        RGBf c = {0, 0, 0};
        if (mode == 0)
            c = views_colours(v, tx, ty);
        else if (mode == 1)
            c = linear(v, tx, ty);
        else if (mode == 2)
            c = gaussian(v, 1, tx, ty);
        else if (mode == 3)
            c = gaussian(v, 10, tx, ty);

        // Darkens channels near the ends of the view range. The parabola is 0 at v = 0.06, reaches
        // 1 at 0.15 and mirrors around 0.5; below 0.06 it is negative, which the final clamp turns
        // to black.
        if (u_.filter_edge == 1)
            for (int j = 0; j < 3; ++j)
                c[j] *= std::min(-0.7932489f + 14.0647f * v[j] - 14.0647f * v[j] * v[j], 1.0f);

        const float fade = edge_fade(tx, ty, sx, sy);
        for (auto& channel : c)
            channel = std::clamp(channel * fade, 0.0f, 1.0f); // a unorm target clamps
        return c;
    }

private:
    // Call only with a positive subpixelCellCount, as the final modulo divides by it. Patterns 2
    // and 4 depend on the texture kind. The modulo folds a pattern with more cells than supplied:
    // cell 3 of 2 becomes 1.
    int cell(float sx, float sy) const
    {
        const int x = static_cast<int>(sx * u_.screenW);
        const int y = static_cast<int>(sy * u_.screenH);
        int cell = 0;
        switch (u_.cellPatternType) {
        case 1: cell = (x % 2 == y % 2) ? 0 : 1; break;
        case 2: cell = rectangle_ ? y % 4 : x % 2; break;
        case 3: cell = (y + 2 * (x % 2)) % 4; break;
        case 4: cell = rectangle_ ? x % 2 : y % 2; break;
        default: break;
        }
        return cell % u_.subpixelCellCount;
    }

    RGBf subpixel_views(float sx, float sy) const
    {
        RGBf v;
        for (int j = 0; j < 3; ++j) {
            if (u_.subpixelCellCount > 0) {
                // Six floats per cell, an x and y offset for each channel: green of cell 2 reads
                // entries 14 and 15.
                const float* offsets = &u_.subpixelData[static_cast<size_t>(cell(sx, sy)) * 6 + j * 2];
                v[j] = (sx + offsets[0]) + (sy + offsets[1]) * u_.slope;
            } else {
                v[j] = sx + j * u_.subpixelSize + sy * u_.slope;
            }
            // Staying below 1 keeps the view index in range: with 45 views, 1.0 would select view
            // 45, while 0.999999 selects 44.
            v[j] = std::clamp(1.0f - fract(v[j] * u_.pitch - u_.center + phase_shift_), 0.00001f, 0.999999f);
        }
        return v;
    }

    // Channel j of the texel at quilt coordinate (u, v), nearest texel, edges clamped.
    float texel(float u, float v, int j) const
    {
        // Rectangle coordinates scale to the last texel, 2D ones to the full size: for width 100,
        // u = 1 gives 99 directly or 100 clamped to 99.
        const float scale_x = rectangle_ ? quilt_.width - 1.0f : static_cast<float>(quilt_.width);
        const float scale_y = rectangle_ ? quilt_.height - 1.0f : static_cast<float>(quilt_.height);
        const int x = std::clamp(static_cast<int>(std::floor(u * scale_x)), 0, quilt_.width - 1);
        const int y = std::clamp(static_cast<int>(std::floor(v * scale_y)), 0, quilt_.height - 1);
        const int channel = rectangle_ ? (j == 1 ? 1 : 2 - j) : j; // rectangle quilts arrive as BGRA
        return quilt_.at(x, y)[channel] / 255.0f;
    }

    float view_channel(float view, float px, float py, int j) const
    {
        const float last = rectangle_ ? u_.tileCount - 1.0f : (u_.tileCount > 1.0f ? u_.tileCount - 1.0f : 1.0f);
        // Filter samples beyond either end repeat the end view rather than wrap to the other side.
        const float k = std::clamp(view, 0.0f, last);
        // Slightly under the true count, so rounding cannot put the first view of a row in the row
        // before: view 8 of 8 columns gives 8 / 7.99999, just over 1, hence row 1.
        const float columns = u_.tile[0] - 0.00001f;
        const float row = std::floor(k / columns);
        const float column = k - columns * row;
        const float u = (column + px) / columns * u_.viewPortion[0];
        // View rows count down from the top while v counts up, so row 0 occupies the highest v.
        const float v = 1.0f - (row + py) / u_.tile[1] * u_.viewPortion[1];
        return texel(u, v, j);
    }

    RGBf views_colours(const RGBf& w, float tx, float ty) const
    {
        RGBf c;
        for (int j = 0; j < 3; ++j) {
            // Truncation picks the view: 0.5 of 45 views is 22.5, hence view 22.
            const float view = static_cast<float>(static_cast<int>(w[j] * u_.tileCount));
            // Runs from -1 to 1 across the view range, so focus shifts the outer views in opposite
            // directions and leaves the middle in place.
            const float direction = 2.0f * w[j] - 1.0f;
            c[j] = view_channel(view, tx + direction * u_.focus, ty, j);
        }
        return c;
    }

    RGBf shifted(const RGBf& v, float by) const { return {v[0] + by, v[1] + by, v[2] + by}; }

    RGBf linear(const RGBf& v, float tx, float ty) const
    {
        const RGBf a = views_colours(v, tx, ty);
        const RGBf b = views_colours(shifted(v, 1.0f / u_.tileCount), tx, ty);
        RGBf c;
        for (int j = 0; j < 3; ++j) {
            // Blend by the position inside the view: 22.5 mixes views 22 and 23 equally.
            const float f = fract(v[j] * u_.tileCount);
            c[j] = a[j] + (b[j] - a[j]) * f;
        }
        return c;
    }

    // Weighted mean over the samples v + i/N. Each weight is exp(-(d^2 - dmin^2) / 2 sigma^2):
    // the factor exp(-dmin^2 / 2 sigma^2) common to all cancels in the mean, and dropping it keeps
    // the nearest sample at weight 1 where every absolute weight would underflow.
    RGBf gaussian(const RGBf& v, int n, float tx, float ty) const
    {
        const float views = u_.tileCount;
        const float two_sigma_squared = 2.0f * u_.gaussian_sigma * u_.gaussian_sigma;
        // Measured to the lower edge of the view the sample falls in, not to the sample. With 10
        // views and v = 0.57, the sample at 0.57 is 0.07 away but the one at 0.67 only 0.03.
        auto distance = [&](float value, float sample) { return value - std::floor(sample * views) / views; };
        RGBf nearest = {1e30f, 1e30f, 1e30f};
        // A pass of its own, because the smallest distance must be known before any weight is
        // computed.
        for (int i = -n; i <= n; ++i)
            for (int j = 0; j < 3; ++j) {
                const float d = distance(v[j], v[j] + static_cast<float>(i) / views);
                nearest[j] = std::min(nearest[j], d * d);
            }
        RGBf weighted = {0, 0, 0}, total = {0, 0, 0};
        for (int i = -n; i <= n; ++i) {
            const RGBf x = shifted(v, static_cast<float>(i) / views);
            const RGBf colour = views_colours(x, tx, ty);
            for (int j = 0; j < 3; ++j) {
                const float d = distance(v[j], x[j]);
                // The nearest sample weighs exp(0) = 1, so with a non-zero sigma the total is at
                // least 1 and the division below is sound.
                const float weight = std::exp(-(d * d - nearest[j]) / two_sigma_squared);
                weighted[j] += weight * colour[j];
                total[j] += weight;
            }
        }
        RGBf c;
        for (int j = 0; j < 3; ++j)
            c[j] = weighted[j] / total[j];
        return c;
    }

    float edge_fade(float tx, float ty, float sx, float sy) const
    {
        auto axis = [&](float t, float s) {
            // A 2D quilt fades by whichever of t and s lies nearer the edge on t's side: 0.1 and
            // 0.2 give 0.1, 0.9 and 0.8 give 0.9. Positions outside 0 to 1 clamp to an edge and
            // fade to black.
            float e = rectangle_ ? t : (t < 0.5f ? std::min(t, s) : std::max(t, s));
            e = std::clamp(e, 0.0f, 1.0f);
            return std::min(smoothstep(0.0f, u_.edgeThreshold, e), smoothstep(0.0f, u_.edgeThreshold, 1.0f - e));
        };
        return axis(tx, sx) * axis(ty, sy);
    }

    // Held by reference, so the quilt and uniforms must outlive this object.
    const RGBA8Image& quilt_;
    const LenticularUniforms& u_;
    bool rectangle_;
    float phase_shift_;
};

} // namespace

std::vector<RGBf> reference_interleave(const RGBA8Image& quilt, const LenticularUniforms& uniforms, int width,
                                       int height, QuiltTexture texture, float phase_shift)
{
    const Interleaver interleaver(quilt, uniforms, texture, phase_shift);
    std::vector<RGBf> out(static_cast<size_t>(width) * height);
    // Samples at pixel centres, as a rasteriser does: for width 4, x = 0 gives 0.125.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out[static_cast<size_t>(y) * width + x] = interleaver.pixel((x + 0.5f) / width, (y + 0.5f) / height);
    return out;
}

RGBA8Image solid_quilt(int columns, int rows, int tile_w, int tile_h,
                       const std::vector<std::array<std::uint8_t, 4>>& colours)
{
    RGBA8Image quilt(columns * tile_w, rows * tile_h);
    for (int y = 0; y < quilt.height; ++y) {
        // Matches the flip in view_channel: with 2 x 2 tiles, the lowest y rows hold views 2 and
        // 3.
        const int row_from_top = rows - 1 - y / tile_h;
        for (int x = 0; x < quilt.width; ++x) {
            const size_t view = static_cast<size_t>(row_from_top * columns + x / tile_w);
            // Colours repeat when there are fewer than views; the list must not be empty.
            const auto& colour = colours[view % colours.size()];
            std::copy(colour.begin(), colour.end(), quilt.at(x, y));
        }
    }
    return quilt;
}

LenticularUniforms panel_uniforms(int width, int height, int columns, int rows, float pitch, float slope,
                                  float center)
{
    LenticularUniforms u;
    u.pitch = pitch;
    u.slope = slope;
    u.center = center;
    // A third of a pixel, the step between neighbouring colour channels.
    u.subpixelSize = 1.0f / (3.0f * float(width));
    u.screenW = float(width);
    u.screenH = float(height);
    u.tileCount = float(columns * rows);
    u.tile = {float(columns), float(rows), u.tileCount, 0};
    return u;
}

void set_test_cells(LenticularUniforms& u, int cells, int pattern)
{
    u.subpixelCellCount = cells;
    u.cellPatternType = pattern;
    // Fills ten cells whatever `cells` says, with offsets that vary by cell and channel. Screen
    // sizes must be set first, as they are divisors. Cell 2, green: 1.8 / 3 = 0.6 pixel across and
    // 0.6 - 0.2 = 0.4 pixel in y.
    for (int k = 0; k < 10; ++k)
        for (int j = 0; j < 3; ++j) {
            u.subpixelData[k * 6 + j * 2] = (j + 0.4f * k) / (3.0f * u.screenW);
            u.subpixelData[k * 6 + j * 2 + 1] = (0.3f * k - 0.2f * j) / u.screenH;
        }
}

} // namespace testsupport
