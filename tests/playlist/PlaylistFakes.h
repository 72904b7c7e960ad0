#pragma once
// Stand-ins around a playlist: a scripted item that records what is asked of it and ends after
// a set number of frames, an outer sink that records what the playlist reports, a file cache
// that maps URIs to files, and the text the process logger wrote.
// Thread: counters are atomics and the rest is guarded, for the threaded tests.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/Helpers.h"
#include "media/Frame.h"
#include "media/IFileCache.h"
#include "media/IFrameSource.h"
#include "media/IFrameSourceEventSink.h"
#include "media/IPlaylist.h"
#include "shell/ClassFactory.h"

namespace playlisttest {

// Hands out `frames` frames after each preparation (10 ms apart), then reports its end from
// inside the next request. Its duration is known only while prepared.
class ScriptedItem : public IFrameSource {
public:
    explicit ScriptedItem(std::wstring name, int frames = 3) : name_(std::move(name)), frames_(frames)
    {
        SetParameters(std::make_shared<ParameterMap>());
    }
    Results final_construct(std::shared_ptr<IFileCache>) override
    {
        ++final_constructs;
        if (constructed_)
            return Aborted;
        constructed_ = true;
        served_ = 0;
        return Completion;
    }
    Results deconstruct() override
    {
        if (!constructed_)
            return Aborted;
        ++deconstructs;
        constructed_ = false;
        return Completion;
    }
    Results play(std::shared_ptr<IFrameSourceRenderer>) override
    {
        ++plays;
        paused = false;
        return Completion;
    }
    Results stop(std::shared_ptr<IFrameSourceRenderer>) override
    {
        ++stops;
        return Completion;
    }
    Results pause(std::shared_ptr<IFrameSourceRenderer>) override
    {
        ++pauses;
        paused = true;
        return Completion;
    }
    Results get_paused(bool& out) override
    {
        out = paused;
        return Completion;
    }
    Results get_frame(std::shared_ptr<IFrameSourceRenderer>, std::shared_ptr<Frame>& out) override
    {
        ++pulls;
        out.reset();
        if (!constructed_)
            return Failure;
        if (end_next_.exchange(false) || served_ >= frames_) {
            if (const auto to = sink())
                to->on_frames_exhausted();
            return Failure;
        }
        const int n = served_++;
        out = std::make_shared<Frame>(static_cast<uint64_t>(n), int64_t(n) * 10, int64_t(frames_) * 10);
        last_index = n;
        return Completion;
    }
    Results video_frame_rate(float& fps) override
    {
        fps = 30.0f;
        return Completion;
    }
    Results set_frame_source_event_sink(std::shared_ptr<IFrameSourceEventSink> s) override
    {
        std::lock_guard lock(mutex_);
        sink_ = std::move(s);
        return Completion;
    }
    Results path(std::wstring& out) override
    {
        out = name_;
        return Completion;
    }
    Results duration_ms(long long& out) override
    {
        if (!constructed_)
            return Failure;
        out = frames_ * 10;
        return Completion;
    }
    Results teardown_process() override
    {
        ++teardowns;
        return Completion;
    }
    Results pump_audio(float) override { return Completion; }
    // The next request ends the item.
    void finish() { end_next_ = true; }
    std::shared_ptr<IFrameSourceEventSink> sink()
    {
        std::lock_guard lock(mutex_);
        return sink_;
    }
    bool prepared() const { return constructed_; }

    std::atomic<int> final_constructs{0}, deconstructs{0}, plays{0}, stops{0}, pauses{0}, pulls{0}, teardowns{0};
    std::atomic<int> last_index{-1};

private:
    const std::wstring name_;
    std::atomic<int> frames_;
    std::atomic<int> served_{0};
    std::atomic<bool> constructed_{false};
    std::atomic<bool> end_next_{false};
    std::mutex mutex_;
    std::shared_ptr<IFrameSourceEventSink> sink_;
};

// "A" per advance, "E" per end, "D" per dropped frame, in order.
class RecordingOuterSink : public IFrameSourceEventSink {
public:
    void on_dropped_frame() override { add('D'); }
    void on_frames_exhausted() override { add('E'); }
    void on_playlist_advance() override { add('A'); }
    std::string events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    void add(char c)
    {
        std::lock_guard lock(mutex_);
        events_ += c;
    }
    std::mutex mutex_;
    std::string events_;
};

// Local copies of URIs: whatever file the test mapped the URI to; counts the questions.
class FakeFileCache : public IFileCache {
public:
    std::wstring default_file_cache_folder() override { return L"/tmp/"; }
    Results final_construct() override { return Completion; }
    Results get_uri_from_local_cache(std::wstring uri, std::wstring& local) override
    {
        std::lock_guard lock(mutex_);
        ++asked;
        const auto found = copies.find(uri);
        if (found == copies.end())
            return Failure;
        local = found->second;
        return Completion;
    }
    void map(const std::wstring& uri, const std::filesystem::path& file)
    {
        std::lock_guard lock(mutex_);
        copies[uri] = file.wstring();
    }
    std::atomic<int> asked{0};

private:
    std::mutex mutex_;
    std::map<std::wstring, std::wstring> copies;
};

// Everything the process logger has written so far (it writes under the temporary home).
inline std::string process_log()
{
    ClassFactory::instance_logger()->flush();
    std::string all;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (!state || !std::filesystem::exists(state))
        return all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(state)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        all += text.str();
    }
    return all;
}

inline size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

} // namespace playlisttest
