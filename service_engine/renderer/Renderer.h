#pragma once
// The abstract renderer, one per display window: its lifecycle on the shared render thread, the
// render loop, and the render state that the filter graph sets and reads.
// Thread: the render thread owns the render state (accessors take no lock) and runs every pass;
// the window's thread calls Initialize, SetShowState and teardown. `pass_lock_` is held for the
// renderer's whole pass and guards the calibration values against GetCalibration and
// SetCalibration; `promise_lock_` guards the wake-up promise; the interop lock is taken shared.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Results.h"
#include "core/jMath.h"
#include "displays/ICalibration.h"
#include "graph/IPassRenderer.h"
#include "graph/MeshWright.h"
#include "media/IFrameSourceEventSink.h"
#include "media/IFrameSourceRenderer.h"
#include "gpu/EmbeddedShaders.h"
#include "renderer/FrameReadback.h"
#include "gpu/IRendererState.h"
#include "gpu/PixelFormats.h"
#include "gpu/Vertex.h"

class Buffer;
class Clock;
class FilterNet;
class FilterPlace;
class Frame;
class IDisableSystemSleep;
class IFrameCycleEvents;
class IFrameSink;
class IFrameSource;
class IPlaylist;
class IRendererEventSink;
class InterRendererDependencies;
class Mesh;
class OpenGLEncapsulation;
class PixelBuffer;
class Program;
class RGBDConversion;
class RenderTarget;
class Shader;
class Texture;
struct Initialization;
struct PassFrame;
struct PlaybackNetKey;
struct RendererFrameCycle;
struct ShownInputs;
struct ShownPicture;
enum class PlaybackNetShape;

enum Renderers : int { Renderers_OpenGL = 1 };

class Renderer : public std::enable_shared_from_this<Renderer>,
                 public IRendererState,
                 public IPassRenderer,
                 public IFrameSourceRenderer,
                 public IFrameSourceEventSink {
public:
    // A new OpenGL renderer for kind 1 with both pointers set; otherwise empty.
    static std::shared_ptr<Renderer> instance(Renderers kind, std::shared_ptr<InterRendererDependencies> dependencies,
                                              std::shared_ptr<IRendererEventSink> sink, bool shown);

    Renderer(std::shared_ptr<InterRendererDependencies> dependencies, std::shared_ptr<IRendererEventSink> sink,
             bool shown);
    ~Renderer() override;
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // --- Lifecycle and the render loop ---
    // Creates what needs the GPU context; this form makes the masks and records the GL thread.
    virtual Results InitializeInRenderLoop() = 0;
    bool Initialized() const { return initialized_.load(); }
    // 2 when already initialised. Lists the renderer for the render loop (starting the loop for
    // the first threaded renderer) after copying the calibration.
    Results Initialize(std::shared_ptr<Initialization> initialization);
    Results GetInitialization(std::shared_ptr<Initialization>& out) override;
    // This form (on the GL thread): stops the current and pending sources and lets them go,
    // unlists the renderer; stops the loop when none is left.
    virtual Results Uninitialize();
    // Uninitialize, then the teardown of the sources it let go of, current first.
    Results teardown_process();
    // Serves every listed renderer until the loop ends; with `single`, one pass for it alone.
    void render_loop(std::shared_ptr<Renderer> single);
    void SetShowState(bool shown);
    void GetShowState(bool& shown) const { shown = show_state_.load(); }

    // --- Frame work of one pass, driven by the loop (RendererFrameCycle.cpp) ---
    // 0 when this pass draws the renderer, 4 when it skips it (a hidden threaded window that is
    // not transcoding and not client-driven or sharing a client's context).
    virtual Results PreRender();
    // 0, or 2 when there is nothing to draw in this pass.
    virtual Results Render();
    virtual Results PostRender(bool last);

    // Any thread: runs at once on the render thread after initialisation, otherwise in the next
    // PreRender. The source becomes current at the PreRender after. Either pointer may be null.
    Results SetFrameSource(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameCycleEvents> orchestration);
    // Any thread: 4 without a current source; else 0, the playlist being stopped and cleared.
    Results ClearPlaylistFrameSource();
    // Any thread: 1 accepted, 2 while another readback is in progress. `done` gets the picture
    // of the named render-target place of the net that drew the pass, or an empty image when
    // that net has no such place.
    Results Readback(FrameReadback::Done done, const std::wstring& place = L"RENDERER_VIEW");
    // Any thread: drops a pending readback without calling it (a caller that stopped waiting);
    // always 0.
    Results WithdrawReadback();
    // Any thread: whether passes will draw this renderer, so that a readback gets its picture:
    // its client draws it, or the running render loop serves it and it is shown (or asked to
    // be), transcoding or bound to a client's context.
    bool WillDrawPasses() const;
    // Any thread: the source the renderer plays now; empty without one.
    std::shared_ptr<IFrameSource> PlayingSource() const { return current_source(); }
    // Any thread: whether the source is current here or about to be.
    bool holds_source(const std::shared_ptr<IFrameSource>& source) const;
    // Render thread: how many times a pass ran a net (an unchanged picture runs none).
    uint64_t net_executions() const;
    // Any thread: the next drawn pass draws and presents its picture even when the window
    // already shows it (the window was exposed, resized or shown).
    void Repaint();
    // Render thread: whether this pass draws into the window and presents it; a pass whose
    // picture the window already shows does neither.
    bool pass_presents() const;
    // Render thread, after a pass: nothing can change the picture until work arrives (no
    // source, client texture, transcode, readback, work or repaint, and nothing presented), so
    // the loop may rest instead of passing at its clock's rate.
    bool rests_after_pass() const;
    // Render thread: whether the renderer lost its last source since the last call (its pictures
    // and GPU objects went), which clears it.
    bool take_let_go();
    // Render thread, at the first rest after its pictures went: what the driver still holds of
    // them goes back.
    virtual void release_driver_scenes() {}
    // Render thread: how many passes drew into the window.
    uint64_t window_draws() const;

    // --- Transcoding (the encoder net runs on the render thread) ---
    // Writes the source through the lenticular pass into the sink: 0; 11 when no orchestration
    // has that GUID; 2 while another transcode runs. The source becomes the pending source.
    virtual Results Transcode(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameSink> sink,
                              const std::wstring& name, const std::wstring& orchestration);
    // Item i of the playlist into sink i: 7 for no sinks, else as the single form.
    virtual Results Transcode(std::shared_ptr<IPlaylist> playlist, const std::vector<std::shared_ptr<IFrameSink>>& sinks,
                              const std::wstring& name, const std::wstring& orchestration);
    // Any thread: 0 (done runs after the next drawn pass); 11 for an unknown GUID; 4 when no
    // transcode of that orchestration runs.
    virtual Results TranscodeCancel(const std::wstring& orchestration, std::function<void()> done);
    // Render thread: the playlist on screen was deleted; 7 for a null playlist.
    virtual Results on_orchestration_playlist_delete(std::shared_ptr<IPlaylist> playlist);

    // --- Pools (render thread): one object per key, shared by equal requests ---
    std::shared_ptr<Texture> PooledTexture(unsigned width, unsigned height, PixelFormats format, unsigned columns,
                                           unsigned rows, float aspect, ::Organization organization);
    std::shared_ptr<PixelBuffer> PooledPixelBuffer(unsigned width, unsigned height, unsigned pitch);

    // --- Conversions (render thread, inside a pull of a source) ---
    // The RGB-D frame turned into a quilt of the source's "quilt_size_x" x "quilt_size_y"
    // ("QUILT_VIEW") and interleaved into a new output-size texture, a slice of views per call:
    // the start draws the first (replacing a conversion of the source in progress), the
    // continuation each next one. 0 with `out` once the picture is made (`out` empty when the
    // passes failed); 1 while views remain; 7 for a null source or frame, or a source without
    // parameters; the continuation 4 when none is in progress for the source (none started, or
    // abandoned: the source was not pulled in the last pass, or the renderer ended).
    Results ConvertRGBDToPrelenticular(std::shared_ptr<IFrameSource> source, std::shared_ptr<Frame> frame,
                                       std::shared_ptr<Texture>& out) override;
    Results ContinueRGBDConversion(std::shared_ptr<IFrameSource> source, std::shared_ptr<Texture>& out) override;
    // The frame's quilt through the lenticular pass into a new output-size texture that shows
    // it as the display would; 7 for a null frame. `out` is empty when the pass failed.
    Results ConvertQuiltToPrelenticular(std::shared_ptr<Frame> frame, std::shared_ptr<Texture>& out) override;
    // Any thread: tightly packed RGBA rows saved to `path` (type from its extension); 2 for
    // null pixels, a format other than RGBA, or a size an image cannot have.
    virtual Results SaveImageToFile(const std::string& path, void* pixels, PixelFormats format, unsigned long width,
                                    unsigned long height);

    // --- IFrameSourceEventSink: called by the current source inside Render ---
    void on_dropped_frame() override;
    void on_frames_exhausted() override;
    void on_playlist_advance() override;

    // --- IFilterRenderer: what a net running in this renderer asks for (the rest below) ---
    std::shared_ptr<IFrameSourceRenderer> FrameSourceRenderer() override { return shared_from_this(); }
    Results GetParameters(std::shared_ptr<VariantMap>& out) override;

    // --- Back-end operations ---
    // The back end's OpenGL entry points, for passes that call OpenGL themselves; empty before
    // the GL set-up and for back ends without one.
    std::shared_ptr<OpenGLEncapsulation> gl_table() override { return nullptr; }
    // Any thread: the window's display is now at `index` of the display list.
    void follow_display(unsigned index);
    // Makes the renderer's context current on the calling thread, where it has one.
    virtual void make_context_current() {}
    virtual void Viewport(int x, int y, unsigned width, unsigned height) = 0;
    virtual std::shared_ptr<Shader> LoadEmbeddedShader(const std::string& name, Shaders stage) = 0;
    virtual std::shared_ptr<Program> CreateProgram(std::shared_ptr<Shader> vertex, std::shared_ptr<Shader> geometry,
                                                   std::shared_ptr<Shader> fragment) = 0;
    virtual std::shared_ptr<Texture> CreateTexture(unsigned width, unsigned height, PixelFormats format,
                                                   unsigned columns, unsigned rows, float aspect,
                                                   ::Organization organization) = 0;
    virtual std::shared_ptr<Buffer> CreateBuffer(unsigned size, void* data) = 0;
    virtual std::shared_ptr<RenderTarget> CreateRenderTarget(unsigned width, unsigned height, PixelFormats format) = 0;
    virtual std::shared_ptr<PixelBuffer> CreatePixelBuffer(unsigned width, unsigned height, unsigned pitch,
                                                           void* data) = 0;
    virtual Results SetRenderTarget(std::shared_ptr<RenderTarget> target) = 0;
    virtual void ReadPixels(unsigned x, unsigned y, unsigned width, unsigned height, unsigned format, unsigned type,
                            void* data) = 0;
    virtual std::shared_ptr<Mesh> CreateMesh() = 0;
    virtual Results DrawMesh(Primitives mode, unsigned first, unsigned count, unsigned stride, Vertex* vertices) = 0;
    virtual Results DrawMesh(std::shared_ptr<Mesh> mesh, bool depth, Winding winding) = 0;

    // --- Render state (render thread) ---
    void SetDepthLimits(nv::vec2<float> limits) override { depth_limits_ = limits; }
    void GetDepthLimits(nv::vec2<float>& limits) const { limits = depth_limits_; }
    void SetBackgroundColor(float r, float g, float b, float a) { background_ = {r, g, b, a}; }
    void GetBackgroundColor(float& r, float& g, float& b, float& a) const override;
    void SetDiffuseTextureTransform(const nv::matrix4f& m) { diffuse_texture_transform_ = m; }
    void GetDiffuseTextureTransform(nv::matrix4f& m) const { m = diffuse_texture_transform_; }
    void SetWorldTransform(const nv::matrix4f& m) { world_ = m; }
    void GetWorldTransform(nv::matrix4f& m) const { m = world_; }
    void SetViewTransform(const nv::matrix4f& m) { view_ = m; }
    void GetViewTransform(nv::matrix4f& m) const { m = view_; }
    void SetProjectionTransform(const nv::matrix4f& m) { projection_ = m; }
    void GetProjectionTransform(nv::matrix4f& m) const { m = projection_; }
    void SetDiffuseMaterial(const nv::vec4<float>& v) override { diffuse_material_ = v; }
    void GetDiffuseMaterial(nv::vec4<float>& v) const { v = diffuse_material_; }
    void GetWidth(unsigned& width) const override;
    void GetHeight(unsigned& height) const override;
    void SetProgram(std::shared_ptr<Program> program) { program_ = std::move(program); }
    void GetProgram(std::shared_ptr<Program>& program) const { program = program_; }
    void SetRGBATexture(std::shared_ptr<Texture> t);
    void GetRGBATexture(std::shared_ptr<Texture>& t) override { t = rgba_; }
    void SetYTexture(std::shared_ptr<Texture> t);
    void SetUTexture(std::shared_ptr<Texture> t) { u_ = std::move(t); }
    void SetVTexture(std::shared_ptr<Texture> t) { v_ = std::move(t); }
    void GetYTexture(std::shared_ptr<Texture>& t) override { t = y_; }
    void GetUTexture(std::shared_ptr<Texture>& t) override { t = u_; }
    void GetVTexture(std::shared_ptr<Texture>& t) override { t = v_; }
    void SetUYVYTexture(std::shared_ptr<Texture> t);
    void GetUYVYTexture(std::shared_ptr<Texture>& t) override { t = uyvy_; }
    void SetCoeff(nv::vec4<float> c) override { coeff_ = c; }
    void GetCoeff(nv::vec4<float>& c) const { c = coeff_; }
    Results SetGeneralTexture(unsigned index, std::shared_ptr<Texture> t) override;
    Results GetGeneralTexture(unsigned index, std::shared_ptr<Texture>& t) override;
    Results SetExternalDiffuseTexture(uint64_t) { return NotImplemented; }
    Results GetExternalDiffuseTexture(uint64_t&) { return NotImplemented; }
    void SetSSBO(std::shared_ptr<Buffer> b) { ssbo_ = std::move(b); }
    void GetSSBO(std::shared_ptr<Buffer>& b) const { b = ssbo_; }
    void SetMainLightPosition(nv::vec3<float> v) override { light_position_ = v; }
    void GetMainLightPosition(nv::vec3<float>& v) const { v = light_position_; }
    void SetMainLightDiffuseColor(nv::vec3<float> v) { light_diffuse_ = v; }
    void GetMainLightDiffuseColor(nv::vec3<float>& v) const { v = light_diffuse_; }
    void SetMainLightAmbientColor(nv::vec3<float> v) { light_ambient_ = v; }
    void GetMainLightAmbientColor(nv::vec3<float>& v) const { v = light_ambient_; }
    void SetAmbientMaterial(nv::vec3<float> v) override { ambient_material_ = v; }
    void GetAmbientMaterial(nv::vec3<float>& v) const { v = ambient_material_; }
    void SetMaskTexture(std::shared_ptr<Texture> t) { mask_ = std::move(t); }
    void GetMaskTexture(std::shared_ptr<Texture>& t) override { t = mask_; }
    // The program uniform update's view of the same state (plain floats, column-major).
    void GetWorldTransform(StateMatrix& m) override { m = stored(world_); }
    void GetViewTransform(StateMatrix& m) override { m = stored(view_); }
    void GetProjectionTransform(StateMatrix& m) override { m = stored(projection_); }
    void GetDiffuseTextureTransform(StateMatrix& m) override { m = stored(diffuse_texture_transform_); }
    void GetDiffuseMaterial(MeshVec4& v) override { v = {diffuse_material_.x, diffuse_material_.y, diffuse_material_.z, diffuse_material_.w}; }
    void GetDepthLimits(MeshVec2& v) override { v = {depth_limits_.x, depth_limits_.y}; }
    void GetCoeff(MeshVec4& v) override { v = {coeff_.x, coeff_.y, coeff_.z, coeff_.w}; }
    void GetMainLightPosition(MeshVec3& v) override { v = {light_position_.x, light_position_.y, light_position_.z}; }
    void GetMainLightDiffuseColor(MeshVec3& v) override { v = {light_diffuse_.x, light_diffuse_.y, light_diffuse_.z}; }
    void GetMainLightAmbientColor(MeshVec3& v) override { v = {light_ambient_.x, light_ambient_.y, light_ambient_.z}; }
    void GetAmbientMaterial(MeshVec3& v) override { v = {ambient_material_.x, ambient_material_.y, ambient_material_.z}; }
    // Render thread, once initialised. Made when first asked for: no pass draws with them, and
    // each holds a display-sized picture for the window's life.
    void GetPellinMaskTexture(std::shared_ptr<Texture>& t);
    void GetLandscapeMaskTexture(std::shared_ptr<Texture>& t);

    // Reads a calibration file of the visual.json form. "" turns the lenticular pass off (0); 5
    // when it cannot be opened; 2, pass off, when it cannot be parsed or lacks a value needed.
    Results SetLenticularConfiguration(const std::string& path);
    // The clock sources are pulled at: a running transcode's own, else the window's.
    Results GetClock(std::shared_ptr<Clock>& out) override;

    // --- Transport work items (render thread; others post them through the command queue) ---
    // Each acts on the current frame source and answers 2 without one; otherwise the source's
    // answer (the toggle: 0, with the state it left the source in).
    Results WorkItem_TransportControlPause();
    Results WorkItem_TransportControlPlay();
    Results WorkItem_TransportControlTogglePause(bool& paused);
    Results WorkItem_TransportControlNext();
    Results WorkItem_TransportControlPrevious();
    Results WorkItem_TransportControlSeekToIndex(unsigned index);
    Results WorkItem_TransportControlLoopSingle(bool on);
    // Advances the current source's audio by one frame at the clock's rate: 2 without a source,
    // 4 while it is paused, else the source's answer.
    Results PumpAudio();

    void LockInteropMutex() { interop_lock_->lock_shared(); }
    void UnlockInteropMutex() { interop_lock_->unlock_shared(); }
    // Waits, at most `timeout`, for the back end's GL set-up: 0 with its maximum texture size,
    // 2 with 0 when the set-up did not finish in time. Any thread but the GL thread.
    Results GetMaxTextureSize(unsigned& out, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The calibration in use, cells in pixels. Any thread (takes the pass lock). 2 for a null
    // value pointer; the cells array (may be null) receives at most `cell_capacity` cells, and
    // the result is 8 when it could not take them all. `cell_count` always gets the full count.
    Results GetCalibration(float* center, float* pitch, float* slope, int* screen_w, int* screen_h, float* dpi,
                           float* flip_x, int* cell_pattern_mode, int* cell_count, SubpixelCell* cells,
                           unsigned cell_capacity);
    // Any thread (takes the pass lock); cells in pixels. Leaves the lenticular flag and view
    // dimming as they are.
    Results SetCalibration(float center, float pitch, float slope, int screen_w, int screen_h, float dpi, float flip_x,
                           int cell_pattern_mode, int cell_count, const SubpixelCell* cells);

    // --- Built-in programs (render thread; built on first use, cached) ---
    std::shared_ptr<Program> GetRGBAProgram(bool lenticular);
    std::shared_ptr<Program> GetRGBARectProgram(bool lenticular);
    std::shared_ptr<Program> GetExternalProgram(bool lenticular);
    std::shared_ptr<Program> GetUYUVProgram();
    std::shared_ptr<Program> GetPlanarYUVProgram();
    // Specialised interleavers, cached by the back end under the variant's shader name.
    std::shared_ptr<Program> GetLenticularProgram(const LenticularVariant& variant) override;
    // A new, uncached screen-aligned quad (corners -1..1).
    std::shared_ptr<Mesh> GetFullScreenQuad(bool flip);

    // --- Lenticular values (render thread) ---
    bool UseLenticular() const { return use_lenticular_; }
    void SetUseLenticular(bool on) { use_lenticular_ = on; }
    float Pitch() const { return pitch_; }
    float Slope() const { return slope_; }
    float Center() const { return center_; }
    int ScreenW() const { return screen_w_; }
    int ScreenH() const { return screen_h_; }
    std::vector<SubpixelCell> Subpixels() const { return cells_; }
    int CellPatternMode() const { return cell_pattern_mode_; }
    int GetVx() const { return vx_; }
    int GetVy() const { return vy_; }
    void SetVx(int vx) { vx_ = vx; }
    void SetVy(int vy) { vy_ = vy; }
    // A negative aspect takes the panel's (screen width / screen height).
    void SetAspect(float aspect);
    float GetAspect() const { return aspect_; }
    void SetFocus(float focus) override { focus_ = focus; }
    float GetFocus() const { return focus_; }
    void SetViewDimming(bool on) { view_dimming_ = on; }
    bool GetViewDimming() const { return view_dimming_; }
    // The bound Y texture's size, else the RGBA texture's, else the stored content size.
    int ContentWidth() const;
    int ContentHeight() const;

protected:
    // Runs `work` on this renderer's GL thread: at once when called there, otherwise posted to
    // the service's command queue while the caller waits for it to begin, at most kGlThreadWait
    // (less once a wait for the same loop gave up), and then for its end until kBegunWorkWait
    // from the post. NotBegun, logged at Error, when it had not begun in time: it then never
    // runs, so `work` may capture `this` raw. LeftRunning, logged at Error, when it began but
    // had not ended by then: the work keeps this renderer until it ends, and the caller must
    // leave what it uses (the window's context) to the render thread. From the destructor
    // (no owner to keep) begun work is waited for to its end.
    enum class GlThreadRun { Done, NotBegun, LeftRunning };
    GlThreadRun run_on_gl_thread(const std::function<void()>& work);
    static constexpr std::chrono::milliseconds kGlThreadWait{2000};
    static constexpr std::chrono::milliseconds kBegunWorkWait{5000};

public:
    // How many times begun GL-thread work was left running to its caller's bound (any renderer).
    static uint64_t work_left_to_render_thread();

protected:
    bool on_gl_thread() const;
    std::shared_ptr<InterRendererDependencies> dependencies() const { return dependencies_; }
    std::shared_ptr<Initialization> initialization() const;
    void drop_initialization();
    bool threaded() const;
    // Drops the programs, textures and masks this renderer holds (GL thread: their GL names
    // are released as the last references go).
    void release_render_state();
    // Drops the frame textures the last draws sampled (not the masks).
    void release_sampled_textures();
    std::shared_ptr<Program> active_program() const { return program_; }
    // The orchestration with that GUID, from the registry; empty when there is none.
    virtual std::shared_ptr<IFrameCycleEvents> find_orchestration(const std::wstring& guid);
    // Makes `texture` (empty: none) the client's quilt texture; any thread.
    void set_interop_texture(std::shared_ptr<Texture> texture, float value);
    std::shared_ptr<Texture> interop_texture() const;
    // The keep-awake holder taken while a source plays; may throw when sleep cannot be held off.
    virtual std::shared_ptr<IDisableSystemSleep> make_keep_awake(std::shared_ptr<Initialization> initialization);
    // Readies the window for this pass's picture, at most once a pass; the back end clears it
    // (render thread).
    virtual void clear_window() {}
    // The window as a render target, for a pass that draws straight into it; empty when the
    // back end has none (render thread).
    virtual std::shared_ptr<RenderTarget> window_target() { return nullptr; }
    // The picture of a named place as the last pass left it (see capture_place); render thread.
    std::shared_ptr<Image> named_place_picture(const std::wstring& place) { return capture_place(place); }
    // The cached nets, for the back end and its checks (render thread).
    std::shared_ptr<FilterNet> playback_net() const;
    std::shared_ptr<FilterNet> prelenticular_net() const;
    std::shared_ptr<IFrameSource> current_source() const;
    // Frames drawn in the last window of at least a second, and frames the sources dropped.
    float frames_in_last_window() const;
    uint32_t dropped_frames() const;

    std::atomic<unsigned> max_texture_size_{0};         // stored by the back end after its GL set-up
    std::atomic<bool> show_state_;                       // written by the loop's show command
    std::shared_ptr<IDisableSystemSleep> keep_awake_;    // render thread: held while playing
    std::chrono::steady_clock::time_point creation_time_; // render thread: last resolution check
    std::unique_ptr<EmbeddedShaders> embedded_shaders_;  // set by the back end's constructor
    std::thread::id render_thread_id_;                   // GL thread: set by InitializeInRenderLoop

private:
    static StateMatrix stored(const nv::matrix4f& m)
    {
        StateMatrix out;
        for (int k = 0; k < 16; ++k)
            out[k] = m._array[k];
        return out;
    }
    // One pass; true when it waited instead of presenting (to its deadline, a rest or idle).
    bool render_pass(const std::vector<std::shared_ptr<Renderer>>& renderers, std::shared_ptr<Renderer> single);
    void idle_until_shown(const std::vector<std::shared_ptr<Renderer>>& hidden);
    // Render thread: hiding pauses a playing source, showing resumes the one hiding paused.
    void follow_show_state(bool shown);
    // Any thread, once hidden: a pending readback that no pass will draw fails now instead of
    // holding its verb (and every client behind it) for its whole wait.
    void fail_undrawn_readback();
    void copy_calibration(const Initialization& initialization);
    void shape_view(const Initialization& initialization);
    std::shared_ptr<Program> built_in(unsigned slot, const char* vertex, const char* geometry, const char* fragment);
    // Frame cycle helpers (RendererFrameCycle.cpp).
    void place_work(std::function<void()> item);
    // Render thread: runs `item` with this renderer's context current, and gives the context back
    // to the renderer whose pass called in, if another one's.
    void run_with_own_context(const std::function<void()>& item);
    // Any thread: ends a rest of the loop, so that what was just handed to this renderer is seen.
    void wake_loop();
    // Makes `source` pending; `events` (when given) takes its reports in place of the renderer.
    void set_source(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameCycleEvents> orchestration,
                    std::shared_ptr<IFrameSourceEventSink> events);
    // The transcode's source, pending without an orchestration and reporting as the transcode's.
    void play_transcode_source(std::shared_ptr<IFrameSource> source);
    class TranscodeSourceEvents;
    void transcode_source_exhausted(const std::shared_ptr<IFrameSource>& source);
    void transcode_source_advanced(const std::shared_ptr<IFrameSource>& source);
    void clear_playlist_source();
    void make_pending_source_current();
    // The steps of a pass's drawing, in their order (RendererFrameCycle.cpp).
    Results draw_picture();
    void arm_test_of_new_source(const std::shared_ptr<IFrameSource>& source);
    // Runs the transcode's encoder net and shows what it encodes.
    Results draw_encoder_pass(const std::shared_ptr<FilterNet>& encoder);
    Results pull_frame(const std::shared_ptr<IFrameSource>& source, PassFrame& pass);
    std::shared_ptr<FilterNet> prelenticular_net_for(const PassFrame& pass);
    Results draw_finished_picture(const PassFrame& pass);
    Results show_finished(const std::shared_ptr<Texture>& texture);
    // The kept picture and the readback's capture (KeptPicture.cpp).
    bool show_kept_picture();
    void replay_last_frame();
    void capture_readback();
    std::shared_ptr<FilterNet> playback_net_for(const PassFrame& pass);
    bool build_playback_net(const PassFrame& pass, const PlaybackNetKey& key);
    std::shared_ptr<FilterPlace> quilt_place_for(PlaybackNetShape shape, const std::shared_ptr<FilterPlace>& entry,
                                                 const PlaybackNetKey& key,
                                                 const std::shared_ptr<VariantMap>& parameters);
    std::shared_ptr<FilterPlace> rgba_from_yuv(const std::shared_ptr<FilterPlace>& from, const PlaybackNetKey& key);
    std::shared_ptr<FilterPlace> quilt_from_rgbd(const std::shared_ptr<FilterPlace>& from,
                                                 const std::shared_ptr<VariantMap>& parameters);
    ShownInputs inputs_of(const PassFrame& pass) const;
    Results run_and_draw(const std::shared_ptr<FilterNet>& net, const PassFrame& pass);
    std::optional<Results> show_last_output(const std::shared_ptr<FilterNet>& net, const Frame* frame);
    Results run_net(const std::shared_ptr<FilterNet>& net, const PassFrame& pass, bool unchanged, bool known);
    Results finish_drawn_pass();
    // A running transcode's stepped clock; empty otherwise.
    std::shared_ptr<Clock> transcode_clock() const;
    // Clears the window before the first drawing of the pass into it.
    void begin_window_draw();
    // True when the window already shows `picture` and nothing asks for it again: the pass
    // then neither draws nor presents.
    bool keep_on_screen(const ShownPicture& picture);
    ShownPicture picture_of(std::shared_ptr<const void> content, uint64_t run) const;
    std::shared_ptr<RenderTarget> pooled_target(const std::wstring& place, unsigned width, unsigned height);
    // The picture of `place` as this pass drew it; empty when the pass drew none.
    std::shared_ptr<Image> capture_place(const std::wstring& place);
    void release_frame_cycle();
    // Render thread: draws a slice of the conversion, kept while views remain, and hands out
    // the picture after the last (see ConvertRGBDToPrelenticular).
    Results step_rgbd_conversion(std::shared_ptr<RGBDConversion> conversion, std::shared_ptr<Texture>& out);
    // Render thread, once a pass: conversions whose source was not pulled in the last pass
    // are abandoned, their targets released.
    void drop_unpulled_conversions();
    // Render thread, after the pass's capture: draws the slices held back for it.
    void step_held_back_slices();
    // The current and pending sources, those that are set, current first. Any thread.
    std::vector<std::shared_ptr<IFrameSource>> frame_sources() const;
    // Stops the current and pending sources, has them let go of what they prepared and drops
    // them: their window is gone. Render thread.
    void end_sources();
    // Render thread: a source this renderer let go of whose orchestration is abandoned ends
    // (stopped, let go of what it prepared, its work cancelled) unless another renderer holds
    // it. `self` is empty in the destructor.
    void end_if_abandoned(const std::shared_ptr<IFrameSource>& source,
                          const std::shared_ptr<IFrameCycleEvents>& orchestration, const std::shared_ptr<Renderer>& self);
    std::shared_ptr<FilterNet> make_encoder_net(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameSink> sink);

    const std::shared_ptr<InterRendererDependencies> dependencies_;
    const std::shared_ptr<IRendererEventSink> sink_; // stored only
    mutable std::mutex initialization_lock_;         // guards the record pointer, not its fields
    std::shared_ptr<Initialization> initialization_;
    std::atomic<bool> initialized_{false};
    std::atomic<bool> requested_show_state_;         // the state last asked for by SetShowState
    std::recursive_mutex pass_lock_; // recursive: a command inside a pass may set the calibration
    // Render thread: the renderer whose pass is running on this thread, if any.
    static thread_local Renderer* passing_;
    std::shared_ptr<std::shared_timed_mutex> interop_lock_;
    std::mutex promise_lock_;
    std::shared_ptr<std::promise<std::shared_ptr<Renderer>>> wake_up_; // guarded by promise_lock_
    bool wake_up_fulfilled_ = false;                                  // guarded by promise_lock_

    // Render state: the render thread only, except the calibration values (pass lock).
    nv::matrix4f world_, view_, projection_, diffuse_texture_transform_;
    nv::vec2<float> depth_limits_{0.0f, 1.0f};
    struct Rgba { float r, g, b, a; } background_{0.0f, 0.0f, 0.0f, 1.0f};
    nv::vec4<float> diffuse_material_{0.0f, 0.0f, 0.0f, 0.0f};
    nv::vec3<float> light_position_{1000.0f, 1000.0f, -1000.0f};
    nv::vec3<float> light_diffuse_{1.0f, 1.0f, 1.0f};
    nv::vec3<float> light_ambient_{1.0f, 1.0f, 1.0f};
    nv::vec3<float> ambient_material_{1.0f, 1.0f, 1.0f};
    nv::vec4<float> coeff_{0.0f, 0.0f, 0.0f, 0.0f};
    std::shared_ptr<Program> program_;
    std::shared_ptr<Buffer> ssbo_;
    std::shared_ptr<Texture> rgba_, y_, u_, v_, uyvy_, mask_, upright_mask_, output_mask_;
    std::map<unsigned, std::shared_ptr<Texture>> general_;
    std::atomic<bool> use_lenticular_{false};
    float pitch_ = 10.0f, slope_ = 0.5f, file_pitch_ = 0.0f, file_slope_ = 0.0f, center_ = 0.0f;
    int screen_w_ = 0, screen_h_ = 0;
    float dpi_ = 0.0f, flip_x_ = 0.0f;
    std::vector<SubpixelCell> cells_; // fractions of the panel
    int cell_pattern_mode_ = 0;
    int vx_ = 5, vy_ = 9;
    float aspect_ = 1.0f, focus_ = 0.0f;
    bool view_dimming_ = false;
    int content_width_ = 0, content_height_ = 0;
    bool paused_by_hide_ = false; // render thread
    std::shared_ptr<Program> built_in_programs_[8];
    const std::unique_ptr<RendererFrameCycle> cycle_; // what the frame cycle keeps between passes
};
