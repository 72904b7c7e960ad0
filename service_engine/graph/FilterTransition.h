#pragma once
// A pass of the filter graph: reads its source place, draws into (or reads back into) each of
// its output places in turn, then runs them. The base class is the plain pass: a full-screen
// copy, or the readback of a render target into a frame sink.
// Thread: the render thread, inside a run of its net; no lock. The kept program lives as long
// as the transition.
#include <list>
#include <memory>
#include <string>

#include "core/Results.h"
#include "graph/FilterNet.h"

class FilterPlace;
class Program;

class FilterTransition : public std::enable_shared_from_this<FilterTransition> {
public:
    using Places = std::list<std::shared_ptr<FilterPlace>>;

    explicit FilterTransition(const std::wstring& name);

    virtual Results execute_transition(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                                       std::shared_ptr<FilterPlace> source, std::shared_ptr<FilterPlace> destination);
    // Chooses the program once (by the place and its current frame) and makes it current: 0; 7
    // for a missing net or renderer, or a frame place without a frame; 3 when none fits.
    virtual Results activate_program(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                                     std::shared_ptr<FilterPlace> place, bool lenticular);
    virtual ~FilterTransition() = default;
    // True for a pass that writes every pixel of its outputs, with alpha 1, whatever they held:
    // they need no clear before it draws, and a copy of them needs no blending.
    virtual bool overwrites_outputs() const { return false; }
    // Whether binding an output clears it first: false for a pass that goes on drawing into
    // what its last execution left there.
    virtual bool clears_outputs() const { return !overwrites_outputs(); }

    // Binds the source, serves every output, releases the source and runs the outputs. Only a
    // failed binding of the source (or a missing renderer or source, 7) is passed on.
    Results execute(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                    std::shared_ptr<FilterPlace> source);
    // Identity transforms, then the full-screen quad, depth test off, clockwise front faces.
    Results draw_fullscreen(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                            std::shared_ptr<FilterPlace> place, bool flip);
    Results add_video_pin(std::shared_ptr<FilterPlace>& place);
    Results video_pins(Places& out);
    Results expose_named_values(NamedPlaces& places, NamedTransitions& transitions);
    Results close_external_places();

    const std::wstring& Name() const { return name_; }
    std::shared_ptr<Program> KeptProgram() const { return program_; }

protected:
    // Gives `program` the colour matrix and range of the YUV frame `place` holds; nothing for
    // another frame or none.
    static void convert_as_tagged(Program& program, const FilterPlace& place);

    Places outputs_;
    std::shared_ptr<Program> program_; // chosen by activate_program on the first frame, then kept
    std::wstring name_;
};
