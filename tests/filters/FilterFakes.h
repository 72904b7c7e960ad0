/*
 * Lets a filter graph run in a plain test process: every GPU call is answered with a canned result
 * or noted in public fields that the test reads afterwards. A test typically builds a graph with
 * the linking helper, feeds it a CPU frame through the source, and then looks at the renderer.
 * Setters on the renderer overwrite its current state, and each draw copies part of that state
 * into a list, so the order of setters before a draw matters. Programs are shared by name, so
 * their recorded uniforms build up across draws. Failures are scripted through the source's
 * result, the renderer's program switch and its parameter map.
 */
#pragma once
// Recording fakes for the filter graph tests: a renderer that keeps what the graph sets and
// counts what it makes, GPU objects that record uploads and uniforms, a scripted frame source
// and a frame sink. No GL.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "IdleSource.h"
#include "graph/FilterNet.h"
#include "graph/FilterPlace.h"
#include "graph/FilterTransition.h"
#include "graph/IFilterRenderer.h"
#include "gpu/Image.h"
#include "media/Frame.h"
#include "media/IFrameSink.h"
#include "media/IFrameSource.h"
#include "gpu/Mesh.h"
#include "gpu/Program.h"
#include "gpu/RenderTarget.h"
#include "gpu/Texture.h"

namespace filtertest {

class FakeTexture : public Texture {
public:
    FakeTexture(unsigned w, unsigned h, PixelFormats f, unsigned c, unsigned r, float a, ::Organization o,
                TextureTypes type = TEXTURE_TYPE_2D)
        : Texture(w, h, f, c, r, a, o, type)
    {
    }
    // The address of a member gives a non-null handle that differs between live textures and is
    // good only while this texture lives.
    void* NativeHandle() override { return &name_; }
    Results Initialize() override { return Completion; }
    Results Uninitialize() override { return Completion; }
    Results Update(unsigned, unsigned, unsigned, unsigned, unsigned, PixelFormats format, void*, unsigned, unsigned,
                   float, ::Organization organization) override
    {
        // The pixel pointer, size and offsets are dropped here, so a wrong size or a null pointer
        // goes unnoticed; tests can check just the format, the organization and the number of
        // uploads.
        uploads.push_back({format, organization});
        return Completion;
    }
    // Reports Completion but leaves the caller's pointer as it was, so a caller that passed an
    // empty one still has no image.
    Results readback(std::shared_ptr<Image>&) override { return Completion; }

    struct Upload {
        PixelFormats format;
        ::Organization organization;
    };
    std::vector<Upload> uploads;
    unsigned name_ = 1;
};

class FakeProgram : public Program {
public:
    // The base gets three nulls because nothing is compiled; `fragment` is just the label that
    // FakeRenderer::program_for files the program under.
    explicit FakeProgram(std::string fragment_) : Program(nullptr, nullptr, nullptr), fragment(std::move(fragment_)) {}
    void* NativeHandle() override { return nullptr; }
    Results Initialize() override { return Completion; }
    Results Uninitialize() override { return Completion; }
    // Every name shares one slot, which starts at -1; a value written through the reference is
    // then seen under all names.
    int& Attribute(std::string) override { return attribute_; }
    Results UpdateUniforms(std::shared_ptr<IRendererState>) override { return Completion; }
    Results SetActive() override
    {
        ++activations;
        return Completion;
    }
    // Texture units, matrices and the bulk UpdateUniforms are accepted without a record, so their
    // absence from `sets` does not show that the graph skipped them.
    Results SetActiveTexture(const std::string&, unsigned, unsigned) override { return Completion; }
    Results UpdateUniformMatrix(const std::string&, unsigned long, const float*) override { return Completion; }
    Results UpdateUniformArray(const std::string& name, float* values, int count) override
    {
        // Copies `count` floats at once, so the caller's array may be temporary, but it must hold
        // at least that many; a count of 0 records an empty vector.
        return record(name, std::vector<float>(values, values + count));
    }
    // The value is stored as a float, exact up to 16777216. The flag is what tells an integer set
    // from a float one, since 1 and 1.0f both store {1.0}.
    Results UpdateUniform1i(const std::string& name, int v) override { return record(name, {float(v)}, true); }
    Results UpdateUniform1f(const std::string& name, float v) override { return record(name, {v}); }
    Results UpdateUniform2f(const std::string& name, float x, float y) override { return record(name, {x, y}); }
    Results UpdateUniform3f(const std::string& name, float x, float y, float z) override
    {
        return record(name, {x, y, z});
    }
    Results UpdateUniform4f(const std::string& name, float x, float y, float z, float w) override
    {
        return record(name, {x, y, z, w});
    }

    struct Set {
        std::string name;
        std::vector<float> values;
        bool integer;
    };
    // Last value of each uniform, and every set in order.
    std::map<std::string, std::vector<float>> last;
    std::vector<Set> sets;
    std::string fragment;
    int activations = 0;

private:
    Results record(const std::string& name, std::vector<float> values, bool integer = false)
    {
        // This copy must come before the move on the next line, or `last` would take an emptied
        // vector. Setting one name twice leaves one entry in `last` and two in `sets`.
        last[name] = values;
        sets.push_back({name, std::move(values), integer});
        return Completion;
    }
    int attribute_ = -1;
};

class FakeMesh : public Mesh {
public:
    // The requested flip is kept on the mesh so that a recorded draw shows which orientation it
    // used.
    explicit FakeMesh(bool flip_) : flip(flip_) {}
    Results Initialize() override { return Completion; }
    Results Uninitialize() override { return Completion; }
    bool flip;
};

class FakeRenderTarget : public RenderTarget {
public:
    FakeRenderTarget(unsigned w, unsigned h) : RenderTarget(w, h, PF_RGBA)
    {
        // The colour texture exists from construction, without Initialize, and is made directly,
        // so it does not appear in FakeRenderer::created.
        color_texture_ = std::make_shared<FakeTexture>(w, h, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME);
    }
    void Bind() override { ++binds; }
    void Unbind() override { ++unbinds; }
    Results readback(std::shared_ptr<Image>&) override
    {
        ++readbacks;
        return Completion;
    }
    int binds = 0, unbinds = 0, readbacks = 0;
};

class FakeSink : public IFrameSink {
public:
    FakeSink(uint32_t w, uint32_t h) : w_(w), h_(h) {}
    uint32_t width() override { return w_; }
    uint32_t height() override { return h_; }
    Results final_construct() override { return Completion; }
    Results encode(std::shared_ptr<Image>& image) override
    {
        // Keeps a bare address for identity checks and does not own the image. The test must hold
        // the image itself, because a freed address can be reused by a later one.
        encoded.push_back(image.get());
        return Completion;
    }
    Results close() override
    {
        ++closes;
        return Completion;
    }
    std::vector<const Image*> encoded;
    int closes = 0;

private:
    uint32_t w_, h_;
};

// Hands out `frame` (or `result` when it is not 0) on every get_frame.
class FakeSource : public testsupport::IdleSourceOf<IFrameSource> {
public:
    Results get_frame(std::shared_ptr<IFrameSourceRenderer>, std::shared_ptr<Frame>& out) override
    {
        ++requests;
        // The hook runs before `result` and `frame` are read, so what it changes takes effect in
        // the same pull: setting `result` to Failure inside it makes this call return Failure.
        if (during_pull)
            during_pull();
        if (result != Completion)
            return result;
        // The same frame object is handed out each time, so a change made to it by a consumer
        // shows in later pulls. On a failing `result`, `out` is left untouched.
        out = frame;
        return Completion;
    }
    Results path(std::wstring& out) override
    {
        out = L"fake";
        return Completion;
    }
    void set_size(uint32_t w, uint32_t h)
    {
        // Sets the reported size alone; the planes of `frame` keep their own, so a test can make
        // the two disagree.
        pixel_width = w;
        pixel_height = h;
    }
    bool has_play_clock() const { return relative_clock != nullptr; }

    std::shared_ptr<Frame> frame;
    Results result = Completion;
    int requests = 0;
    std::function<void()> during_pull; // runs inside every get_frame
};

class FakeRenderer : public IFilterRenderer {
public:
    std::shared_ptr<IFrameSourceRenderer> FrameSourceRenderer() override { return nullptr; }
    std::shared_ptr<Texture> CreateTexture(unsigned w, unsigned h, PixelFormats f, unsigned c, unsigned r, float a,
                                           ::Organization o) override
    {
        auto t = std::make_shared<FakeTexture>(w, h, f, c, r, a, o);
        // Shared ownership here keeps each texture alive after the graph drops it, so its uploads
        // can still be read.
        created.push_back(t);
        return t;
    }
    std::shared_ptr<Mesh> GetFullScreenQuad(bool flip) override
    {
        // A new mesh is made on every call, so this count shows whether the caller keeps its quad
        // or asks again.
        ++quads_made;
        return std::make_shared<FakeMesh>(flip);
    }
    Results DrawMesh(std::shared_ptr<Mesh> mesh, bool depth, Winding winding) override
    {
        // Later setters do not alter this entry, but the program and texture are shared pointers:
        // uniforms set after the draw still show through it. The Y, U, V and UYVY textures are not
        // captured. A mesh that is not a FakeMesh is recorded as null.
        draws.push_back({std::dynamic_pointer_cast<FakeMesh>(mesh), depth, winding, program, rgba, transform,
                         use_lenticular});
        return Completion;
    }
    std::shared_ptr<Program> GetRGBAProgram(bool lenticular) override
    {
        // With programs_on false the getter returns null before program_for runs, so no entry is
        // added to `programs`.
        return programs_on ? program_for(lenticular ? "Lenticular_RGBA_With_Aspect" : "Default") : nullptr;
    }
    std::shared_ptr<Program> GetRGBARectProgram(bool lenticular) override
    {
        return programs_on ? program_for(lenticular ? "Lenticular_RGBA_With_Aspect_Rect" : "Default_Rect") : nullptr;
    }
    std::shared_ptr<Program> GetUYUVProgram() override { return programs_on ? program_for("UYUV") : nullptr; }
    std::shared_ptr<Program> GetPlanarYUVProgram() override
    {
        return programs_on ? program_for("YUVPlanar") : nullptr;
    }
    void SetProgram(std::shared_ptr<Program> p) override { program = std::move(p); }
    void GetProgram(std::shared_ptr<Program>& p) const override { p = program; }
    bool UseLenticular() const override { return use_lenticular; }
    void SetUseLenticular(bool on) override { use_lenticular = on; }
    void SetRGBATexture(std::shared_ptr<Texture> t) override { rgba = std::move(t); }
    void SetYTexture(std::shared_ptr<Texture> t) override { y = std::move(t); }
    void SetUTexture(std::shared_ptr<Texture> t) override { u = std::move(t); }
    void SetVTexture(std::shared_ptr<Texture> t) override { v = std::move(t); }
    void SetUYVYTexture(std::shared_ptr<Texture> t) override { uyvy = std::move(t); }
    void SetWorldTransform(const nv::matrix4f&) override {}
    void SetViewTransform(const nv::matrix4f&) override {}
    void SetProjectionTransform(const nv::matrix4f&) override {}
    void SetDiffuseTextureTransform(const nv::matrix4f& m) override { transform = m; }
    void SetAspect(float a) override { aspect = a; }
    void SetVx(int c) override { vx = c; }
    void SetVy(int r) override { vy = r; }
    int GetVx() const override { return vx; }
    int GetVy() const override { return vy; }
    float Pitch() const override { return pitch; }
    float Slope() const override { return slope; }
    float Center() const override { return center; }
    int ScreenW() const override { return screen_w; }
    int ScreenH() const override { return screen_h; }
    int ContentWidth() const override { return content_w; }
    int ContentHeight() const override { return content_h; }
    float GetFocus() const override { return focus; }
    bool GetViewDimming() const override { return dimming; }
    int CellPatternMode() const override { return pattern; }
    std::vector<SubpixelCell> Subpixels() const override { return cells; }
    Results GetParameters(std::shared_ptr<VariantMap>& out) override
    {
        // `out` is overwritten even on Failure, and becomes null then. Since `parameters` starts
        // null, the call fails until a test sets a map.
        out = parameters;
        return parameters ? Completion : Failure;
    }

    std::shared_ptr<FakeProgram> program_for(const std::string& fragment)
    {
        // The reference points into the map, so the assignment below fills the slot that
        // operator[] has just created. Asking again for a name returns the same program with its
        // earlier uniforms and activations.
        auto& p = programs[fragment];
        if (!p)
            p = std::make_shared<FakeProgram>(fragment);
        return p;
    }
    std::string program_name() const
    {
        auto fake = std::dynamic_pointer_cast<FakeProgram>(program);
        // An empty string means either that no program is set or that the current one is not a
        // FakeProgram.
        return fake ? fake->fragment : std::string();
    }

    struct Draw {
        std::shared_ptr<FakeMesh> mesh;
        bool depth;
        Winding winding;
        std::shared_ptr<Program> program;
        std::shared_ptr<Texture> rgba;
        nv::matrix4f transform;
        bool lenticular;
    };

    bool programs_on = true;
    std::map<std::string, std::shared_ptr<FakeProgram>> programs;
    std::vector<std::shared_ptr<FakeTexture>> created;
    std::vector<Draw> draws;
    int quads_made = 0;
    std::shared_ptr<Program> program;
    bool use_lenticular = false;
    std::shared_ptr<Texture> rgba, y, u, v, uyvy;
    nv::matrix4f transform;
    float aspect = 0.0f;
    // The two defaults differ, so code that swaps columns and rows gives a visibly different
    // result.
    int vx = 5, vy = 9;
    float pitch = 10.0f, slope = 0.5f, center = 0.0f;
    int screen_w = 0, screen_h = 0;
    int content_w = 0, content_h = 0;
    float focus = 0.0f;
    bool dimming = false;
    int pattern = 0;
    std::vector<SubpixelCell> cells;
    std::shared_ptr<VariantMap> parameters;
};

inline std::shared_ptr<Image> plane(unsigned w, unsigned h, PixelFormats f, ::Organization o = ORGANIZATION_FRAME,
                                    unsigned columns = 1, unsigned rows = 1, float aspect = 1.0f)
{
    return std::make_shared<Image>(w, h, f, o, columns, rows, aspect);
}

// A CPU frame of `format` with the planes that format uses.
inline std::shared_ptr<Frame> cpu_frame(int32_t format, unsigned w = 8, unsigned h = 4)
{
    auto frame = std::make_shared<Frame>(0, 0, -1);
    frame->pixel_format = format;
    switch (format) {
    case FRAME_PIX_FMT_UYVY422:
        // One four-byte RGBA texel carries one U, Y, V, Y group.
        frame->planes[FRAME_PLANE_UYVY] = plane(w, h, PF_RGBA);
        break;
    case FRAME_PIX_FMT_RGBA:
    // Both orders get the same plane, so pixel_format alone tells them apart.
    case FRAME_PIX_FMT_BGRA:
        frame->planes[FRAME_PLANE_RGBA] = plane(w, h, PF_RGBA);
        break;
    case FRAME_PIX_FMT_RGB0:
        // DXT1 packs 4 x 4 blocks, so the default 8 x 4 plane is two blocks.
        frame->planes[FRAME_PLANE_HAP_COLOR] = plane(w, h, PF_DXT1);
        break;
    default:
        // Any format not named above lands here and gets three planes. Chroma is halved by integer
        // division: 8 x 4 gives 4 x 2, but a width of 7 gives 3 and a width of 1 gives 0.
        frame->planes[FRAME_PLANE_Y] = plane(w, h, PF_RED);
        frame->planes[FRAME_PLANE_U] = plane(w / 2, h / 2, PF_RED);
        frame->planes[FRAME_PLANE_V] = plane(w / 2, h / 2, PF_RED);
        break;
    }
    return frame;
}

// source place -> transition -> each of `outputs`.
inline std::shared_ptr<FilterTransition> link(const std::shared_ptr<FilterPlace>& from,
                                              std::shared_ptr<FilterTransition> transition,
                                              std::vector<std::shared_ptr<FilterPlace>> outputs)
{
    // Pins are added in the order of `outputs`, and an empty list leaves the transition without an
    // output. The transition is returned so that a call can create and keep it in one expression.
    from->add_video_pin(transition);
    for (auto& output : outputs)
        transition->add_video_pin(output);
    return transition;
}

} // namespace filtertest
