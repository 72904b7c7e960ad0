/*
 * Draws a source place full-screen through the renderer's planar YUV program, once
 * convert_as_tagged has set that program up for the place. execute_transition activates the
 * program itself and draws only if that succeeds.
 */
#include "graph/FilterTransitionYUVtoRGB.h"

#include "graph/FilterPlace.h"
#include "graph/IFilterRenderer.h"

FilterTransitionYUVtoRGB::FilterTransitionYUVtoRGB(const std::wstring&) : FilterTransition(std::wstring()) {}

Results FilterTransitionYUVtoRGB::activate_program(std::shared_ptr<FilterNet> net,
                                                   std::shared_ptr<IFilterRenderer> renderer,
                                                   std::shared_ptr<FilterPlace> place, bool)
{
    if (!net || !renderer || !place)
        return ErrorInParams;
    auto program = renderer->GetPlanarYUVProgram();
    if (!program)
        return NotImplemented;
    // Repeated on each activation, since the program comes from the renderer and places may
    // differ; it must precede SetProgram, which takes the pointer.
    convert_as_tagged(*program, *place);
    renderer->SetProgram(std::move(program));
    return Completion;
}

Results FilterTransitionYUVtoRGB::execute_transition(std::shared_ptr<FilterNet> net,
                                                     std::shared_ptr<IFilterRenderer> renderer,
                                                     std::shared_ptr<FilterPlace> source,
                                                     std::shared_ptr<FilterPlace>)
{
    if (const Results result = activate_program(net, renderer, source, false); result != Completion)
        return result;
    draw_fullscreen(net, renderer, source, true);
    // Leaves no current program behind for whatever draws next.
    renderer->SetProgram(nullptr);
    return Completion;
}
