// What clients learn about the attached displays without touching a window.
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Helpers.h"
#include "displays/DeviceTables.h"
#include "displays/ICalibration.h"
#include "displays/ISystemInformation.h"
#include "displays/ProcessSystemInformation.h"
#include "orchestration/Orchestration.h"
#include "orchestration/VerbAtlas.h"
#include "orchestration/VerbSteps.h"
#include "orchestration/Verbs.h"

namespace {

using namespace verb_args;

// The model row of a display; a display that cannot be asked counts as another maker's.
QVTHWVersion hardware_version(ISystemInformation* information, int head)
{
    QVTHWVersion hw = thirdparty;
    // The model is set again on failure because the call may have written to it before failing.
    // The bound check matters because callers index the per-model tables directly with the result,
    // so a value at or past QVTHWVersionCount would read beyond their end.
    if (!information || information->monitor_hw(static_cast<unsigned>(head), hw) != Completion ||
        static_cast<unsigned>(hw) >= QVTHWVersionCount)
        hw = thirdparty;
    return hw;
}

// Builds one map per display and nests them under the payload. A failed query costs a display only
// the field concerned, not its entry, and without system information the count stays 0 and the
// reply is Completion with an empty payload.
Results available_output_devices(const VariantMap& in, VariantMap& out)
{
    if (!has(in, L"orchestration"))
        return ErrorInParams;
    const std::wstring id = wide(in, L"orchestration");
    // The orchestration is only checked for existence here. When it is not found, the helper has
    // already filled the reply, so the verb itself still returns Completion.
    if (!orchestration_or_reply(in, out, false))
        return Completion;
    auto information = process_system_information();
    unsigned count = 0;
    if (information)
        information->monitor_count(count);
    VariantMap devices;
    for (unsigned i = 0; i < count; ++i) {
        VariantMap device;
        put_entry(device, L"index", Variant(i, L"index"));
        std::string name;
        if (!information || information->monitor_name(i, name, false) != Completion)
            name.clear();
        // EDID text may hold anything: never refuse a display over its bytes.
        put_entry(device, L"hwid", Variant(utf8_to_wide_lossy(name), L"hwid"));
        const QVTHWVersion hw = hardware_version(information.get(), static_cast<int>(i));
        put_entry(device, L"defaultQuilt", Variant(utf8_to_wide_lossy(QVTDefaultQuiltSettings[hw]), L"defaultQuilt"));
        put_entry(device, L"hardwareVersion",
                  Variant(utf8_to_wide_lossy(QVTHWVersionNames[hw]), L"hardwareVersion"));
        put_entry(device, L"state", Variant(std::wstring(L"ok"), L"state"));
        std::wstring calibration_text;
        std::shared_ptr<ICalibration> calibration;
        // The text stays empty unless the read succeeds and a JSON document is there, so clients
        // get the key either way. The dump is compact, on one line; the replace handler is needed
        // because the default one throws on invalid UTF-8, which would lose the whole listing.
        if (information && information->monitor_read_calibration(i, calibration, false) == Completion && calibration)
            if (const nlohmann::json* document = calibration->native_handle())
                calibration_text =
                    utf8_to_wide_lossy(document->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        put_entry(device, L"calibration", Variant(calibration_text, L"calibration"));
        int x = 0, y = 0;
        unsigned width = 0, height = 0;
        // A failed call may have set one coordinate already, so both go back to 0. The size is
        // fetched only because the call demands it.
        if (!information || information->monitor_rect(i, x, y, width, height, false) != Completion)
            x = y = 0;
        put_entry(device, L"windowCoords", Variant(nv::vec2<int>(x, y), L"windowCoords"));
        Variant problems;
        // Unlike the other entries, this key is present only when there are problems to report.
        if (Orchestration::display_problems(i, problems))
            put_entry(device, L"Display Problems", problems);
        // The keys are decimal indexes, "0", "1" and so on, matching each entry's own index field.
        const std::wstring key = std::to_wstring(i);
        put_entry(devices, key, Variant(device, key));
    }
    const Variant reply(devices, L"payload");
    return verb_reply(out, id, Completion, &reply);
}

// Turns the display's calibration and the requested render size into the pitch and slope for that
// size. Here a missing calibration fails the request, whereas the device listing just sends empty
// text.
Results generate_shader_parameters(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"head_index", L"render_pos_x", L"render_pos_y", L"render_width",
                      L"render_height"}))
        return ErrorInParams;
    const std::wstring id = wide(in, L"orchestration");
    if (!orchestration_or_reply(in, out, false))
        return Completion;
    const int head = int32(in, L"head_index");
    std::wstring problem;
    // Queries use the display index found here, while the reply echoes the head index the client
    // sent. On -1 the helper's problem text becomes the failure message.
    const int display = existing_head(head, problem);
    if (display == -1)
        return verb_reply_message(out, id, Failure, problem);
    auto information = process_system_information();
    std::shared_ptr<ICalibration> calibration;
    if (!information ||
        information->monitor_read_calibration(static_cast<unsigned>(display), calibration, false) != Completion ||
        !calibration) {
        return verb_reply_message(out, id, Failure, L"unable to load calibration");
    }
    const float width = static_cast<float>(int32(in, L"render_width"));
    const float height = static_cast<float>(int32(in, L"render_height"));
    const float slope = calibration->Slope();
    float pitch = calibration->FilePitch() * width;
    pitch = pitch / calibration->DPI();
    // The cosine scales the pitch by the slant of the slope and ignores its sign. For example, a
    // file pitch of 50, width 3000 and DPI 300 give 500; a slope of 0.75 gives a cosine of 0.6, so
    // the result is 300.
    const float processed_pitch = static_cast<float>(pitch * std::cos(std::atan(1.0 / slope)));
    // This one keeps the sign of the slope. With height 1500, width 3000 and slope 0.75 it is 1500
    // / 2250, about 0.667.
    const float processed_slope = height / (width * slope);
    VariantMap payload;
    put_entry(payload, L"head_index", Variant(head, L"head_index"));
    put_entry(payload, L"processed_pitch", Variant(processed_pitch, L"processed_pitch"));
    put_entry(payload, L"processed_slope", Variant(processed_slope, L"processed_slope"));
    const Variant reply(payload, L"payload");
    return verb_reply(out, id, Completion, &reply);
}

// Answers from the per-model tables alone, so it works without a readable calibration.
Results get_camera_parameters(const VariantMap& in, VariantMap& out)
{
    if (!has_all(in, {L"orchestration", L"head_index"}))
        return ErrorInParams;
    const std::wstring id = wide(in, L"orchestration");
    if (!orchestration_or_reply(in, out, false))
        return Completion;
    const int head = int32(in, L"head_index");
    std::wstring problem;
    const int display = existing_head(head, problem);
    if (display == -1)
        return verb_reply_message(out, id, Failure, problem);
    // The temporary returned by the call lives until the end of this statement, so the raw pointer
    // stays valid throughout the lookup.
    const QVTHWVersion hw = hardware_version(process_system_information().get(), display);
    VariantMap payload;
    put_entry(payload, L"head_index", Variant(head, L"head_index"));
    put_entry(payload, L"viewCone", Variant(QVTHWViewCone[hw], L"viewCone"));
    put_entry(payload, L"vFOV", Variant(QVTHWViewConeVFOV[hw], L"vFOV"));
    put_entry(payload, L"hHOV", Variant(QVTHWViewConeHFOV[hw], L"hHOV")); // spelled as clients expect
    const Variant reply(payload, L"payload");
    return verb_reply(out, id, Completion, &reply);
}

} // namespace

// The handlers are local to this source, so a verb becomes reachable only by being added here,
// under the name clients send.
void add_display_query_verbs(VerbAtlas& atlas)
{
    atlas.add(L"available_output_devices", available_output_devices);
    atlas.add(L"generate_shader_parameters", generate_shader_parameters);
    atlas.add(L"get_camera_parameters", get_camera_parameters);
}
