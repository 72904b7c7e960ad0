// Encoding one media file through a lenticular pass into a video file, in a window of its own.
// It names no orchestration, and the renderer encodes only for one, so nothing is written: the
// verb prepares everything and says NotImplemented.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>

#include "displays/ICalibration.h"
#include "displays/ISystemInformation.h"
#include "displays/ProcessSystemInformation.h"
#include "media/FrameSinkFactory.h"
#include "media/FrameSinkInitialization.h"
#include "media/FrameSourceFactory.h"
#include "media/IFrameSink.h"
#include "media/IFrameSource.h"
#include "orchestration/EncodeArguments.h"
#include "orchestration/ProcessWindows.h"
#include "orchestration/VerbAtlas.h"
#include "orchestration/Verbs.h"
#include "orchestration/WorkEngine.h"
#include "renderer/IService.h"
#include "renderer/IWindow.h"
#include "renderer/ProcessService.h"

namespace {

using namespace verb_args;

std::string text_or(const VariantMap& in, const wchar_t* key, const char* fallback)
{
    return has(in, key) ? narrow(in, key) : std::string(fallback);
}

// The top-left corner of the first maker display; (0, 0) when none is attached.
void first_maker_corner(int& x, int& y)
{
    x = y = 0;
    auto information = process_system_information();
    if (!information)
        return;
    unsigned count = 0;
    information->monitor_count(count);
    for (unsigned i = 0; i < count; ++i) {
        bool made = false;
        if (information->monitor_is_made_by_veyra(i, made, false) == Completion && made) {
            unsigned width = 0, height = 0;
            if (information->monitor_rect(i, x, y, width, height, false) != Completion)
                x = y = 0;
            return;
        }
    }
}

// The window's renderer holds the window as its event sink: only a teardown breaks that cycle.
// It runs on the main thread, where the window was made; nothing waits for it.
void end_window(std::shared_ptr<IWindow> window)
{
    if (!window)
        return;
    if (auto service = process_service())
        service->post_work_to_main_thread([window = std::move(window)] { window->teardown_process(); });
}

Results encode_frame_source(const VariantMap& in, VariantMap&)
{
    if (!has_all(in, {L"calibration_path", L"source_path", L"destination_path"}))
        return ErrorInParams;
    const bool show_window = !has(in, L"show_window") || encode_args::flag_text(narrow(in, L"show_window"));
    auto calibration = ICalibration::instance(narrow(in, L"calibration_path"));
    if (!calibration)
        return FileNotFound;
    const unsigned width = encode_args::scaled_side(calibration->ScreenW(), text_or(in, L"scale_x", "1"));
    const unsigned height = encode_args::scaled_side(calibration->ScreenH(), text_or(in, L"scale_y", "1"));
    int x = 0, y = 0;
    if (show_window)
        first_maker_corner(x, y);
    auto window = process_windows()->instance_offscreen_window(width, height, calibration, x, y, nullptr);
    if (window && show_window)
        window->show(true);

    std::shared_ptr<IFrameSource> source;
    if (FrameSourceFactory::instance(narrow(in, L"source_path"), source) != Completion || !source) {
        end_window(std::move(window));
        return FileNotFound;
    }
    auto setup = std::make_shared<FrameSinkInitialization>();
    setup->destination_path = narrow(in, L"destination_path");
    setup->encoder = text_or(in, L"encoder", "h264");
    setup->crf = text_or(in, L"crf", "20");
    setup->width = width;
    setup->height = height;
    setup->pixel_format = text_or(in, L"pixel_format", "yuv420p");
    source->video_frame_rate(setup->fps);
    std::shared_ptr<IFrameSink> sink;
    FrameSinkFactory::instance(setup, sink);
    if (sink && window) {
        // The renderer refuses the empty id; the request only keeps the pieces until it ran.
        auto service = made_process_service();
        service->post_to_current_queue([window, source, sink](std::shared_ptr<Renderer>) {
            window->transcode(source, sink, L"default", WorkEngine::EMPTY_ID);
            end_window(window);
        });
        service->set_request_update();
    } else {
        end_window(std::move(window));
    }
    return NotImplemented;
}

} // namespace

namespace encode_args {

bool flag_text(const std::string& text)
{
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "true";
}

unsigned scaled_side(int side, const std::string& scale_text)
{
    float scale = 0.0f;
    const char* begin = scale_text.data();
    const char* end = begin + scale_text.size();
    const auto [stop, error] = std::from_chars(begin, end, scale);
    if (error != std::errc() || stop == begin || !std::isfinite(scale) || scale <= 0.0f)
        scale = 1.0f;
    float product = static_cast<float>(side) * scale;
    if (!(product <= static_cast<float>(kMaxSide)))
        product = static_cast<float>(side); // an absurd scale counts as no scale
    return product > 0.0f ? static_cast<unsigned>(product) : 0u;
}

} // namespace encode_args

void add_encode_verb(VerbAtlas& atlas)
{
    atlas.add(L"encode_frame_source", encode_frame_source);
}
