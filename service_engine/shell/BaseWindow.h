#pragma once
// What every display window does without the windowing platform: its named sources, its
// renderer and the forwards to it, its key-event subscriptions, the client's input callbacks
// and the device queries. The platform window derives from it.
// Thread: any. `window_mutex_` guards the sources (and the platform's showing state and
// rectangle); `show_lock_`, taken before it, keeps a show's active source and its hand-off to
// the renderer in one order; `renderer_mutex_` guards only the renderer pointer, which each
// forward copies so that a teardown on another thread cannot release it under a client's call.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/EventDispatcher.h"
#include "renderer/IWindow.h"

class Event;
class Renderer;

class BaseWindow : public IWindow {
public:
    BaseWindow() = default;
    BaseWindow(const BaseWindow&) = delete;
    BaseWindow& operator=(const BaseWindow&) = delete;

    // The common tail of construction: logs the window's description at Info.
    Results final_construct() override;
    Results get_active_source(std::shared_ptr<IFrameSource>& source) override;
    Results queue_source(std::wstring name, std::shared_ptr<IFrameSource> source) override;
    Results show_source(std::wstring name, std::shared_ptr<Orchestration> orchestration) override;
    Results event_sink(std::shared_ptr<IFrameSourceEventSink>& sink) override;
    Results teardown_process() override;
    Results transcode(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameSink> sink, const std::wstring& name,
                      const std::wstring& orchestration_guid) override;
    Results transcode(std::shared_ptr<IPlaylist> playlist, const std::vector<std::shared_ptr<IFrameSink>>& sinks,
                      const std::wstring& name, const std::wstring& orchestration_guid) override;
    Results transcode_cancel(const std::wstring& name, std::function<void()> done) override;
    Results subscribe_to_events(std::shared_ptr<EventDispatcher> dispatcher) override;

    void LockInteropMutex() override;
    void UnlockInteropMutex() override;
    Results window_dimensions(unsigned& width, unsigned& height) override;
    Results max_texture_size(unsigned& size) override;
    Results set_interop_quilt_texture(unsigned long long texture, PixelFormats format, unsigned width,
                                      unsigned height, unsigned columns, unsigned rows, float aspect,
                                      float second) override;
    Results draw_interop_quilt_texture(unsigned long long texture, PixelFormats format, unsigned width,
                                       unsigned height, unsigned columns, unsigned rows, float aspect,
                                       float second) override;
    bool renderer_initialized() override;

    Results register_keydown_callback(InputCallback callback, unsigned long user_data) override;
    Results unregister_keydown_callback(InputCallback callback, unsigned long user_data) override;
    Results register_keyup_callback(InputCallback callback, unsigned long user_data) override;
    Results unregister_keyup_callback(InputCallback callback, unsigned long user_data) override;
    Results register_mouse_l_buttondown_callback(InputCallback callback, unsigned long user_data) override;
    Results unregister_mouse_l_buttondown_callback(InputCallback callback, unsigned long user_data) override;
    Results register_mouse_r_buttondown_callback(InputCallback callback, unsigned long user_data) override;
    Results unregister_mouse_r_buttondown_callback(InputCallback callback, unsigned long user_data) override;
    Results register_mouse_l_buttonup_callback(InputCallback callback, unsigned long user_data) override;
    Results unregister_mouse_l_buttonup_callback(InputCallback callback, unsigned long user_data) override;
    Results register_mouse_r_buttonup_callback(InputCallback callback, unsigned long user_data) override;
    Results unregister_mouse_r_buttonup_callback(InputCallback callback, unsigned long user_data) override;
    Results register_mouse_m_buttondown_callback(InputCallback callback, unsigned long user_data) override;
    Results unregister_mouse_m_buttondown_callback(InputCallback callback, unsigned long user_data) override;
    Results register_mouse_m_buttonup_callback(InputCallback callback, unsigned long user_data) override;
    Results unregister_mouse_m_buttonup_callback(InputCallback callback, unsigned long user_data) override;
    Results register_mousemove_callback(InputCallback callback, unsigned long user_data) override;
    Results unregister_mousemove_callback(InputCallback callback, unsigned long user_data) override;
    Results register_mousewheel_callback(WheelCallback callback, unsigned long user_data) override;
    Results unregister_mousewheel_callback(WheelCallback callback, unsigned long user_data) override;

    Results quiltify_rgbd(unsigned long columns, unsigned long rows, unsigned long views, float aspect, float zoom,
                          float cam_dist, float fov, float crop_x, float crop_y, unsigned long depth_inversion,
                          unsigned long chroma_depth, unsigned long depth_loc, float depthiness, float depth_cutoff,
                          float focus, const wchar_t* input, const wchar_t* output) override;
    Results save_texture_to_file(unsigned long long texture, const std::string& path, PixelFormats format,
                                 unsigned width, unsigned height) override;
    Results save_image_to_file(const std::string& path, void* pixels, PixelFormats format, unsigned long width,
                               unsigned long height) override;
    Results release_metal_texture(void* texture) override;
    Results create_metal_texture_with_iosurface(void* surface, void** texture) override;
    Results copy_metal_texture(void* from, void* to) override;
    Results save_metal_texture_to_file(char* path, void* texture, PixelFormats format, unsigned long width,
                                       unsigned long height) override;
    Results draw_interop_quilt_texture_metal(void* texture, unsigned long columns, unsigned long rows, float aspect,
                                             float second) override;
    Results get_calibration(float* center, float* pitch, float* slope, int* screen_width, int* screen_height,
                            float* dpi, float* flip_x, int* cell_pattern_mode, int* cell_count,
                            SubpixelCell* cells) override;
    Results set_calibration(float center, float pitch, float slope, int screen_width, int screen_height, float dpi,
                            float flip_x, int cell_pattern_mode, int cell_count, SubpixelCell* cells) override;
    Results get_device_name(int* length, wchar_t* buffer) override;
    Results get_device_serial(int* length, wchar_t* buffer) override;
    Results get_default_quilt_settings(float* quilt_aspect, int* quilt_x, int* quilt_y, int* tile_x,
                                       int* tile_y) override;
    Results readback(std::function<void(std::shared_ptr<Image>)> done, const std::wstring& place) override;
    Results withdraw_readback() override;
    Results set_head_index(int head) override;

    // The platform window's handling of an event it was subscribed to: a key-down, or an update
    // (the window was exposed, resized or shown and must be drawn again).
    virtual void event_sink(std::shared_ptr<Event> event) = 0;
    using IWindow::event_sink;

    // Removes every listener this window registered.
    virtual ~BaseWindow();

protected:
    void handler(std::shared_ptr<Event> event) { event_sink(std::move(event)); }
    // The renderer's teardown left its release running on the render thread: what that release
    // uses (the window's context) must outlive it.
    virtual void leave_context_to_render_thread() {}
    std::shared_ptr<Renderer> renderer() const;
    void set_renderer(std::shared_ptr<Renderer> renderer);

    std::mutex window_mutex_;
    std::map<std::wstring, std::shared_ptr<IFrameSource>> queued_sources_; // guarded by window_mutex_
    std::shared_ptr<IFrameSource> active_source_;                          // guarded by window_mutex_
    // Per dispatcher, the handle of each event kind listened to. Main thread.
    std::map<std::shared_ptr<EventDispatcher>, std::vector<std::pair<unsigned long long, EventDispatcher::Handle>>>
        subscriptions_;
    std::atomic<int> head_index_{0}; // the index of the window's display; the display poller moves it
    int x_ = 0;
    int y_ = 0;
    unsigned width_ = 0;
    unsigned height_ = 0;

private:
    std::mutex show_lock_; // held by show_source from its look-up to the renderer's hand-off
    mutable std::mutex renderer_mutex_;
    std::shared_ptr<Renderer> renderer_; // guarded by renderer_mutex_
};
