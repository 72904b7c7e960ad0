// The RGB-D to quilt pass on llvmpipe, run by the engine's OpenGL renderer: every tile against a
// CPU projection of the colour half, the parallax of a depth step, the parameter table, the four
// layouts, the class-wide grid, and the refusals.
#include <gtest/gtest.h>

#include <GL/glcorearb.h>
#include <SDL2/SDL.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <thread>
#include <utility>
#include <vector>

#include "../renderer/RendererFakes.h"
#include "FilterFakes.h"
#include "graph/FilterNet.h"
#include "graph/FilterPlace.h"
#include "graph/FilterTransitionRGBD.h"
#include "gpu/Image.h"
#include "linux/OpenGLView.h"
#include "media/Frame.h"
#include "gpu/GpuRelease.h"
#include "gpu/IGLContext.h"
#include "gpu/Initialization.h"
#include "gpu/OpenGLEncapsulation.h"
#include "renderer/OpenGLRenderer.h"
#include "gpu/Program.h"
#include "gpu/RenderTarget.h"
#include "gpu/Texture.h"

namespace {

using filtertest::FakeSource;

struct Rgba {
    int r, g, b, a;
};
constexpr Rgba kClear{0, 255, 0, 255}; // appears in no picture below

// ---- The RGB-D picture ----

// A colour half of kSide x kSide texels in kBlocks x kBlocks blocks of one colour each (red
// below the depth value used, so that no colour texel reads as a nearer depth), and a depth
// half given texel by texel, placed as depth location `layout` has them. Rows in memory order:
// texture t = (row + 0.5) / height.
constexpr int kSide = 64, kBlocks = 4, kBlock = kSide / kBlocks;

Rgba block_colour(int bx, int by)
{
    return {30 + 45 * bx, 30 + 45 * by, 160, 255};
}

struct Picture {
    int layout = 2;
    int width = 0, height = 0;
    int colour_x = 0, colour_y = 0; // first texel of the colour half
    std::vector<unsigned char> pixels;
    std::function<Rgba(int, int)> colour; // of the colour half, by its own texel

    Rgba colour_at(double x, double y) const { return colour(int(x), int(y)); }
};

Picture make_picture(int layout, std::function<Rgba(int, int)> colour, std::function<Rgba(int, int)> depth)
{
    Picture p;
    p.layout = layout;
    p.colour = colour;
    const bool stacked = layout == 0 || layout == 1;
    p.width = stacked ? kSide : 2 * kSide;
    p.height = stacked ? 2 * kSide : kSide;
    // Colour in t 0.5..1 (0), t 0..0.5 (1), s 0..0.5 (2), s 0.5..1 (3).
    p.colour_x = layout == 3 ? kSide : 0;
    p.colour_y = layout == 0 ? kSide : 0;
    const int depth_x = layout == 2 ? kSide : 0;
    const int depth_y = layout == 1 ? kSide : 0;
    p.pixels.assign(size_t(p.width) * p.height * 4, 0);
    const auto put = [&p](int x, int y, Rgba c) {
        unsigned char* texel = &p.pixels[(size_t(y) * p.width + x) * 4];
        texel[0] = (unsigned char)c.r, texel[1] = (unsigned char)c.g, texel[2] = (unsigned char)c.b;
        texel[3] = (unsigned char)c.a;
    };
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            put(p.colour_x + x, p.colour_y + y, colour(x, y));
            put(depth_x + x, depth_y + y, depth(x, y));
        }
    return p;
}

std::function<Rgba(int, int)> blocks()
{
    return [](int x, int y) { return block_colour(x / kBlock, y / kBlock); };
}

std::function<Rgba(int, int)> flat_depth(int value)
{
    return [value](int, int) { return Rgba{value, value, value, 255}; };
}

std::shared_ptr<Image> image_of(const Picture& p)
{
    auto image = std::make_shared<Image>(p.width, p.height, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    for (int y = 0; y < p.height; ++y)
        std::copy_n(&p.pixels[size_t(y) * p.width * 4], p.width * 4, image->ImageData() + size_t(y) * image->Pitch());
    return image;
}

// ---- The CPU reference of the cameras and the grid ----

struct Vec3 {
    double x, y, z;
};
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec3 normalized(Vec3 a)
{
    const double n = std::sqrt(dot(a, a));
    return {a.x / n, a.y / n, a.z / n};
}
double radians(double degrees) { return degrees / 180.0 * std::numbers::pi; }

// View i of n: at (-120 tan((i / n - 0.5) 14 degrees), 0, 120), aimed at the origin with up
// (0, -1, 0), the view axis forward; a 1 degree projection whose w is the view depth + 1.
struct Camera {
    Camera(int i, int n, double aspect) : aspect(aspect)
    {
        const double t = double(i) / n - 0.5;
        eye = {-120.0 * std::tan(radians(t * 14.0)), 0.0, 120.0};
        forward = normalized(Vec3{0, 0, 0} - eye);
        right = normalized(cross(Vec3{0, -1, 0}, forward));
        up = cross(forward, right);
        k = 1.0 / std::tan(radians(0.5));
    }
    // The normalised device position of a world point.
    std::pair<double, double> project(Vec3 point) const
    {
        const Vec3 d = point - eye;
        const double w = dot(forward, d) + 1.0;
        return {aspect * k * dot(right, d) / w, k * dot(up, d) / w};
    }
    // The (x, y) of the plane z = z0 that lands on the device position (nx, ny).
    std::pair<double, double> unproject(double nx, double ny, double z0) const
    {
        const auto residual = [&](double x, double y) {
            const Vec3 d = Vec3{x, y, z0} - eye;
            const double w = dot(forward, d) + 1.0;
            return std::pair{aspect * k * dot(right, d) - nx * w, k * dot(up, d) - ny * w};
        };
        const auto [c1, c2] = residual(0, 0);
        const auto [x1, x2] = residual(1, 0);
        const auto [y1, y2] = residual(0, 1);
        const double a11 = x1 - c1, a21 = x2 - c2, a12 = y1 - c1, a22 = y2 - c2;
        const double det = a11 * a22 - a12 * a21;
        return {(-c1 * a22 + c2 * a12) / det, (-a11 * c2 + a21 * c1) / det};
    }
    double aspect, k;
    Vec3 eye, forward, right, up;
};

// Where the colour of grid point (px, py) is sampled, in texels of the picture.
std::pair<double, double> colour_texel(const Picture& p, double px, double py)
{
    double x = px, y = py;
    switch (p.layout) {
    case 0: y = py / 2 - 0.5; break;
    case 1: y = py / 2 + 0.5; break;
    case 2: x = px / 2 - 0.5; break;
    default: x = px / 2 + 0.5; break;
    }
    return {(x / 2 + 0.5) * p.width, (1.0 - (y / 2 + 0.5)) * p.height};
}

struct Quilt {
    int columns, rows, tile_width, tile_height;
};

// The colour half's aspect, and the z of a flat depth `d` (0..1) with `depthiness`.
struct Geometry {
    double device_aspect, frame_scale, z;
};
Geometry geometry(const Picture& p, double d, double depthiness)
{
    const bool stacked = p.layout == 0 || p.layout == 1;
    const double w = stacked ? p.width : p.width / 2.0, h = stacked ? p.height / 2.0 : p.height;
    const double aspect = w / h;
    return {aspect, h / w, (d - 0.5) * -depthiness * (aspect < 1.0 ? 6.0 : 2.0)};
}

// Compares every tile of `out` with the blocks of the picture seen on the plane z of `g`, away
// from block edges (linear sampling) and from the grid's outer ring; returns the pixels compared.
int compare_tiles(Image& out, const Picture& picture, const Quilt& q, const Geometry& g, int tolerance)
{
    int compared = 0, wrong = 0;
    const int views = q.columns * q.rows;
    for (int view = 0; view < views; ++view) {
        const Camera camera(view, views, g.device_aspect);
        const int x0 = q.tile_width * (view % q.columns);
        const int y0 = q.tile_height * (q.rows - 1 - view / q.columns);
        for (int py = 0; py < q.tile_height; ++py)
            for (int px = 0; px < q.tile_width; ++px) {
                const double nx = (px + 0.5) / q.tile_width * 2.0 - 1.0;
                const double ny = (py + 0.5) / q.tile_height * 2.0 - 1.0;
                const auto [x, y] = camera.unproject(nx, ny, g.z);
                const double gx = x / g.frame_scale, gy = y;
                if (std::abs(gx) > 0.96 || std::abs(gy) > 0.96)
                    continue;
                const auto [tx, ty] = colour_texel(picture, gx, gy);
                const double cx = tx - picture.colour_x, cy = ty - picture.colour_y;
                const double ex = std::fmod(cx, kBlock), ey = std::fmod(cy, kBlock);
                if (ex < 2.0 || ex > kBlock - 2.0 || ey < 2.0 || ey > kBlock - 2.0)
                    continue;
                const Rgba want = picture.colour_at(cx, cy);
                const unsigned char* got = out.ImageData() + size_t(y0 + py) * out.Pitch() + size_t(x0 + px) * 4;
                ++compared;
                if (std::abs(got[0] - want.r) > tolerance || std::abs(got[1] - want.g) > tolerance ||
                    std::abs(got[2] - want.b) > tolerance) {
                    if (++wrong <= 5)
                        ADD_FAILURE() << "view " << view << " pixel " << px << "," << py << ": got " << int(got[0])
                                      << "," << int(got[1]) << "," << int(got[2]) << " want " << want.r << ","
                                      << want.g << "," << want.b;
                }
            }
    }
    EXPECT_EQ(wrong, 0);
    return compared;
}

bool is_clear(Image& out, int x, int y)
{
    const unsigned char* p = out.ImageData() + size_t(y) * out.Pitch() + size_t(x) * 4;
    return p[0] == kClear.r && p[1] == kClear.g && p[2] == kClear.b;
}

// ---- Parameters ----

VariantMap quilt_parameters(int columns, int rows, float width, float height, int layout, float depthiness)
{
    VariantMap map;
    map[L"cols"] = Variant(unsigned(columns), L"cols");
    map[L"rows"] = Variant(unsigned(rows), L"rows");
    map[L"quilt_size_x"] = Variant(width, L"quilt_size_x");
    map[L"quilt_size_y"] = Variant(height, L"quilt_size_y");
    map[L"depth_loc"] = Variant(unsigned(layout), L"depth_loc");
    map[L"depthiness"] = Variant(depthiness, L"depthiness");
    return map;
}

// ---- The renderer and the net ----

// The engine's renderer, without holding off system sleep while a source plays.
class QuietRenderer : public OpenGLRenderer {
public:
    using OpenGLRenderer::OpenGLRenderer;

protected:
    std::shared_ptr<IDisableSystemSleep> make_keep_awake(std::shared_ptr<Initialization>) override { return nullptr; }
};

class GlRGBDQuiltPass : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    void SetUp() override
    {
        SetGpuReleasePoster([s = service](CommandQueue::Function f) { s->post_destructor_to_renderer(f); });
        view = OpenGLView::create(0, 0, 16, 16, OpenGLView::PixelFormat{});
        ASSERT_TRUE(view);
        renderer = std::make_shared<QuietRenderer>(dependencies, std::make_shared<renderertest::NullSink>(), true);
        auto init = std::make_shared<Initialization>();
        init->threaded = false; // this thread renders
        init->gl_context = view->openGLContext();
        init->width = 16;
        init->height = 16;
        ASSERT_EQ(renderer->Initialize(init), Completion);
        gl = OpenGLEncapsulation::instance();
        gl->SetOpenGLContext(view->openGLContext());
        gl->MakeCurrent();
        gl->ClearColor(kClear.r / 255.0f, kClear.g / 255.0f, kClear.b / 255.0f, 1.0f);
    }
    void TearDown() override
    {
        // As the renderer's own shut-down does, while the context still lives.
        FilterTransitionRGBD::ClearStaticData();
        service->execute_destructors_in_render_thread(renderer);
        EXPECT_EQ(renderer->Uninitialize(), Completion);
        service->execute_destructors_in_render_thread(renderer);
        renderer.reset();
        gl.reset();
        view.reset();
        SetGpuReleasePoster({});
    }

    std::shared_ptr<FakeSource> source_of(const Picture& picture, const VariantMap& parameters)
    {
        auto source = std::make_shared<FakeSource>();
        auto frame = std::make_shared<Frame>(0, 0, -1);
        frame->pixel_format = FRAME_PIX_FMT_RGBA;
        frame->planes[FRAME_PLANE_RGBA] = image_of(picture);
        source->frame = frame;
        source->set_size(picture.width, picture.height);
        source->SetParameters(std::make_shared<VariantMap>(parameters));
        return source;
    }
    std::shared_ptr<FilterPlace> quilt_place(unsigned width, unsigned height)
    {
        return std::make_shared<FilterPlace>(renderer->CreateRenderTarget(width, height, PF_RGBA), L"QUILT_VIEW");
    }
    // Binds, runs and releases as the base's execute does, handing back the pass's own result.
    Results run(FilterTransitionRGBD& pass, std::shared_ptr<FilterNet> net, std::shared_ptr<FilterPlace> from,
                std::shared_ptr<FilterPlace> to)
    {
        EXPECT_EQ(from->bind(net, renderer, FilterPlaceBind_Input), Completion);
        to->bind(net, renderer, FilterPlaceBind_Output);
        const Results result = pass.execute_transition(net, renderer, from, to);
        to->unbind(net, renderer, FilterPlaceBind_Output);
        from->unbind(net, renderer, FilterPlaceBind_Input);
        return result;
    }
    Results run(FilterTransitionRGBD& pass, std::shared_ptr<FilterPlace> from, std::shared_ptr<FilterPlace> to)
    {
        return run(pass, std::make_shared<FilterNet>(from), from, to);
    }
    static std::shared_ptr<Image> read(const std::shared_ptr<FilterPlace>& place)
    {
        const auto target = place->render_target();
        auto image = std::make_shared<Image>(target->Width(), target->Height(), PF_RGBA, ORGANIZATION_FRAME, 1, 1,
                                             1.0f);
        EXPECT_EQ(target->readback(image), Completion);
        return image;
    }
    float uniform_float(FilterTransitionRGBD& pass, const char* name)
    {
        const GLuint program = *static_cast<unsigned*>(pass.KeptProgram()->NativeHandle());
        float value = -12345.0f;
        gl->GetUniformfv(program, gl->GetUniformLocation(program, name), &value);
        return value;
    }
    // The projection of the last view drawn; its x scale over its y scale is the device aspect.
    float projection_aspect(FilterTransitionRGBD& pass)
    {
        const GLuint program = *static_cast<unsigned*>(pass.KeptProgram()->NativeHandle());
        float m[16] = {};
        gl->GetUniformfv(program, gl->GetUniformLocation(program, "proj_mat"), m);
        return m[0] / m[5];
    }
    int uniform_int(FilterTransitionRGBD& pass, const char* name)
    {
        const GLuint program = *static_cast<unsigned*>(pass.KeptProgram()->NativeHandle());
        GLint value = -12345;
        gl->GetUniformiv(program, gl->GetUniformLocation(program, name), &value);
        return value;
    }

    std::shared_ptr<renderertest::FakeService> service = std::make_shared<renderertest::FakeService>();
    std::shared_ptr<InterRendererDependencies> dependencies = std::make_shared<InterRendererDependencies>(
        service, nullptr, std::make_shared<renderertest::RecordingLogger>());
    std::shared_ptr<OpenGLView> view;
    std::shared_ptr<OpenGLRenderer> renderer;
    std::shared_ptr<OpenGLEncapsulation> gl; // the test's own view of the same context
};

// ---- What the pass draws ----

TEST_F(GlRGBDQuiltPass, EveryTileOfANetsQuiltShowsTheColourHalfSeenByItsCamera)
{
    // 3 x 2 views of 64 x 64 in 194 x 129 pixels: two columns and one row are left over.
    const Picture picture = make_picture(2, blocks(), flat_depth(255));
    auto entry = std::make_shared<FilterPlace>(source_of(picture, quilt_parameters(3, 2, 194.9f, 129.0f, 2, 1.5f)),
                                               L"");
    auto quilt = quilt_place(194, 129);
    filtertest::link(entry, std::make_shared<FilterTransitionRGBD>(L""), {quilt});
    auto net = std::make_shared<FilterNet>(entry);
    ASSERT_EQ(net->execute(renderer), Completion);

    const auto out = read(quilt);
    // The flat depth lifts the plane to z = -(1 - 0.5) x 1.5 x 2, so the six views differ by
    // about 5 pixels each: a tile in the wrong place fails the comparison.
    const int compared = compare_tiles(*out, picture, {3, 2, 64, 64}, geometry(picture, 1.0, 1.5), 3);
    EXPECT_GT(compared, 6 * 64 * 64 / 3);
    for (int y = 0; y < 129; ++y)
        for (int x = 192; x < 194; ++x)
            ASSERT_TRUE(is_clear(*out, x, y)) << "left-over column " << x << " row " << y;
    for (int x = 0; x < 194; ++x)
        ASSERT_TRUE(is_clear(*out, x, 128)) << "left-over row, column " << x;
}

struct Layout {
    int depth_loc;
    const char* name;
};

// Printed in test names and failure messages as what it is, not as its bytes.
[[maybe_unused]] void PrintTo(const Layout& c, std::ostream* os)
{
    *os << c.name;
}

class GlRGBDQuiltPassLayouts : public GlRGBDQuiltPass, public ::testing::WithParamInterface<Layout> {};

// The depth half is one bright value and the colour half is blocks whose red channel varies:
// sampling colour from the depth half shows grey, and depth from the colour half bends the plane.
TEST_P(GlRGBDQuiltPassLayouts, EachLayoutTakesColourAndDepthFromItsOwnHalves)
{
    const int layout = GetParam().depth_loc;
    const Picture picture = make_picture(layout, blocks(), flat_depth(255));
    auto from = std::make_shared<FilterPlace>(source_of(picture, quilt_parameters(2, 1, 128, 64, layout, 1.0f)), L"");
    auto quilt = quilt_place(128, 64);
    FilterTransitionRGBD pass(L"");
    ASSERT_EQ(run(pass, from, quilt), Completion);
    const int compared = compare_tiles(*read(quilt), picture, {2, 1, 64, 64}, geometry(picture, 1.0, 1.0), 3);
    EXPECT_GT(compared, 2 * 64 * 64 / 3);
}

INSTANTIATE_TEST_SUITE_P(GlLayouts, GlRGBDQuiltPassLayouts,
                         ::testing::Values(Layout{0, "DepthBelow"}, Layout{1, "DepthAbove"}, Layout{2, "DepthRight"},
                                           Layout{3, "DepthLeft"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same quilt from the three kinds of source place the renderer's nets hand the pass.
TEST_F(GlRGBDQuiltPass, AGpuFrameAndARenderTargetAreSampledLikeAnUploadedFrame)
{
    const Picture picture = make_picture(2, blocks(), flat_depth(255));
    const VariantMap parameters = quilt_parameters(2, 1, 128, 64, 2, 1.0f);
    auto image = image_of(picture);

    auto texture = renderer->CreateTexture(picture.width, picture.height, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME);
    ASSERT_TRUE(texture);
    ASSERT_EQ(texture->Update(0, 0, picture.width, picture.height, image->Pitch(), PF_RGBA, image->ImageData(), 1, 1,
                              1.0f, ORGANIZATION_FRAME),
              Completion);
    auto gpu_source = source_of(picture, parameters);
    gpu_source->frame = std::make_shared<Frame>(texture);

    // A render-target source ("RGBA_VIEW" after the YUV pass) takes the parameters of the
    // renderer's current source.
    auto rgba_view = renderer->CreateRenderTarget(picture.width, picture.height, PF_RGBA);
    ASSERT_EQ(rgba_view->Texture()->Update(0, 0, picture.width, picture.height, image->Pitch(), PF_RGBA,
                                           image->ImageData(), 1, 1, 1.0f, ORGANIZATION_FRAME),
              Completion);
    renderer->SetFrameSource(source_of(picture, parameters), nullptr);
    ASSERT_EQ(renderer->PreRender(), Completion); // makes it current
    renderer->PostRender(true);
    gl->ClearColor(kClear.r / 255.0f, kClear.g / 255.0f, kClear.b / 255.0f, 1.0f);

    const std::pair<const char*, std::shared_ptr<FilterPlace>> places[] = {
        {"GPU frame", std::make_shared<FilterPlace>(gpu_source, L"")},
        {"render target", std::make_shared<FilterPlace>(rgba_view, L"RGBA_VIEW")},
    };
    for (const auto& [what, from] : places) {
        SCOPED_TRACE(what);
        auto quilt = quilt_place(128, 64);
        FilterTransitionRGBD pass(L"");
        ASSERT_EQ(run(pass, from, quilt), Completion);
        EXPECT_GT(compare_tiles(*read(quilt), picture, {2, 1, 64, 64}, geometry(picture, 1.0, 1.0), 3), 2 * 64 * 64 / 3);
    }
}

// A red stripe standing out of a blue background: the cameras move from +x towards -x, so a
// stripe nearer than the background lies right of the tile's centre in the first view and left
// of it in the last, as far as the CPU projection of its centre line says.
class GlRGBDQuiltPassDepthStep : public GlRGBDQuiltPass {
protected:
    static constexpr int kViews = 5, kStripe0 = 24, kStripe1 = 40; // stripe texels of the colour half
    static constexpr float kDepthiness = 3.0f;

    // The red pixels' mean x in each view's tile, relative to the tile's centre, for depth texels
    // `stripe_depth` under the stripe and `background_depth` elsewhere.
    std::vector<double> stripe_offsets(Rgba stripe_depth, Rgba background_depth, VariantMap parameters)
    {
        const auto stripe = [](int x) { return x >= kStripe0 && x < kStripe1; };
        const Picture picture = make_picture(
            2, [&](int x, int) { return stripe(x) ? Rgba{230, 20, 20, 255} : Rgba{20, 20, 230, 255}; },
            [&](int x, int) { return stripe(x) ? stripe_depth : background_depth; });
        auto from = std::make_shared<FilterPlace>(source_of(picture, parameters), L"");
        auto quilt = quilt_place(64 * kViews, 64);
        FilterTransitionRGBD pass(L"");
        EXPECT_EQ(run(pass, from, quilt), Completion);
        const auto out = read(quilt);
        std::vector<double> offsets;
        for (int view = 0; view < kViews; ++view) {
            double sum = 0;
            int count = 0;
            for (int y = 16; y < 48; ++y)
                for (int x = 0; x < 64; ++x) {
                    const unsigned char* p = out->ImageData() + size_t(y) * out->Pitch() + size_t(view * 64 + x) * 4;
                    if (p[0] > 200 && p[2] < 60) {
                        sum += x + 0.5;
                        ++count;
                    }
                }
            EXPECT_GT(count, 32 * 8) << "view " << view;
            offsets.push_back(count ? sum / count - 32.0 : 0.0);
        }
        return offsets;
    }
    // Where the CPU projection puts the stripe's centre line at depth d, relative to the centre.
    static double expected_offset(int view, double d)
    {
        const Camera camera(view, kViews, 1.0);
        const double z = (d - 0.5) * -kDepthiness * 2.0;
        return camera.project({0.0, 0.0, z}).first * 32.0;
    }
    static VariantMap parameters() { return quilt_parameters(kViews, 1, 64 * kViews, 64, 2, kDepthiness); }
    void expect_offsets(const std::vector<double>& offsets, double d)
    {
        ASSERT_EQ(offsets.size(), size_t(kViews));
        for (int view = 0; view < kViews; ++view) {
            EXPECT_NEAR(offsets[view], expected_offset(view, d), 1.5) << "view " << view;
            if (view > 0) {
                EXPECT_LT(offsets[view], offsets[view - 1]) << "view " << view;
            }
        }
    }
};

TEST_F(GlRGBDQuiltPassDepthStep, ANearStripeMovesFromRightToLeftAcrossTheViews)
{
    const auto offsets = stripe_offsets({255, 255, 255, 255}, {0, 0, 0, 255}, parameters());
    EXPECT_GT(offsets.front(), 4.0);
    EXPECT_LT(offsets.back(), -4.0);
    expect_offsets(offsets, 1.0);
}

TEST_F(GlRGBDQuiltPassDepthStep, InvertedDepthBringsADarkStripeForward)
{
    auto inverted = parameters();
    inverted[L"depth_inversion"] = Variant(1u, L"depth_inversion");
    expect_offsets(stripe_offsets({0, 0, 0, 255}, {255, 255, 255, 255}, inverted), 1.0);
}

// Pure blue has hue 2/3 and pure green 1/3 (and their blends stay between): as hue the blue
// stripe stands in front of the green background, where their red channels would put both at 0.
TEST_F(GlRGBDQuiltPassDepthStep, ChromaDepthReadsTheHue)
{
    auto chroma = parameters();
    chroma[L"chroma_depth"] = Variant(1u, L"chroma_depth");
    expect_offsets(stripe_offsets({0, 0, 255, 255}, {0, 255, 0, 255}, chroma), 2.0 / 3.0);
}

// ---- Parameters ----

TEST_F(GlRGBDQuiltPass, WithoutParametersTheQuiltIsOneViewOfOnePixel)
{
    const Picture picture = make_picture(0, [](int, int) { return Rgba{200, 100, 50, 255}; }, flat_depth(128));
    auto from = std::make_shared<FilterPlace>(source_of(picture, VariantMap{}), L"");
    auto quilt = quilt_place(4, 4);
    FilterTransitionRGBD pass(L"");
    ASSERT_EQ(run(pass, from, quilt), Completion);
    const auto out = read(quilt);
    const unsigned char* first = out->ImageData();
    EXPECT_NEAR(first[0], 200, 2);
    EXPECT_NEAR(first[1], 100, 2);
    EXPECT_NEAR(first[2], 50, 2);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            if (x || y) {
                EXPECT_TRUE(is_clear(*out, x, y)) << x << "," << y;
            }
}

TEST_F(GlRGBDQuiltPass, TheParametersReachTheProgramAndTheRenderer)
{
    struct Case {
        const char* what;
        int width, height; // of the picture
        std::vector<std::pair<std::wstring, Variant>> entries;
        int depth_location, inversion, chroma;
        float device_aspect, frame_scale, depthiness, focus;
    };
    const Case cases[] = {
        {"defaults, stacked 64 x 128", 64, 128, {}, 0, 0, 0, 1.0f, 1.0f, -0.0f, 0.0f},
        {"every key, side by side 128 x 64",
         128,
         64,
         {{L"cols", Variant(3u, L"")},
          {L"rows", Variant(2u, L"")},
          {L"quilt_size_x", Variant(96.0f, L"")},
          {L"quilt_size_y", Variant(64.0f, L"")},
          {L"depth_loc", Variant(3u, L"")},
          {L"depth_inversion", Variant(1u, L"")},
          {L"chroma_depth", Variant(1u, L"")},
          {L"depthiness", Variant(0.25f, L"")},
          {L"focus", Variant(0.4f, L"")},
          {L"depth_cutoff", Variant(0.9f, L"")}}, // never read: the cut-off stays 0.05
         3,
         1,
         1,
         1.0f,
         1.0f,
         -0.5f,
         0.4f},
        // A colour half taller than wide displaces three times as much.
        {"tall colour half 64 x 256", 64, 256, {{L"depth_loc", Variant(2u, L"")}, {L"depthiness", Variant(0.25f, L"")}},
         2, 0, 0, 0.125f, 8.0f, -1.5f, 0.0f},
        {"wide colour half 512 x 128", 512, 128, {{L"depth_loc", Variant(1u, L"")}, {L"depthiness", Variant(0.25f, L"")}},
         1, 0, 0, 8.0f, 0.125f, -0.5f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VariantMap parameters;
        for (const auto& [key, value] : c.entries)
            parameters[key] = Variant(value, key);
        auto source = std::make_shared<FakeSource>();
        auto texture = renderer->CreateTexture(c.width, c.height, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME);
        source->frame = std::make_shared<Frame>(texture);
        source->set_size(c.width, c.height);
        source->SetParameters(std::make_shared<VariantMap>(parameters));
        auto from = std::make_shared<FilterPlace>(source, L"");
        renderer->SetFocus(-1.0f);
        FilterTransitionRGBD pass(L"");
        ASSERT_EQ(run(pass, from, quilt_place(96, 64)), Completion);
        EXPECT_EQ(uniform_int(pass, "depth_location"), c.depth_location);
        EXPECT_EQ(uniform_int(pass, "depthInversion"), c.inversion);
        EXPECT_EQ(uniform_int(pass, "chroma_depth"), c.chroma);
        EXPECT_NEAR(projection_aspect(pass), c.device_aspect, 1e-5 * c.device_aspect);
        EXPECT_FLOAT_EQ(uniform_float(pass, "frame_scale"), c.frame_scale);
        EXPECT_FLOAT_EQ(uniform_float(pass, "content_aspect"), 1.0f);
        EXPECT_FLOAT_EQ(uniform_float(pass, "depthiness"), c.depthiness);
        EXPECT_FLOAT_EQ(uniform_float(pass, "depth_cutoff"), 0.05f);
        EXPECT_FLOAT_EQ(uniform_float(pass, "depth_off"), 0.001f);
        EXPECT_FLOAT_EQ(uniform_float(pass, "searchStartOffset"), 0.025f);
        EXPECT_FLOAT_EQ(renderer->GetFocus(), c.focus);
        std::shared_ptr<Program> current;
        renderer->GetProgram(current);
        EXPECT_FALSE(current) << "the program is cleared after the pass";
    }
}

// ---- The class-wide grid ----

TEST_F(GlRGBDQuiltPass, TheGridIsMadeOnceSharedByInstancesAndRebuiltAfterClearStaticData)
{
    const auto is_vertex_array =
        reinterpret_cast<GLboolean (*)(GLuint)>(view->openGLContext()->proc_address("glIsVertexArray"));
    ASSERT_TRUE(is_vertex_array);
    const Picture picture = make_picture(2, blocks(), flat_depth(255));
    const VariantMap parameters = quilt_parameters(1, 1, 64, 64, 2, 0.0f);
    const auto draw = [&] {
        auto from = std::make_shared<FilterPlace>(source_of(picture, parameters), L"");
        auto quilt = quilt_place(64, 64);
        FilterTransitionRGBD pass(L"");
        EXPECT_EQ(run(pass, from, quilt), Completion);
        EXPECT_GT(compare_tiles(*read(quilt), picture, {1, 1, 64, 64}, geometry(picture, 1.0, 0.0), 3), 64 * 64 / 3);
    };

    draw();
    EXPECT_EQ(FilterTransitionRGBD::_verts.size(), 526338u);
    EXPECT_EQ(FilterTransitionRGBD::_indices.size(), 1566726u);
    EXPECT_EQ(FilterTransitionRGBD::indices_count, 1566726);
    const uint32_t first_array = FilterTransitionRGBD::_vrt_id;
    const uint32_t first_buffers[] = {FilterTransitionRGBD::VBO, FilterTransitionRGBD::_idx_id};
    ASSERT_NE(first_array, 0u);

    draw(); // another instance, as a second RGB-D net would be
    EXPECT_EQ(FilterTransitionRGBD::_vrt_id, first_array);
    EXPECT_EQ(FilterTransitionRGBD::VBO, first_buffers[0]);
    EXPECT_EQ(FilterTransitionRGBD::_idx_id, first_buffers[1]);

    FilterTransitionRGBD::ClearStaticData();
    EXPECT_TRUE(FilterTransitionRGBD::_verts.empty());
    EXPECT_TRUE(FilterTransitionRGBD::_indices.empty());
    EXPECT_TRUE(is_vertex_array(first_array)) << "released on the destructor list, not at once";

    draw();
    EXPECT_EQ(FilterTransitionRGBD::_verts.size(), 526338u);
    EXPECT_NE(FilterTransitionRGBD::_vrt_id, first_array);
    service->execute_destructors_in_render_thread(renderer);
    EXPECT_FALSE(is_vertex_array(first_array));
    EXPECT_TRUE(is_vertex_array(FilterTransitionRGBD::_vrt_id));
}

// A client-driven window uninitialises on its client's thread while the render thread draws.
TEST_F(GlRGBDQuiltPass, ClearStaticDataOnAnotherThreadWaitsForThePassInProgress)
{
    const Picture picture = make_picture(2, blocks(), flat_depth(255));
    auto from = std::make_shared<FilterPlace>(source_of(picture, quilt_parameters(1, 1, 8, 8, 2, 0.0f)), L"");
    auto quilt = quilt_place(8, 8);
    auto net = std::make_shared<FilterNet>(from);
    FilterTransitionRGBD pass(L"");
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            FilterTransitionRGBD::ClearStaticData();
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(run(pass, net, from, quilt), Completion);
    done = true;
    other.join();
    service->execute_destructors_in_render_thread(renderer);
    EXPECT_EQ(run(pass, net, from, quilt), Completion);
    const auto out = read(quilt);
    EXPECT_FALSE(is_clear(*out, 4, 4)) << "the last pass drew with a grid of its own";
}

// ---- Refusals ----

TEST_F(GlRGBDQuiltPass, MissingPiecesAndParametersOutsideThePassDrawNothing)
{
    const Picture picture = make_picture(2, blocks(), flat_depth(255));
    const auto with = [&](std::initializer_list<std::pair<const wchar_t*, Variant>> changes) {
        VariantMap map = quilt_parameters(2, 1, 64, 32, 2, 0.5f);
        for (const auto& [key, value] : changes)
            map[key] = Variant(value, key);
        return std::make_shared<FilterPlace>(source_of(picture, map), L"");
    };
    struct Case {
        const char* what;
        std::shared_ptr<FilterPlace> from;
        Results expected;
    };
    const Case cases[] = {
        {"no columns", with({{L"cols", Variant(0u, L"")}}), ErrorInParams},
        {"no rows", with({{L"rows", Variant(0u, L"")}}), ErrorInParams},
        {"129 views", with({{L"cols", Variant(43u, L"")}, {L"rows", Variant(3u, L"")}}), ErrorInParams},
        {"a count that wraps", with({{L"cols", Variant(65536u, L"")}, {L"rows", Variant(65536u, L"")}}), ErrorInParams},
        {"quilt width 0.5", with({{L"quilt_size_x", Variant(0.5f, L"")}}), ErrorInParams},
        {"negative quilt height", with({{L"quilt_size_y", Variant(-64.0f, L"")}}), ErrorInParams},
        {"NaN quilt width", with({{L"quilt_size_x", Variant(std::nanf(""), L"")}}), ErrorInParams},
        {"depth layout 4", with({{L"depth_loc", Variant(4u, L"")}}), ErrorInParams},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto quilt = quilt_place(64, 32);
        FilterTransitionRGBD pass(L"");
        EXPECT_EQ(run(pass, c.from, quilt), c.expected);
        const auto out = read(quilt);
        for (int y = 0; y < 32; y += 3)
            for (int x = 0; x < 64; x += 3)
                ASSERT_TRUE(is_clear(*out, x, y)) << x << "," << y;
    }
}

TEST_F(GlRGBDQuiltPass, WithoutNetRendererTextureMapOrSizeThePassRefuses)
{
    const Picture picture = make_picture(2, blocks(), flat_depth(255));
    const VariantMap parameters = quilt_parameters(1, 1, 8, 8, 2, 0.0f);
    auto quilt = quilt_place(8, 8);
    FilterTransitionRGBD pass(L"");

    // No net or renderer; a filter host that is not the engine's renderer.
    auto from = std::make_shared<FilterPlace>(source_of(picture, parameters), L"");
    auto net = std::make_shared<FilterNet>(from);
    EXPECT_EQ(pass.execute_transition(nullptr, renderer, from, quilt), ErrorInParams);
    EXPECT_EQ(pass.execute_transition(net, nullptr, from, quilt), ErrorInParams);
    EXPECT_EQ(pass.activate_program(nullptr, renderer, from, true), ErrorInParams);
    EXPECT_EQ(pass.activate_program(net, nullptr, from, true), ErrorInParams);
    EXPECT_EQ(pass.activate_program(net, std::make_shared<filtertest::FakeRenderer>(), from, true), ErrorInParams);
    EXPECT_FALSE(pass.KeptProgram());

    // The net holds no RGBA texture before its source is bound.
    EXPECT_EQ(pass.execute_transition(net, renderer, from, quilt), ErrorInParams);

    // A source without a parameter map.
    auto bare = std::make_shared<FakeSource>();
    bare->frame = source_of(picture, parameters)->frame;
    bare->set_size(picture.width, picture.height);
    EXPECT_EQ(run(pass, std::make_shared<FilterPlace>(bare, L""), quilt), ErrorInParams);

    // A source that cannot tell its size is drawn at its frame's size.
    auto sizeless = source_of(picture, parameters);
    sizeless->set_size(0, 0);
    EXPECT_EQ(run(pass, std::make_shared<FilterPlace>(sizeless, L""), quilt), Completion);

    // A place whose frame is not bound takes one from its source: none, or a CPU frame that no
    // binding uploaded, gives nothing to sample; a GPU frame is drawn.
    auto gpu = std::make_shared<Frame>(
        renderer->CreateTexture(picture.width, picture.height, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME));
    const std::pair<std::shared_ptr<Frame>, Results> pulls[] = {
        {nullptr, Failure}, {source_of(picture, parameters)->frame, Failure}, {gpu, Completion}};
    for (const auto& [frame, expected] : pulls) {
        auto unbound = source_of(picture, parameters);
        unbound->frame = frame;
        auto place = std::make_shared<FilterPlace>(unbound, std::shared_ptr<Frame>(), L"");
        auto with_texture = std::make_shared<FilterNet>(place);
        with_texture->textures.rgba = quilt->render_target()->Texture();
        EXPECT_EQ(pass.execute_transition(with_texture, renderer, place, quilt), expected);
    }
}

TEST_F(GlRGBDQuiltPass, TheProgramIsMadeOnceAndWithoutAPlaceTheRgbaProgramServes)
{
    auto from = std::make_shared<FilterPlace>(source_of(make_picture(2, blocks(), flat_depth(255)), {}), L"");
    auto net = std::make_shared<FilterNet>(from);
    FilterTransitionRGBD pass(L"");
    ASSERT_EQ(pass.activate_program(net, renderer, from, true), Completion);
    const auto program = pass.KeptProgram();
    ASSERT_TRUE(program);
    EXPECT_NE(program, renderer->GetRGBAProgram(true));
    renderer->SetProgram(nullptr);
    ASSERT_EQ(pass.activate_program(net, renderer, from, true), Completion);
    EXPECT_EQ(pass.KeptProgram(), program);
    std::shared_ptr<Program> current;
    renderer->GetProgram(current);
    EXPECT_EQ(current, program) << "made current on every call";

    FilterTransitionRGBD placeless(L"");
    ASSERT_EQ(placeless.activate_program(net, renderer, nullptr, false), Completion);
    EXPECT_EQ(placeless.KeptProgram(), renderer->GetRGBAProgram(false));
}

} // namespace

// ---- The quilt in slices ----

// Drawn a slice per execution, the quilt is the quilt of one execution, pixel for pixel: only
// the first slice clears it, and each goes on from the view the last stopped at. Drawn in a
// context made for each execution, it is the same quilt, and the renderer's context is current
// after each.
TEST_F(GlRGBDQuiltPass, AQuiltDrawnInSlicesIsTheQuiltOfOneExecution)
{
    const Picture picture = make_picture(2, blocks(), flat_depth(255));
    const auto source = source_of(picture, quilt_parameters(3, 2, 194.9f, 129.0f, 2, 1.5f));
    const auto quilt_by = [&](uint64_t work, bool own_context, std::vector<int>& slices) {
        auto entry = std::make_shared<FilterPlace>(source, L"");
        auto pass = std::make_shared<FilterTransitionRGBD>(L"", own_context);
        pass->set_slice_work(work);
        auto quilt = quilt_place(194, 129);
        filtertest::link(entry, pass, {quilt});
        auto net = std::make_shared<FilterNet>(entry);
        do {
            EXPECT_EQ(net->execute(renderer), Completion);
            EXPECT_TRUE(view->openGLContext()->is_current());
            slices.push_back(pass->views_drawn());
        } while (!pass->quilt_complete() && slices.size() < 10);
        return read(quilt);
    };
    std::vector<int> whole;
    const auto one_go = quilt_by(0, false, whole);
    ASSERT_EQ(whole, std::vector<int>{6});

    const uint64_t view = 512 * 512 + 64 * 64; // a view's grid vertices and tile pixels
    struct Case {
        uint64_t work;
        bool own_context;
        std::vector<int> slices;
    };
    const Case cases[] = {{1, false, {1, 1, 1, 1, 1, 1}},   {2 * view, false, {2, 2, 2}},
                          {4 * view + 1, false, {4, 2}},    {100 * view, false, {6}},
                          {0, true, {6}},                   {1, true, {1, 1, 1, 1, 1, 1}},
                          {4 * view + 1, true, {4, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.work << (c.own_context ? " in its own context" : ""));
        std::vector<int> slices;
        const auto sliced = quilt_by(c.work, c.own_context, slices);
        EXPECT_EQ(slices, c.slices);
        ASSERT_EQ(sliced->ByteSize(), one_go->ByteSize());
        EXPECT_EQ(std::memcmp(sliced->ImageData(), one_go->ImageData(), one_go->ByteSize()), 0);
    }
}
