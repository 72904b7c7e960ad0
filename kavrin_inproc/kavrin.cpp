// The exported C functions of libkavrin_inproc: the library's state, its windows by handle and
// the calibration templates. Every export catches everything: no exception crosses the C edge.
#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ClientContext.h"
#include "HostSdl.h"
#include "InputPump.h"
#include "PlatformWindows.h"
#include "core/Helpers.h"
#include "core/ProcessEnding.h"
#include "displays/Calibration.h"
#include "displays/DeviceTables.h"
#include "displays/ISystemInformation.h"
#include "displays/ITarselMode.h"
#include "gpu/PixelFormats.h"
#include "renderer/IService.h"
#include "renderer/Renderer.h"
#include "renderer/IWindow.h"
#include "shell/ClassFactory.h"
#include "shell/WindowShareParams.h"

#define KAVRIN_INPROC_ENGINE_TYPES
#include "kavrin_inproc.h"

// KAVRIN_INPROC_ENGINE_TYPES, defined just before the include, makes the public header skip its
// own SubpixelCell and PixelFormats, so these two checks run on the engine's types. A client
// compiled against the header's versions passes cell arrays and format values straight to them,
// which works only while the sizes agree.
static_assert(sizeof(SubpixelCell) == 24);
static_assert(sizeof(PixelFormats) == sizeof(int32_t));

namespace kavrin_interop {

// Guarded by service_mutex (initialise and uninitialise may come from different threads).
std::shared_ptr<IService> service;
// Guarded by interop_mutex, which every export touching it holds for its whole body.
std::map<unsigned long, std::shared_ptr<IWindow>> windows;
// Not recursive, so anything that takes it, such as serve_main_thread, has to run before an export
// locks it and never from inside an operation given to with_window.
std::mutex interop_mutex;

namespace {

// Kept apart from interop_mutex, and the code here never holds both at once. Keep it that way, or
// a lock order has to be settled between initialising, uninitialising and the window exports.
std::mutex service_mutex;
// The client contexts handed to windows (their share records point here), dropped with the
// windows at uninitialise. Guarded by interop_mutex.
std::vector<std::unique_ptr<ClientGLContext>> client_contexts;
// Set at the end of a start that threw nothing and left true by uninitialize_kavrin, since
// main_thread stays fixed as well. Reading true also guarantees that the reader sees main_thread
// as written, without a lock.
std::atomic<bool> ever_started{false};
// Makes the first initialize_kavrin decide the main thread for the life of the process. A later
// call from another thread, even after uninitialize_kavrin, does not move it.
std::once_flag main_thread_once;
std::thread::id main_thread; // written once, before ever_started is set
// SDL's events when this library started them, quit at uninitialise. Guarded by service_mutex.
Uint32 started_subsystems = 0;

// Events first and held for the library's life: no later start of a subsystem of ours (the
// display poller lists the joysticks) installs SDL's signal handlers in the host.
void start_sdl_subsystems()
{
    // Also keeps two threads that initialise at the same time from starting SDL's subsystems side
    // by side.
    std::lock_guard lock(service_mutex);
    // The bits are or-ed in so that a repeated initialise which starts nothing new does not erase
    // the record that an earlier one started the events. The video start below is deliberately not
    // recorded, which is why quit_sdl_subsystems has nothing to undo for it.
    started_subsystems |= start_host_sdl_subsystems(SDL_INIT_EVENTS);
    // Windows need SDL's video on the main thread; the program's tray starts it there.
    if (std::this_thread::get_id() == main_thread)
        start_host_sdl_subsystems(SDL_INIT_VIDEO);
}

// Gives back the events only when this library started them; if the host had SDL running already,
// the bit is clear and the host's subsystem is left alone.
void quit_sdl_subsystems()
{
    std::lock_guard lock(service_mutex);
    // Video once started stays: windows made after SDL's video started again showed nothing.
    if (started_subsystems & SDL_INIT_EVENTS)
        SDL_QuitSubSystem(SDL_INIT_EVENTS);
    // Clearing the bit makes a second uninitialise without a start in between do nothing here. SDL
    // counts its subsystem starts, so an extra quit would take away someone else's.
    started_subsystems &= ~SDL_INIT_EVENTS;
}

constexpr auto kRendererWait = std::chrono::seconds(10);

// The flag is tested first: until it is true, main_thread may still be unwritten or in the middle
// of being written by another thread.
bool on_main_thread()
{
    return ever_started.load() && std::this_thread::get_id() == main_thread;
}

// Returns a shared copy, so the service stays alive while the caller uses it even if another
// thread resets the global in uninitialize_kavrin. The lock covers just the copy and not the work
// done with it.
std::shared_ptr<IService> running_service()
{
    std::lock_guard lock(service_mutex);
    return service;
}

// On the main thread, before an export takes the library mutex: the work that other threads
// left for it (the hardware poller's hides wait for it) and the windows' input.
void serve_main_thread()
{
    // Other threads leave at once. Their exports still work on the window, but the posted work and
    // the input wait for the next call made on the main thread.
    if (!on_main_thread())
        return;
    if (auto core = running_service()) {
        try {
            core->do_main_thread_work();
        } catch (...) {
            // a failed item is the poster's affair; the export goes on
        }
    }
    // The windows are copied out under the mutex and pumped after it is released. Input can end in
    // client callbacks, and a callback that calls an export needs the mutex free. The shared
    // pointers keep each window alive if the map is emptied meanwhile.
    std::vector<std::shared_ptr<IWindow>> known;
    {
        std::lock_guard lock(interop_mutex);
        for (const auto& [handle, window] : windows)
            known.push_back(window);
    }
    pump_window_input(known);
}

// Library mutex held.
unsigned long store_window(std::shared_ptr<IWindow> window)
{
    // With no windows the handle is 1, with two stored it is 3. This stays unique because windows
    // are never erased one by one: the map is only emptied as a whole at uninitialise, which is
    // also what restarts the numbering. Removing a single entry would make the next handle collide
    // with a live one.
    const unsigned long handle = windows.size() + 1;
    windows[handle] = std::move(window);
    return handle;
}

// The wrapper of every per-window export: the handle's window under the library mutex.
template <class Operation>
bool with_window(unsigned long handle, Operation&& operation)
{
    // The order matters: posted work and input are served first with the mutex free, then the
    // handle is looked up and the operation runs with the mutex held. Two per-window exports
    // therefore never run their operations at the same time, and an operation must not call
    // another export.
    try {
        serve_main_thread();
        std::lock_guard lock(interop_mutex);
        // Handle 0 needs no test of its own, because numbering starts at 1 and the lookup simply
        // misses. A stale handle misses too once the map has been emptied.
        const auto found = windows.find(handle);
        if (found == windows.end())
            return false;
        // Operations that read or draw OpenGL objects make the window's context current: the
        // client gets its own back.
        const ClientContext client = current_client_context();
        // Any result other than Completion becomes false for the client. The result is kept in a
        // variable because the client's context still has to be put back before returning.
        const bool done = operation(*found->second) == Completion;
        if (client) {
            // The switch back is made only when the API, the context or the draw surface differs,
            // so operations that touch no OpenGL cost no context change. A caller that had no
            // context current is skipped entirely.
            const ClientContext now = current_client_context();
            if (now.api != client.api || now.context != client.context || now.draw != client.draw)
                make_client_context_current(client);
        }
        return done;
    } catch (...) {
        return false;
    }
}

// Answers whether instance_window_gl has a display to use. One monitor reported as made by the
// maker is enough; failing that, an available tmode object counts, provided there is at least one
// monitor. A failed monitor count is treated as no display.
bool veyra_connected()
{
    auto information = ClassFactory::instance_system_information();
    if (!information)
        return false;
    unsigned count = 0;
    if (information->monitor_count(count) != Completion)
        return false;
    for (unsigned i = 0; i < count; ++i) {
        bool made = false;
        // A query that fails for one monitor is passed over and the search goes on with the next.
        if (information->monitor_is_made_by_veyra(i, made, false) == Completion && made)
            return true;
    }
    return count > 0 && ClassFactory::instance_tmode() != nullptr;
}

// Polls until the renderer reports itself ready or the limit passes. Readiness is tested before
// the clock, so a renderer that comes up during the last sleep still counts; the wait can overrun
// the limit by about one 33 ms sleep. The callers hold interop_mutex meanwhile, so window exports
// on other threads wait too.
bool wait_for_renderer(IWindow& window)
{
    const auto give_up = std::chrono::steady_clock::now() + kRendererWait;
    while (!window.renderer_initialized()) {
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    return true;
}

// Length-then-buffer, as the header describes it: the whole text, no terminator.
Results copy_text(const std::wstring& text, int* length, wchar_t* buffer)
{
    // The length is mandatory even when a buffer is given, since no terminator is written and the
    // client could not tell where the text ends.
    if (!length)
        return Failure;
    *length = static_cast<int>(text.size());
    // For a text of 7 characters, 7 are written and buffer[7] is left as it was; the client
    // terminates it there.
    if (buffer)
        std::copy(text.begin(), text.end(), buffer);
    return Completion;
}

// The same convention over a window's text query, which reads *length as a capacity.
template <class Query>
Results window_text(Query&& query, int* length, wchar_t* buffer)
{
    // The client's *length may hold anything on entry, so it is never passed to the query. A first
    // call with no buffer finds the full length, say 6, and a second gets a local capacity of 6;
    // *length becomes 6 only after both have succeeded.
    if (!length)
        return Failure;
    int full = 0;
    if (const Results result = query(&full, nullptr); result != Completion)
        return result;
    if (buffer) {
        int capacity = full;
        if (const Results result = query(&capacity, buffer); result != Completion)
            return result;
    }
    *length = full;
    return Completion;
}

// Builds a new Calibration from the table's text on each call, without touching the library's
// state, which is why the template exports work before initialize_kavrin and take no lock. Null
// means an index outside the table or an entry with no text, so an index below the reported count
// can still be refused.
std::shared_ptr<Calibration> calibration_template(int index)
{
    if (index < 0 || index >= QVTHWVersionCount)
        return nullptr;
    const char* text = QVTCalTemplates[index];
    if (!text || !*text)
        return nullptr;
    return std::make_shared<Calibration>(std::string(text), std::string());
}

} // namespace
} // namespace kavrin_interop

using namespace kavrin_interop;

extern "C" {

bool kavrin_version(unsigned long* major, unsigned long* minor, unsigned long* build, wchar_t* build_text,
                    size_t build_text_length)
{
    if (!major || !minor || !build || !build_text || build_text_length == 0)
        return false;
    try {
        // The engine fills locals first, so a throw in the query leaves the client's outputs
        // untouched.
        unsigned a = 0, b = 0, c = 0;
        std::wstring text;
        ClassFactory::get_kavrin_version(a, b, c, text);
        *major = a;
        *minor = b;
        *build = c;
        // The whole buffer is zeroed, not just the end of the text, so build_text_length must be
        // the buffer's true capacity in characters. With a length of 4 and a text of 10
        // characters, 3 are copied and the terminator goes to build_text[3].
        std::fill_n(build_text, build_text_length, L'\0');
        const size_t copied = std::min(text.size(), build_text_length - 1);
        std::copy_n(text.data(), copied, build_text);
        build_text[copied] = L'\0';
        return true;
    } catch (...) {
        return false;
    }
}

// The steps depend on each other: the window maker is installed after initialize_process so that
// it replaces the default one, and the main thread is recorded before SDL starts because the video
// start compares against it. ever_started comes last, so a first start that throws leaves it
// false, and the instance functions then return false although this one returned true.
bool initialize_kavrin(void)
{
    try {
        ClassFactory::initialize_process();
        install_window_maker();
        std::call_once(main_thread_once, [] { main_thread = std::this_thread::get_id(); });
        start_sdl_subsystems();
        // Created before the lock is taken, so service_mutex is held just for the assignment and
        // not during the engine's start.
        auto core = ClassFactory::instance_service(0, nullptr, true);
        {
            std::lock_guard lock(service_mutex);
            service = std::move(core);
        }
        ever_started = true;
    } catch (...) {
    }
    return true;
}

bool uninitialize_kavrin(void)
{
    // From here every blocking call of the engine gives up, so that the windows' teardown below
    // does not wait out a download, a read or a decode.
    set_process_ending(true);
    // A renderer whose release outlasts its bound is left to the render thread: the host hears
    // of it through the result.
    const uint64_t left_before = Renderer::work_left_to_render_thread();
    // Teardown runs from the users to what they use: windows, then the service, then the engine's
    // shared objects, then the client contexts that share records point to, and SDL's events last.
    // Moving the contexts earlier would leave windows with dangling pointers.
    try {
        std::map<unsigned long, std::shared_ptr<IWindow>> dropped;
        {
            // The swap empties the shared map at once, so exports on other threads find no handle
            // and return false instead of waiting on the mutex for the whole teardown.
            std::lock_guard lock(interop_mutex);
            dropped.swap(windows);
        }
        // A window's renderer holds the window as its event sink: only a teardown breaks that
        // cycle. The registry tears down the display windows; offscreen ones are only here.
        for (const auto& [handle, window] : dropped)
            window->teardown_process();
        // Drops this function's references before the service and the engine go away.
        dropped.clear();
        {
            std::lock_guard lock(service_mutex);
            service.reset();
        }
        // Without a start there is nothing to tear down (and no poller to wait for).
        if (ever_started.load())
            ClassFactory::teardown_process();
        {
            std::lock_guard lock(interop_mutex);
            client_contexts.clear();
        }
        quit_sdl_subsystems();
    } catch (...) {
    }
    set_process_ending(false); // the library may be initialised again
    // Compares the counter with its value at entry, so work left over from an earlier uninitialise
    // is not reported again: 1 before and 1 after gives true, 1 before and 2 after gives false.
    return Renderer::work_left_to_render_thread() == left_before;
}

// The client's context is captured, wrapped for the share record and released from this thread
// while the window is built, then made current again. The handle is published last, after the
// window is stored and shown, so a false result leaves it at 0.
bool instance_window_gl(unsigned long* handle, bool client_driven, long head_index)
{
    if (!handle)
        return false;
    *handle = 0;
    try {
        if (!ever_started.load() || !on_main_thread())
            return false;
        serve_main_thread();
        if (!veyra_connected())
            return false;
        std::lock_guard lock(interop_mutex);
        const ClientContext client = current_client_context();
        // Without a current context there is nothing to share textures with.
        if (!client)
            return false;
        auto share = std::make_shared<WindowShareParams>();
        share->client_driven = client_driven;
        // Held by unique_ptr so that the raw pointer placed in the share record stays valid when
        // the vector grows. The entry remains until uninitialize_kavrin, even when the window
        // could not be made.
        client_contexts.push_back(std::make_unique<ClientGLContext>(client));
        share->gl_context = client_contexts.back().get();
        // An OpenGL context can be current on one thread at a time, so the client's is let go
        // before the engine sets up its own side. The failure branch and the success path below
        // each make it current again.
        clear_current_client_context(client);
        auto window = ClassFactory::instance_window(static_cast<int>(head_index), share);
        // A client-driven window has no render thread to wait for, so the wait applies only to the
        // other kind. On a timeout the window is not stored and no handle is given out.
        if (!window || (!client_driven && !wait_for_renderer(*window))) {
            make_client_context_current(client);
            return false;
        }
        const unsigned long made = store_window(window);
        make_client_context_current(client);
        window->show(true);
        *handle = made;
        return true;
    } catch (...) {
        return false;
    }
}

// Follows the same path as the OpenGL version, but the share record carries the device pointer and
// no client context is needed, so there is none to release and restore. *handle is written only on
// success.
bool instance_window_metal(void* metal_device, unsigned long* handle, bool client_driven, long head_index)
{
    if (!handle)
        return false;
    try {
        if (!ever_started.load() || !on_main_thread())
            return false;
        serve_main_thread();
        std::lock_guard lock(interop_mutex);
        if (!metal_device)
            return false;
        auto share = std::make_shared<WindowShareParams>();
        share->client_driven = client_driven;
        share->metal_device = metal_device;
        auto window = ClassFactory::instance_window(static_cast<int>(head_index), share);
        if (!window || (!client_driven && !wait_for_renderer(*window)))
            return false;
        const unsigned long made = store_window(window);
        window->show(true);
        *handle = made;
        return true;
    } catch (...) {
        return false;
    }
}

// Returns without waiting for the renderer, even when the window is not client-driven, and does
// not show it. Only the handle map holds these windows, so uninitialize_kavrin has to tear them
// down itself.
bool instance_offscreen_window(unsigned long* handle, unsigned long width, unsigned long height, unsigned long,
                               bool client_driven)
{
    if (!handle)
        return false;
    try {
        if (!ever_started.load() || !on_main_thread())
            return false;
        serve_main_thread();
        std::lock_guard lock(interop_mutex);
        auto share = std::make_shared<WindowShareParams>();
        share->client_driven = client_driven;
        auto window = ClassFactory::instance_offscreen_window(static_cast<unsigned>(width),
                                                              static_cast<unsigned>(height), nullptr, 0, 0, share);
        if (!window)
            return false;
        *handle = store_window(std::move(window));
        return true;
    } catch (...) {
        return false;
    }
}

bool quiltify_rgbd(unsigned long handle, unsigned long columns, unsigned long rows, unsigned long view_count,
                   float aspect, float zoom, float cam_dist, float fov, float crop_pos_x, float crop_pos_y,
                   unsigned long depth_inversion, unsigned long chroma_depth, unsigned long depth_loc,
                   float depthiness, float depth_cutoff, float focus, const wchar_t* source_path,
                   const wchar_t* output_path)
{
    // The aspect test is written as a negated >= so that NaN is refused together with values near
    // zero: every comparison with NaN is false. A negative aspect such as -1.5 passes, because
    // only the magnitude is tested.
    if (handle == 0 || columns == 0 || rows == 0 || view_count == 0 || !(std::fabs(aspect) >= 1e-9f) ||
        !source_path || !output_path)
        return false;
    return with_window(handle, [&](IWindow& w) {
        return w.quiltify_rgbd(columns, rows, view_count, aspect, zoom, cam_dist, fov, crop_pos_x, crop_pos_y,
                               depth_inversion, chroma_depth, depth_loc, depthiness, depth_cutoff, focus, source_path,
                               output_path);
    });
}

bool window_dimensions(unsigned long handle, unsigned long* width, unsigned long* height)
{
    if (!width || !height)
        return false;
    *width = 0;
    *height = 0;
    return with_window(handle, [&](IWindow& w) {
        // The window reports 32-bit values while the interface uses 64-bit unsigned long, so the
        // numbers go through locals and are widened.
        unsigned wide = 0, high = 0;
        w.window_dimensions(wide, high);
        *width = wide;
        *height = high;
        return Completion;
    });
}

// The hold on the window outlives this call, while the library mutex is released on return. Other
// exports therefore stay usable between lock_rendering and unlock_rendering.
bool lock_rendering(unsigned long handle)
{
    return with_window(handle, [](IWindow& w) {
        w.LockInteropMutex();
        return Completion;
    });
}

bool unlock_rendering(unsigned long handle)
{
    return with_window(handle, [](IWindow& w) {
        w.UnlockInteropMutex();
        // Offers the processor to a thread that was waiting for the hold, so a client that locks
        // again straight away is less likely to keep it out.
        std::this_thread::yield();
        return Completion;
    });
}

// Once the handle is found, *size is overwritten even if the query fails; with an unknown handle
// it keeps its old value.
bool max_texture_size(unsigned long handle, unsigned long* size)
{
    if (!size)
        return false;
    return with_window(handle, [&](IWindow& w) {
        unsigned value = 0;
        const Results result = w.max_texture_size(value);
        *size = value;
        return result;
    });
}

bool set_interop_quilt_texture_gl(unsigned long handle, unsigned long long texture, PixelFormats format,
                                  unsigned long width, unsigned long height, unsigned long columns,
                                  unsigned long rows, float aspect, float extra)
{
    return with_window(handle, [&](IWindow& w) {
        // The render thread samples the texture from its own context: the upload must be done.
        finish_current_context();
        return w.set_interop_quilt_texture(texture, format, static_cast<unsigned>(width),
                                           static_cast<unsigned>(height), static_cast<unsigned>(columns),
                                           static_cast<unsigned>(rows), aspect, extra);
    });
}

// The export and the IWindow method share one name, so a single argument produces both. The handle
// is passed along with the callback because the callback has to receive it as its last argument,
// and the window does not otherwise learn its number here.
#define KAVRIN_CALLBACK_EXPORT(name, Callback)                                                           \
    bool name(unsigned long handle, Callback callback)                                                   \
    {                                                                                                    \
        return with_window(handle, [&](IWindow& w) { return w.name(callback, handle); });                \
    }

// Each event has a register and unregister pair of the same callback type. The wheel pair at the
// end differs, as its callback takes one integer instead of two.
KAVRIN_CALLBACK_EXPORT(register_keydown_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(unregister_keydown_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(register_keyup_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(unregister_keyup_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(register_mouse_l_buttondown_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(unregister_mouse_l_buttondown_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(register_mouse_r_buttondown_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(unregister_mouse_r_buttondown_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(register_mouse_l_buttonup_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(unregister_mouse_l_buttonup_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(register_mouse_r_buttonup_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(unregister_mouse_r_buttonup_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(register_mouse_m_buttonup_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(unregister_mouse_m_buttonup_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(register_mouse_m_buttondown_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(unregister_mouse_m_buttondown_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(register_mousemove_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(unregister_mousemove_callback, kavrin_input_callback)
KAVRIN_CALLBACK_EXPORT(register_mousewheel_callback, kavrin_wheel_callback)
KAVRIN_CALLBACK_EXPORT(unregister_mousewheel_callback, kavrin_wheel_callback)

#undef KAVRIN_CALLBACK_EXPORT

bool show_window(unsigned long handle, bool show)
{
    // Showing waits for the main thread, which no other thread can stand in for.
    if (!on_main_thread())
        return false;
    return with_window(handle, [&](IWindow& w) { return w.show(show); });
}

bool draw_interop_quilt_texture_gl(unsigned long handle, unsigned long long texture, PixelFormats format,
                                   unsigned long width, unsigned long height, unsigned long columns,
                                   unsigned long rows, float aspect, float extra)
{
    return with_window(handle, [&](IWindow& w) {
        // The pass may run in the window's own context, so the client's pending commands on the
        // texture are finished first, while its context is still current. with_window then
        // switches back to the client's context.
        finish_current_context();
        return w.draw_interop_quilt_texture(texture, format, static_cast<unsigned>(width),
                                            static_cast<unsigned>(height), static_cast<unsigned>(columns),
                                            static_cast<unsigned>(rows), aspect, extra);
    });
}

bool save_texture_to_file_gl(unsigned long handle, const char* path, unsigned long long texture, PixelFormats format,
                             unsigned long width, unsigned long height)
{
    // Checked before the handle because building a std::string from a null pointer is undefined.
    if (!path)
        return false;
    return with_window(handle, [&](IWindow& w) {
        return w.save_texture_to_file(texture, std::string(path), format, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height));
    });
}

bool save_image_to_file(unsigned long handle, const char* path, void* pixels, PixelFormats format,
                        unsigned long width, unsigned long height)
{
    if (!path)
        return false;
    return with_window(handle,
                       [&](IWindow& w) { return w.save_image_to_file(std::string(path), pixels, format, width, height); });
}

// This and the other shared-surface exports forward their pointers unchanged; the window's result
// alone decides what the client gets.
bool copy_metal_texture(unsigned long handle, void* source, void* destination)
{
    return with_window(handle, [&](IWindow& w) { return w.copy_metal_texture(source, destination); });
}

bool create_metal_texture_with_iosurface(unsigned long handle, void* model_texture, void** new_texture)
{
    return with_window(handle,
                       [&](IWindow& w) { return w.create_metal_texture_with_iosurface(model_texture, new_texture); });
}

bool release_metal_texture(unsigned long handle, void* texture)
{
    return with_window(handle, [&](IWindow& w) { return w.release_metal_texture(texture); });
}

bool save_metal_texture_to_file(unsigned long handle, char* path, void* texture, PixelFormats format,
                                unsigned long width, unsigned long height)
{
    if (!path)
        return false;
    return with_window(handle,
                       [&](IWindow& w) { return w.save_metal_texture_to_file(path, texture, format, width, height); });
}

bool draw_interop_quilt_texture_metal(unsigned long handle, void* texture, unsigned long columns, unsigned long rows,
                                      float aspect, float extra)
{
    return with_window(handle, [&](IWindow& w) {
        return w.draw_interop_quilt_texture_metal(texture, columns, rows, aspect, extra);
    });
}

bool get_calibration(unsigned long handle, float* center, float* pitch, float* slope, int* screen_w, int* screen_h,
                     float* dpi, float* flip_x, int* cell_pattern_mode, int* cell_count, SubpixelCell* cells)
{
    return with_window(handle, [&](IWindow& w) {
        if (!cell_count)
            return Failure;
        // The cells array holds the count an earlier call gave: the window reads it as capacity.
        int count = 0;
        // Asks for the count and the other values with no cells. Only when there are cells and the
        // client gave an array does a second call fetch them, with a separate capacity so that the
        // reported count stays the one from here. For 3 cells, count and capacity are both 3.
        Results result = w.get_calibration(center, pitch, slope, screen_w, screen_h, dpi, flip_x, cell_pattern_mode,
                                            &count, nullptr);
        if (result == Completion && cells && count > 0) {
            int capacity = count;
            result = w.get_calibration(center, pitch, slope, screen_w, screen_h, dpi, flip_x, cell_pattern_mode,
                                       &capacity, cells);
        }
        // On failure *cell_count is left alone, so a client does not size an array from a count
        // that was never confirmed.
        if (result == Completion)
            *cell_count = count;
        return result;
    });
}

bool set_calibration(unsigned long handle, float center, float pitch, float slope, int screen_w, int screen_h,
                     float dpi, float flip_x, int cell_pattern_mode, int cell_count, SubpixelCell* cells)
{
    // A count of 0 is accepted with or without an array; a negative count, or a positive one
    // without an array, is refused before any window is looked up.
    if (cell_count < 0 || (cell_count > 0 && !cells))
        return false;
    return with_window(handle, [&](IWindow& w) {
        return w.set_calibration(center, pitch, slope, screen_w, screen_h, dpi, flip_x, cell_pattern_mode, cell_count,
                                 cells);
    });
}

bool get_device_name(unsigned long handle, int* length, wchar_t* buffer)
{
    // The lambda adapts the window's method to window_text, which calls it twice when a buffer is
    // given: once for the length, once for the characters.
    return with_window(handle, [&](IWindow& w) {
        return window_text([&](int* n, wchar_t* b) { return w.get_device_name(n, b); }, length, buffer);
    });
}

bool get_device_serial(unsigned long handle, int* length, wchar_t* buffer)
{
    return with_window(handle, [&](IWindow& w) {
        return window_text([&](int* n, wchar_t* b) { return w.get_device_serial(n, b); }, length, buffer);
    });
}

bool get_default_quilt_settings(unsigned long handle, float* aspect, int* quilt_x, int* quilt_y, int* tile_x,
                                int* tile_y)
{
    return with_window(handle,
                       [&](IWindow& w) { return w.get_default_quilt_settings(aspect, quilt_x, quilt_y, tile_x, tile_y); });
}

// Takes no lock and does not serve the main thread, so calling it in a loop does not deliver
// input; the per-window functions do that.
bool poll_keyboard_state(void)
{
    return false;
}

bool get_calibration_template_count(int* count)
{
    if (!count)
        return false;
    *count = QVTHWVersionCount;
    return true;
}

bool get_calibration_template_config_version(int index, int* length, wchar_t* buffer)
{
    if (index < 0 || index >= QVTHWVersionCount)
        return false;
    // The answer is the same for every valid index, with a length of 7.
    return copy_text(L"default", length, buffer) == Completion;
}

bool get_calibration_template_device_name(int index, int* length, wchar_t* buffer)
{
    if (index < 0 || index >= QVTHWVersionCount)
        return false;
    try {
        return copy_text(utf8_to_wide_lossy(QVTHWVersionNamesLong[index]), length, buffer) == Completion;
    } catch (...) {
        return false;
    }
}

bool get_calibration_template_serial(int index, int* length, wchar_t* buffer)
{
    try {
        const auto calibration = calibration_template(index);
        // The index is checked inside calibration_template, which returns null for a bad one.
        if (!calibration || !length)
            return false;
        return copy_text(utf8_to_wide_lossy(calibration->Serial()), length, buffer) == Completion;
    } catch (...) {
        return false;
    }
}

bool get_calibration_template(int index, float* center, float* pitch, float* slope, int* screen_w, int* screen_h,
                              float* dpi, float* flip_x, int* cell_pattern_mode, int* cell_count,
                              SubpixelCell* cells)
{
    // Everything except cells is required, and the check comes before any write, so a missing
    // pointer leaves all outputs untouched.
    if (!center || !pitch || !slope || !screen_w || !screen_h || !dpi || !flip_x || !cell_pattern_mode || !cell_count)
        return false;
    try {
        const auto calibration = calibration_template(index);
        if (!calibration)
            return false;
        *center = calibration->Center();
        *pitch = calibration->FilePitch();
        *slope = calibration->FileSlope();
        *screen_w = calibration->ScreenW();
        *screen_h = calibration->ScreenH();
        *dpi = calibration->DPI();
        *flip_x = calibration->FlipX();
        *cell_pattern_mode = calibration->CellPatternMode();
        *cell_count = calibration->SubpixelCellCount();
        // cells has no capacity argument: *cell_count records are written whatever the array's
        // size, hence the first call with null.
        if (cells) {
            for (int i = 0; i < *cell_count; ++i) {
                // A copy, scaled on the way out: the template keeps offsets as fractions of the
                // screen, while the interface gives pixels. An x offset of 0.001 on a screen 2000
                // pixels wide becomes 2; x offsets scale with the width and y offsets with the
                // height.
                SubpixelCell cell = calibration->GetSubpixelCell(i);
                const float w = static_cast<float>(*screen_w), h = static_cast<float>(*screen_h);
                cells[i] = {cell.ROffsetX * w, cell.ROffsetY * h, cell.GOffsetX * w,
                            cell.GOffsetY * h, cell.BOffsetX * w, cell.BOffsetY * h};
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

} // extern "C"
