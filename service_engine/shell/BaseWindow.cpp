/*
 * Carries out a display window's calls by keeping named frame sources and passing nearly
 * everything else to the window's renderer. A source is queued under a name, made active by a
 * show, then handed to the renderer, which draws it. Each forward takes its own shared copy of the
 * renderer pointer first and answers Failure when there is none, so calls before a renderer is set
 * or after a teardown end quietly. Calls that only an OpenGLRenderer has go through one helper,
 * input callbacks go to the process's event dispatcher, and the device queries read the display
 * tables by the window's head index.
 */
#include "shell/BaseWindow.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/Events.h"
#include "core/Helpers.h"
#include "displays/DeviceTables.h"
#include "displays/ISystemInformation.h"
#include "orchestration/Orchestration.h"
#include "gpu/Initialization.h"
#include "renderer/OpenGLRenderer.h"
#include "renderer/Renderer.h"
#include "shell/ClassFactory.h"

namespace {

// The hardware version of a head; another maker's display when the query fails.
QVTHWVersion version_of(int head)
{
    // Stays at this value unless the query below succeeds, so a negative head, missing system
    // information and a failed query all give the same answer.
    QVTHWVersion version = thirdparty;
    auto information = ClassFactory::instance_system_information();
    if (information && head >= 0) {
        // The answer lands in a variable of its own, so whatever a failed query leaves there does
        // not reach the result.
        QVTHWVersion asked = thirdparty;
        // The range check matters because callers use the version as an index into tables: a value
        // below 0 or at QVTHWVersionCount or above would read outside them.
        if (information->monitor_hw(static_cast<unsigned>(head), asked) == Completion && asked >= 0 &&
            asked < QVTHWVersionCount)
            version = asked;
    }
    return version;
}

// Two-call protocol for handing text to a client: a null buffer asks for the length, a second call
// fetches the characters. On return the length is the full text's, not the number copied. For a
// text of 5 characters, a capacity of 3 copies 3, sets the length to 5 and answers Incomplete; a
// capacity of 5 or more copies all 5 and answers Completion. No terminating zero is written or
// counted, so the caller adds its own.
Results copy_text(const std::wstring& text, int* length, wchar_t* buffer)
{
    if (!length)
        return Failure;
    const int full = static_cast<int>(text.size());
    Results result = Completion;
    if (buffer) {
        // A negative capacity counts as 0: nothing is copied, and a text that is not empty then
        // answers Incomplete.
        const int capacity = std::max(*length, 0);
        const int copied = std::min(capacity, full);
        std::copy_n(text.data(), copied, buffer);
        if (copied < full)
            result = Incomplete;
    }
    *length = full;
    return result;
}

} // namespace

// The listeners hold a bare pointer to this window, so they must be gone before it is. The map's
// keys keep each dispatcher alive until this loop has run.
BaseWindow::~BaseWindow()
{
    for (auto& [dispatcher, handles] : subscriptions_)
        for (const auto& [kind, handle] : handles)
            dispatcher->removeListener(handle, kind);
}

std::shared_ptr<Renderer> BaseWindow::renderer() const
{
    std::lock_guard lock(renderer_mutex_);
    return renderer_;
}

// The renderer replaced is only let go here, not torn down; ending one properly is the work of
// teardown_process.
void BaseWindow::set_renderer(std::shared_ptr<Renderer> renderer)
{
    std::lock_guard lock(renderer_mutex_);
    renderer_ = std::move(renderer);
}

// The result is that of the call that builds the description. A failure is passed on unlogged, and
// the class factory then tears the window down and does not register it; a missing logger changes
// nothing.
Results BaseWindow::final_construct()
{
    std::wstring text;
    const Results result = final_constuct_log_message(text);
    if (result == Completion) {
        if (auto logger = ClassFactory::instance_logger())
            logger->log_message(ILogger::Info, text);
    }
    return result;
}

// Without an active source the caller's pointer is left as it was, so the result must be checked
// rather than the pointer.
Results BaseWindow::get_active_source(std::shared_ptr<IFrameSource>& source)
{
    Results result = Failure;
    {
        std::lock_guard lock(window_mutex_);
        if (active_source_) {
            source = active_source_;
            result = Completion;
        }
    }
    std::this_thread::yield();
    return result;
}

// Queueing shows nothing. Replacing or erasing a name leaves the active source as it is, since
// that one is held by a reference of its own until the next successful show.
Results BaseWindow::queue_source(std::wstring name, std::shared_ptr<IFrameSource> source)
{
    {
        std::lock_guard lock(window_mutex_);
        if (source)
            queued_sources_[std::move(name)] = std::move(source);
        else
            queued_sources_.erase(name); // a show of the name is then ignored
    }
    std::this_thread::yield();
    return Completion;
}

// An unknown name answers ErrorInParams and leaves the active source unchanged. Without a renderer
// the source still becomes active and the answer is Completion, but nothing is handed on, here or
// when a renderer is set later.
Results BaseWindow::show_source(std::wstring name, std::shared_ptr<Orchestration> orchestration)
{
    std::shared_ptr<IFrameSource> source;
    // Two shows at once hand their sources to the renderer in the order they made them active.
    // A show lock, not the window mutex: on the render thread the new source starts at once,
    // which may decode and convert its first picture for seconds, and a show or hide (on the
    // main thread) and the display poller take that mutex. Only shows take it, and a source's
    // start does not wait for another show, so it cannot deadlock.
    std::lock_guard show(show_lock_);
    {
        std::lock_guard lock(window_mutex_);
        const auto found = queued_sources_.find(name);
        if (found == queued_sources_.end())
            return ErrorInParams;
        active_source_ = found->second;
        source = active_source_;
    }
    if (auto r = renderer())
        r->SetFrameSource(std::move(source), std::move(orchestration));
    std::this_thread::yield();
    return Completion;
}

// The renderer itself is the sink. The answer is Completion even without one, so a caller must
// test the pointer it gets.
Results BaseWindow::event_sink(std::shared_ptr<IFrameSourceEventSink>& sink)
{
    sink = renderer();
    return Completion;
}

Results BaseWindow::teardown_process()
{
    // The pointer is taken out under the lock and the renderer torn down outside it. Other threads
    // then find no renderer at once instead of waiting for the teardown, and a second call finds
    // nothing to do.
    std::shared_ptr<Renderer> r;
    {
        std::lock_guard lock(renderer_mutex_);
        r = std::move(renderer_);
        renderer_.reset();
    }
    // Failure here means the release still runs on the render thread, so the platform window must
    // keep its context for it.
    if (r && r->teardown_process() == Failure)
        leave_context_to_render_thread();
    // This is the answer in every case, so a caller must not compare it with Completion to learn
    // whether the teardown worked.
    return InTeardown;
}

Results BaseWindow::transcode(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameSink> sink,
                              const std::wstring& name, const std::wstring& orchestration_guid)
{
    auto r = renderer();
    return r ? r->Transcode(std::move(source), std::move(sink), name, orchestration_guid) : Failure;
}

Results BaseWindow::transcode(std::shared_ptr<IPlaylist> playlist, const std::vector<std::shared_ptr<IFrameSink>>& sinks,
                              const std::wstring& name, const std::wstring& orchestration_guid)
{
    auto r = renderer();
    return r ? r->Transcode(std::move(playlist), sinks, name, orchestration_guid) : Failure;
}

// Without a renderer the answer is Failure and `done` is not called, so a caller must not wait for
// it then.
Results BaseWindow::transcode_cancel(const std::wstring& name, std::function<void()> done)
{
    auto r = renderer();
    return r ? r->TranscodeCancel(name, std::move(done)) : Failure;
}

Results BaseWindow::subscribe_to_events(std::shared_ptr<EventDispatcher> dispatcher)
{
    if (!dispatcher)
        return ErrorInParams;
    // A second subscription to the same dispatcher would run the handler twice for each event, so
    // it is refused.
    if (subscriptions_.count(dispatcher))
        return Aborted;
    auto& handles = subscriptions_[dispatcher];
    // Each handle is kept with its kind because removeListener needs both. The listener captures a
    // bare `this`, which holds only as long as the destructor removes it.
    for (const auto kind : {Event::KEYDOWN, Event::UPDATE})
        handles.emplace_back(
            kind, dispatcher->addListener([this](std::shared_ptr<Event> event) { handler(std::move(event)); }, kind));
    return Completion;
}

void BaseWindow::LockInteropMutex()
{
    if (auto r = renderer())
        r->LockInteropMutex();
}

void BaseWindow::UnlockInteropMutex()
{
    if (auto r = renderer())
        r->UnlockInteropMutex();
}

// The size comes from the renderer's initialization, not from this class's width_ and height_. On
// Failure both outputs are left untouched.
Results BaseWindow::window_dimensions(unsigned& width, unsigned& height)
{
    auto r = renderer();
    std::shared_ptr<Initialization> initialization;
    if (!r || r->GetInitialization(initialization) != Completion || !initialization)
        return Failure;
    width = static_cast<unsigned>(initialization->width);
    height = static_cast<unsigned>(initialization->height);
    return Completion;
}

Results BaseWindow::max_texture_size(unsigned& size)
{
    auto r = renderer();
    return r ? r->GetMaxTextureSize(size) : Failure;
}

// The operations only the OpenGL renderer has (client textures, shared surfaces); 3 for a
// renderer of another kind.
template <class Call>
static Results with_gl_renderer(const std::shared_ptr<Renderer>& r, Call&& call)
{
    // Checked before the kind, so that NotImplemented tells a client that a renderer exists but
    // cannot do this, while Failure tells it that there is none.
    if (!r)
        return Failure;
    // This reference keeps the renderer alive through the call, even when a teardown on another
    // thread drops the window's own.
    auto gl = std::dynamic_pointer_cast<OpenGLRenderer>(r);
    return gl ? call(*gl) : NotImplemented;
}

Results BaseWindow::set_interop_quilt_texture(unsigned long long texture, PixelFormats format, unsigned width,
                                              unsigned height, unsigned columns, unsigned rows, float aspect,
                                              float second)
{
    // The lambda runs before with_gl_renderer returns, so it may capture the arguments by
    // reference, here and in the forwards like it below.
    return with_gl_renderer(renderer(), [&](OpenGLRenderer& gl) {
        return gl.SetInteropQuiltTexture(texture, format, width, height, columns, rows, aspect, second);
    });
}

Results BaseWindow::draw_interop_quilt_texture(unsigned long long texture, PixelFormats format, unsigned width,
                                               unsigned height, unsigned columns, unsigned rows, float aspect,
                                               float second)
{
    return with_gl_renderer(renderer(), [&](OpenGLRenderer& gl) {
        return gl.DrawInteropQuiltTexture(texture, format, width, height, columns, rows, aspect, second);
    });
}

bool BaseWindow::renderer_initialized()
{
    auto r = renderer();
    return r && r->Initialized();
}

// Defines one callback method per use. The dispatcher gets the window as a shared pointer, so the
// window must already be owned by one: shared_from_this throws when called from a constructor or
// on a window that no shared pointer owns.
#define KAVRIN_WINDOW_CALLBACK(operation, dispatcher_operation, Callback)                                  \
    Results BaseWindow::operation(Callback callback, unsigned long user_data)                           \
    {                                                                                                   \
        auto dispatcher = ClassFactory::instance_dispatcher();                                          \
        return dispatcher ? dispatcher->dispatcher_operation(shared_from_this(), callback, user_data) : Failure; \
    }

// The two names differ for the keys only: the dispatcher's key operations carry `external` in
// their names, while its mouse operations are named as the window's. Each register line needs its
// unregister twin with the same callback type.
KAVRIN_WINDOW_CALLBACK(register_keydown_callback, register_external_keydown_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(unregister_keydown_callback, unregister_external_keydown_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(register_keyup_callback, register_external_keyup_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(unregister_keyup_callback, unregister_external_keyup_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(register_mouse_l_buttondown_callback, register_mouse_l_buttondown_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(unregister_mouse_l_buttondown_callback, unregister_mouse_l_buttondown_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(register_mouse_r_buttondown_callback, register_mouse_r_buttondown_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(unregister_mouse_r_buttondown_callback, unregister_mouse_r_buttondown_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(register_mouse_l_buttonup_callback, register_mouse_l_buttonup_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(unregister_mouse_l_buttonup_callback, unregister_mouse_l_buttonup_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(register_mouse_r_buttonup_callback, register_mouse_r_buttonup_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(unregister_mouse_r_buttonup_callback, unregister_mouse_r_buttonup_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(register_mouse_m_buttondown_callback, register_mouse_m_buttondown_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(unregister_mouse_m_buttondown_callback, unregister_mouse_m_buttondown_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(register_mouse_m_buttonup_callback, register_mouse_m_buttonup_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(unregister_mouse_m_buttonup_callback, unregister_mouse_m_buttonup_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(register_mousemove_callback, register_mousemove_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(unregister_mousemove_callback, unregister_mousemove_callback, InputCallback)
KAVRIN_WINDOW_CALLBACK(register_mousewheel_callback, register_mousewheel_callback, WheelCallback)
KAVRIN_WINDOW_CALLBACK(unregister_mousewheel_callback, unregister_mousewheel_callback, WheelCallback)

#undef KAVRIN_WINDOW_CALLBACK

Results BaseWindow::quiltify_rgbd(unsigned long columns, unsigned long rows, unsigned long views, float aspect,
                                  float zoom, float cam_dist, float fov, float crop_x, float crop_y,
                                  unsigned long depth_inversion, unsigned long chroma_depth, unsigned long depth_loc,
                                  float depthiness, float depth_cutoff, float focus, const wchar_t* input,
                                  const wchar_t* output)
{
    return with_gl_renderer(renderer(), [&](OpenGLRenderer& gl) {
        return gl.QuiltifyRGBD(columns, rows, views, aspect, zoom, cam_dist, fov, crop_x, crop_y, depth_inversion,
                               chroma_depth, depth_loc, depthiness, depth_cutoff, focus, input, output);
    });
}

Results BaseWindow::save_texture_to_file(unsigned long long texture, const std::string& path, PixelFormats format,
                                         unsigned width, unsigned height)
{
    return with_gl_renderer(renderer(), [&](OpenGLRenderer& gl) {
        return gl.SaveTextureToFile(texture, path, format, width, height);
    });
}

Results BaseWindow::save_image_to_file(const std::string& path, void* pixels, PixelFormats format,
                                       unsigned long width, unsigned long height)
{
    // Asked of the general Renderer, so a renderer of another kind can answer too, unlike the
    // texture save above.
    auto r = renderer();
    return r ? r->SaveImageToFile(path, pixels, format, width, height) : Failure;
}

Results BaseWindow::release_metal_texture(void* texture)
{
    return with_gl_renderer(renderer(), [&](OpenGLRenderer& gl) { return gl.ReleaseMetalTexture(texture); });
}

Results BaseWindow::create_metal_texture_with_iosurface(void* surface, void** texture)
{
    return with_gl_renderer(renderer(),
                            [&](OpenGLRenderer& gl) { return gl.CreateMetalTextureWithIOSurface(surface, texture); });
}

Results BaseWindow::copy_metal_texture(void* from, void* to)
{
    return with_gl_renderer(renderer(), [&](OpenGLRenderer& gl) { return gl.CopyMetalTexture(from, to); });
}

Results BaseWindow::save_metal_texture_to_file(char* path, void* texture, PixelFormats format, unsigned long width,
                                               unsigned long height)
{
    return with_gl_renderer(renderer(), [&](OpenGLRenderer& gl) {
        return gl.SaveMetalTextureToFile(path, texture, format, width, height);
    });
}

Results BaseWindow::draw_interop_quilt_texture_metal(void* texture, unsigned long columns, unsigned long rows,
                                                     float aspect, float second)
{
    return with_gl_renderer(renderer(), [&](OpenGLRenderer& gl) {
        return gl.DrawInteropQuiltTextureMetal(texture, columns, rows, aspect, second);
    });
}

Results BaseWindow::get_calibration(float* center, float* pitch, float* slope, int* screen_width, int* screen_height,
                                    float* dpi, float* flip_x, int* cell_pattern_mode, int* cell_count,
                                    SubpixelCell* cells)
{
    auto r = renderer();
    if (!r)
        return Failure;
    // The caller's count is the capacity of its array: never write past it.
    const unsigned capacity = cells && cell_count && *cell_count > 0 ? static_cast<unsigned>(*cell_count) : 0;
    // With an array and a count of 10 the capacity is 10. A null array, a null count, or a count
    // of 0 or less gives 0, which says that there is no room for cells.
    return r->GetCalibration(center, pitch, slope, screen_width, screen_height, dpi, flip_x, cell_pattern_mode,
                             cell_count, cells, capacity);
}

Results BaseWindow::set_calibration(float center, float pitch, float slope, int screen_width, int screen_height,
                                    float dpi, float flip_x, int cell_pattern_mode, int cell_count,
                                    SubpixelCell* cells)
{
    auto r = renderer();
    return r ? r->SetCalibration(center, pitch, slope, screen_width, screen_height, dpi, flip_x, cell_pattern_mode,
                                 cell_count, cells)
             : Failure;
}

Results BaseWindow::get_device_name(int* length, wchar_t* buffer)
{
    // copy_text would refuse a null length too, but only after the display had been queried.
    if (!length)
        return Failure;
    // The table is indexed without a check here, because version_of lets through only reported
    // versions inside its range.
    return copy_text(utf8_to_wide_lossy(QVTHWVersionNamesLong[version_of(head_index_)]), length, buffer);
}

Results BaseWindow::get_device_serial(int* length, wchar_t* buffer)
{
    if (!length)
        return Failure;
    std::string name;
    auto information = ClassFactory::instance_system_information();
    // A display that cannot be asked gives an empty text, not an error: the client gets a length
    // of 0 and Completion. The name is cleared because a failed query may have written to it.
    if (!information || head_index_ < 0 ||
        information->monitor_name(static_cast<unsigned>(head_index_), name, false) != Completion)
        name.clear();
    return copy_text(utf8_to_wide_lossy(name), length, buffer);
}

Results BaseWindow::get_default_quilt_settings(float* quilt_aspect, int* quilt_x, int* quilt_y, int* tile_x,
                                               int* tile_y)
{
    // All five outputs are required, and the check comes before the first write, so a refused call
    // changes none of them.
    if (!quilt_aspect || !quilt_x || !quilt_y || !tile_x || !tile_y)
        return Failure;
    const QVTHWVersion version = version_of(head_index_);
    *quilt_aspect = 0;
    *quilt_x = *quilt_y = *tile_x = *tile_y = 0;
    // The outputs are already zero here, so Completion with zeros is how a client learns that
    // there are no default settings for its display.
    if (version == thirdparty)
        return Completion;
    // With exceptions turned off, text that does not parse gives a discarded value, which is no
    // object and so takes the zero answer below.
    const auto settings = nlohmann::json::parse(QVTDefaultQuiltSettings[version], nullptr, false);
    if (!settings.is_object())
        return Completion;
    // A key that is absent or holds something other than a number counts as 0, so one bad entry
    // does not spoil the rest. The whole-number outputs are cut, not rounded: 8.9 becomes 8.
    const auto number = [&](const char* key) {
        const auto found = settings.find(key);
        return found != settings.end() && found->is_number() ? found->get<double>() : 0.0;
    };
    *quilt_aspect = static_cast<float>(number("quiltAspect"));
    *quilt_x = static_cast<int>(static_cast<float>(number("quiltX")));
    *quilt_y = static_cast<int>(static_cast<float>(number("quiltY")));
    *tile_x = static_cast<int>(static_cast<float>(number("tileX")));
    *tile_y = static_cast<int>(static_cast<float>(number("tileY")));
    return Completion;
}

Results BaseWindow::readback(std::function<void(std::shared_ptr<Image>)> done, const std::wstring& place)
{
    // Refused at once rather than left pending when no pass will draw the picture.
    auto r = renderer();
    if (!r || !r->WillDrawPasses())
        return Failure;
    // Only Pending means that the request now waits for a pass; any other result is final and is
    // returned unchanged.
    const Results result = r->Readback(std::move(done), place);
    // Hidden between the check and the request: the hide found nothing to fail.
    if (result == Pending && !r->WillDrawPasses()) {
        // The order that leads here: the first check sees passes, the window is hidden, the
        // request is then accepted as Pending, and no pass is left to serve it. Withdrawing it
        // lets the caller be told Failure instead of waiting. The same `r` is used throughout, so
        // the check and the withdrawal concern the renderer that took the request.
        r->WithdrawReadback();
        return Failure;
    }
    return result;
}

Results BaseWindow::withdraw_readback()
{
    auto r = renderer();
    return r ? r->WithdrawReadback() : Failure;
}

// The display poller calls this when a window's display has changed its index or come back. The
// device queries use the new index from their next call on.
Results BaseWindow::set_head_index(int head)
{
    head_index_ = head;
    // A negative index is stored but not passed on, since the renderer takes an unsigned one and
    // -1 would turn into a huge display number.
    if (auto r = renderer(); r && head >= 0)
        r->follow_display(static_cast<unsigned>(head));
    return Completion;
}
