#pragma once
// The lenticular interleaving pass, last of every display net: maps the quilt of its source
// place onto the panel's subpixels with the renderer's calibration, cropped, zoomed, focused
// and fitted by aspect into the destination.
// Thread: the render thread, inside a run of its net; no lock. Besides the base's kept program
// it holds only the content size given at construction.
#include <cstdint>

#include "graph/FilterTransition.h"

class FilterTransitionLenticular : public FilterTransition {
public:
    // The pixel size of the source frame; used only for RGB-D content.
    FilterTransitionLenticular(uint32_t content_width, uint32_t content_height, const std::wstring& name);

    // Transform, program, uniforms, one full-screen quad; then the texture transform is the
    // identity again. 0, or the failure of a missing place or program (nothing drawn then).
    Results execute_transition(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                               std::shared_ptr<FilterPlace> source, std::shared_ptr<FilterPlace> destination) override;

    // Every pixel of the output gets an opaque colour from the full-screen quad.
    bool overwrites_outputs() const override { return true; }

    // Sets the renderer's diffuse texture transform: aspect fit, zoom about the centre, crop.
    Results SetTransform(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                         std::shared_ptr<FilterPlace> source, std::shared_ptr<FilterPlace> destination);
    // Sets every uniform of the interleaver on the program of this pass (the kept program, or
    // its specialisation); 3 without one.
    Results SetUniforms(std::shared_ptr<IFilterRenderer> renderer);

private:
    // Swaps the kept interleaver for the specialisation that this pass's values select.
    void specialise(IFilterRenderer& renderer);

    uint32_t content_width_;
    uint32_t content_height_;
    std::shared_ptr<Program> pass_program_; // the specialisation of program_ drawn in this pass
};
