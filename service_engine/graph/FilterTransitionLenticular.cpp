/*
 * Draws the source through a lenticular interleaving program, fitted, zoomed and cropped for the
 * destination. Each pass sets the texture transform, makes the general program current, swaps in a
 * specialised variant if the renderer has one, writes the uniforms, draws, and resets the
 * transform. program_ keeps the general choice across passes, while pass_program_ is settled anew
 * each time. Geometry comes from the renderer, and the adjustable values from its parameter bag,
 * which each step fetches again.
 */
#include "graph/FilterTransitionLenticular.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/jMath.h"
#include "graph/FilterPlace.h"
#include "graph/IFilterRenderer.h"
#include "media/IFrameSource.h"
#include "gpu/Program.h"

namespace {

// Caps the texture scale at 1 / 0.001 = 1000, so a zoom of zero or below neither divides by zero
// nor mirrors the picture.
constexpr float kZoomFloor = 0.001f;

// Empty when the renderer reports anything but success, even if it had filled the pointer; callers
// then use their defaults.
std::shared_ptr<VariantMap> parameters_of(IFilterRenderer& renderer)
{
    std::shared_ptr<VariantMap> bag;
    if (renderer.GetParameters(bag) != Completion)
        bag.reset();
    return bag;
}

// The result of the read is not looked at: the fallback holds because value starts as it, which
// relies on a failed read leaving value alone.
template <typename T>
T parameter_or(const VariantMap* bag, const wchar_t* key, T fallback)
{
    T value = fallback;
    if (bag)
        read_parameter(*bag, key, value);
    return value;
}

// The share of `content` pixels covered by whole tiles of `tiles` per side; 0 without content.
float covered_share(int content, int tiles)
{
    if (content <= 0)
        return 0.0f;
    // With 1000 pixels and 7 tiles, 142.86 is cut to 142, and 142 * 7 / 1000 gives 0.994. Content
    // smaller than the tile count gives 0. tiles must not be 0, which the callers ensure by
    // clamping.
    const auto whole = static_cast<int64_t>(std::trunc(static_cast<float>(content) / static_cast<float>(tiles)));
    return static_cast<float>(whole * tiles) / static_cast<float>(content);
}

} // namespace

FilterTransitionLenticular::FilterTransitionLenticular(uint32_t content_width, uint32_t content_height,
                                                       const std::wstring& name)
    : FilterTransition(name), content_width_(content_width), content_height_(content_height)
{
}

Results FilterTransitionLenticular::execute_transition(std::shared_ptr<FilterNet> net,
                                                       std::shared_ptr<IFilterRenderer> renderer,
                                                       std::shared_ptr<FilterPlace> source,
                                                       std::shared_ptr<FilterPlace> destination)
{
    if (!renderer || !source || !destination)
        return ErrorInParams;
    SetTransform(net, renderer, source, destination);
    Results result = activate_program(net, renderer, source, true);
    // Starts each pass from the general program, so a variant chosen for earlier parameters is not
    // carried over.
    pass_program_ = program_;
    if (result == Completion) {
        specialise(*renderer);
        result = SetUniforms(renderer);
    }
    // Drawn straight into the window in place of its target, the picture is turned upright as
    // the target's copy into the window turns it, so both show the same pixels.
    if (result == Completion)
        draw_fullscreen(net, renderer, source, destination->redirected());
    // Reset on failure too: the transform is state of the renderer, and a later draw would
    // otherwise sample with this pass's crop and zoom.
    renderer->SetDiffuseTextureTransform(MatrixIdentity());
    return result;
}

Results FilterTransitionLenticular::SetTransform(std::shared_ptr<FilterNet>, std::shared_ptr<IFilterRenderer> renderer,
                                                 std::shared_ptr<FilterPlace> source,
                                                 std::shared_ptr<FilterPlace> destination)
{
    if (!renderer || !source || !destination)
        return ErrorInParams;
    const auto bag = parameters_of(*renderer);
    float a = source->aspect();
    const float b = destination->aspect();
    // Written as a negation so that NaN is caught as well as zero. Taking the destination's aspect
    // means no fitting.
    if (!(a > 0.0f))
        a = b;
    float z = 1.0f, crop_x = 0.0f, crop_y = 0.0f;
    if (bag) {
        int32_t rgbd = 0;
        if (read_parameter(*bag, L"isRGBD", rgbd) && rgbd == 1) {
            const int32_t depth_loc = parameter_or<int32_t>(bag.get(), L"depth_loc", 0);
            if (content_width_ != 0 && content_height_ != 0) {
                float w = static_cast<float>(content_width_), h = static_cast<float>(content_height_);
                // For 1920 x 2160 content with depth_loc 0, the height is halved to 1080 and the
                // aspect becomes 1.78 rather than 0.89. Any value other than 0 or 1 halves the
                // width instead.
                if (depth_loc == 0 || depth_loc == 1)
                    h /= 2.0f;
                else
                    w /= 2.0f;
                a = w / h; // the colour half
            } else {
                a = 1.0f;
            }
        }
        float zoom = 1.0f;
        // The matrix acts on texture coordinates, hence the inverse: zoom 2 gives 0.5, and only
        // the middle half of the texture is spread over the output.
        if (read_parameter(*bag, L"zoom", zoom))
            z = 1.0f / std::max(zoom, kZoomFloor);
        float x = 0.0f, y = 0.0f;
        // Both offsets must be present; one alone is ignored.
        if (read_parameter(*bag, L"crop_pos_x", x) && read_parameter(*bag, L"crop_pos_y", y)) {
            crop_x = x;
            crop_y = y;
        }
    }
    float sx = 1.0f, sy = 1.0f, tx = 0.0f, ty = 0.0f;
    if (b > 0.0f) { // a destination without size has no aspect to fit into
        // For a = 2 and b = 1.6, sy is 1.25 and ty is -0.125, so the vertical coordinate runs from
        // -0.125 to 1.125. The picture fills 80% of the height, centred, and the rest samples
        // outside the texture. The other branch does the same across the width.
        if (a > b) {
            sy = a / b;
            ty = (1.0f - a / b) / 2.0f;
        } else if (a < b) {
            sx = b / a;
            tx = (1.0f - b / a) / 2.0f;
        }
    }
    // The last factor acts first: fit, then zoom about the centre (0.5, 0.5), then shift by the
    // crop. Because the shift comes last, zoom does not scale the crop offsets; reordering these
    // lines changes the picture.
    nv::matrix4f m = MatrixIdentity();
    m *= MatrixTranslate(crop_x, crop_y, 0.0f);
    m *= MatrixTranslate(0.5f, 0.5f, 0.0f);
    m *= MatrixScale(z, z, 1.0f);
    m *= MatrixTranslate(-0.5f, -0.5f, 0.0f);
    m *= MatrixTranslate(tx, ty, 0.0f);
    m *= MatrixScale(sx, sy, 1.0f);
    renderer->SetDiffuseTextureTransform(m);
    return Completion;
}

void FilterTransitionLenticular::specialise(IFilterRenderer& renderer)
{
    // Only the interleavers have specialisations; a YUV program stays as chosen.
    bool rectangle = false;
    // Programs are compared by identity, so this works only while the renderer returns the same
    // object for the same request.
    if (program_ != renderer.GetRGBAProgram(true)) {
        if (program_ != renderer.GetRGBARectProgram(true))
            return;
        rectangle = true;
    }
    const auto bag = parameters_of(renderer);
    const int tiles = std::max(renderer.GetVx(), 1) * std::max(renderer.GetVy(), 1);
    // The filter_mode and gaussian_sigma defaults must match those in SetUniforms, or the variant
    // would be chosen for other values than the uniforms carry.
    const auto variant = LenticularVariant::choose(rectangle, parameter_or<int32_t>(bag.get(), L"filter_mode", 2),
                                                   tiles, static_cast<int>(renderer.Subpixels().size()),
                                                   parameter_or(bag.get(), L"gaussian_sigma", 0.01f));
    // Without a variant the general program stays current. The variant goes into pass_program_
    // only: stored in program_, it would fail the identity test above on the next pass.
    if (auto program = renderer.GetLenticularProgram(variant); program && program != program_) {
        pass_program_ = std::move(program);
        renderer.SetProgram(pass_program_);
    }
}

Results FilterTransitionLenticular::SetUniforms(std::shared_ptr<IFilterRenderer> renderer)
{
    if (!renderer)
        return ErrorInParams;
    if (!program_)
        return NotImplemented;
    Program& p = pass_program_ ? *pass_program_ : *program_;
    // View counts and the panel width of 0 (from a file name or a client) would divide by zero.
    const int vx = std::max(renderer->GetVx(), 1);
    const int vy = std::max(renderer->GetVy(), 1);
    const int screen_w = renderer->ScreenW();

    p.SetActive();
    p.UpdateUniform1f("pitch", renderer->Pitch());
    p.UpdateUniform1f("slope", renderer->Slope());
    p.UpdateUniform1f("center", renderer->Center());
    // One third of a pixel as a share of the panel width: 3840 gives 1 / 11520. A width of 0 is
    // treated as 1 here, while screenW below is sent as it is.
    p.UpdateUniform1f("subpixelSize", 1.0f / (static_cast<float>(std::max(screen_w, 1)) * 3.0f));
    p.UpdateUniform1f("screenW", static_cast<float>(screen_w));
    p.UpdateUniform1f("screenH", static_cast<float>(renderer->ScreenH()));
    const int cw = renderer->ContentWidth(), ch = renderer->ContentHeight();
    if (cw > 0 && ch > 0)
        p.UpdateUniform2f("viewPortion", covered_share(cw, vx), covered_share(ch, vy));
    else
        p.UpdateUniform2f("viewPortion", 0.0f, 0.0f);
    const float tiles = static_cast<float>(vx * vy);
    p.UpdateUniform4f("tile", static_cast<float>(vx), static_cast<float>(vy), tiles, 0.0f);
    p.UpdateUniform1f("tileCount", tiles);
    p.UpdateUniform1f("focus", renderer->GetFocus() * static_cast<float>(vx));
    p.UpdateUniform1i("filter_edge", renderer->GetViewDimming() ? 1 : 0);

    const int pattern = renderer->CellPatternMode();
    const auto bag = parameters_of(*renderer);
    const VariantMap* params = bag.get();
    float focus = 0.0f;
    // A focus in the bag overrides the renderer's value written above, so this has to come after
    // it. Both are scaled by the horizontal view count: 0.1 with 8 views gives 0.8.
    if (params && read_parameter(*params, L"focus", focus))
        p.UpdateUniform1f("focus", focus * static_cast<float>(vx));
    p.UpdateUniform1f("filter_end", parameter_or(params, L"filter_end", 0.05f));
    p.UpdateUniform1f("filter_size", parameter_or(params, L"filter_size", 0.15f));
    p.UpdateUniform1f("gaussian_sigma", parameter_or(params, L"gaussian_sigma", 0.01f));
    p.UpdateUniform1f("edgeThreshold", parameter_or(params, L"edgeThreshold", 0.01f));
    p.UpdateUniform1i("filter_mode", parameter_or<int32_t>(params, L"filter_mode", 2));
    p.UpdateUniform1i("cellPatternType", pattern);

    const std::vector<SubpixelCell> cells = renderer->Subpixels();
    // Sent even when it is 0, since the program keeps its uniforms between passes and would
    // otherwise go on using the old count.
    p.UpdateUniform1i("subpixelCellCount", static_cast<int>(cells.size()));
    if (!cells.empty()) {
        // The cells are copied as raw floats, six to a cell, so 3 cells send 18 values. A field
        // added to SubpixelCell stops the build here instead of shifting the data.
        static_assert(sizeof(SubpixelCell) == 6 * sizeof(float));
        std::vector<float> data(cells.size() * 6);
        std::memcpy(data.data(), cells.data(), data.size() * sizeof(float));
        p.UpdateUniformArray("subpixelData", data.data(), static_cast<int>(data.size()));
    }
    return Completion;
}
