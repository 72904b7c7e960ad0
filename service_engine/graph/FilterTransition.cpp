/*
 * Runs one pass of the graph and then whatever hangs below it. execute binds the source, then for
 * each output binds it, calls the virtual execute_transition and unbinds it, so a derived pass
 * replaces only the drawing. Once the source is released, the outputs run their own transitions,
 * which carries the run down the graph. The plain pass either hands a render target to a frame
 * sink or chooses a program and draws a quad. That choice reads the source's current frame, so the
 * source has to be bound first.
 */
#include "graph/FilterTransition.h"

#include <csignal>
#include <fstream>
#include <string>

#include "core/ProcessLogger.h"
#include "core/jMath.h"
#include "graph/FilterPlace.h"
#include "graph/IFilterRenderer.h"
#include "media/Frame.h"
#include "media/IFrameSink.h"
#include "gpu/Program.h"
#include "gpu/RenderTarget.h"
#include "gpu/YUVConversion.h"

namespace {

// A breakpoint trap with no debugger attached would end the process; only trap under one.
bool debugger_attached()
{
    // The kernel reports the tracing process here, with 0 for none. The ten characters of
    // "TracerPid:" are cut off and stoi skips the blank after them, so "TracerPid: 1234" gives
    // 1234 and true. If the file cannot be opened the loop never runs and the answer is false.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0)
            return std::stoi(line.substr(10)) != 0;
    return false;
}

} // namespace

FilterTransition::FilterTransition(const std::wstring& name) : name_(name) {}

Results FilterTransition::execute(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                                  std::shared_ptr<FilterPlace> source)
{
    if (!renderer || !source)
        return ErrorInParams;
    if (name_ == L"DEBUG_BREAK" && debugger_attached())
        std::raise(SIGTRAP);
    // Returning here leaves nothing to undo: no output has been bound yet.
    if (const Results result = source->bind(net, renderer, FilterPlaceBind_Input); result != Completion)
        return result;
    for (const auto& output : outputs_) {
        // Empty for a place that is not a render target, such as a frame sink. The clear flag has
        // to be set before the bind below, since binding is what clears.
        const auto target = output->render_target();
        if (target)
            target->set_clear_on_bind(clears_outputs());
        output->bind(net, renderer, FilterPlaceBind_Output);
        const Results drawn = execute_transition(net, renderer, source, output);
        // The target counts as opaque only if the draw succeeded; a failed pass may have left
        // older or cleared pixels in it.
        if (target)
            target->set_opaque(drawn == Completion && overwrites_outputs());
        output->unbind(net, renderer, FilterPlaceBind_Output);
    }
    // Released only after the last output is drawn, and before any output runs, so every output
    // has been served by the time the passes below start reading.
    source->unbind(net, renderer, FilterPlaceBind_Input);
    for (const auto& output : outputs_)
        output->execute(net, renderer);
    return Completion;
}

Results FilterTransition::activate_program(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                                           std::shared_ptr<FilterPlace> place, bool lenticular)
{
    if (!net || !renderer)
        return ErrorInParams;
    if (program_)
        process_logger()->log_message(ILogger::Debug, L"reactivating shader");
    // Without a place the plain RGBA program is fetched on every call and replaces the kept one.
    // With a place the switch runs only while no program is kept, so the first frame that fits
    // settles it.
    if (!place) {
        program_ = renderer->GetRGBAProgram(lenticular);
    } else if (!program_) {
        switch (place->PlaceType()) {
        case FilterPlace_RenderTarget:
            program_ = renderer->GetRGBAProgram(lenticular);
            break;
        case FilterPlace_FrameSource:
        case FilterPlace_FixedFrame: {
            const auto frame = place->current_frame();
            if (!frame)
                return ErrorInParams;
            FrameSummary summary = 0;
            // The tests below run in order, so a frame that matches both the rectangle and the
            // RGBA flag gets the rectangle program. A summary that matches none leaves program_
            // empty, and the next call chooses again.
            frame_summarize(frame, summary);
            if (frame_summary_is(summary, FRAME_SUMMARY_UYVY))
                program_ = renderer->GetUYUVProgram();
            else if (frame_summary_is(summary, FRAME_SUMMARY_PLANAR_YUV | FRAME_SUMMARY_FULL_RANGE_YUV))
                program_ = renderer->GetPlanarYUVProgram();
            else if (frame_summary_is(summary, FRAME_SUMMARY_RECTANGLE))
                program_ = renderer->GetRGBARectProgram(lenticular);
            else if (frame_summary_is(summary, FRAME_SUMMARY_RGBA))
                program_ = renderer->GetRGBAProgram(lenticular);
            break;
        }
        default:
            return ErrorInParams;
        }
    }
    if (!program_)
        return NotImplemented;
    // Done on every call, not just when the program is chosen, because a later frame may be tagged
    // with another matrix or range.
    if (place)
        convert_as_tagged(*program_, *place);
    renderer->SetProgram(program_);
    renderer->SetUseLenticular(lenticular);
    return Completion;
}

void FilterTransition::convert_as_tagged(Program& program, const FilterPlace& place)
{
    const auto frame = place.current_frame();
    FrameSummary summary = 0;
    if (!frame || frame_summarize(frame, summary) != Completion ||
        !frame_summary_is(summary, FRAME_SUMMARY_UYVY | FRAME_SUMMARY_PLANAR_YUV | FRAME_SUMMARY_FULL_RANGE_YUV))
        return;
    set_yuv_uniforms(program, frame_yuv_conversion(*frame));
}

Results FilterTransition::execute_transition(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                                             std::shared_ptr<FilterPlace> source,
                                             std::shared_ptr<FilterPlace> destination)
{
    if (!renderer || !source || !destination)
        return ErrorInParams;
    // A readback draws nothing, so it returns before any program is chosen. The image exists only
    // while the sink place is bound as an output, which execute has done by now.
    if (source->PlaceType() == FilterPlace_RenderTarget && destination->PlaceType() == FilterPlace_FrameSink) {
        const auto target = source->render_target();
        if (!target || !destination->readback_image() || !destination->frame_sink())
            return ErrorInParams;
        return destination->encode_from(target);
    }
    // Drawing without a program would dereference nothing useful: fail the pass instead.
    if (const Results result = activate_program(net, renderer, source, false); result != Completion)
        return result;
    draw_fullscreen(net, renderer, source, true);
    // Only the renderer lets go of the program; program_ keeps it for the next run.
    renderer->SetProgram(nullptr);
    return Completion;
}

Results FilterTransition::draw_fullscreen(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                                          std::shared_ptr<FilterPlace>, bool flip)
{
    if (!renderer)
        return ErrorInParams;
    renderer->SetWorldTransform(MatrixIdentity());
    renderer->SetViewTransform(MatrixIdentity());
    renderer->SetProjectionTransform(MatrixIdentity());
    auto quad = net ? net->full_screen_quad(*renderer, flip) : renderer->GetFullScreenQuad(flip);
    renderer->DrawMesh(quad, false, kClockwiseFrontFaces);
    return Completion;
}

Results FilterTransition::add_video_pin(std::shared_ptr<FilterPlace>& place)
{
    outputs_.push_back(place);
    return Completion;
}

Results FilterTransition::video_pins(Places& out)
{
    // Copies the list but shares the places: adding to the copy does not change this pass.
    out = outputs_;
    return Completion;
}

Results FilterTransition::expose_named_values(NamedPlaces& places, NamedTransitions& transitions)
{
    // An unnamed pass is left out, yet its outputs are still walked. It registers itself before
    // descending, so a pass further down with the same name takes over the entry.
    if (!name_.empty())
        transitions[name_] = shared_from_this();
    for (const auto& output : outputs_)
        output->expose_named_values(places, transitions);
    return Completion;
}

Results FilterTransition::close_external_places()
{
    // Each output is asked to close, whatever an earlier one returned.
    for (const auto& output : outputs_)
        output->close_external_places();
    return Completion;
}
