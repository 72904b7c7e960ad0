#pragma once
// The window of one display on Linux: a borderless, always-on-top window covering its display,
// drawn by its own renderer. The windowing calls go through one IPlatformWindow.
// Thread: final_construct on the main thread; show hands its work to the main thread and waits
// for it at most 3 s (Failure past that), update_window_position hands it on without waiting;
// `window_mutex_` guards the showing flag and the rectangle.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "linux/IPlatformWindow.h"
#include "renderer/IRendererEventSink.h"
#include "shell/BaseWindow.h"

class ICalibration;
struct Initialization;
struct WindowShareParams;

namespace VeyraKavrin {

class Window : public BaseWindow, public IRendererEventSink {
public:
    using PlatformMaker = std::function<std::shared_ptr<IPlatformWindow>()>;
    // The window's renderer, given the window as its event sink.
    using RendererMaker = std::function<std::shared_ptr<Renderer>(std::shared_ptr<IRendererEventSink>)>;

    // The pixel format asked for, as attribute-value pairs ending in 0 (valueless attributes
    // stand alone).
    static const std::array<uint32_t, 14> kPixelFormatAttributes;
    static OpenGLView::PixelFormat translate_pixel_format(const std::array<uint32_t, 14>& attributes);

    Window(int head_index, int x, int y, unsigned width, unsigned height, std::shared_ptr<WindowShareParams> share,
           std::shared_ptr<ICalibration> calibration, PlatformMaker platform = {}, RendererMaker renderer = {});
    // The platform window goes to the main thread to be destroyed there; nothing waits for it.
    ~Window() override;

    // 0 with the renderer made and initialised; 2, with an Error line, otherwise.
    Results final_construct() override;
    Results update_window_position(int x, int y, unsigned width, unsigned height) override;
    Results show(bool show) override;
    Results get_showing(bool& showing) override;
    Results get_head_index(int& head) override;
    Results final_constuct_log_message(std::wstring& text) override;
    void event_sink(std::shared_ptr<Event> event) override;
    using BaseWindow::event_sink;
    void OnExit() override {}

protected:
    void leave_context_to_render_thread() override;

public:
    // For the key handling and the tests.
    uint64_t native_id() const { return platform_ ? platform_->native_id() : 0; }
    std::shared_ptr<Initialization> initialization() const { return initialization_; }

private:
    std::shared_ptr<ICalibration> calibration_or_display() const;
    void place_on_screen(); // window mutex held
    void apply_show(bool show); // main thread
    void apply_position(int x, int y, unsigned width, unsigned height); // main thread

    PlatformMaker platform_maker_;
    RendererMaker renderer_maker_;
    std::shared_ptr<IPlatformWindow> platform_;
    std::shared_ptr<Initialization> initialization_;
    std::wstring font_path_;
    float clock_rate_ = 30.0f;
    bool showing_ = false; // guarded by window_mutex_
    std::shared_ptr<ICalibration> calibration_;
    std::shared_ptr<WindowShareParams> share_;
};

} // namespace VeyraKavrin
