#pragma once
// The planar YUV to RGBA pass: samples the Y, U and V textures that frame binding handed to the
// renderer and writes RGBA into the bound output (usually "RGBA_VIEW").
// Thread: the render thread, inside a run of its net; no lock, no state of its own.
#include "graph/FilterTransition.h"

class FilterTransitionYUVtoRGB : public FilterTransition {
public:
    // The name is not kept: a YUV to RGBA pass is always unnamed.
    explicit FilterTransitionYUVtoRGB(const std::wstring& name);

    Results execute_transition(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                               std::shared_ptr<FilterPlace> source, std::shared_ptr<FilterPlace> destination) override;
    // Makes the planar program current (kept by the renderer, not here): 0, or 7 when the net,
    // the renderer or the place is missing.
    Results activate_program(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                             std::shared_ptr<FilterPlace> place, bool lenticular) override;
};
