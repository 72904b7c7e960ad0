// The filter net's execution rules, binding, program choice, names and closing, with recording
// fakes (no GL).
#include <gtest/gtest.h>

#include <thread>

#include "FilterFakes.h"
#include "graph/FilterTransitionYUVtoRGB.h"

using namespace filtertest;

namespace {

// The smallest graph with something to draw: a source place, one plain transition and a 16x8
// render target as the output place. Members initialise in declaration order, so source and target
// must stay above the places that wrap them, and pass must stay last because it links entry to
// output. A test sets up the fakes, or links further transitions onto output, and then runs a net
// built on entry.
struct Net {
    std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::shared_ptr<FilterPlace> entry = std::make_shared<FilterPlace>(source, L"SOURCE");
    std::shared_ptr<FakeRenderTarget> target = std::make_shared<FakeRenderTarget>(16, 8);
    std::shared_ptr<FilterPlace> output = std::make_shared<FilterPlace>(target, L"RENDERER_VIEW");
    std::shared_ptr<FilterTransition> pass = link(entry, std::make_shared<FilterTransition>(L""), {output});
};

} // namespace

TEST(FilterNet, SourceFailureStopsTheRunBeforeAnyOutputIsBound)
{
    Net n;
    // Pulling the frame comes before any output is bound, so this result has to come back
    // unchanged from execute with the target untouched.
    n.source->result = Failure;
    auto net = std::make_shared<FilterNet>(n.entry);
    EXPECT_EQ(net->execute(n.renderer), Failure);
    EXPECT_EQ(n.target->binds, 0);
    EXPECT_TRUE(n.renderer->draws.empty());
}

TEST(FilterNet, PlaceWithoutTransitionsRunsAndReturnsZero)
{
    auto renderer = std::make_shared<FakeRenderer>();
    // With no transition leading out there is no pass that could fail, so the run completes even
    // though the source was given no frame.
    auto net = std::make_shared<FilterNet>(std::make_shared<FilterPlace>(std::make_shared<FakeSource>(), L""));
    EXPECT_EQ(net->execute(renderer), Completion);
}

TEST(FilterNet, NetWithoutEntryPlaceFailsWithoutCrashing)
{
    // A null entry is accepted at construction, so each call has to cope with it: running reports
    // bad parameters, the width falls to 0, and closing finds no places to walk and counts as
    // done.
    auto net = std::make_shared<FilterNet>(nullptr);
    EXPECT_EQ(net->execute(std::make_shared<FakeRenderer>()), ErrorInParams);
    EXPECT_EQ(net->entry_width(), 0u);
    EXPECT_EQ(net->close_external_places(), Completion);
}

TEST(FilterNet, RunBindsDrawsAndReleasesInOrder)
{
    Net n;
    n.source->frame = cpu_frame(FRAME_PIX_FMT_RGBA);
    auto net = std::make_shared<FilterNet>(n.entry);
    ASSERT_EQ(net->execute(n.renderer), Completion);
    EXPECT_EQ(n.target->binds, 1);
    EXPECT_EQ(n.target->unbinds, 1);
    ASSERT_EQ(n.renderer->draws.size(), 1u);
    // A recorded draw keeps the renderer's state as it was during the call. The checks on draw
    // therefore show what was bound while drawing, and the ones on the renderer show what the run
    // left behind.
    const auto& draw = n.renderer->draws[0];
    EXPECT_TRUE(draw.mesh->flip); // the plain pass copies with flipped rows
    EXPECT_FALSE(draw.depth);
    EXPECT_EQ(draw.winding, kClockwiseFrontFaces);
    EXPECT_TRUE(draw.rgba); // the uploaded frame was bound while drawing
    EXPECT_FALSE(n.renderer->rgba) << "released after the pass";
    EXPECT_FALSE(n.renderer->program) << "the plain pass clears the program";
    EXPECT_FALSE(n.entry->current_frame());
}

TEST(FilterNet, ClosedNetAnswers4WithoutAskingTheSourceAndClosesEverySinkPath)
{
    Net n;
    auto sink = std::make_shared<FakeSink>(4, 4);
    auto sink_place = std::make_shared<FilterPlace>(sink, L"ENCODER_VIEW");
    link(n.output, std::make_shared<FilterTransition>(L""), {sink_place});
    link(n.output, std::make_shared<FilterTransition>(L""), {sink_place}); // reachable twice
    auto net = std::make_shared<FilterNet>(n.entry);
    net->close_external_places();
    // Closing follows every transition and does not remember the places it has visited. The two
    // links from output to sink_place give two closes of the same sink, so a sink has to accept
    // being closed more than once.
    EXPECT_EQ(sink->closes, 2);
    EXPECT_EQ(net->execute(n.renderer), Aborted);
    // The closed state is checked before the source is asked, so a closed net uses up no frame.
    EXPECT_EQ(n.source->requests, 0);
}

TEST(FilterNet, ASinkClosedDuringItsNetsRunTakesNothingMore)
{
    Net n;
    n.source->frame = cpu_frame(FRAME_PIX_FMT_RGBA);
    auto sink = std::make_shared<FakeSink>(16, 8);
    auto sink_place = std::make_shared<FilterPlace>(sink, L"ENCODER_VIEW");
    link(n.output, std::make_shared<FilterTransition>(L""), {sink_place});
    auto net = std::make_shared<FilterNet>(n.entry);
    ASSERT_EQ(net->execute(n.renderer), Completion);
    // The baseline for the checks below: one run gives one readback and one encoded picture.
    ASSERT_EQ(sink->encoded.size(), 1u);
    // The pull that ends an item moves its sink on, and still hands out a frame.
    n.source->during_pull = [&] { net->close_external_places(); };
    // The net is still open when this run starts and closes inside the pull, so a check at the
    // start of execute alone would miss it. The state has to be looked at again before the pass
    // into the sink. The result is left unchecked because only the sink's side matters here.
    net->execute(n.renderer);
    EXPECT_EQ(sink->closes, 1);
    EXPECT_EQ(sink->encoded.size(), 1u) << "nothing after the close";
    EXPECT_EQ(n.target->readbacks, 1) << "nothing read back for it either";
}

TEST(FilterNet, LaterPlaceOfTheSameNameWins)
{
    Net n;
    auto second_target = std::make_shared<FakeRenderTarget>(2, 2);
    auto duplicate = std::make_shared<FilterPlace>(second_target, L"RENDERER_VIEW");
    // The duplicate hangs behind output, so a walk from the entry meets it second. The lookup must
    // not stop at the first match.
    link(n.output, std::make_shared<FilterTransition>(L""), {duplicate});
    auto net = std::make_shared<FilterNet>(n.entry);
    std::shared_ptr<RenderTarget> found;
    ASSERT_EQ(net->get_named_place_render_target(L"RENDERER_VIEW", found), Completion);
    EXPECT_EQ(found, second_target);

    std::shared_ptr<Texture> texture;
    EXPECT_EQ(net->get_named_place_texture(L"RENDERER_VIEW", texture), Completion);
    EXPECT_EQ(texture, second_target->Texture());
    // The texture variable still holds the second target's texture here, so finding it empty
    // afterwards shows that a failed lookup clears its output instead of leaving an old value.
    EXPECT_EQ(net->get_named_place_texture(L"SOURCE", texture), ErrorInParams) << "not a render target";
    EXPECT_FALSE(texture);
    EXPECT_EQ(net->get_named_place_texture(L"NOWHERE", texture), ErrorInParams);
}

TEST(FilterNet, DrawNamedPlaceRestoresTheLenticularSwitchAndClearsState)
{
    Net n;
    auto net = std::make_shared<FilterNet>(n.entry);
    // Switched on beforehand so that both halves can be seen: the draw has to record the switch as
    // off, and the renderer has to have it on again afterwards.
    n.renderer->use_lenticular = true;
    ASSERT_EQ(net->draw_named_place_fullscreen(n.renderer, L"RENDERER_VIEW", false), Completion);
    ASSERT_EQ(n.renderer->draws.size(), 1u);
    // The named place is the input of this draw, not its target: its texture is bound as the RGBA
    // source and released again after the draw.
    EXPECT_EQ(n.renderer->draws[0].rgba, n.target->Texture());
    EXPECT_FALSE(n.renderer->draws[0].lenticular);
    EXPECT_FALSE(n.renderer->draws[0].mesh->flip);
    EXPECT_TRUE(n.renderer->use_lenticular);
    EXPECT_FALSE(n.renderer->rgba);
    EXPECT_FALSE(n.renderer->program);
    EXPECT_EQ(net->draw_named_place_fullscreen(n.renderer, L"SOURCE", false), ErrorInParams);
}

TEST(FilterNet, FullScreenQuadIsMadeOncePerNetAndFlip)
{
    Net n;
    n.source->frame = cpu_frame(FRAME_PIX_FMT_RGBA);
    auto net = std::make_shared<FilterNet>(n.entry);
    for (int i = 0; i < 3; ++i)
        net->execute(n.renderer);
    net->draw_named_place_fullscreen(n.renderer, L"RENDERER_VIEW", false);
    // Three runs with the flipped quad and one named draw with the unflipped one make 3 + 1 = 4
    // draws, but only two meshes, one for each flip. The first and third runs must therefore share
    // the same mesh object.
    EXPECT_EQ(n.renderer->draws.size(), 4u);
    EXPECT_EQ(n.renderer->quads_made, 2);
    EXPECT_EQ(n.renderer->draws[0].mesh, n.renderer->draws[2].mesh);
}

TEST(FilterNet, PassWithoutAProgramDrawsNothingButTheRunGoesOn)
{
    Net n;
    n.source->frame = cpu_frame(FRAME_PIX_FMT_RGBA);
    // The renderer now hands out no program. The pass skips its draw but does not fail the net, so
    // transitions further on would still get their turn.
    n.renderer->programs_on = false;
    auto net = std::make_shared<FilterNet>(n.entry);
    EXPECT_EQ(net->execute(n.renderer), Completion);
    EXPECT_TRUE(n.renderer->draws.empty());
}

// The program each kind of frame gets, and that the choice is kept.
struct ProgramCase {
    const char* name;
    int32_t format;
    // When set, the frame is built around a rectangle texture and the format field has no effect.
    bool rectangle;
    // The name the renderer must report for the active program once the choice is made.
    const char* program;
};

// Printed in test names and failure messages as what it is, not as its bytes.
[[maybe_unused]] void PrintTo(const ProgramCase& c, std::ostream* os)
{
    *os << c.name;
}

class FilterProgramChoice : public testing::TestWithParam<ProgramCase> {};

TEST_P(FilterProgramChoice, FollowsTheFrameSummary)
{
    const auto& c = GetParam();
    auto renderer = std::make_shared<FakeRenderer>();
    auto frame = cpu_frame(c.format);
    if (c.rectangle) {
        // Replaces the CPU frame altogether, because the rectangle property belongs to a texture
        // and a frame in plain memory cannot carry it.
        frame = std::make_shared<Frame>(std::make_shared<FakeTexture>(8, 8, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME,
                                                                      TEXTURE_TYPE_RECTANGLE));
    }
    auto place = std::make_shared<FilterPlace>(frame, L"");
    auto net = std::make_shared<FilterNet>(place);
    // Binding as an input has to come first: the choice is made from the bound frame, and a source
    // place that has not been bound gets ErrorInParams instead of a program.
    ASSERT_EQ(place->bind(net, renderer, FilterPlaceBind_Input), Completion);
    FilterTransition transition(L"");
    ASSERT_EQ(transition.activate_program(net, renderer, place, true), Completion);
    EXPECT_EQ(renderer->program_name(), c.program);
    // The last argument turned the lenticular switch on. It has to be set whichever program was
    // chosen, the YUV ones included.
    EXPECT_TRUE(renderer->use_lenticular);

    // Kept for the transition's life, whatever the place holds later.
    const auto kept = transition.KeptProgram();
    place->unbind(net, renderer, FilterPlaceBind_Input);
    EXPECT_EQ(transition.activate_program(net, renderer, place, true), Completion);
    // Compares the pointer and not the name, so choosing again and making an equal program would
    // fail as well.
    EXPECT_EQ(transition.KeptProgram(), kept);
}

// Full-range YUV shares the planar program with limited range, and BGRA shares one with RGBA, so
// neither range nor channel order decides. Packed UYVY, planar YUV and a rectangle texture do. The
// case names become test names, where GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Summaries, FilterProgramChoice,
    testing::Values(ProgramCase{"Uyvy", FRAME_PIX_FMT_UYVY422, false, "UYUV"},
                    ProgramCase{"PlanarYuv", FRAME_PIX_FMT_YUV420P, false, "YUVPlanar"},
                    ProgramCase{"FullRangeYuv", FRAME_PIX_FMT_YUVJ444P, false, "YUVPlanar"},
                    ProgramCase{"RectangleRgba", FRAME_PIX_FMT_RGBA, true, "Lenticular_RGBA_With_Aspect_Rect"},
                    ProgramCase{"Rgba", FRAME_PIX_FMT_RGBA, false, "Lenticular_RGBA_With_Aspect"},
                    ProgramCase{"Bgra", FRAME_PIX_FMT_BGRA, false, "Lenticular_RGBA_With_Aspect"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FilterProgram, FramePlaceWithoutAFrameGives7EmptyPlaceAndRenderTargetGetRgba)
{
    auto renderer = std::make_shared<FakeRenderer>();
    auto place = std::make_shared<FilterPlace>(std::make_shared<FakeSource>(), L"");
    auto net = std::make_shared<FilterNet>(place);
    FilterTransition transition(L"");
    // The place has a source but was never bound, so there is no frame to choose a program by.
    EXPECT_EQ(transition.activate_program(net, renderer, place, false), ErrorInParams);
    EXPECT_EQ(transition.activate_program(nullptr, renderer, place, false), ErrorInParams);

    // A missing place, unlike a place without its frame, is no error: it is treated as RGBA.
    FilterTransition without_place(L"");
    renderer->programs_on = false;
    EXPECT_EQ(without_place.activate_program(net, renderer, nullptr, false), NotImplemented) << "and no crash";
    // The same transition is tried again once programs can be made. It succeeds, so a failed
    // attempt is not remembered the way a successful choice is.
    renderer->programs_on = true;
    EXPECT_EQ(without_place.activate_program(net, renderer, nullptr, true), Completion);
    EXPECT_EQ(renderer->program_name(), "Lenticular_RGBA_With_Aspect");

    // A new transition is needed here, because without_place would go on using the program it has
    // already kept.
    FilterTransition on_target(L"");
    auto target = std::make_shared<FilterPlace>(std::make_shared<FakeRenderTarget>(2, 2), L"");
    EXPECT_EQ(on_target.activate_program(net, renderer, target, false), Completion);
    EXPECT_EQ(renderer->program_name(), "Default");
}

TEST(FilterProgram, YuvPassUsesThePlanarProgramAndKeepsNoName)
{
    auto renderer = std::make_shared<FakeRenderer>();
    // Set before the run so that a pass which switches it either off or back to a default would be
    // noticed.
    renderer->use_lenticular = true;
    auto entry = std::make_shared<FilterPlace>(cpu_frame(FRAME_PIX_FMT_YUVJ420P), L"");
    auto yuv = std::make_shared<FilterTransitionYUVtoRGB>(L"YUV");
    auto target = std::make_shared<FakeRenderTarget>(8, 4);
    link(entry, yuv, {std::make_shared<FilterPlace>(target, L"RGBA_VIEW")});
    // The constructor was given "YUV", but this transition drops it, so it cannot be told apart by
    // name.
    EXPECT_TRUE(yuv->Name().empty());
    auto net = std::make_shared<FilterNet>(entry);
    ASSERT_EQ(net->execute(renderer), Completion);
    ASSERT_EQ(renderer->draws.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<FakeProgram>(renderer->draws[0].program)->fragment, "YUVPlanar");
    EXPECT_TRUE(renderer->draws[0].mesh->flip);
    EXPECT_TRUE(renderer->use_lenticular) << "the YUV pass leaves the switch alone";
    // A plain transition holds on to its chosen program; this one leaves its own slot empty, so
    // KeptProgram cannot be used to see what it drew with.
    EXPECT_FALSE(yuv->KeptProgram());
}

TEST(FilterReadback, RenderTargetIntoSinkReusesOneImageWhileTheSizeStays)
{
    auto renderer = std::make_shared<FakeRenderer>();
    auto target = std::make_shared<FakeRenderTarget>(4, 4);
    auto from = std::make_shared<FilterPlace>(target, L"RENDERER_VIEW");
    auto sink = std::make_shared<FakeSink>(4, 4);
    auto to = std::make_shared<FilterPlace>(sink, L"ENCODER_VIEW");
    link(from, std::make_shared<FilterTransition>(L""), {to});
    // A render target place can be the entry too. Nothing is pulled then, and the pass into the
    // sink reads the target back into an image for encoding.
    auto net = std::make_shared<FilterNet>(from);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(net->execute(renderer), Completion);
    EXPECT_EQ(target->readbacks, 3);
    ASSERT_EQ(sink->encoded.size(), 3u);
    // The first and third pictures are the same image object, filled anew on each run. A sink that
    // keeps only the pointer would see later pictures replace earlier ones.
    EXPECT_EQ(sink->encoded[0], sink->encoded[2]);
    EXPECT_FALSE(to->readback_image()) << "only while bound as an output";

    FilterTransition plain(L"");
    // Calling the transition directly skips the binding that the net does around a pass. The sink
    // place only has a readback image while bound as an output, so there is nowhere to read into.
    EXPECT_EQ(plain.execute_transition(net, renderer, from, to), ErrorInParams) << "not bound: no image";
}

// Refuses to be read into an image of another size, as the GL target does.
class StrictRenderTarget : public FakeRenderTarget {
public:
    using FakeRenderTarget::FakeRenderTarget;
    Results readback(std::shared_ptr<Image>& image) override
    {
        // Counts attempts, refused ones included, so a test can tell a refused readback from one
        // that was never tried.
        ++readbacks;
        return image && image->Width() == Width() && image->Height() == Height() ? Completion : ErrorInParams;
    }
};

TEST(FilterReadback, APictureTheTargetRefusesToReadBackIsNotEncoded)
{
    const struct {
        unsigned target_side, sink_side;
        // Pictures encoded over three runs. The readback image takes the sink's size, so 4 into 4
        // gives 3, while 8 into 4 and 4 into 8 are refused each time and give 0.
        size_t encoded;
    } cases[] = {{4, 4, 3}, {8, 4, 0}, {4, 8, 0}};
    for (const auto& c : cases) {
        auto renderer = std::make_shared<FakeRenderer>();
        auto target = std::make_shared<StrictRenderTarget>(c.target_side, c.target_side);
        auto from = std::make_shared<FilterPlace>(target, L"RENDERER_VIEW");
        auto sink = std::make_shared<FakeSink>(c.sink_side, c.sink_side);
        auto to = std::make_shared<FilterPlace>(sink, L"ENCODER_VIEW");
        link(from, std::make_shared<FilterTransition>(L""), {to});
        auto net = std::make_shared<FilterNet>(from);
        for (int i = 0; i < 3; ++i)
            net->execute(renderer);
        // Three attempts in every case: a refusal stops neither the later runs nor their
        // readbacks, it only keeps the picture from the encoder.
        EXPECT_EQ(target->readbacks, 3) << c.target_side << " into " << c.sink_side;
        EXPECT_EQ(sink->encoded.size(), c.encoded) << c.target_side << " into " << c.sink_side;
    }
}

TEST(FilterPlaceSize, SourceThatCannotTellReturnsTheLastWidthOnThisThread)
{
    FilterPlace target(std::shared_ptr<RenderTarget>(std::make_shared<FakeRenderTarget>(640, 360)), L"");
    EXPECT_EQ(target.width(), 640u);
    EXPECT_EQ(target.height(), 360u);
    EXPECT_FLOAT_EQ(target.aspect(), 640.0f / 360.0f);

    // A source reports its own size; the base leaves the output alone only when overridden.
    auto source = std::make_shared<FakeSource>();
    source->set_size(1920, 1080);
    FilterPlace from_source(source, L"");
    EXPECT_EQ(from_source.width(), 1920u);
    EXPECT_EQ(from_source.height(), 1080u);
    EXPECT_FLOAT_EQ(from_source.aspect(), 0.0f) << "a source without an aspect";
    source->set_aspect(0.75f);
    EXPECT_FLOAT_EQ(from_source.aspect(), 0.75f);

    // The typed null pointer selects the source constructor and leaves the place with nobody to
    // ask for a size.
    FilterPlace empty_source(std::shared_ptr<IFrameSource>(), L"");
    // Depends on the order of the calls above: 640 was returned first and 1920 after it, so 1920
    // is remembered. A width() call added in between would change the answer.
    EXPECT_EQ(empty_source.width(), 1920u) << "the last width any place returned";

    FilterPlace zero(std::shared_ptr<RenderTarget>(std::make_shared<FakeRenderTarget>(0, 0)), L"");
    // 0 divided by 0 would give NaN, so a target without a height has to report 0 instead.
    EXPECT_FLOAT_EQ(zero.aspect(), 0.0f);
    EXPECT_EQ(FilterPlace().width(), 0u);
}

TEST(FilterPlaceSize, LastWidthIsNotSharedBetweenThreads)
{
    FilterPlace target(std::shared_ptr<RenderTarget>(std::make_shared<FakeRenderTarget>(800, 600)), L"");
    // Called only for its side effect: it leaves 800 as the last width on this thread.
    target.width();
    // Starts at 1 so that the 0 expected below can only have been written by the other thread.
    uint32_t seen = 1;
    std::thread other([&] { seen = FilterPlace(std::shared_ptr<IFrameSource>(), L"").width(); });
    // Joining first makes the write to seen complete and visible before it is compared.
    other.join();
    EXPECT_EQ(seen, 0u);
}
