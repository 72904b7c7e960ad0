/*
 * libkavrin_inproc: the Kavrin display engine inside the client's own process.
 *
 * Plain C (C11 or C++). Every function returns true on success and false on every failure; none
 * throws. Window handles are numbered 1, 2, 3, ... in creation order and become invalid after
 * uninitialize_kavrin, which also restarts the numbering at 1.
 *
 * Threads: the thread that first calls initialize_kavrin is the library's main thread. Create
 * and show windows on it (from another thread those calls return false at once); every window
 * function called on it first runs the work that other threads left for the main thread.
 *
 * Text outputs (length-then-buffer): the function writes the text's length in characters to
 * *length and, when buffer is not null, copies exactly that many wchar_t characters into it,
 * with no terminating 0 and without reading *length as a capacity. Call once with a null buffer,
 * allocate length + 1 characters, call again and terminate the text yourself.
 *
 * Subpixel cells: get_calibration and get_calibration_template copy *cell_count records into a
 * non-null cells array. Size the array from a first call with cells null.
 */
#ifndef KAVRIN_INPROC_H
#define KAVRIN_INPROC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#define KAVRIN_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define KAVRIN_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

KAVRIN_STATIC_ASSERT(sizeof(void*) == 8 && sizeof(long) == 8, "libkavrin_inproc needs an LP64 platform");
KAVRIN_STATIC_ASSERT(sizeof(wchar_t) == 4, "libkavrin_inproc texts are 32-bit wchar_t (UTF-32)");
KAVRIN_STATIC_ASSERT(sizeof(bool) == 1, "libkavrin_inproc passes one-byte booleans");

#ifndef KAVRIN_INPROC_ENGINE_TYPES
/* OpenGL format values: GL_RGBA 6408, GL_BGRA 32993, GL_RGBA_INTEGER 36249, GL_RGB10_A2 32857. */
typedef int32_t PixelFormats;

/* One subpixel cell of a calibration, offsets in pixels. */
typedef struct SubpixelCell {
    float ROffsetX;
    float ROffsetY;
    float GOffsetX;
    float GOffsetY;
    float BOffsetX;
    float BOffsetY;
} SubpixelCell;
#endif
KAVRIN_STATIC_ASSERT(sizeof(SubpixelCell) == 24, "SubpixelCell is six packed floats");
KAVRIN_STATIC_ASSERT(sizeof(PixelFormats) == 4, "PixelFormats is a 32-bit value");

/* Key, button and move callbacks get two integers of the event and the window's handle. */
typedef void (*kavrin_input_callback)(int, int, unsigned long);
/* The wheel callback gets the wheel delta and the window's handle. */
typedef void (*kavrin_wheel_callback)(int, unsigned long);

/* ---- Library state and windows ---- */

/* The interface version (2, 4, 4) and the build text, cut to build_text_length - 1 characters
 * and terminated. False, nothing written, when a pointer is null or build_text_length is 0. */
bool kavrin_version(unsigned long* major, unsigned long* minor, unsigned long* build, wchar_t* build_text,
                    size_t build_text_length);
/* Starts the engine in this process (no servers, no tray). Always true. */
bool initialize_kavrin(void);
/* Drops every handle and tears the engine down. True, also before any initialize_kavrin; false
 * when a window's release on the render thread had not ended within about 5 s: it ends there on
 * its own, and a later initialize_kavrin works. */
bool uninitialize_kavrin(void);
/* A window on display head_index (-1: the first display of the maker) sharing the OpenGL
 * context current on the calling thread (EGL or GLX); that context is current again on return.
 * Writes 0 to *handle first. client_driven: no render thread, the client draws each frame with
 * draw_interop_quilt_texture_gl; otherwise the call returns once the window's renderer runs
 * (at most 10 s). */
bool instance_window_gl(unsigned long* handle, bool client_driven, long head_index);
/* A window sharing a device of kavrin_surface.h; *handle is left alone on failure. */
bool instance_window_metal(void* metal_device, unsigned long* handle, bool client_driven, long head_index);
/* A window of no display, width x height (0 x 0 accepted), not shown. reserved is not read. */
bool instance_offscreen_window(unsigned long* handle, unsigned long width, unsigned long height,
                               unsigned long reserved, bool client_driven);

/* ---- Per-window functions: false for handle 0 and for any handle not handed out ---- */

/* Turns a colour|depth image file into a quilt image file of the window's size. */
bool quiltify_rgbd(unsigned long handle, unsigned long columns, unsigned long rows, unsigned long view_count,
                   float aspect, float zoom, float cam_dist, float fov, float crop_pos_x, float crop_pos_y,
                   unsigned long depth_inversion, unsigned long chroma_depth, unsigned long depth_loc,
                   float depthiness, float depth_cutoff, float focus, const wchar_t* source_path,
                   const wchar_t* output_path);
/* The window's size in pixels; both outputs are set to 0 first. */
bool window_dimensions(unsigned long handle, unsigned long* width, unsigned long* height);
/* A shared hold on the window's rendering; release it with unlock_rendering on the same thread. */
bool lock_rendering(unsigned long handle);
bool unlock_rendering(unsigned long handle);
/* The largest texture side the window's renderer takes. */
bool max_texture_size(unsigned long handle, unsigned long* size);
/* The quilt texture (a texture name of the client's context) shown while the window plays nothing. */
bool set_interop_quilt_texture_gl(unsigned long handle, unsigned long long texture, PixelFormats format,
                                  unsigned long width, unsigned long height, unsigned long columns,
                                  unsigned long rows, float aspect, float extra);

bool register_keydown_callback(unsigned long handle, kavrin_input_callback callback);
bool unregister_keydown_callback(unsigned long handle, kavrin_input_callback callback);
bool register_keyup_callback(unsigned long handle, kavrin_input_callback callback);
bool unregister_keyup_callback(unsigned long handle, kavrin_input_callback callback);
bool register_mouse_l_buttondown_callback(unsigned long handle, kavrin_input_callback callback);
bool unregister_mouse_l_buttondown_callback(unsigned long handle, kavrin_input_callback callback);
bool register_mouse_r_buttondown_callback(unsigned long handle, kavrin_input_callback callback);
bool unregister_mouse_r_buttondown_callback(unsigned long handle, kavrin_input_callback callback);
bool register_mouse_l_buttonup_callback(unsigned long handle, kavrin_input_callback callback);
bool unregister_mouse_l_buttonup_callback(unsigned long handle, kavrin_input_callback callback);
bool register_mouse_r_buttonup_callback(unsigned long handle, kavrin_input_callback callback);
bool unregister_mouse_r_buttonup_callback(unsigned long handle, kavrin_input_callback callback);
bool register_mouse_m_buttonup_callback(unsigned long handle, kavrin_input_callback callback);
bool unregister_mouse_m_buttonup_callback(unsigned long handle, kavrin_input_callback callback);
bool register_mouse_m_buttondown_callback(unsigned long handle, kavrin_input_callback callback);
bool unregister_mouse_m_buttondown_callback(unsigned long handle, kavrin_input_callback callback);
bool register_mousemove_callback(unsigned long handle, kavrin_input_callback callback);
bool unregister_mousemove_callback(unsigned long handle, kavrin_input_callback callback);
bool register_mousewheel_callback(unsigned long handle, kavrin_wheel_callback callback);
bool unregister_mousewheel_callback(unsigned long handle, kavrin_wheel_callback callback);

/* Shows or hides the window (main thread only). */
bool show_window(unsigned long handle, bool show);
/* One pass with this quilt texture on a client-driven window; the client's context is current
 * again afterwards. False on a window with a render thread. */
bool draw_interop_quilt_texture_gl(unsigned long handle, unsigned long long texture, PixelFormats format,
                                   unsigned long width, unsigned long height, unsigned long columns,
                                   unsigned long rows, float aspect, float extra);
/* Reads a texture of the client's context and saves it (type from the path's extension). */
bool save_texture_to_file_gl(unsigned long handle, const char* path, unsigned long long texture, PixelFormats format,
                             unsigned long width, unsigned long height);
/* Saves width x height tightly packed RGBA pixels (rows bottom to top). */
bool save_image_to_file(unsigned long handle, const char* path, void* pixels, PixelFormats format,
                        unsigned long width, unsigned long height);
/* Shared-surface textures (kavrin_surface.h) on a window made with instance_window_metal. */
bool copy_metal_texture(unsigned long handle, void* source, void* destination);
bool create_metal_texture_with_iosurface(unsigned long handle, void* model_texture, void** new_texture);
bool release_metal_texture(unsigned long handle, void* texture);
bool save_metal_texture_to_file(unsigned long handle, char* path, void* texture, PixelFormats format,
                                unsigned long width, unsigned long height);
bool draw_interop_quilt_texture_metal(unsigned long handle, void* texture, unsigned long columns, unsigned long rows,
                                      float aspect, float extra);
/* The window's calibration; cells may be null (see Subpixel cells above). */
bool get_calibration(unsigned long handle, float* center, float* pitch, float* slope, int* screen_w, int* screen_h,
                     float* dpi, float* flip_x, int* cell_pattern_mode, int* cell_count, SubpixelCell* cells);
/* Replaces the window's calibration; cells must hold cell_count records when cell_count > 0. */
bool set_calibration(unsigned long handle, float center, float pitch, float slope, int screen_w, int screen_h,
                     float dpi, float flip_x, int cell_pattern_mode, int cell_count, SubpixelCell* cells);
bool get_device_name(unsigned long handle, int* length, wchar_t* buffer);
bool get_device_serial(unsigned long handle, int* length, wchar_t* buffer);
/* The display model's default quilt; all five 0 for another maker's display. */
bool get_default_quilt_settings(unsigned long handle, float* aspect, int* quilt_x, int* quilt_y, int* tile_x,
                                int* tile_y);
/* Always false. */
bool poll_keyboard_state(void);

/* ---- Calibration templates of the display models (no initialize_kavrin needed) ---- */

bool get_calibration_template_count(int* count);
bool get_calibration_template_config_version(int index, int* length, wchar_t* buffer);
bool get_calibration_template_device_name(int index, int* length, wchar_t* buffer);
bool get_calibration_template_serial(int index, int* length, wchar_t* buffer);
bool get_calibration_template(int index, float* center, float* pitch, float* slope, int* screen_w, int* screen_h,
                              float* dpi, float* flip_x, int* cell_pattern_mode, int* cell_count,
                              SubpixelCell* cells);

#ifdef __cplusplus
}
#endif
#undef KAVRIN_STATIC_ASSERT

#endif
