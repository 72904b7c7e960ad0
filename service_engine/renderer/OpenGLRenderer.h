#pragma once
// The OpenGL back end of the renderer: takes over the window's context on the GL thread, owns
// the entry-point table every GPU object of this renderer uses, wraps each pass with context
// handling, clearing and presenting, makes the GPU objects and caches shaders and programs.
// Thread: the GL thread (the render thread, or the client's thread when client-driven) for
// everything but Uninitialize, which hands itself to that thread. `context_lock_` guards
// attaching the table to the context; `shader_cache_lock_` and `program_cache_lock_` guard
// their caches for look-up and store only; `dipartite_lock_` guards the link to the layered
// renderer and `depth_lock_` the depth position asked for.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "graph/DipartiteColorAndDepth.h"
#include "renderer/Renderer.h"

class OpenGLDipartiteColorAndDepth;
class OpenGLEncapsulation;
class OpenGLMesh;

class OpenGLRenderer : public Renderer {
public:
    OpenGLRenderer(std::shared_ptr<InterRendererDependencies> dependencies, std::shared_ptr<IRendererEventSink> sink,
                   bool shown);
    ~OpenGLRenderer() override;

    Results InitializeInRenderLoop() override;
    void Viewport(int x, int y, unsigned width, unsigned height) override;
    std::shared_ptr<Shader> LoadEmbeddedShader(const std::string& name, Shaders stage) override;
    std::shared_ptr<Program> CreateProgram(std::shared_ptr<Shader> vertex, std::shared_ptr<Shader> geometry,
                                           std::shared_ptr<Shader> fragment) override;
    std::shared_ptr<Texture> CreateTexture(unsigned width, unsigned height, PixelFormats format, unsigned columns,
                                           unsigned rows, float aspect, ::Organization organization) override;
    std::shared_ptr<Buffer> CreateBuffer(unsigned size, void* data) override;
    std::shared_ptr<RenderTarget> CreateRenderTarget(unsigned width, unsigned height, PixelFormats format) override;
    std::shared_ptr<PixelBuffer> CreatePixelBuffer(unsigned width, unsigned height, unsigned pitch,
                                                   void* data) override;
    Results SetRenderTarget(std::shared_ptr<RenderTarget> target) override;
    // Posts itself to the GL thread and waits when called elsewhere; 0.
    Results Uninitialize() override;
    Results PreRender() override;
    Results Render() override;
    Results PostRender(bool last) override;
    void ReadPixels(unsigned x, unsigned y, unsigned width, unsigned height, unsigned format, unsigned type,
                    void* data) override;
    std::shared_ptr<Mesh> CreateMesh() override;
    Results DrawMesh(Primitives mode, unsigned first, unsigned count, unsigned stride, Vertex* vertices) override;
    Results DrawMesh(std::shared_ptr<Mesh> mesh, bool depth, Winding winding) override;

    // Wraps the client's texture name (never copied, never deleted here) as the quilt drawn while
    // there is no current source: 0; 2 before the renderer has set up its GL table.
    virtual Results SetInteropQuiltTexture(unsigned long long texture, PixelFormats format, unsigned width,
                                           unsigned height, unsigned columns, unsigned rows, float aspect,
                                           float value);

    // Client-driven windows only: sets the texture as above and runs one pass on the calling
    // thread, then makes the client's context current again: 0; 2, with an Error line, when the
    // renderer has a render thread.
    virtual Results DrawInteropQuiltTexture(unsigned long long texture, PixelFormats format, unsigned width,
                                            unsigned height, unsigned columns, unsigned rows, float aspect,
                                            float value);
    // One pass of this renderer alone on the calling thread; afterwards the pass is finished and
    // the client's context (when it shared one) is current again.
    virtual void InteropSinglePassRenderLoop();
    // Reads a texture of this context (a rectangle texture when the client shared a surface
    // device) and saves it: the image writer's code; 2 for a format other than RGBA, BGRA and
    // RGBA_INTEGER (logged), and 2 when OpenGL could not read the texture.
    virtual Results SaveTextureToFile(unsigned long long texture, const std::string& path, PixelFormats format,
                                      unsigned width, unsigned height);

    // Shared-surface textures, for a window made with a client's surface device (else 2).
    // A new shared texture like the model, its view made at once: 0; 2 for a null out, no device
    // or a model that cannot be shared.
    virtual Results CreateMetalTextureWithIOSurface(void* template_texture, void** out_texture);
    virtual Results CopyMetalTexture(void* source, void* destination);
    // 2 for a null texture.
    virtual Results ReleaseMetalTexture(void* texture);
    // 2 when the texture has no view; else as SaveTextureToFile.
    virtual Results SaveMetalTextureToFile(char* path, void* texture, PixelFormats format, unsigned long width,
                                           unsigned long height);
    // One pass with the texture's view as the quilt (bytes changed since are uploaded first): 0;
    // 2 for a null texture, and, like the GL draw, on a renderer with a render thread.
    virtual Results DrawInteropQuiltTextureMetal(void* texture, unsigned long columns, unsigned long rows, float aspect,
                                                 float value);

    // Client-driven windows only: the colour|depth image file becomes the current source with
    // these RGB-D parameters, one pass runs on the calling thread and its "QUILT_VIEW" is saved
    // to `output_path`: the image writer's code; 2 when no source could be made, the pass made
    // no quilt, or the renderer has a render thread.
    virtual Results QuiltifyRGBD(unsigned long columns, unsigned long rows, unsigned long view_count, float aspect,
                                 float zoom, float cam_dist, float fov, float crop_pos_x, float crop_pos_y,
                                 unsigned long depth_inversion, unsigned long chroma_depth, unsigned long depth_loc,
                                 float depthiness, float depth_cutoff, float focus, const wchar_t* source_path,
                                 const wchar_t* output_path);

    std::shared_ptr<OpenGLEncapsulation> gl_table() override { return table_; }

    // Makes this renderer's context current unless it already is on the calling thread.
    void EnsureGLContextCurrent();
    // The handler of OpenGL's debug output; nothing installs it.
    static void OpenGLCallbackFunction(unsigned source, unsigned type, unsigned id, unsigned severity, int length,
                                       const char* message, const void* user);

    // GL thread, this renderer's context current: the colour-and-depth layered renderer drawing
    // through this renderer; empty (logged) when its layout has no tile of a pixel or a program
    // or its target cannot be made. The renderer keeps only a weak link to the one made last.
    std::shared_ptr<OpenGLDipartiteColorAndDepth> CreateDipartiteColorAndDepth(int depth_position, unsigned width,
                                                                            unsigned height, unsigned columns,
                                                                            unsigned rows);
    // Any thread: the layer settings of that layered renderer while it lives (0); 2 while none.
    Results SetInitialDepth(float depth);
    Results GetInitialDepth(float& depth);
    Results SetDepthLayers(unsigned layers);
    Results GetDepthLayers(unsigned& layers);
    Results SetDepthIncrement(float increment);
    Results GetDepthIncrement(float& increment);
    Results SetFieldOfView(float degrees);
    Results GetFieldOfView(float& degrees);
    void SetRGBATextureOpaque(bool on) override { opaque_rgba_ = on; }
    void make_context_current() override { EnsureGLContextCurrent(); }

    // Any thread: stores the depth position asked for; it makes no layered renderer.
    void SetRenderDipartiteColorAndDepth(DepthPosition position);
    // Any thread: the layered renderer's depth position while it lives; 0 while none.
    DepthPosition GetRenderDipartiteColorAndDepth();
    // Any thread: the depth position asked for last; -1 until one is.
    DepthPosition RequestedDepthPosition();

    // GL thread: how many passes presented the window.
    uint64_t presents() const { return presents_; }
    void release_driver_scenes() override;

protected:
    std::shared_ptr<RenderTarget> window_target() override;
    void clear_window() override;

private:
    void release_on_gl_thread();
    // Caller's thread, once a release was given up on: the window deletes the context next.
    void detach_context();
    // 2, logged, on a renderer with a render thread: a pass may run only on its GL thread.
    Results refuse_threaded_draw() const;
    void follow_resolution();
    // Changes the context's swap interval only when it differs from the one set last.
    void set_swap_interval(int interval);

    using ShaderKey = std::pair<std::string, Shaders>;
    using ProgramKey = std::tuple<std::string, unsigned, std::string, unsigned, std::string, unsigned>;

    std::thread::id context_thread_;             // GL thread: where the context was made current last
    std::shared_ptr<OpenGLEncapsulation> table_; // GL thread: made by InitializeInRenderLoop
    // Guards setting table_ and attaching it to the window's context against detach_context.
    std::mutex context_lock_;
    bool detached_ = false; // guarded by context_lock_
    std::mutex shader_cache_lock_;
    std::map<ShaderKey, std::shared_ptr<Shader>> shader_cache_;
    std::mutex program_cache_lock_;
    std::map<ProgramKey, std::shared_ptr<Program>> program_cache_;
    std::shared_ptr<OpenGLMesh> stream_mesh_; // GL thread: for DrawMesh with client vertices
    std::shared_ptr<RenderTarget> window_target_; // GL thread: made on first use, per window size
    std::shared_ptr<RenderTarget> scene_target_;  // GL thread: 1 x 1, for release_driver_scenes
    // The interleavers (they write alpha 1 everywhere, so blending cannot change their output).
    std::set<const Program*> opaque_programs_; // guarded by program_cache_lock_
    std::mutex dipartite_lock_;
    std::weak_ptr<OpenGLDipartiteColorAndDepth> dipartite_; // guarded by dipartite_lock_
    bool opaque_rgba_ = false;                 // GL thread: set by SetRGBATextureOpaque
    std::mutex depth_lock_;
    DepthPosition requested_depth_position_ = -1; // guarded by depth_lock_
    int swap_interval_ = -1;                      // GL thread: as set last; -1 unknown
    uint64_t presents_ = 0;                       // GL thread
};
