#pragma once
// A frame source that plays nothing: every operation succeeds and no frame is ever given.
// `Base` is IFrameSource, or a source interface derived from it (a playlist).
#include <memory>
#include <string>

#include "media/IFrameSource.h"

namespace testsupport {

template <class Base>
class IdleSourceOf : public Base {
public:
    Results play(std::shared_ptr<IFrameSourceRenderer>) override { return Completion; }
    Results stop(std::shared_ptr<IFrameSourceRenderer>) override { return Completion; }
    Results pause(std::shared_ptr<IFrameSourceRenderer>) override { return Completion; }
    Results get_frame(std::shared_ptr<IFrameSourceRenderer>, std::shared_ptr<Frame>&) override { return Failure; }
    Results video_frame_rate(float& fps) override
    {
        fps = 30.0f;
        return Completion;
    }
    Results set_frame_source_event_sink(std::shared_ptr<IFrameSourceEventSink>) override { return Completion; }
    Results path(std::wstring& out) override
    {
        out = L"idle.mp4";
        return Completion;
    }
    Results duration_ms(long long& out) override
    {
        out = 0;
        return Completion;
    }
    Results teardown_process() override { return Completion; }
};

} // namespace testsupport
