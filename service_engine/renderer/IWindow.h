#pragma once
// A display window, as the composition root, the pollers, the tray, the verbs and the in-process
// library drive it. Always owned by a shared_ptr made from its concrete class (no virtual
// destructor here), and it hands out shared_from_this() as its identity.
// Thread: any; show and update_window_position wait for the main thread, so no caller holds a
// lock the main thread takes (the window registry, the teardown lock) while calling them.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Results.h"
#include "gpu/PixelFormats.h"

class EventDispatcher;
class Image;
class IFrameSink;
class IFrameSource;
class IFrameSourceEventSink;
class IPlaylist;
class Orchestration;
struct SubpixelCell;

class IWindow : public std::enable_shared_from_this<IWindow> {
public:
    using InputCallback = void (*)(int, int, unsigned long);
    using WheelCallback = void (*)(int, unsigned long);

    virtual Results final_construct() = 0;
    // Origins are signed: a display may lie left of or above the desktop's origin.
    virtual Results update_window_position(int x, int y, unsigned width, unsigned height) = 0;
    virtual Results show(bool show) = 0;
    virtual Results get_showing(bool& showing) = 0;
    virtual Results get_head_index(int& head) = 0;
    // 0 with the source last shown; 2, `source` untouched, before any.
    virtual Results get_active_source(std::shared_ptr<IFrameSource>& source) = 0;
    // Stores `source` under `name`, replacing what was there (an empty one removes the name): 0.
    virtual Results queue_source(std::wstring name, std::shared_ptr<IFrameSource> source) = 0;
    // Makes the source queued under `name` the renderer's: 0; 7 when none is queued there.
    virtual Results show_source(std::wstring name, std::shared_ptr<Orchestration> orchestration) = 0;
    // The window's renderer as the sink of its sources' events; empty without one. 0.
    virtual Results event_sink(std::shared_ptr<IFrameSourceEventSink>& sink) = 0;
    // Releases the renderer; always 9.
    virtual Results teardown_process() = 0;
    virtual Results transcode(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameSink> sink,
                              const std::wstring& name, const std::wstring& orchestration_guid) = 0;
    virtual Results transcode(std::shared_ptr<IPlaylist> playlist, const std::vector<std::shared_ptr<IFrameSink>>& sinks,
                              const std::wstring& name, const std::wstring& orchestration_guid) = 0;
    virtual Results transcode_cancel(const std::wstring& name, std::function<void()> done) = 0;
    // 7 for an empty dispatcher, 4 when already subscribed to it, else 0.
    virtual Results subscribe_to_events(std::shared_ptr<EventDispatcher> dispatcher) = 0;
    virtual Results final_constuct_log_message(std::wstring& text) = 0;

    // Renderer forwards; without a renderer each answers 2 (the lock pair does nothing).
    virtual void LockInteropMutex() = 0;
    virtual void UnlockInteropMutex() = 0;
    virtual Results window_dimensions(unsigned& width, unsigned& height) = 0;
    virtual Results max_texture_size(unsigned& size) = 0;
    virtual Results set_interop_quilt_texture(unsigned long long texture, PixelFormats format, unsigned width,
                                              unsigned height, unsigned columns, unsigned rows, float aspect,
                                              float second) = 0;
    virtual Results draw_interop_quilt_texture(unsigned long long texture, PixelFormats format, unsigned width,
                                               unsigned height, unsigned columns, unsigned rows, float aspect,
                                               float second) = 0;
    virtual bool renderer_initialized() = 0;

    // Client input callbacks, kept by the process dispatcher for this window.
    virtual Results register_keydown_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results unregister_keydown_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results register_keyup_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results unregister_keyup_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results register_mouse_l_buttondown_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results unregister_mouse_l_buttondown_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results register_mouse_r_buttondown_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results unregister_mouse_r_buttondown_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results register_mouse_l_buttonup_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results unregister_mouse_l_buttonup_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results register_mouse_r_buttonup_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results unregister_mouse_r_buttonup_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results register_mouse_m_buttondown_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results unregister_mouse_m_buttondown_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results register_mouse_m_buttonup_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results unregister_mouse_m_buttonup_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results register_mousemove_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results unregister_mousemove_callback(InputCallback callback, unsigned long user_data) = 0;
    virtual Results register_mousewheel_callback(WheelCallback callback, unsigned long user_data) = 0;
    virtual Results unregister_mousewheel_callback(WheelCallback callback, unsigned long user_data) = 0;

    virtual Results quiltify_rgbd(unsigned long columns, unsigned long rows, unsigned long views, float aspect,
                                  float zoom, float cam_dist, float fov, float crop_x, float crop_y,
                                  unsigned long depth_inversion, unsigned long chroma_depth, unsigned long depth_loc,
                                  float depthiness, float depth_cutoff, float focus, const wchar_t* input,
                                  const wchar_t* output) = 0;
    virtual Results save_texture_to_file(unsigned long long texture, const std::string& path, PixelFormats format,
                                         unsigned width, unsigned height) = 0;
    virtual Results save_image_to_file(const std::string& path, void* pixels, PixelFormats format,
                                       unsigned long width, unsigned long height) = 0;
    virtual Results release_metal_texture(void* texture) = 0;
    virtual Results create_metal_texture_with_iosurface(void* surface, void** texture) = 0;
    virtual Results copy_metal_texture(void* from, void* to) = 0;
    virtual Results save_metal_texture_to_file(char* path, void* texture, PixelFormats format, unsigned long width,
                                               unsigned long height) = 0;
    virtual Results draw_interop_quilt_texture_metal(void* texture, unsigned long columns, unsigned long rows,
                                                     float aspect, float second) = 0;
    // `*cell_count` on entry is the capacity of `cells` (may be null); it receives the full count.
    virtual Results get_calibration(float* center, float* pitch, float* slope, int* screen_width, int* screen_height,
                                    float* dpi, float* flip_x, int* cell_pattern_mode, int* cell_count,
                                    SubpixelCell* cells) = 0;
    virtual Results set_calibration(float center, float pitch, float slope, int screen_width, int screen_height,
                                    float dpi, float flip_x, int cell_pattern_mode, int cell_count,
                                    SubpixelCell* cells) = 0;
    // Length-then-buffer texts: a null buffer stores the length in wide characters; with a
    // buffer, `*length` on entry is its capacity, at most that many characters are copied (no
    // terminator) and the full length is stored; 8 when the text did not fit, 2 for a null length.
    virtual Results get_device_name(int* length, wchar_t* buffer) = 0;
    virtual Results get_device_serial(int* length, wchar_t* buffer) = 0;
    // 0 with the display model's default quilt (all zero for another maker's display); 2 for a
    // null pointer.
    virtual Results get_default_quilt_settings(float* quilt_aspect, int* quilt_x, int* quilt_y, int* tile_x,
                                               int* tile_y) = 0;

    // New slots go after this line, so that the slots above keep their places.
    // The renderer's picture of a named render-target place, handed to `done` on the render
    // thread (an empty image when the place is unknown): 1 accepted; 2 without a renderer, when
    // no pass will draw it (hidden, or no render loop serves it) or while another readback is
    // pending (`done` is then dropped, never called).
    virtual Results readback(std::function<void(std::shared_ptr<Image>)> done, const std::wstring& place) = 0;
    // Drops the pending readback without calling it: 0; 2 without a renderer.
    virtual Results withdraw_readback() = 0;
    // The display poller: the window's display is now at index `head` (the displays' order
    // changed); its later shows and placements follow it there. 0.
    virtual Results set_head_index(int head) = 0;
};
