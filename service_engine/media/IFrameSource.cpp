/*
 * Holds the state and default behaviour that the kinds of source share. The play clock is made on
 * the first update and follows the renderer's clock and the paused flag from then on. Settings
 * live in two places: a parameter map swapped whole under its mutex, and metadata pointers that
 * stay null until set. Loading a sidecar fills both, while SetParameters replaces only the map.
 * Operations with no meaning for the base answer NotImplemented.
 */
#include "media/IFrameSource.h"

#include <cmath>
#include <cstring>

#include "core/Helpers.h"
#include "media/Caldra.h"
#include "media/RelativeClock.h"
#include "gpu/Clock.h"
#include "media/IFrameSourceRenderer.h"

std::shared_ptr<ParameterMap> copy_variant_map(const std::shared_ptr<ParameterMap>& source)
{
    // Null stays null, which lets SetParameters drop the held map; GetParameters then answers
    // Aborted.
    if (!source)
        return nullptr;
    auto copy = std::make_shared<ParameterMap>();
    Variant::copy_variant_map(*copy, *source);
    return copy;
}

namespace {

template <typename T>
bool read_first_32_bits(const ParameterMap& map, const std::wstring& key, T& out)
{
    static_assert(sizeof(T) == 4);
    const auto entry = map.find(key);
    if (entry == map.end() || !entry->second.payload) // the inline buffer always holds 4 bytes
        return false;
    // The bits are copied, not converted: an int 1 read as a float gives about 1.4e-45, not 1.0.
    // Readers must ask for the type that was stored.
    std::memcpy(&out, entry->second.payload, sizeof(T));
    return true;
}

} // namespace

bool read_parameter(const ParameterMap& map, const std::wstring& key, int32_t& out)
{
    return read_first_32_bits(map, key, out);
}

bool read_parameter(const ParameterMap& map, const std::wstring& key, float& out)
{
    return read_first_32_bits(map, key, out);
}

Results IFrameSource::update_relative_clock(std::shared_ptr<IFrameSourceRenderer> renderer)
{
    if (!renderer)
        return Failure;
    std::shared_ptr<Clock> clock;
    renderer->GetClock(clock);
    if (!clock)
        return Failure;
    // An existing clock is updated rather than remade, so it keeps its own state between frames;
    // resetting the pointer is what makes the next call start afresh.
    if (relative_clock)
        relative_clock->update(clock);
    else
        relative_clock = std::make_shared<RelativeClock>(clock);
    // The flag is sampled here, so a pause set on another thread reaches the clock at the next
    // update.
    if (paused.load())
        relative_clock->pause();
    else
        relative_clock->unpause();
    return Completion;
}

bool IFrameSource::pulled_offline(IFrameSourceRenderer& renderer)
{
    std::shared_ptr<Clock> clock;
    renderer.GetClock(clock);
    // A renderer without a clock counts as live, not offline.
    return clock && clock->type() == ClockType_Stepped;
}

Results IFrameSource::video_time_base(AVRational&) { return NotImplemented; }
Results IFrameSource::next() { return NotImplemented; }
Results IFrameSource::previous() { return NotImplemented; }
Results IFrameSource::seek_to_index(uint32_t) { return NotImplemented; }
Results IFrameSource::get_index(uint32_t&) { return NotImplemented; }
Results IFrameSource::get_name(std::wstring&) { return NotImplemented; }
Results IFrameSource::pump_audio(float) { return NotImplemented; }

Results IFrameSource::get_paused(bool& out)
{
    out = paused.load();
    return NotImplemented;
}

// Only keeps the cache; `constructed`, the local path and the pixel size are left for the kinds to
// set.
Results IFrameSource::final_construct(std::shared_ptr<IFileCache> cache)
{
    file_cache = std::move(cache);
    return Completion;
}

Results IFrameSource::prepare_without_waiting(std::shared_ptr<IFileCache> cache)
{
    // A virtual call, so a kind that overrides only final_construct is still prepared fully, on
    // the calling thread.
    return final_construct(std::move(cache));
}

Results IFrameSource::deconstruct() { return Completion; }

namespace {

// The match is exact and case-sensitive: "Top" falls through to 0, the same as "bottom".
int32_t depth_location(const std::wstring& position)
{
    if (position == L"top")
        return 1;
    if (position == L"right")
        return 2;
    if (position == L"left")
        return 3;
    return 0; // "bottom" and anything unknown
}

// T follows the argument, so the literal's type matters: 0.0f and 0 select different Variant
// values, and read_parameter does not convert between them.
template <typename T>
void put(ParameterMap& map, const wchar_t* key, T value)
{
    map[key] = Variant(value, key);
}

} // namespace

Results IFrameSource::load_settings_from_caldra_sidecar(const std::wstring& path, uint32_t& duration_ms)
{
    CaldraSidecar sidecar;
    // Every refusal comes before the first setter, so a failed load leaves the earlier settings
    // and `duration_ms` as they were.
    if (!file_exists(path) || load_caldra_sidecar_json(path, sidecar) != Completion)
        return Failure;
    const bool rgbd = sidecar.mediaType == L"rgbd";
    if (!rgbd && sidecar.mediaType != L"quilt")
        return Failure;

    auto map = std::make_shared<ParameterMap>();
    // The map holds the inverse of the sidecar's zoom: 2 becomes 0.5.
    const float zoom = 1.0f / sidecar.zoom;
    const float aspect = sidecar.quilt_settings.aspect;
    put(*map, L"isRGBD", rgbd ? 1 : 0);
    put(*map, L"zoom", zoom);
    if (rgbd) {
        put(*map, L"depthiness", sidecar.depthiness);
        put(*map, L"depth_loc", depth_location(sidecar.depthPosition));
        put(*map, L"focus", 0.0f); // the sidecar's focus is not used
        put(*map, L"depth_inversion", sidecar.depthInversion ? 1 : 0);
        put(*map, L"chroma_depth", sidecar.chromaDepth ? 1 : 0);
        // Dividing by the inverted zoom scales the crop up with the sidecar's zoom: position 0.4
        // at zoom 2 gives 0.4 / 2 / 0.5 = 0.4. The quilt branch only halves the position.
        put(*map, L"crop_pos_x", sidecar.position_x / 2.0f / zoom);
        put(*map, L"crop_pos_y", sidecar.position_y / 2.0f / zoom);
        put(*map, L"depth_cutoff", 0.25f);
        put(*map, L"quilt_size_x", 4096.0f);
        put(*map, L"quilt_size_y", 4096.0f);
        // RGB-D content is always shown as a quilt of 9 x 5 views.
        set_cols(9);
        set_rows(5);
        put(*map, L"cols", 9);
        put(*map, L"rows", 5);
        // For RGB-D the map gets only the sign, while the metadata below gets the value: aspect
        // 0.75 stores 1.0 here and 0.75 in `meta_aspect`. Zero or less gives -1 in both.
        put(*map, L"aspect", aspect > 0.0f ? 1.0f : -1.0f);
    } else {
        put(*map, L"crop_pos_x", sidecar.position_x / 2.0f);
        put(*map, L"crop_pos_y", sidecar.position_y / 2.0f);
        set_cols(sidecar.quilt_settings.viewX);
        set_rows(sidecar.quilt_settings.viewY);
        put(*map, L"cols", sidecar.quilt_settings.viewX);
        put(*map, L"rows", sidecar.quilt_settings.viewY);
        put(*map, L"aspect", aspect > 0.0f ? aspect : -1.0f);
    }
    set_aspect(aspect > 0.0f ? std::fabs(aspect) : -1.0f);
    duration_ms = caldra_duration_ms(sidecar.duration);
    // Locked only once the map is complete, so a reader gets either the old map or the finished
    // new one. The row, column and aspect setters above run outside this lock.
    std::lock_guard lock(parameters_mutex);
    parameters = std::move(map);
    return Completion;
}

Results IFrameSource::GetParameters(std::shared_ptr<ParameterMap>& out)
{
    std::lock_guard lock(parameters_mutex);
    if (!parameters)
        return Aborted;
    // The caller receives the held map itself, so editing it would change what other holders see;
    // changes go through SetParameters with a new map.
    out = parameters;
    return Completion;
}

Results IFrameSource::SetParameters(std::shared_ptr<ParameterMap> given)
{
    auto copy = copy_variant_map(given); // built outside the lock; only the swap is guarded
    std::lock_guard lock(parameters_mutex);
    // `copy` now holds the previous map. Being declared before the lock, it is destroyed after the
    // unlock, so freeing that map does not hold up readers.
    parameters.swap(copy);
    return Completion;
}

namespace {

// A null pointer means never set, which keeps a stored 0 or -1 distinct from no value.
template <typename T>
Results read_meta(const std::shared_ptr<T>& value, T& out)
{
    if (!value)
        return Aborted;
    out = *value;
    return Completion;
}

} // namespace

Results IFrameSource::rows(uint32_t& out) { return read_meta(meta_rows, out); }
Results IFrameSource::cols(uint32_t& out) { return read_meta(meta_cols, out); }
Results IFrameSource::aspect(float& out) { return read_meta(meta_aspect, out); }
Results IFrameSource::view_count(uint32_t& out) { return read_meta(meta_view_count, out); }

Results IFrameSource::set_rows(uint32_t value)
{
    meta_rows = std::make_shared<uint32_t>(value);
    return Completion;
}

Results IFrameSource::set_cols(uint32_t value)
{
    meta_cols = std::make_shared<uint32_t>(value);
    return Completion;
}

Results IFrameSource::set_aspect(float value)
{
    meta_aspect = std::make_shared<float>(value);
    return Completion;
}

Results IFrameSource::set_view_count(uint32_t value)
{
    meta_view_count = std::make_shared<uint32_t>(value);
    return NotImplemented;
}

// Gives 0 until a kind has set its size, and still answers Completion.
Results IFrameSource::width(uint32_t& out)
{
    out = pixel_width;
    return Completion;
}

Results IFrameSource::height(uint32_t& out)
{
    out = pixel_height;
    return Completion;
}

Results IFrameSource::perform_test(bool& out)
{
    // Cleared first so that a caller ignoring the Aborted code still reads false.
    out = false;
    if (!perform_test_setting)
        return Aborted;
    out = *perform_test_setting;
    return Completion;
}

Results IFrameSource::set_perform_test(bool& value)
{
    perform_test_setting = std::make_shared<bool>(value);
    return Completion;
}

Results IFrameSource::orchestration(std::wstring& out)
{
    std::lock_guard lock(orchestration_mutex);
    out = orchestration_id;
    // Storing an empty id is how the source is released: this then answers Failure. The string is
    // copied under the lock because another thread may be replacing it.
    return out.empty() ? Failure : Completion;
}

Results IFrameSource::set_orchestration(const std::wstring& id)
{
    std::lock_guard lock(orchestration_mutex);
    orchestration_id = id;
    return Completion;
}

// A lone atomic flag needs no mutex, unlike the id string above.
Results IFrameSource::loop_single(bool& out)
{
    out = loop_single_.load();
    return Completion;
}

Results IFrameSource::set_loop_single(bool value)
{
    loop_single_.store(value);
    return Completion;
}

Results IFrameSource::is_prelenticular(bool& out)
{
    out = prelenticular.load();
    return Completion;
}

Results IFrameSource::set_is_prelenticular(bool value)
{
    prelenticular.store(value);
    return Completion;
}
