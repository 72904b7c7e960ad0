/*
 * Carries out the renderer's work in OpenGL: attaching the window's context, framing and
 * presenting passes, creating GPU objects, caching shaders and programs, and saving textures to
 * image files. GL calls go through one shared function table, made in InitializeInRenderLoop, and
 * need its context current, which EnsureGLContextCurrent sees to. The interop draws set a texture
 * or source and then run a whole pass on the caller's thread, so they refuse threaded mode.
 * Uninitialize sends the teardown to the GL thread and only detaches the context when that work
 * never began.
 */
#include "renderer/OpenGLRenderer.h"

#include <GL/glcorearb.h>

#include <string>

#include "core/ILogger.h"
#include "core/Helpers.h"
#include "core/ProcessLogger.h"
#include "core/Variant.h"
#include "gpu/Image.h"
#include "media/FrameSourceFactory.h"
#include "media/IFrameSource.h"
#include "displays/IMonitorGeometry.h"
#include "graph/OpenGLDipartiteColorAndDepth.h"
#include "gpu/Clock.h"
#include "gpu/GLErrorCheck.h"
#include "gpu/IGLContext.h"
#include "gpu/Initialization.h"
#include "media/ProcessFileCache.h"
#include "renderer/InterRendererDependencies.h"
#include "gpu/OpenGLBuffer.h"
#include "gpu/OpenGLEncapsulation.h"
#include "gpu/OpenGLMesh.h"
#include "gpu/OpenGLPixelBuffer.h"
#include "gpu/OpenGLProgram.h"
#include "gpu/OpenGLRenderTarget.h"
#include "gpu/OpenGLShader.h"
#include "gpu/OpenGLTexture.h"
#include "renderer/SharedSurfaces.h"

// A macro, so that file and line are those of the place that checks. The result is empty when no
// error was pending.
#define CHECK_GL() _CheckGLError(__FILE__, __LINE__)

namespace {

// The window's own framebuffer as a pass's output: bound with the window's viewport and never
// cleared here (the pass start cleared it). It has no texture to read back.
class WindowRenderTarget : public RenderTarget {
public:
    // The size is fixed for the object's life; window_target makes a new one when the window's
    // size changes.
    WindowRenderTarget(std::shared_ptr<OpenGLEncapsulation> table, unsigned width, unsigned height)
        : RenderTarget(width, height, PF_RGBA), table_(std::move(table))
    {
    }
    void Bind() override
    {
        table_->BindFramebuffer(GL_FRAMEBUFFER, 0);
        table_->BindRenderbuffer(GL_RENDERBUFFER, 0);
        table_->Viewport(0, 0, GLsizei(width_), GLsizei(height_));
    }
    // Nothing to undo: the next target binds its own framebuffer over this one.
    void Unbind() override {}
    Results readback(std::shared_ptr<Image>&) override { return ErrorInParams; }

private:
    std::shared_ptr<OpenGLEncapsulation> table_;
};

// Runs `use` on the layered renderer while it lives: 0; 2 when there is none.
template <typename Use>
Results with_dipartite(std::mutex& lock, const std::weak_ptr<OpenGLDipartiteColorAndDepth>& link, Use use)
{
    // The lock covers only the step from weak to strong reference. `use` runs outside it on the
    // strong one, so the layered renderer cannot go away during the call and a slow call does not
    // hold up the others.
    std::shared_ptr<OpenGLDipartiteColorAndDepth> layered;
    {
        std::lock_guard guard(lock);
        layered = link.lock();
    }
    if (!layered)
        return Failure;
    use(*layered);
    return Completion;
}

} // namespace

std::shared_ptr<Renderer> Renderer::instance(Renderers kind, std::shared_ptr<InterRendererDependencies> dependencies,
                                             std::shared_ptr<IRendererEventSink> sink, bool shown)
{
    // An unsupported kind, or a missing dependency or sink, is answered with null, so callers must
    // test the result.
    if (kind != Renderers_OpenGL || !dependencies || !sink)
        return nullptr;
    // The renderer must be owned by a shared_ptr: drawing and the single pass call
    // shared_from_this, which throws without an owner.
    return std::make_shared<OpenGLRenderer>(std::move(dependencies), std::move(sink), shown);
}

OpenGLRenderer::OpenGLRenderer(std::shared_ptr<InterRendererDependencies> dependencies,
                               std::shared_ptr<IRendererEventSink> sink, bool shown)
    : Renderer(std::move(dependencies), std::move(sink), shown)
{
    // No GL call is made in the constructor: it may run on a thread without the context, and the
    // table does not exist before InitializeInRenderLoop.
    embedded_shaders_ = std::make_unique<OpenGLEmbeddedShaders>();
}

OpenGLRenderer::~OpenGLRenderer()
{
    // Must happen here and not in the base destructor, because the release still uses this class's
    // table, caches and targets.
    Uninitialize();
}

Results OpenGLRenderer::InitializeInRenderLoop()
{
    // PreRender comes through here on each pass, so a finished setup has to return at once.
    if (Initialized())
        return Completion;
    // Without an initialisation this still answers Completion, so that result alone does not prove
    // that table_ exists.
    const auto init = initialization();
    if (!init)
        return Completion;
    {
        // Pairs with detach_context: either the detach came first and no context is attached, or
        // the table is there by then and the detach takes its context away.
        std::lock_guard lock(context_lock_);
        if (detached_)
            return Completion; // its window let the context go
        table_ = OpenGLEncapsulation::instance();
        table_->SetOpenGLContext(init->gl_context);
    }
    table_->MakeCurrent();
    context_thread_ = std::this_thread::get_id();
    // GL_TEXTURE_RECTANGLE is not enabled: a core context knows no such switch (it would only
    // raise GL_INVALID_ENUM); rectangle textures are sampled without it.
    Renderer::InitializeInRenderLoop();
    auto& log = dependencies()->logger();
    // GetString may answer null, from which a std::string must not be built, so null is logged as
    // empty text.
    const auto text = [&](GLenum name) {
        const auto* s = table_->GetString(name);
        return std::string(s ? reinterpret_cast<const char*>(s) : "");
    };
    log.log_message(ILogger::Info, "GL_RENDERER " + text(GL_RENDERER));
    log.log_message(ILogger::Info, "GL_VENDOR " + text(GL_VENDOR));
    log.log_message(ILogger::Info, "GL_VERSION " + text(GL_VERSION));
    // Only a starting value: DrawMesh sets the winding of each mesh object it draws.
    table_->FrontFace(GL_CW);
    table_->Enable(GL_BLEND);
    // Usual alpha mixing: a pixel with alpha 0.25 gives a quarter of its colour over three
    // quarters of what is there. Blending on is the resting state, which DrawMesh restores after
    // an opaque draw.
    table_->BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    table_->ClearDepth(1.0);
    table_->DepthRange(0.0, 1.0);
    // With less-or-equal, a surface drawn later at the same depth replaces the earlier one instead
    // of being rejected.
    table_->DepthFunc(GL_LEQUAL);
    // Starts at 0 so that a query that writes nothing leaves a defined value.
    GLint size = 0;
    table_->GetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    max_texture_size_ = static_cast<unsigned>(size);
    return Completion;
}

void OpenGLRenderer::EnsureGLContextCurrent()
{
    // Before the setup there is nothing to make current. The call is silent, so methods that go on
    // to use the table test it themselves.
    if (!table_)
        return;
    auto* context = static_cast<IGLContext*>(table_->GetOpenGLContext());
    // Several renderers share the render thread, and a GPU release may switch contexts too:
    // the thread alone does not tell whose context is current.
    if (threaded() && context_thread_ == std::this_thread::get_id() && context && context->is_current())
        return;
    // Outside threaded mode this point is reached on every call: the caller's own code may have
    // switched contexts in between.
    context_thread_ = std::this_thread::get_id();
    table_->MakeCurrent();
}

void OpenGLRenderer::follow_resolution()
{
    const auto now = std::chrono::steady_clock::now();
    // At most one query a second. The cast drops fractions, so 999 ms counts as 0 and returns,
    // while 1900 ms counts as 1 and goes on.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - creation_time_) < std::chrono::seconds(1))
        return;
    // Holds the time of the last attempt, whatever its name says. It is moved before the checks
    // below, so a missing or failing monitor is also asked no more than once a second.
    creation_time_ = now;
    auto* monitors = dependencies()->monitors();
    const auto init = initialization();
    if (!monitors || !init)
        return;
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    if (monitors->monitor_rect(init->display_index, x, y, width, height, false) != Completion)
        return;
    if (width == init->width && height == init->height)
        return;
    // The size is changed in the initialisation itself, where the viewport code reads it.
    // window_target compares against it too, so a change from 1920 x 1080 to 3840 x 2160 gives a
    // new target at its next use.
    init->width = width;
    init->height = height;
    dependencies()->logger().log_message(ILogger::Info, L"Updating Kavrin Window Output Resolution to " +
                                                            std::to_wstring(width) + L"x" + std::to_wstring(height));
}

Results OpenGLRenderer::PreRender()
{
    // First, because the steps below use the table, which this call makes on the first pass.
    InitializeInRenderLoop();
    // The frame cycle decides whether a hidden window is skipped; its work may need the context.
    EnsureGLContextCurrent();
    follow_resolution();
    // Takes back the interval of 1 that PostRender may have left. When it is 0 already, no driver
    // call is made.
    set_swap_interval(0);
    return Renderer::PreRender();
}

void OpenGLRenderer::clear_window()
{
    // Both the initialisation and the table are used unchecked, so this may run only inside a pass
    // whose setup succeeded.
    const auto init = initialization();
    SetRenderTarget(nullptr);
    Viewport(0, 0, static_cast<unsigned>(init->width), static_cast<unsigned>(init->height));
    float r, g, b, a;
    GetBackgroundColor(r, g, b, a);
    table_->ClearDepth(1.0);
    table_->DepthRange(0.0, 1.0);
    table_->ClearColor(r, g, b, a);
    // Nothing depth-tests into the window: its depth buffer, if it has one, is never read.
    table_->Clear(GL_COLOR_BUFFER_BIT);
}

// Mesa's software rasterizer keeps the scenes a context binned last, with the textures and
// targets they drew from, until the context bins as many more: a few empty ones on a 1 x 1
// target hand back what a picture that went still held.
void OpenGLRenderer::release_driver_scenes()
{
    // llvmpipe adds scenes while its rasterizer lags (up to 64), and an idle scene holds what it
    // drew from until it is reused: a flush per scene lets go of all of them.
    constexpr int kScenes = 64;
    // Unbinding the target sets the window's viewport, which needs the initialisation.
    if (!table_ || !table_->GetOpenGLContext() || !initialization())
        return;
    EnsureGLContextCurrent();
    // Made once and kept until the teardown, so repeated calls do not allocate a new target.
    if (!scene_target_)
        scene_target_ = CreateRenderTarget(1, 1, PF_RGBA);
    if (!scene_target_)
        return;
    SetRenderTarget(scene_target_);
    for (int i = 0; i < kScenes; ++i) {
        // The flush belongs inside the loop: it closes the scene that the clear opened. A single
        // flush at the end would leave all the clears in one scene and push out only one old one.
        table_->Clear(GL_COLOR_BUFFER_BIT);
        table_->Flush();
    }
    // Waits until the rasterizer has worked through the empty scenes, so the old pictures are let
    // go by the time this returns.
    table_->Finish();
    SetRenderTarget(nullptr);
}

void OpenGLRenderer::set_swap_interval(int interval)
{
    // Spares the driver a call when nothing changes. This holds only while every change of the
    // interval goes through here.
    if (interval == swap_interval_)
        return;
    table_->SwapInterval(interval);
    swap_interval_ = interval;
}

Results OpenGLRenderer::Render()
{
    return Renderer::Render();
}

Results OpenGLRenderer::PostRender(bool last)
{
    bool shown = false;
    GetShowState(shown);
    // Both conditions are needed: a hidden window, or a call without `last`, gets an interval of 0
    // and skips the Finish below.
    const bool vsync = last && shown;
    Renderer::PostRender(vsync);
    // A pass that drew nothing new leaves the window as it is: no present, no wait for it.
    if (!pass_presents())
        return Completion;
    // The swap leaves the back buffer undefined, so whatever reads the drawn window has to have
    // run before this line.
    table_->SwapBuffers();
    ++presents_;
    set_swap_interval(vsync ? 1 : 0);
    if (vsync)
        table_->Finish();
    return Completion;
}

void OpenGLRenderer::Viewport(int x, int y, unsigned width, unsigned height)
{
    table_->Viewport(x, y, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
}

void OpenGLRenderer::ReadPixels(unsigned x, unsigned y, unsigned width, unsigned height, unsigned format,
                                unsigned type, void* data)
{
    // Reads from the framebuffer bound now. Rows are padded to the pack alignment, 4 by default:
    // three RGBA pixels take 12 bytes with no padding, but three RGB pixels take 12 instead of 9.
    // The caller's buffer must have room for that.
    table_->ReadPixels(static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLsizei>(width),
                       static_cast<GLsizei>(height), format, type, data);
}

Results OpenGLRenderer::SetRenderTarget(std::shared_ptr<RenderTarget> target)
{
    if (target) {
        target->Bind();
        const auto texture = target->Texture();
        // Comes after Bind, so this viewport wins over one that Bind may have set. The texture's
        // size has precedence over the target's own.
        Viewport(0, 0, texture ? texture->Width() : target->Width(), texture ? texture->Height() : target->Height());
        return Completion;
    }
    table_->BindFramebuffer(GL_FRAMEBUFFER, 0);
    table_->BindRenderbuffer(GL_RENDERBUFFER, 0);
    // The window's size comes from the initialisation, so a null target may be passed only while
    // there is one.
    const auto init = initialization();
    Viewport(0, 0, static_cast<unsigned>(init->width), static_cast<unsigned>(init->height));
    return Completion;
}

std::shared_ptr<RenderTarget> OpenGLRenderer::window_target()
{
    const auto init = initialization();
    // A window without an area gets no target. The test also comes before the casts, which would
    // turn a negative size into a huge one.
    if (!table_ || !init || init->width <= 0 || init->height <= 0)
        return nullptr;
    const auto width = static_cast<unsigned>(init->width), height = static_cast<unsigned>(init->height);
    // The same object is handed out while the size stays the same, so a pass does not pay for a
    // new one.
    if (!window_target_ || window_target_->Width() != width || window_target_->Height() != height)
        window_target_ = std::make_shared<WindowRenderTarget>(table_, width, height);
    return window_target_;
}

std::shared_ptr<Buffer> OpenGLRenderer::CreateBuffer(unsigned size, void* data)
{
    // The create methods pass on the shared table, not the context. When the teardown or a detach
    // empties the table's context, the objects made here see that as well.
    return std::make_shared<OpenGLBuffer>(table_, size, data);
}

std::shared_ptr<RenderTarget> OpenGLRenderer::CreateRenderTarget(unsigned width, unsigned height, PixelFormats format)
{
    return std::make_shared<OpenGLRenderTarget>(table_, width, height, format);
}

std::shared_ptr<PixelBuffer> OpenGLRenderer::CreatePixelBuffer(unsigned width, unsigned height, unsigned pitch,
                                                               void* data)
{
    return std::make_shared<OpenGLPixelBuffer>(table_, width, height, pitch, data);
}

Results OpenGLRenderer::SetInteropQuiltTexture(unsigned long long texture, PixelFormats format, unsigned width,
                                               unsigned height, unsigned columns, unsigned rows, float aspect,
                                               float value)
{
    // A wrapper without the table would fail at its first draw, far from this call.
    if (!table_)
        return Failure;
    // GL texture names have 32 bits, so the narrowing loses nothing of a valid name. The texture
    // is only set here; a later pass draws it.
    set_interop_texture(std::make_shared<OpenGLTexture>(table_, static_cast<unsigned>(texture), width, height, format,
                                                        columns, rows, aspect, ORGANIZATION_FRAME, TEXTURE_TYPE_2D),
                        value);
    return Completion;
}

Results OpenGLRenderer::DrawInteropQuiltTexture(unsigned long long texture, PixelFormats format, unsigned width,
                                                unsigned height, unsigned columns, unsigned rows, float aspect,
                                                float value)
{
    // Asked before anything is changed, so a refused call leaves the current interop texture in
    // place.
    if (const Results refused = refuse_threaded_draw(); refused != Completion)
        return refused;
    // The table exists once the pass has run; the first draw sets up GL itself.
    if (!table_)
        InitializeInRenderLoop();
    // The texture has to be set before the pass, since the pass draws whatever is set when it
    // runs.
    if (const Results result = SetInteropQuiltTexture(texture, format, width, height, columns, rows, aspect, value);
        result != Completion)
        return result;
    InteropSinglePassRenderLoop();
    return Completion;
}

Results OpenGLRenderer::refuse_threaded_draw() const
{
    const auto init = initialization();
    if (!init)
        return Failure;
    // In threaded mode the loop's thread works with the context. A pass from the caller's thread
    // would compete with it, so the caller sets the texture and lets the loop draw it.
    if (init->threaded) {
        dependencies()->logger().log_message(ILogger::Error,
                                             L"Attempted to DrawInteropQuiltTexture with a background render thread. "
                                             L"Please use SetInteropQuiltTexture instead.");
        return Failure;
    }
    return Completion;
}

Results OpenGLRenderer::CreateMetalTextureWithIOSurface(void* template_texture, void** out_texture)
{
    EnsureGLContextCurrent();
    const auto init = initialization();
    if (!out_texture || !init || !init->metal_device || !table_)
        return Failure;
    *out_texture = ::CreateMetalTextureWithIOSurface(init->metal_device, template_texture);
    if (!*out_texture)
        return Failure;
    // The returned name is not used here. Code that needs it asks again, as SaveMetalTextureToFile
    // does, and tests for kNoTextureView there.
    GetGLTextureViewFromMetalTexture(*out_texture, *table_, table_->GetOpenGLContext());
    return Completion;
}

Results OpenGLRenderer::CopyMetalTexture(void* source, void* destination)
{
    // No GL context is made current: the copy goes through the Metal device alone.
    const auto init = initialization();
    if (!init || !init->metal_device)
        return Failure;
    return ::CopyMetalTexture(init->metal_device, source, destination);
}

Results OpenGLRenderer::ReleaseMetalTexture(void* texture)
{
    // The texture may have a GL view, and a GL name can be deleted only with its context current.
    EnsureGLContextCurrent();
    if (!texture)
        return Failure;
    ::ReleaseMetalTexture(texture, table_.get(), table_ ? table_->GetOpenGLContext() : nullptr);
    return Completion;
}

Results OpenGLRenderer::SaveMetalTextureToFile(char* path, void* texture, PixelFormats format, unsigned long width,
                                               unsigned long height)
{
    EnsureGLContextCurrent();
    if (!table_ || !path)
        return Failure;
    const unsigned name = GetGLTextureViewFromMetalTexture(texture, *table_, table_->GetOpenGLContext());
    if (name == kNoTextureView)
        return Failure;
    // The view is a rectangle texture, which SaveTextureToFile reads through a framebuffer because
    // the initialisation has a Metal device.
    return SaveTextureToFile(name, path, format, static_cast<unsigned>(width), static_cast<unsigned>(height));
}

Results OpenGLRenderer::DrawInteropQuiltTextureMetal(void* texture, unsigned long columns, unsigned long rows,
                                                     float aspect, float value)
{
    if (!texture)
        return Failure;
    // This also rules out a missing initialisation, with which InitializeInRenderLoop would return
    // without making the table used below.
    if (const Results refused = refuse_threaded_draw(); refused != Completion)
        return refused;
    if (!table_)
        InitializeInRenderLoop();
    EnsureGLContextCurrent();
    const unsigned name = GetGLTextureViewFromMetalTexture(texture, *table_, table_->GetOpenGLContext());
    int width = 0, height = 0;
    PixelFormats format = PF_NONE;
    GetMetalTextureProperties(texture, &width, &height, &format);
    // The type matters to the shader: a rectangle texture is addressed in texels, up to its width
    // and height, where a 2D texture uses 0 to 1.
    set_interop_texture(std::make_shared<OpenGLTexture>(table_, name, static_cast<unsigned>(width),
                                                        static_cast<unsigned>(height), format,
                                                        static_cast<unsigned>(columns), static_cast<unsigned>(rows),
                                                        aspect, ORGANIZATION_FRAME, TEXTURE_TYPE_RECTANGLE),
                        value);
    InteropSinglePassRenderLoop();
    return Completion;
}

Results OpenGLRenderer::QuiltifyRGBD(unsigned long columns, unsigned long rows, unsigned long view_count, float aspect,
                                     float zoom, float cam_dist, float fov, float crop_pos_x, float crop_pos_y,
                                     unsigned long depth_inversion, unsigned long chroma_depth,
                                     unsigned long depth_loc, float depthiness, float depth_cutoff, float focus,
                                     const wchar_t* source_path, const wchar_t* output_path)
{
    const auto init = initialization();
    // The pass runs here, on the caller's thread: a render thread's context is not ours to use.
    if (!init || init->threaded || !source_path || !output_path)
        return Failure;
    if (!table_)
        InitializeInRenderLoop();
    EnsureGLContextCurrent();
    std::string path;
    transform_to(path, std::wstring(source_path));
    std::shared_ptr<IFrameSource> source;
    // The factory reports through `source`: when it stays empty there is no picture to convert,
    // and the call fails before the renderer's current source is touched.
    FrameSourceFactory::instance(path, source);
    if (!source)
        return Failure;
    source->final_construct(process_file_cache());
    auto bag = std::make_shared<ParameterMap>();
    // The variant takes its type from the C++ value, so a literal such as 1 is stored as an int
    // and the sizes below as float. Changing a type here changes what readers of the bag find.
    const auto put = [&](const wchar_t* key, auto value) { (*bag)[key] = Variant(value, key); };
    // unsigned long has 32 or 64 bits depending on the platform; narrowing gives the variants one
    // type everywhere.
    const auto whole = [](unsigned long value) { return static_cast<unsigned>(value); };
    put(L"skipPrelenticular", 1);
    put(L"rows", whole(rows));
    put(L"cols", whole(columns));
    put(L"view_count", whole(view_count));
    put(L"aspect", aspect);
    put(L"durationMS", 500);
    put(L"isRGBD", 1);
    put(L"cam_dist", cam_dist);
    put(L"fov", fov);
    // The quilt is asked for at the size of the initialised output, not at that of the source
    // picture.
    put(L"quilt_size_x", static_cast<float>(init->width));
    put(L"quilt_size_y", static_cast<float>(init->height));
    put(L"crop_pos_x", crop_pos_x);
    put(L"crop_pos_y", crop_pos_y);
    put(L"depth_inversion", whole(depth_inversion));
    put(L"chroma_depth", whole(chroma_depth));
    put(L"depth_loc", whole(depth_loc));
    put(L"depthiness", depthiness);
    put(L"depth_cutoff", depth_cutoff);
    put(L"focus", focus);
    put(L"zoom", zoom);
    // The parameters go in before the source is handed to the renderer, so that its first pass
    // already draws with them.
    source->SetParameters(bag);
    // On this renderer's GL thread the change is made at once and takes effect in the pass.
    SetFrameSource(source, nullptr);
    InteropSinglePassRenderLoop();
    EnsureGLContextCurrent();
    // Can be read only after the pass above, which fills that place. Null means that no quilt came
    // out of it.
    const auto quilt = named_place_picture(L"QUILT_VIEW");
    if (!quilt)
        return Failure;
    std::string out;
    transform_to(out, std::wstring(output_path));
    // A quilt that could not be written is no quilt made.
    return quilt->SaveImage(out, true);
}

void OpenGLRenderer::InteropSinglePassRenderLoop()
{
    // Given a renderer, the loop does a single pass on the calling thread. The loop thread passes
    // null instead and stays until it is stopped.
    render_loop(std::static_pointer_cast<Renderer>(shared_from_this()));
    const auto init = initialization();
    if (!init || !table_)
        return;
    // The caller, another context or Metal may use the result next, so the GPU has to be done with
    // it. Only a threaded renderer with neither a shared context nor a Metal device skips the
    // wait.
    if (!init->threaded || init->shared_gl_context || init->metal_device)
        table_->Finish();
    if (init->shared_gl_context) {
        // Gives the caller its own context back. The remembered thread is emptied along with it,
        // so that the next EnsureGLContextCurrent does not take ours for still current.
        static_cast<IGLContext*>(init->shared_gl_context)->make_current();
        context_thread_ = std::thread::id();
    }
}

Results OpenGLRenderer::SaveTextureToFile(unsigned long long texture, const std::string& path, PixelFormats format,
                                          unsigned width, unsigned height)
{
    // These have four one-byte channels, which is what the read below writes: a 100 x 50 texture
    // fills 20000 bytes.
    if (format != PF_RGBA && format != PF_BGRA && format != PF_RGBA_INTEGER) {
        dependencies()->logger().log_message(
            ILogger::Error, L"SaveTextureToFile unsupported pixel format. Support4ed formats: RGBA, BGRA, RGBA_INTEGER");
        return Failure;
    }
    EnsureGLContextCurrent();
    const auto init = initialization();
    if (!table_ || !init || width == 0 || height == 0)
        return Failure;
    // An integer texture is stored as plain RGBA, since its bytes are the same. The GL read still
    // gets the integer format, because GL refuses to read integer data through a normalised one.
    auto image = std::make_shared<Image>(width, height, format == PF_RGBA_INTEGER ? PF_RGBA : format,
                                         ORGANIZATION_FRAME, 1, 1, 1.0f);
    if (!image->ImageData())
        return Failure;
    _CheckGLError(__FILE__, __LINE__); // an earlier step's error is not this read's
    // Once set it stays set, so a later step that succeeds cannot hide an earlier error.
    bool failed = false;
    const auto check = [&] {
        if (!CHECK_GL().empty())
            failed = true;
    };
    const auto name = static_cast<GLuint>(texture);
    // Rows are written without padding. The value belongs to the context and not to this call, so
    // GL's default of 4 is put back below, also when the read failed.
    table_->PixelStorei(GL_PACK_ALIGNMENT, 1);
    if (init->metal_device) {
        GLuint framebuffer = 0;
        // A rectangle texture is not reached through the GL_TEXTURE_2D path below, so it is
        // attached to a temporary framebuffer and read as pixels.
        table_->GenFramebuffers(1, &framebuffer);
        table_->BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        table_->FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, name, 0);
        check();
        table_->ReadPixels(0, 0, GLsizei(width), GLsizei(height), format, GL_UNSIGNED_BYTE, image->ImageData());
        check();
        // Leaves the window's framebuffer bound, whatever was bound before, so a caller with a
        // target of its own must set it again.
        table_->BindFramebuffer(GL_FRAMEBUFFER, 0);
        table_->DeleteFramebuffers(1, &framebuffer);
    } else {
        table_->BindTexture(GL_TEXTURE_2D, name);
        check();
        table_->GetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_BYTE, image->ImageData());
        check();
        table_->BindTexture(GL_TEXTURE_2D, 0);
    }
    table_->Finish();
    table_->PixelStorei(GL_PACK_ALIGNMENT, 4);
    // A read OpenGL refused leaves a blank image: saving it would report a picture never read.
    if (failed)
        return Failure;
    return image->SaveImage(path, true);
}

std::shared_ptr<Mesh> OpenGLRenderer::CreateMesh()
{
    return std::make_shared<OpenGLMesh>(table_);
}

std::shared_ptr<Texture> OpenGLRenderer::CreateTexture(unsigned width, unsigned height, PixelFormats format,
                                                       unsigned columns, unsigned rows, float aspect,
                                                       ::Organization organization)
{
    auto texture = std::make_shared<OpenGLTexture>(table_, width, height, format, columns, rows, aspect, organization);
    // A texture that could not be set up is dropped here, and the caller gets null instead of an
    // object that cannot be drawn.
    return texture->Initialize() == Failure ? nullptr : texture;
}

std::shared_ptr<Shader> OpenGLRenderer::LoadEmbeddedShader(const std::string& name, Shaders stage)
{
    // The stage is part of the key because a vertex and a fragment shader may share a name.
    const ShaderKey key{name, stage};
    {
        // The lock is not held while compiling. Two threads that miss together both compile, and
        // the later result replaces the earlier in the cache, while each caller keeps a working
        // shader.
        std::lock_guard lock(shader_cache_lock_);
        if (const auto found = shader_cache_.find(key); found != shader_cache_.end())
            return found->second;
    }
    const std::string source = embedded_shaders_->GetShader(name, stage);
    // Empty source means that there is no such embedded shader.
    if (source.empty())
        return nullptr;
    auto shader = std::make_shared<OpenGLShader>(table_, name, stage, source);
    if (shader->Initialize() != Completion)
        return nullptr;
    CHECK_GL();
    std::lock_guard lock(shader_cache_lock_);
    // Only a compiled shader is remembered, so a failed one is tried again at the next request.
    shader_cache_[key] = shader;
    return shader;
}

std::shared_ptr<Program> OpenGLRenderer::CreateProgram(std::shared_ptr<Shader> vertex,
                                                       std::shared_ptr<Shader> geometry,
                                                       std::shared_ptr<Shader> fragment)
{
    // A stage left out, as the geometry shader often is, becomes an empty name with 0. A program
    // of vertex A and fragment B thus has the key A, its stage, empty, 0, B, its stage.
    const auto part = [](const std::shared_ptr<Shader>& s) {
        return s ? std::pair{s->Name(), static_cast<unsigned>(s->Type())} : std::pair{std::string(), 0u};
    };
    const auto [vn, vs] = part(vertex);
    const auto [gn, gs] = part(geometry);
    const auto [fn, fs] = part(fragment);
    // Built from names and stages, not pointers, so separately loaded shaders of the same name
    // share one program.
    const ProgramKey key{vn, vs, gn, gs, fn, fs};
    {
        std::lock_guard lock(program_cache_lock_);
        if (const auto found = program_cache_.find(key); found != program_cache_.end())
            return found->second;
    }
    auto program = std::make_shared<OpenGLProgram>(table_, vertex, geometry, fragment);
    if (program->Initialize() != Completion)
        return nullptr;
    std::lock_guard lock(program_cache_lock_);
    program_cache_[key] = program;
    // Finding the text at position 0 is a starts-with test: a longer name with this beginning
    // matches, one with the text further in does not. The set holds raw pointers, valid because
    // the cache owns the programs, so both must be cleared together.
    if (fn.rfind("Lenticular_RGBA_With_Aspect", 0) == 0)
        opaque_programs_.insert(program.get());
    return program;
}

Results OpenGLRenderer::DrawMesh(std::shared_ptr<Mesh> mesh, bool depth, Winding winding)
{
    // Null, or a mesh of another implementation, gives null here and ends as Failure before any GL
    // state changes.
    auto gl_mesh = std::dynamic_pointer_cast<OpenGLMesh>(mesh);
    const auto program = active_program();
    if (!gl_mesh || !program)
        return Failure;
    // A mesh gets its GL objects at its first draw, when the context is current, so it can be
    // built earlier.
    if (!gl_mesh->Initialized())
        gl_mesh->Initialize();
    // Test and mask are set on both paths, because either may be left over from the draw before.
    // Without depth the buffer is neither tested nor written.
    if (depth) {
        table_->Enable(GL_DEPTH_TEST);
        table_->DepthMask(GL_TRUE);
    } else {
        table_->Disable(GL_DEPTH_TEST);
        table_->DepthMask(GL_FALSE);
    }
    table_->Enable(GL_CULL_FACE);
    table_->CullFace(GL_BACK);
    // The winding decides which side counts as the back and is culled: with the wrong one, a flat
    // quad disappears.
    table_->FrontFace(winding);
    // Blending is off either for the renderer's flag or for a program in the opaque set. A pixel
    // with alpha 0.5 is then written as it is, not mixed half and half with the background.
    bool opaque = opaque_rgba_;
    if (!opaque) {
        std::lock_guard lock(program_cache_lock_);
        opaque = opaque_programs_.count(program.get()) != 0;
    }
    if (opaque)
        table_->Disable(GL_BLEND);
    // Looked up by name for each draw, since the locations belong to the active program and differ
    // between programs.
    const OpenGLMesh::Attributes attributes{program->Attribute("InputPosition"), program->Attribute("InputNormal"),
                                            program->Attribute("InputUV")};
    const auto self = shared_from_this();
    // Called for part i of the mesh before it is drawn. The material is set first and the uniforms
    // are sent after it; the other way round, a part would be drawn with the colour of the one
    // before.
    const Results result = gl_mesh->Draw(attributes, [&](size_t i) {
        // A mesh may have more parts than colours: with two colours, part 2 gets a default
        // MeshVec4. The reference binds to a temporary that lives until the end of this callback.
        const auto& m = gl_mesh->diffuse.size() > i ? gl_mesh->diffuse[i] : MeshVec4{};
        SetDiffuseMaterial({m.x, m.y, m.z, m.w});
        program->UpdateUniforms(self);
        CHECK_GL();
    });
    if (opaque)
        table_->Enable(GL_BLEND);
    CHECK_GL();
    return result;
}

Results OpenGLRenderer::DrawMesh(Primitives mode, unsigned first, unsigned count, unsigned stride, Vertex* vertices)
{
    const auto program = active_program();
    if (!program)
        return Failure;
    // Only the depth test is set here; culling and blending stay as the draws before left them.
    table_->Disable(GL_DEPTH_TEST);
    const OpenGLMesh::Attributes attributes{program->Attribute("InputPosition"), program->Attribute("InputNormal"),
                                            program->Attribute("InputUV")};
    // Once is enough, since all the vertices go out in a single draw.
    program->UpdateUniforms(shared_from_this());
    // Client vertices go through the stream buffer of one mesh kept for these draws.
    if (!stream_mesh_)
        stream_mesh_ = std::make_shared<OpenGLMesh>(table_);
    const Results result = stream_mesh_->DrawVertices(mode, first, count, stride, vertices, attributes);
    CHECK_GL();
    return result;
}

Results OpenGLRenderer::Uninitialize()
{
    // Makes a second call harmless: a finished release has dropped the initialisation, so the
    // destructor finds nothing left to do after an explicit call.
    if (!initialization())
        return Completion;
    // Captures `this` raw: the destructor calls here too, and the work is waited for, keeps
    // this renderer, or never begins.
    switch (run_on_gl_thread([this] { release_on_gl_thread(); })) {
    case GlThreadRun::Done:
        return Completion;
    case GlThreadRun::NotBegun:
        // A loop that comes back later must not draw this renderer again.
        dependencies()->remove(this);
        // Comes after the removal from the lists. The GL objects are not deleted on this path;
        // their names go with the context.
        detach_context();
        return Completion;
    // The work has begun and may still be making GL calls, so the context must not be deleted
    // after this answer.
    case GlThreadRun::LeftRunning:
        break;
    }
    return Failure; // the release still uses the context
}

void OpenGLRenderer::detach_context()
{
    std::lock_guard lock(context_lock_);
    // Stays set for good, so a late InitializeInRenderLoop cannot attach the context again.
    detached_ = true;
    // Releases of this renderer's objects posted from now on find no context and leave the
    // names to it (they go when it is deleted).
    if (table_)
        table_->SetOpenGLContext(nullptr);
}

void OpenGLRenderer::release_on_gl_thread()
{
    // Asked again on the GL thread, because another release may have finished between posting this
    // work and running it.
    if (!initialization())
        return;
    Renderer::Uninitialize();
    auto deps = dependencies();
    // Held to the end, so no thread can list or remove a renderer or start a loop during the
    // teardown. Code that needs the list lock together with a cache lock must take it first, as
    // here.
    std::lock_guard lock(deps->list_lock);
    // Detached: the context may be gone, and whichever context is current here is another's.
    if (table_ && table_->GetOpenGLContext()) {
        EnsureGLContextCurrent();
        {
            // Each program is released explicitly, not just dropped from the map: others may hold
            // references, and their objects would otherwise keep GL names beyond the context.
            std::lock_guard programs(program_cache_lock_);
            for (auto& [key, program] : program_cache_)
                program->Uninitialize();
            program_cache_.clear();
            opaque_programs_.clear();
        }
        {
            std::lock_guard shaders(shader_cache_lock_);
            for (auto& [key, shader] : shader_cache_)
                shader->Uninitialize();
            shader_cache_.clear();
        }
        release_render_state();
        // These go while the context is still current, since their GL names can be deleted only in
        // it.
        stream_mesh_.reset();
        window_target_.reset();
        scene_target_.reset();
        // A later context may be made at this one's address: it must find none of our names.
        DropTextureViewsOfContext(*table_, table_->GetOpenGLContext());
        // The window deletes the context on its own thread next: it must not stay current here.
        if (auto* context = static_cast<IGLContext*>(table_->GetOpenGLContext()))
            context->clear_current();
        // Releases still queued for this context would otherwise make a deleted context current.
        table_->SetOpenGLContext(nullptr);
        context_thread_ = std::thread::id();
    }
    // Comes last because the steps above still read the initialisation. From here on a further
    // release returns at once.
    drop_initialization();
    std::this_thread::yield();
}

void OpenGLRenderer::OpenGLCallbackFunction(unsigned, unsigned type, unsigned, unsigned, int, const char* message,
                                            const void*)
{
    // Other message types keep these defaults and are logged at debug level, while performance
    // messages are dropped altogether.
    const char* label = "GENERAL";
    ILogger::Level level = ILogger::Debug;
    if (type == GL_DEBUG_TYPE_ERROR) {
        label = "ERROR";
        level = ILogger::Error;
    } else if (type == GL_DEBUG_TYPE_UNDEFINED_BEHAVIOR) {
        label = "UNDEFINED_BEHAVIOR";
        level = ILogger::Warning;
    } else if (type == GL_DEBUG_TYPE_PERFORMANCE) {
        return;
    }
    // Goes to the process logger, not to the one in a renderer's dependencies. A null message is
    // logged as empty text.
    process_logger()->log_message(level, std::string("OpenGL ") + label + " Callback: " +
                                                            (message ? message : ""));
}

std::shared_ptr<OpenGLDipartiteColorAndDepth> OpenGLRenderer::CreateDipartiteColorAndDepth(int depth_position,
                                                                                        unsigned width,
                                                                                        unsigned height,
                                                                                        unsigned columns,
                                                                                        unsigned rows)
{
    auto layered = std::make_shared<OpenGLDipartiteColorAndDepth>(
        table_, std::static_pointer_cast<OpenGLRenderer>(shared_from_this()), width, height, columns, rows,
        depth_position);
    // Setup that can fail is kept out of the constructor, which has no result. On failure the
    // object is dropped and the previous link stays in place.
    if (layered->final_construct(dependencies()->logger()) != Completion)
        return nullptr;
    std::lock_guard lock(dipartite_lock_);
    // The depth settings below act on the layered renderer created last; an earlier one is no
    // longer reached through them.
    dipartite_ = layered;
    return layered;
}

Results OpenGLRenderer::SetInitialDepth(float depth)
{
    // With no layered renderer alive this answers Failure and the value is lost: it is not kept
    // for one created later.
    return with_dipartite(dipartite_lock_, dipartite_, [&](auto& layered) { layered.SetInitialDepth(depth); });
}

Results OpenGLRenderer::GetInitialDepth(float& depth)
{
    // On Failure `depth` is left untouched, so the caller must test the result before using it.
    // The other getters below behave the same way.
    return with_dipartite(dipartite_lock_, dipartite_, [&](auto& layered) { depth = layered.InitialDepth(); });
}

Results OpenGLRenderer::SetDepthLayers(unsigned layers)
{
    return with_dipartite(dipartite_lock_, dipartite_, [&](auto& layered) { layered.SetDepthLayers(layers); });
}

Results OpenGLRenderer::GetDepthLayers(unsigned& layers)
{
    return with_dipartite(dipartite_lock_, dipartite_, [&](auto& layered) { layers = layered.DepthLayers(); });
}

Results OpenGLRenderer::SetDepthIncrement(float increment)
{
    return with_dipartite(dipartite_lock_, dipartite_,
                          [&](auto& layered) { layered.SetDepthIncrement(increment); });
}

Results OpenGLRenderer::GetDepthIncrement(float& increment)
{
    return with_dipartite(dipartite_lock_, dipartite_,
                          [&](auto& layered) { increment = layered.DepthIncrement(); });
}

Results OpenGLRenderer::SetFieldOfView(float degrees)
{
    return with_dipartite(dipartite_lock_, dipartite_, [&](auto& layered) { layered.SetFieldOfView(degrees); });
}

Results OpenGLRenderer::GetFieldOfView(float& degrees)
{
    return with_dipartite(dipartite_lock_, dipartite_, [&](auto& layered) { degrees = layered.FieldOfView(); });
}

void OpenGLRenderer::SetRenderDipartiteColorAndDepth(DepthPosition position)
{
    std::lock_guard lock(depth_lock_);
    // Only notes the request: an existing layered renderer is not changed. RequestedDepthPosition
    // hands the value back.
    requested_depth_position_ = position;
}

DepthPosition OpenGLRenderer::GetRenderDipartiteColorAndDepth()
{
    // The depth lock is taken before the dipartite lock; code that needs both must keep this order
    // or risk a deadlock.
    std::lock_guard lock(depth_lock_);
    // Also the answer when there is no layered renderer, so 0 does not tell the two cases apart.
    DepthPosition position = 0;
    with_dipartite(dipartite_lock_, dipartite_, [&](auto& layered) { position = layered.DepthPosition(); });
    return position;
}

DepthPosition OpenGLRenderer::RequestedDepthPosition()
{
    std::lock_guard lock(depth_lock_);
    // What was last asked for, which may differ from the position the living layered renderer
    // reports above.
    return requested_depth_position_;
}
