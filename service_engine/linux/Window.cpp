#include "linux/Window.h"

#include <sstream>
#include <thread>

#include "core/Events.h"
#include "core/Helpers.h"
#include "core/Variant.h"
#include "orchestration/Orchestration.h"
#include "displays/ICalibration.h"
#include "displays/ISystemInformation.h"
#include "linux/SDLPlatformWindow.h"
#include "gpu/Clock.h"
#include "gpu/Initialization.h"
#include "renderer/Renderer.h"
#include "shell/ClassFactory.h"
#include "renderer/IService.h"
#include "shell/WindowShareParams.h"

namespace VeyraKavrin {

namespace {

void log(ILogger::Level level, const std::wstring& text)
{
    if (auto logger = ClassFactory::instance_logger())
        logger->log_message(level, text);
}

// How long a client's show or hide waits for the main thread before it is answered.
constexpr auto kMainThreadBound = std::chrono::seconds(3);

// Runs `work` on the main thread and waits at most `bound` (at once without a service: nothing
// else runs then): false when it had not run by then.
bool on_main_thread_within(std::function<void()> work, std::chrono::milliseconds bound)
{
    if (auto service = ClassFactory::instance_service())
        return service->send_work_to_main_thread_within(std::move(work), bound);
    work();
    return true;
}

// Runs `work` on the main thread without waiting for it (at once when already there).
void on_main_thread_soon(std::function<void()> work)
{
    auto service = ClassFactory::instance_service();
    if (service && !service->is_current_thread_main())
        service->post_work_to_main_thread(std::move(work));
    else
        work();
}

} // namespace

// colour 24, alpha 8, depth 32, stencil 0, double buffer, accelerated, no recovery, OpenGL 4.1 core.
const std::array<uint32_t, 14> Window::kPixelFormatAttributes = {8, 24, 11, 8, 12, 32, 13, 0, 5, 73, 72, 99, 0x4100, 0};

OpenGLView::PixelFormat Window::translate_pixel_format(const std::array<uint32_t, 14>& attributes)
{
    OpenGLView::PixelFormat format;
    format.double_buffer = false;
    for (size_t i = 0; i < attributes.size() && attributes[i] != 0; ++i) {
        const uint32_t key = attributes[i];
        const bool has_value = key == 8 || key == 11 || key == 12 || key == 13 || key == 99;
        const int value = has_value && i + 1 < attributes.size() ? static_cast<int>(attributes[i + 1]) : 0;
        switch (key) {
        case 8: format.color_size = value; break;
        case 11: format.alpha_size = value; break;
        case 12: format.depth_size = value; break;
        case 13: format.stencil_size = value; break;
        case 5: format.double_buffer = true; break;
        case 99:
            format.major_version = (value >> 12) & 0xf;
            format.minor_version = (value >> 8) & 0xf;
            break;
        default: break; // accelerated, no recovery: any renderer the driver offers
        }
        if (has_value)
            ++i;
    }
    return format;
}

Window::Window(int head_index, int x, int y, unsigned width, unsigned height, std::shared_ptr<WindowShareParams> share,
               std::shared_ptr<ICalibration> calibration, PlatformMaker platform, RendererMaker renderer)
    : platform_maker_(platform ? std::move(platform) : PlatformMaker([] { return std::make_shared<SDLPlatformWindow>(); })),
      renderer_maker_(renderer ? std::move(renderer) : RendererMaker([](std::shared_ptr<IRendererEventSink> sink) {
          return Renderer::instance(Renderers_OpenGL, ClassFactory::instance_inter_renderer_dependencies(),
                                    std::move(sink), false);
      })),
      calibration_(std::move(calibration)), share_(std::move(share))
{
    head_index_ = head_index;
    x_ = x;
    y_ = y;
    width_ = width;
    height_ = height;
}

Window::~Window()
{
    // SDL belongs to the main thread: a teardown or a client on another thread makes no SDL call.
    if (!platform_)
        return;
    auto service = ClassFactory::instance_service();
    if (service && !service->is_current_thread_main())
        service->post_work_to_main_thread([platform = std::move(platform_)]() mutable { platform.reset(); });
}

void Window::leave_context_to_render_thread()
{
    auto service = ClassFactory::instance_service();
    if (!service || !platform_)
        return;
    // The render thread runs its queue in order: this runs once the release has ended, and the
    // platform window (with its context) then goes on the main thread, where SDL wants it.
    service->post_to_current_queue([service, platform = platform_](std::shared_ptr<Renderer>) mutable {
        service->post_work_to_main_thread([platform = std::move(platform)]() mutable { platform.reset(); });
    });
}

std::shared_ptr<ICalibration> Window::calibration_or_display() const
{
    if (calibration_)
        return calibration_;
    std::shared_ptr<ICalibration> read;
    auto information = ClassFactory::instance_system_information();
    if (information && head_index_ >= 0 &&
        information->monitor_read_calibration(static_cast<unsigned>(head_index_), read, false) != Completion)
        read.reset();
    return read;
}

Results Window::final_construct()
{
    platform_ = platform_maker_();
    if (!platform_ || !platform_->create(x_, y_, width_, height_, translate_pixel_format(kPixelFormatAttributes))) {
        log(ILogger::Error, L"Window: cannot alloc pixel format");
        return Failure;
    }
    font_path_.clear();
    auto init = std::make_shared<Initialization>();
    init->width = width_;
    init->height = height_;
    init->clock = std::make_shared<Clock>(clock_rate_, ClockType_RealTime);
    init->font_path = font_path_;
    init->gl_context = platform_->gl_context();
    init->display_index = static_cast<uint32_t>(head_index_);
    if (share_) {
        init->shared_gl_context = share_->gl_context;
        init->metal_device = share_->metal_device;
        init->threaded = !share_->client_driven;
    } else {
        init->threaded = true;
    }
    if (auto calibration = calibration_or_display()) {
        init->pitch = calibration->Pitch();
        init->slope = calibration->Slope();
        init->center = calibration->Center();
        init->screen_width = static_cast<int32_t>(width_);
        init->screen_height = static_cast<int32_t>(height_);
        init->file_pitch = calibration->FilePitch();
        init->cell_pattern_mode = calibration->CellPatternMode();
        init->DPI = calibration->DPI();
        init->flip_x = calibration->FlipX();
        init->file_slope = calibration->FileSlope();
        init->subpixel_cells.clear();
        for (int i = 0; i < calibration->SubpixelCellCount(); ++i)
            init->subpixel_cells.push_back(calibration->GetSubpixelCell(i));
        init->serial = utf8_to_wide_lossy(calibration->Serial());
        init->lenticular = true;
    }
    initialization_ = init;
    BaseWindow::final_construct();

    auto self = std::dynamic_pointer_cast<Window>(shared_from_this());
    auto renderer = renderer_maker_(std::static_pointer_cast<IRendererEventSink>(self));
    set_renderer(renderer);
    if (!renderer)
        return Failure;
    return renderer->Initialize(init) == Completion ? Completion : Failure;
}

// Window mutex held: the platform window to the origin of the screen holding (x, y).
void Window::place_on_screen()
{
    for (const auto& screen : platform_->screens()) {
        if (!screen.holds(x_, y_))
            continue;
        platform_->place(screen.x, screen.y, width_, height_);
        platform_->raise();
        return;
    }
}

Results Window::show(bool show)
{
    // Past the bound the work may still run, after its caller has gone: it holds the window
    // only weakly, so a work list never run (the in-process library's, at its end) keeps no
    // window alive, and a window gone by then needs no show.
    const std::weak_ptr<Window> self = std::static_pointer_cast<Window>(shared_from_this());
    return on_main_thread_within(
               [self, show] {
                   if (auto window = self.lock())
                       window->apply_show(show);
               },
               kMainThreadBound)
               ? Completion
               : Failure;
}

// On the main thread.
void Window::apply_show(bool show)
{
    {
        std::lock_guard lock(window_mutex_);
        if (show == showing_)
            return;
        showing_ = show;
        if (platform_) {
            if (show) {
                auto information = ClassFactory::instance_system_information();
                if (information && head_index_ >= 0 &&
                    information->monitor_rect(static_cast<unsigned>(head_index_), x_, y_, width_, height_, false) ==
                        Completion)
                    place_on_screen();
            } else {
                platform_->hide();
            }
        }
        if (auto r = renderer())
            r->SetShowState(showing_);
    }
    std::this_thread::yield();
}

Results Window::update_window_position(int x, int y, unsigned width, unsigned height)
{
    // The display poller moves windows: it must not wait for a busy main thread, or it would see
    // displays leave late.
    const std::weak_ptr<Window> self = std::static_pointer_cast<Window>(shared_from_this());
    on_main_thread_soon([self, x, y, width, height] {
        if (auto window = self.lock())
            window->apply_position(x, y, width, height);
    });
    return Completion;
}

// On the main thread.
void Window::apply_position(int x, int y, unsigned width, unsigned height)
{
    {
        std::lock_guard lock(window_mutex_);
        if (!showing_)
            return;
        x_ = x;
        y_ = y;
        width_ = width;
        height_ = height;
        if (platform_)
            place_on_screen();
    }
    std::this_thread::yield();
}

Results Window::get_showing(bool& showing)
{
    std::lock_guard lock(window_mutex_);
    showing = showing_;
    return Completion;
}

Results Window::get_head_index(int& head)
{
    head = head_index_;
    return Completion;
}

Results Window::final_constuct_log_message(std::wstring& text)
{
    std::wostringstream out;
    out << L"Kavrin Window Instanced:" << std::endl;
    out << L"\thead_index = " << head_index_ << std::endl;
    out << L"\tx = " << x_ << std::endl;
    out << L"\ty = " << y_ << std::endl;
    out << L"\tw = " << width_ << std::endl;
    out << L"\th = " << height_ << std::endl;
    const auto calibration = calibration_or_display();
    out << L"\tlenticular = " << (calibration ? L"yes" : L"no");
    if (calibration) {
        out << std::endl << L"\t\tcenter = " << calibration->Center();
        out << std::endl << L"\t\tpitch = " << calibration->Pitch();
        out << std::endl << L"\t\tslope = " << calibration->Slope();
        out << std::endl << L"\t\tw = " << width_;
        out << std::endl << L"\t\th = " << height_;
    }
    text = out.str();
    return Completion;
}

namespace {

// Transport work for the render thread. Each acts on the renderer of the window whose key was
// pressed, not on whichever renderer the queue hands it, so that with two displays a key acts
// on its own display; then every orchestration announces it.
IService::RendererFunction transport_work(std::weak_ptr<Renderer> own, std::function<bool(Renderer&)> act)
{
    return [own = std::move(own), act = std::move(act)](std::shared_ptr<Renderer>) {
        auto renderer = own.lock();
        if (!renderer)
            return;
        act(*renderer);
    };
}

void post_transport(const std::shared_ptr<Renderer>& renderer, const wchar_t* what,
                    std::function<bool(Renderer&)> act)
{
    log(ILogger::Info, std::wstring(L"Kavrin Transport Control ") + what + L" from Keypress");
    auto service = ClassFactory::instance_service();
    if (!service || !renderer)
        return;
    service->post_to_current_queue(transport_work(renderer, std::move(act)));
    service->set_request_update();
}

} // namespace

void Window::event_sink(std::shared_ptr<Event> event)
{
    if (!event || !platform_ || event->src() != platform_->native_id())
        return;
    if (event->getEventId() == Event::UPDATE) {
        if (auto r = renderer())
            r->Repaint();
        return;
    }
    if (event->getEventId() != Event::KEYDOWN)
        return;
    const auto payload = event->payload();
    if (!payload || !payload->payload)
        return;
    if (payload->type == Variant::CHAR) {
        switch (*static_cast<const char*>(payload->payload)) {
        case 27: {
            bool showing = false;
            get_showing(showing);
            show(!showing);
            break;
        }
        case 32:
            post_transport(renderer(), L"Toggle Pause", [](Renderer& r) {
                bool paused = false;
                r.WorkItem_TransportControlTogglePause(paused);
                for (auto& orchestration : ClassFactory::instanced_orchestrations())
                    paused ? orchestration->broadcast_transport_control_pause()
                           : orchestration->broadcast_transport_control_play();
                return true;
            });
            break;
        case 51:
            if (auto r = renderer())
                r->ClearPlaylistFrameSource();
            break;
        default: break;
        }
    } else if (payload->type == Variant::WCHAR_TAG) {
        switch (*static_cast<const wchar_t*>(payload->payload)) {
        case 0x2191:
            post_transport(renderer(), L"Previous", [](Renderer& r) {
                r.WorkItem_TransportControlPrevious();
                for (auto& orchestration : ClassFactory::instanced_orchestrations())
                    orchestration->broadcast_transport_control_previous();
                return true;
            });
            break;
        case 0x2193:
            post_transport(renderer(), L"Next", [](Renderer& r) {
                r.WorkItem_TransportControlNext();
                for (auto& orchestration : ClassFactory::instanced_orchestrations())
                    orchestration->broadcast_transport_control_next();
                return true;
            });
            break;
        default: break;
        }
    }
}

} // namespace VeyraKavrin
