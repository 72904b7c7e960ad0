#pragma once
// The abstract base of every frame source (video, still image, playlist): quilt metadata, the
// parameter map, flags, and the defaults of the operations a kind does not supply.
// Thread: get_frame and the play clock run on the render thread; transport verbs set the
// atomic flags from other threads. `parameters_mutex_` guards the map pointer (never the map:
// maps are replaced whole, so a reader keeps the one it got unchanged); `orchestration_mutex_`
// guards `orchestration_id`. Metadata pointers are replaced whole by their setters.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/Results.h"
#include "core/Variant.h"
#include "media/WorkEngineHost.h"

struct AVRational;
class Frame;
class IFileCache;
class IFrameSourceEventSink;
class RelativeClock;
class IFrameSourceRenderer;

using ParameterMap = VariantMap;

// A new map holding a copy of every entry of `source`; empty for an empty pointer.
std::shared_ptr<ParameterMap> copy_variant_map(const std::shared_ptr<ParameterMap>& source);

// Parameter values are read from the first 32 bits of a value's stored data, whatever type the
// Variant declares. false (out untouched) when the key is absent or holds no stored data.
bool read_parameter(const ParameterMap& map, const std::wstring& key, int32_t& out);
bool read_parameter(const ParameterMap& map, const std::wstring& key, float& out);

// A source is a host of tracked work (its GUID is the work id), and its one shared owner is
// the host's: shared_from_this below hands it out typed as a source.
class IFrameSource : public WorkEngineHost {
public:
    IFrameSource() = default;
    ~IFrameSource() override = default;

    std::shared_ptr<IFrameSource> shared_from_this()
    {
        return std::static_pointer_cast<IFrameSource>(WorkEngineHost::shared_from_this());
    }
    std::shared_ptr<const IFrameSource> shared_from_this() const
    {
        return std::static_pointer_cast<const IFrameSource>(WorkEngineHost::shared_from_this());
    }

    // Makes or updates the play clock from the renderer's clock and follows the paused flag:
    // 0, or 2 (no clock made) without a renderer or its clock. The kinds call it per frame.
    virtual Results update_relative_clock(std::shared_ptr<IFrameSourceRenderer> renderer);

    virtual Results play(std::shared_ptr<IFrameSourceRenderer> renderer) = 0;
    virtual Results stop(std::shared_ptr<IFrameSourceRenderer> renderer) = 0;
    virtual Results pause(std::shared_ptr<IFrameSourceRenderer> renderer) = 0;
    // 0 with the frame to show now, 2 without.
    virtual Results get_frame(std::shared_ptr<IFrameSourceRenderer> renderer, std::shared_ptr<Frame>& frame) = 0;
    virtual Results video_frame_rate(float& fps) = 0;
    virtual Results set_frame_source_event_sink(std::shared_ptr<IFrameSourceEventSink> sink) = 0;
    virtual Results path(std::wstring& out) = 0;
    virtual Results duration_ms(long long& out) = 0;
    virtual Results teardown_process() = 0;

    // Unsupported by the base: 3, outputs untouched.
    virtual Results video_time_base(AVRational& out);
    virtual Results next();
    virtual Results previous();
    virtual Results seek_to_index(uint32_t index);
    virtual Results get_index(uint32_t& out);
    virtual Results get_name(std::wstring& out);
    virtual Results pump_audio(float seconds);
    // Writes the paused flag and answers 3; callers read the flag.
    virtual Results get_paused(bool& out);

    virtual Results final_construct(std::shared_ptr<IFileCache> cache);
    // Prepares as final_construct does without holding the caller (the render thread) for work
    // a kind does on a worker: 1 (Pending) while that runs, and a later call takes its result.
    // The base prepares at once.
    virtual Results prepare_without_waiting(std::shared_ptr<IFileCache> cache);
    virtual Results deconstruct();

    // Shares the held map (no copy), 0; 4 with out untouched when none is held.
    virtual Results GetParameters(std::shared_ptr<ParameterMap>& out);
    // Holds a copy of `parameters` (none for an empty pointer), 0.
    virtual Results SetParameters(std::shared_ptr<ParameterMap> parameters);

    // 0 with the value, or 4 (out untouched) while never set.
    virtual Results rows(uint32_t& out);
    virtual Results cols(uint32_t& out);
    virtual Results aspect(float& out);
    virtual Results view_count(uint32_t& out);
    virtual Results set_rows(uint32_t value);
    virtual Results set_cols(uint32_t value);
    virtual Results set_aspect(float value);
    // Stores the value and answers 3 (its caller ignores the code).
    virtual Results set_view_count(uint32_t value);
    virtual Results width(uint32_t& out);
    virtual Results height(uint32_t& out);
    // Writes false, then the stored request: 0, or 4 while never set.
    virtual Results perform_test(bool& out);
    virtual Results set_perform_test(bool& value);
    // 2 with an empty output while no orchestration holds the source.
    virtual Results orchestration(std::wstring& out);
    virtual Results set_orchestration(const std::wstring& id);
    virtual Results loop_single(bool& out);
    virtual Results set_loop_single(bool value);
    virtual Results is_prelenticular(bool& out);
    virtual Results set_is_prelenticular(bool value);

    // Applies the sidecar at `path` (a medium's path followed by ".json"): its quilt or RGB-D
    // settings and its showing time. 0 when applied, 2 otherwise (nothing changed then).
    Results load_settings_from_caldra_sidecar(const std::wstring& path, uint32_t& duration_ms);

protected:
    // Whether the renderer pulls at a stepped clock: its frames are made offline (a transcode),
    // so a frame that is late is waited for rather than replaced by the last one.
    static bool pulled_offline(IFrameSourceRenderer& renderer);

    std::shared_ptr<uint32_t> meta_rows;       // replaced whole by set_rows
    std::shared_ptr<uint32_t> meta_cols;       // replaced whole by set_cols
    std::shared_ptr<float> meta_aspect;        // replaced whole by set_aspect (sidecars write -1)
    std::shared_ptr<uint32_t> meta_view_count; // replaced whole by set_view_count
    std::shared_ptr<ParameterMap> parameters;  // guarded by parameters_mutex; never edited in place
    std::mutex parameters_mutex;
    std::shared_ptr<RelativeClock> relative_clock; // render thread; dropped by a kind to restart
    std::shared_ptr<bool> perform_test_setting; // replaced whole by set_perform_test
    std::shared_ptr<IFileCache> file_cache;     // given to final_construct
    std::string local_path;                     // set by the kinds' final_construct
    bool constructed = false;                   // the kinds' final_construct / deconstruct
    uint32_t pixel_width = 0, pixel_height = 0; // set by the kinds' final_construct
    std::mutex orchestration_mutex;
    std::wstring orchestration_id; // guarded by orchestration_mutex
    std::atomic<bool> loop_single_{false};
    std::atomic<bool> prelenticular{false};
    std::atomic<bool> paused{false};
};
