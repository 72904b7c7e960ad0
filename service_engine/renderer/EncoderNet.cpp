/*
 * Chains three places and two transitions by video pins, so that a run started at the source
 * reaches the sink by way of the view.
 */
#include "renderer/EncoderNet.h"

#include "graph/FilterNet.h"
#include "graph/FilterPlace.h"
#include "graph/FilterTransition.h"
#include "graph/FilterTransitionLenticular.h"

std::shared_ptr<FilterNet> build_encoder_net(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameSink> sink,
                                             std::shared_ptr<RenderTarget> view)
{
    auto entry = std::make_shared<FilterPlace>(std::move(source), L"");
    auto lenticular = std::make_shared<FilterTransitionLenticular>(0, 0, L"");
    auto renderer_view = std::make_shared<FilterPlace>(std::move(view), L"RENDERER_VIEW");
    auto copy = std::make_shared<FilterTransition>(L"");
    auto encoder_view = std::make_shared<FilterPlace>(std::move(sink), L"ENCODER_VIEW");
    entry->add_video_pin(lenticular);
    lenticular->add_video_pin(renderer_view);
    renderer_view->add_video_pin(copy);
    copy->add_video_pin(encoder_view);
    // Only the entry is handed over; the net reaches the other four nodes through the pins added
    // above.
    return std::make_shared<FilterNet>(entry);
}
