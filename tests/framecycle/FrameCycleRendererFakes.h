#pragma once
// Scripted frame sources for driving a renderer's frame cycle: they record what the renderer
// asks of them and answer get_frame with whatever frame the test hands them. A playlist form adds
// an index, an item count and item paths.
// Thread: the test thread drives the passes; the counters are atomics for the threaded tests.
#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IdlePlaylist.h"
#include "gpu/Image.h"
#include "media/Frame.h"
#include "media/IFrameSource.h"
#include "media/IFrameSourceEventSink.h"
#include "media/IPlaylist.h"

namespace framecycletest {

// `Base` is IFrameSource, or IPlaylist for the playlist form.
template <class Base>
class ScriptedSourceOf : public Base {
public:
    explicit ScriptedSourceOf(std::wstring path = L"clip.mp4") : path_(std::move(path)) {}

    Results play(std::shared_ptr<IFrameSourceRenderer>) override
    {
        ++plays;
        return Completion;
    }
    Results stop(std::shared_ptr<IFrameSourceRenderer>) override
    {
        ++stops;
        return Completion;
    }
    Results pause(std::shared_ptr<IFrameSourceRenderer>) override { return Completion; }
    Results get_frame(std::shared_ptr<IFrameSourceRenderer>, std::shared_ptr<Frame>& frame) override
    {
        ++pulls;
        if (during_pull) {
            auto once = std::move(during_pull);
            during_pull = nullptr;
            once();
        }
        frame = next;
        return frame ? Completion : without_frame;
    }
    Results video_frame_rate(float& fps) override
    {
        fps = 30.0f;
        return Completion;
    }
    Results set_frame_source_event_sink(std::shared_ptr<IFrameSourceEventSink> s) override
    {
        std::lock_guard lock(mutex_);
        sink = std::move(s);
        ++sinks_set;
        return Completion;
    }
    Results path(std::wstring& out) override
    {
        std::lock_guard lock(mutex_);
        out = path_;
        return Completion;
    }
    void set_path(const std::wstring& p)
    {
        std::lock_guard lock(mutex_);
        path_ = p;
    }
    Results duration_ms(long long& out) override
    {
        out = 0;
        return Completion;
    }
    Results teardown_process() override { return Completion; }
    std::shared_ptr<IFrameSourceEventSink> event_sink()
    {
        std::lock_guard lock(mutex_);
        return sink.lock();
    }

    std::shared_ptr<Frame> next;       // answered by every pull
    Results without_frame = Failure;   // the answer while `next` is empty
    std::function<void()> during_pull; // run once inside the next pull
    std::atomic<int> plays{0}, stops{0}, pulls{0}, sinks_set{0};

private:
    std::mutex mutex_;
    std::wstring path_;
    // Weak: the renderer that listens owns the source (through its nets), as with real sources.
    std::weak_ptr<IFrameSourceEventSink> sink;
};

using ScriptedSource = ScriptedSourceOf<IFrameSource>;

class ScriptedPlaylist : public testsupport::IdlePlaylistOf<ScriptedSourceOf<IPlaylist>> {
public:
    explicit ScriptedPlaylist(std::vector<std::wstring> items)
        : IdlePlaylistOf<ScriptedSourceOf<IPlaylist>>(L"list.json"), items_(std::move(items))
    {
    }
    Results count(unsigned& out) override
    {
        out = static_cast<unsigned>(items_.size());
        return Completion;
    }
    Results get_uri(unsigned index, std::wstring& out) override
    {
        if (index >= items_.size())
            return Failure;
        out = items_[index];
        return Completion;
    }
    Results get_index(uint32_t& out) override
    {
        out = index;
        return Completion;
    }
    uint32_t index = 0;

private:
    std::vector<std::wstring> items_;
};

// A CPU RGBA frame of one colour.
inline std::shared_ptr<Frame> rgba_frame(unsigned w, unsigned h, std::array<unsigned char, 4> colour)
{
    auto frame = std::make_shared<Frame>(0, 0, 1000);
    frame->pixel_format = FRAME_PIX_FMT_RGBA;
    auto image = std::make_shared<Image>(w, h, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    for (unsigned i = 0; i < w * h; ++i)
        std::copy(colour.begin(), colour.end(), image->ImageData() + 4 * i);
    frame->planes[FRAME_PLANE_RGBA] = image;
    return frame;
}

// A CPU YUV420P frame of one colour (planes of w x h and half that).
inline std::shared_ptr<Frame> yuv_frame(unsigned w, unsigned h, unsigned char y, unsigned char u, unsigned char v)
{
    auto frame = std::make_shared<Frame>(0, 0, 1000);
    frame->pixel_format = FRAME_PIX_FMT_YUV420P;
    const auto plane = [](unsigned pw, unsigned ph, unsigned char value) {
        auto image = std::make_shared<Image>(pw, ph, PF_RED, ORGANIZATION_FRAME, 1, 1, 1.0f);
        std::fill(image->ImageData(), image->ImageData() + image->ByteSize(), value);
        return image;
    };
    frame->planes[FRAME_PLANE_Y] = plane(w, h, y);
    frame->planes[FRAME_PLANE_U] = plane(w / 2, h / 2, u);
    frame->planes[FRAME_PLANE_V] = plane(w / 2, h / 2, v);
    return frame;
}

} // namespace framecycletest
