// The GLSL of every built-in program. What binds is each source's version line, the names of
// its uniforms, attributes, inputs and outputs, and its arithmetic; the rest is ours.
#include <string>

#include "gpu/DipartiteShaderSources.h"
#include "gpu/EmbeddedShaders.h"
#include "gpu/YUVConversion.h"

namespace {

// Mesh transform, texture transform and per-vertex lighting.
const char* const kDefaultVertex = R"glsl(#version 410
in vec4 InputPosition;
in vec4 InputNormal;
in vec2 InputUV;

uniform mat4 World;
uniform mat4 View;
uniform mat4 Projection;
uniform mat4 WorldView;
uniform mat4 WorldViewIT;
uniform mat4 WorldViewProj;
uniform mat4 DiffuseTextureTransform;
uniform vec3 MainLightPosition;
uniform vec3 MainLightDiffuseColor;
uniform vec3 MainLightAmbientColor;
uniform vec3 AmbientMaterial;
uniform vec4 DiffuseMaterial;

out vec4 VSPosition;
out vec4 VSNormal;
out vec2 VSUV;
out vec4 VSDiffuseColor;

void main()
{
    VSPosition = WorldViewProj * InputPosition;
    gl_Position = VSPosition;
    VSNormal = normalize(WorldViewIT * InputNormal);
    // The texture transform acts on (u, v, 1, 1): its third column carries a translation too.
    VSUV = (DiffuseTextureTransform * vec4(InputUV, 1.0, 1.0)).xy;

    // The light's y runs the other way from the scene's.
    vec3 n = normalize(mat3(WorldViewIT) * InputNormal.xyz);
    vec3 l = normalize(vec3(MainLightPosition.x, -MainLightPosition.y, MainLightPosition.z));
    float diffuse = max(dot(n, l), 0.0);
    VSDiffuseColor = clamp(vec4(diffuse * MainLightDiffuseColor * DiffuseMaterial.rgb +
                                    MainLightAmbientColor * AmbientMaterial,
                                DiffuseMaterial.a),
                           0.0, 1.0);
}
)glsl";

// Mesh and texture transform without lighting; also hands on the untransformed coordinate,
// which the interleavers use as the screen position.
const char* const kDefaultNoGSVertex = R"glsl(#version 410
in vec4 InputPosition;
in vec4 InputNormal;
in vec2 InputUV;
in vec2 InputUV1;

uniform mat4 World;
uniform mat4 View;
uniform mat4 Projection;
uniform mat4 WorldView;
uniform mat4 WorldViewIT;
uniform mat4 WorldViewProj;
uniform mat4 DiffuseTextureTransform;
uniform vec3 MainLightPosition;
uniform vec3 MainLightDiffuseColor;
uniform vec3 MainLightAmbientColor;
uniform vec3 AmbientMaterial;
uniform vec4 DiffuseMaterial;

out vec4 VSPosition;
out vec4 VSNormal;
out vec2 VSUV;
out vec2 VSUV_IN;

void main()
{
    VSPosition = WorldViewProj * InputPosition;
    gl_Position = VSPosition;
    VSNormal = normalize(WorldViewIT * InputNormal);
    VSUV = (DiffuseTextureTransform * vec4(InputUV, 1.0, 1.0)).xy;
    VSUV_IN = InputUV;
}
)glsl";

// The texel is shown as sampled, alpha included, at normalised 0..1 coordinates; the rectangle
// version below has to scale to texels and exchange channels instead. VSUV must keep its name and
// type, because the stages are matched by name and both mesh vertex programs here write it.
const char* const kDefaultFragment = R"glsl(#version 410
in vec2 VSUV;
uniform sampler2D DiffuseTexture;
uniform vec4 DiffuseMaterial;
out vec4 Color;

void main()
{
    Color = texture(DiffuseTexture, VSUV);
}
)glsl";

// Rectangle textures are addressed in texels; the scale is size - 1 so that 1 lands on the last
// texel. Red and blue are exchanged (the source texels arrive as BGRA).
const char* const kDefaultRectFragment = R"glsl(#version 410
in vec2 VSUV;
uniform sampler2DRect DiffuseTexture;
uniform vec4 DiffuseMaterial;
uniform vec2 texture_dim;
out vec4 Color;

void main()
{
    Color = texture(DiffuseTexture, VSUV * (texture_dim - 1.0)).bgra;
}
)glsl";

// YUV in three planes, converted with the frame's matrix and range (yuv_to_rgb).
const char* const kYUVPlanarFragment = R"glsl(
in vec2 VSUV;
uniform sampler2D YTexture;
uniform sampler2D UTexture;
uniform sampler2D VTexture;
uniform vec4 DiffuseMaterial;
out vec4 Color;

void main()
{
    vec3 rgb = yuv_to_rgb(texture(YTexture, VSUV).r, texture(UTexture, VSUV).r, texture(VTexture, VSUV).r);
    Color = vec4(rgb, 1.0) * DiffuseMaterial;
}
)glsl";

// The lenticular interleaver. The two variants (2D and rectangle texture) share this body and
// differ only where RECTANGLE_TEXTURE selects. s is the screen position (0..1 across the output),
// t the tile position: the point inside one view that this pixel shows. A specialised program
// defines FILTER_MODE, HAS_CELLS and GAUSSIAN_REACH, which turn the branches on the mode and on
// the cells into constants and shorten the Gaussian; the arithmetic stays the same.
const char* const kLenticularBody = R"glsl(
in vec4 VSPosition;
in vec4 VSNormal;
in vec2 VSUV;
in vec4 VSDiffuseColor;
in vec2 VSUV_IN;
out vec4 color;

#if RECTANGLE_TEXTURE
uniform sampler2DRect DiffuseTexture;
uniform vec2 texture_dim;
#else
uniform sampler2D DiffuseTexture;
#endif
uniform float pitch;
uniform float slope;
uniform float center;
uniform float subpixelSize;
uniform float screenW;
uniform float screenH;
uniform float tileCount;
uniform vec4 tile;
uniform vec2 viewPortion;
uniform float focus;
uniform int subpixelCellCount;
uniform int cellPatternType;
uniform float subpixelData[6 * MAX_SUBPIXELS];
uniform int filter_mode;
uniform int filter_edge;
uniform float gaussian_sigma;
uniform float edgeThreshold;
uniform float filter_end;
uniform float filter_size;

// Which subpixel cell of the calibration this output pixel uses.
int GetCellForPixel(vec2 s)
{
    int x = int(s.x * screenW);
    int y = int(s.y * screenH);
    int cell = 0;
    if (cellPatternType == 1)
        cell = (x % 2) == (y % 2) ? 0 : 1;
#if RECTANGLE_TEXTURE
    else if (cellPatternType == 2)
        cell = y % 4;
    else if (cellPatternType == 3)
        cell = (y + 2 * (x % 2)) % 4;
    else if (cellPatternType == 4)
        cell = x % 2;
#else
    else if (cellPatternType == 2)
        cell = x % 2;
    else if (cellPatternType == 3)
        cell = (y + 2 * (x % 2)) % 4;
    else if (cellPatternType == 4)
        cell = y % 2;
#endif
    // Only the cells the calibration sent exist.
    return cell % subpixelCellCount;
}

// Each subpixel's position in the view cone, 0..1; times tileCount it is the subpixel's view.
vec3 GetSubpixelViews(vec2 s)
{
    vec3 v;
#ifdef HAS_CELLS
    if (HAS_CELLS != 0) {
#else
    if (subpixelCellCount > 0) {
#endif
        int base = GetCellForPixel(s) * 6;
        for (int j = 0; j < 3; ++j)
            v[j] = (s.x + subpixelData[base + 2 * j]) + (s.y + subpixelData[base + 2 * j + 1]) * slope;
    } else {
        for (int j = 0; j < 3; ++j)
            v[j] = s.x + float(j) * subpixelSize + s.y * slope;
    }
    // Reversed so that a subpixel on a cycle boundary shows the last view, not the first.
    return clamp(1.0 - fract(v * pitch - center), 0.00001, 0.999999);
}

// Texture coordinate of tile position p inside view i. The column count is taken a hair short
// so that an index that is an exact multiple of it lands in column 0 of the next row. View 0 is
// the top-left tile (v = 1); views run along a row, then on to the row below.
vec2 GetQuiltCoordinates(vec2 p, float i)
{
#if RECTANGLE_TEXTURE
    float last = tileCount - 1.0;
#else
    float last = tileCount > 1.0 ? tileCount - 1.0 : 1.0;
#endif
    float k = clamp(i, 0.0, last);
    float cx = tile.x - 0.00001;
    float row = floor(k / cx);
    float column = k - cx * row;
    return vec2((column + p.x) / cx * viewPortion.x, 1.0 - (row + p.y) / tile.y * viewPortion.y);
}

vec4 SampleQuilt(vec2 uv)
{
#if RECTANGLE_TEXTURE
    return texture(DiffuseTexture, uv * (texture_dim - 1.0)).bgra;
#elif defined(FILTER_MODE)
    // The quilt has no mipmaps and one filter for both directions: the level of detail cannot
    // change the texel, so its derivatives are not worth computing.
    return textureLod(DiffuseTexture, uv, 0.0);
#else
    return texture(DiffuseTexture, uv);
#endif
}

// Channel j comes from the view of view value w[j]; the sampling point moves sideways with the
// view direction (-1 at one end of the cone, 1 at the other) by focus tile widths.
vec3 GetViewsColors(vec3 w)
{
    vec3 result;
    for (int j = 0; j < 3; ++j) {
        float view = float(int(w[j] * tileCount));
        float direction = 2.0 * w[j] - 1.0;
        vec2 p = vec2(VSUV.x + direction * focus, VSUV.y);
        result[j] = SampleQuilt(GetQuiltCoordinates(p, view))[j];
    }
    return result;
}

// Linear blend between a subpixel's view and the next.
vec3 OldViewFiltering(vec3 v)
{
    vec3 a = GetViewsColors(v);
    vec3 b = GetViewsColors(v + 1.0 / tileCount);
    return mix(a, b, fract(v * tileCount));
}

// Gaussian-weighted mean of the views at v + i/N, i = -n..n, each weighted by how far v is from
// that sample's view start. The weights are taken relative to the nearest sample's (a common
// factor, which the division cancels): with few views every absolute weight underflows and the
// mean would be 0/0, whereas this way the nearest sample has weight 1 and, when the others
// vanish, is shown alone.
vec3 SnapDistance(vec3 v, vec3 x)
{
    return v - floor(x * tileCount) / tileCount;
}

vec3 GaussianViewFiltering(vec3 v, int n)
{
    vec3 nearest = vec3(1.0e30);
    for (int i = -n; i <= n; ++i) {
        vec3 d = SnapDistance(v, v + float(i) / tileCount);
        nearest = min(nearest, d * d);
    }
    vec3 weighted = vec3(0.0);
    vec3 total = vec3(0.0);
    for (int i = -n; i <= n; ++i) {
        vec3 x = v + float(i) / tileCount;
        vec3 d = SnapDistance(v, x);
        vec3 weight = exp(-(d * d - nearest) / (2.0 * gaussian_sigma * gaussian_sigma));
        weighted += weight * GetViewsColors(x);
        total += weight;
    }
    return weighted / total;
}

// Darkens subpixels towards the ends of the view cone; unbounded below, so the outermost come
// out black.
vec3 OldViewDimming(vec3 c, vec3 v)
{
    return c * min(-0.7932489 + 14.0647 * v - 14.0647 * v * v, vec3(1.0));
}

// Fades to black within edgeThreshold of an edge of the output or of the shown content.
float CalculateEdgeFade(vec2 t, vec2 s)
{
#if RECTANGLE_TEXTURE
    vec2 e = clamp(t, 0.0, 1.0);
#else
    vec2 e = clamp(mix(max(t, s), min(t, s), lessThan(t, vec2(0.5))), 0.0, 1.0);
#endif
    float fadeX = min(smoothstep(0.0, edgeThreshold, e.x), smoothstep(0.0, edgeThreshold, 1.0 - e.x));
    float fadeY = min(smoothstep(0.0, edgeThreshold, e.y), smoothstep(0.0, edgeThreshold, 1.0 - e.y));
    return fadeX * fadeY;
}

void main()
{
    vec2 s = VSUV_IN;
    vec3 v = GetSubpixelViews(s);
#ifdef FILTER_MODE
    const int mode = FILTER_MODE;
#else
    int mode = filter_mode;
#if !RECTANGLE_TEXTURE
    if (tileCount == 1.0)
        mode = 0;
#endif
#endif
    vec3 c = vec3(0.0);
    if (mode == 0)
        c = GetViewsColors(v);
    else if (mode == 1)
        c = OldViewFiltering(v);
    else if (mode == 2)
        c = GaussianViewFiltering(v, 1);
    else if (mode == 3)
        c = GaussianViewFiltering(v, GAUSSIAN_REACH);
    if (filter_edge == 1)
        c = OldViewDimming(c, v);
    color = mix(vec4(0.0, 0.0, 0.0, 1.0), vec4(c, 1.0), CalculateEdgeFade(VSUV, s));
}
)glsl";

// Builds the general interleaver for one texture type. FILTER_MODE and HAS_CELLS stay undefined
// here, so the body falls back to the filter_mode and subpixelCellCount uniforms. GAUSSIAN_REACH
// gets its default of 10 under #ifndef, so a value defined ahead of that point wins; 10 means 21
// samples per pixel in mode 3 and equals kFullReach in LenticularVariant. MAX_SUBPIXELS sizes
// subpixelData at 6 * 10 = 60 floats, an x and y offset for each of three subpixels per cell, so a
// calibration with more than 10 cells does not fit.
std::string lenticular_source(bool rectangle)
{
    // The order matters: GLSL wants #version ahead of everything but comments and blanks, and the
    // body needs both constants and RECTANGLE_TEXTURE defined before it. Each directive must end
    // with its own newline or the next text becomes part of it. The leading std::string makes each
    // + a concatenation; two bare literals could not be added.
    return std::string("#version 410\nconst int MAX_SUBPIXELS = 10;\n#define RECTANGLE_TEXTURE ") +
           (rectangle ? "1" : "0") + "\n#ifndef GAUSSIAN_REACH\n#define GAUSSIAN_REACH 10\n#endif\n" +
           kLenticularBody;
}

// The earlier interleaver without subpixel cells; kept for completeness, no program uses it.
const char* const kRGBALenticularFragment = R"glsl(#version 410
in vec2 VSUV;
uniform sampler2D DiffuseTexture;
uniform vec4 DiffuseMaterial;
uniform float pitch;
uniform float slope;
uniform float center;
uniform float subpixelSize;
uniform float screenW;
uniform vec2 viewPortion;
uniform vec4 tile;
out vec4 Color;

vec4 ViewColor(float k, vec2 q)
{
    float cx = tile.x - 0.00001;
    vec2 uv = vec2((mod(k, cx) + q.x) / cx * viewPortion.x,
                   (1.0 - (floor(k / cx) + q.y) / tile.y) * viewPortion.y + 1.0 - viewPortion.y);
    return texture(DiffuseTexture, uv);
}

void main()
{
    vec2 q = vec2(VSUV.x, 1.0 - VSUV.y);
    q.x = (floor(q.x * screenW) + 0.5) / screenW; // the pixel's centre
    for (int j = 0; j < 3; ++j) {
        float l = ((q.x + float(j) * subpixelSize) + q.y * slope) * pitch - center + 0.5 / tile.z;
        l = clamp(1.0 - mod(l + ceil(abs(l)), 1.0), 0.00001, 0.99999);
        float a = floor(l * tile.z);
        if (a == tile.z)
            a = 0.0;
        float b = a + 1.0;
        if (b == tile.z)
            b = 0.0;
        float f = l * tile.z - a;
        Color[j] = mix(ViewColor(a, q)[j], ViewColor(b, q)[j], f);
    }
    Color.a = 1.0;
}
)glsl";

// Aspect, crop and zoom applied to a full-screen quad; no program uses it.
const char* const kLenticularWithAspectVertex = R"glsl(#version 410
in vec2 InputPosition;
uniform float aspect;
uniform float device_aspect;
uniform float zoom;
uniform vec2 crop_pos;
out vertexOut {
    vec2 uv;
    vec2 screen_uv;
} vs_out;

void main()
{
    vs_out.uv = InputPosition * 0.5 + 0.5;
    vec4 position = vec4(InputPosition, 0.0, 1.0);
    position.y = position.y * device_aspect / aspect;
    position.xy = (position.xy - crop_pos) / zoom;
    vs_out.screen_uv = position.xy * 0.5 + 0.5;
    gl_Position = position;
}
)glsl";

// Shared by both RGB-D stages. Positions p run -1..1; the image holds a colour half and a depth
// half, stacked (depth_location 0, 1) or side by side (2, 3); texture v is flipped.
const char* const kRGBDPrelude = R"glsl(#version 330 core
uniform sampler2D tex;
uniform int depth_location;
uniform int chroma_depth;
uniform int depthInversion;
uniform float depth_cutoff;
uniform float depth_off;
uniform float frame_scale;
uniform float content_aspect;
uniform vec2 crop_pos;
uniform float depthiness;
uniform int index;
uniform float searchStartOffset;
uniform int rows;
uniform int cols;
uniform float device_aspect;

const vec2 u_resolution = vec2(500.0, 500.0);

// Branchless RGB to HSV; only the hue is used, as depth encoded in colour.
vec3 rgb2hsv(vec3 c)
{
    const vec4 K = vec4(0.0, -1.0 / 3.0, 2.0 / 3.0, -1.0);
    const float e = 1.0e-10;
    vec4 p = mix(vec4(c.bg, K.wz), vec4(c.gb, K.xy), step(c.b, c.g));
    vec4 q = mix(vec4(p.xyw, c.r), vec4(c.r, p.yzx), step(p.x, c.r));
    float d = q.x - min(q.w, q.y);
    return vec3(abs(q.z + (q.w - q.y) / (6.0 * d + e)), d / (q.x + e), q.x);
}

float Whole(float a) { return 0.5 * a + 0.5; }
float LowerHalf(float a) { return 0.25 * a + 0.25; }
float UpperHalf(float a) { return 0.25 * a + 0.75; }

vec2 GetColorPosition(vec2 p)
{
    if (depth_location == 0) return vec2(Whole(p.x), 1.0 - LowerHalf(p.y));
    if (depth_location == 1) return vec2(Whole(p.x), 1.0 - UpperHalf(p.y));
    if (depth_location == 2) return vec2(LowerHalf(p.x), 1.0 - Whole(p.y));
    if (depth_location == 3) return vec2(UpperHalf(p.x), 1.0 - Whole(p.y));
    return vec2(0.5);
}

vec2 GetDepthPosition(vec2 p)
{
    if (depth_location == 0) return vec2(Whole(p.x), 1.0 - UpperHalf(p.y));
    if (depth_location == 1) return vec2(Whole(p.x), 1.0 - LowerHalf(p.y));
    if (depth_location == 2) return vec2(UpperHalf(p.x), 1.0 - Whole(p.y));
    if (depth_location == 3) return vec2(LowerHalf(p.x), 1.0 - Whole(p.y));
    return vec2(0.5);
}

float SampleDepth(vec2 q)
{
    vec3 c = texture(tex, q).rgb;
    float depth = chroma_depth == 1 ? rgb2hsv(c).x : c.r;
    if (depthInversion == 1)
        depth = 1.0 - depth;
    return clamp(depth, 0.0, 1.0);
}

// Depth slope around p: (right - left, down - up), with down at +y.
vec2 depthGradient(vec2 p)
{
    vec2 d = 5.0 / u_resolution;
    float right = SampleDepth(GetDepthPosition(p + vec2(d.x, 0.0)));
    float left = SampleDepth(GetDepthPosition(p - vec2(d.x, 0.0)));
    float down = SampleDepth(GetDepthPosition(p + vec2(0.0, d.y)));
    float up = SampleDepth(GetDepthPosition(p - vec2(0.0, d.y)));
    return vec2(right - left, down - up);
}

// True where no neighbour rises above this depth by depth_cutoff or more: the surface is
// continuous here.
bool CheckDepth(vec2 p, float depth)
{
    vec2 q = GetDepthPosition(p);
    float rise = 0.0;
    rise = max(rise, SampleDepth(q + vec2(0.0, depth_off)) - depth);
    rise = max(rise, SampleDepth(q - vec2(0.0, depth_off)) - depth);
    rise = max(rise, SampleDepth(q + vec2(depth_off, 0.0)) - depth);
    rise = max(rise, SampleDepth(q - vec2(depth_off, 0.0)) - depth);
    return rise < depth_cutoff;
}

// A pseudo-random value in -range/2 .. range/2.
float random(vec2 st, float range)
{
    return fract(sin(st.x * 12.9898 + st.y * 78.233) * 43758.5453) * range - range * 0.5;
}
)glsl";

// Lifts each grid vertex by the depth found in the image and projects it for one view. Vertices
// on the grid's outer ring stay flat and are marked as edge.
const char* const kRGBDVertex = R"glsl(
layout(location = 0) in vec2 position;
uniform mat4 view_mat[100];
uniform mat4 proj_mat[100];
out vertexOut {
    vec2 uv;
    float depth;
    float edge;
} vs_out;

void main()
{
    vec4 p = vec4(position.x * frame_scale, position.y * content_aspect, 0.0, 1.0);
    float depth = 0.0;
    float edge = 0.0;
    if (any(lessThan(position, vec2(-0.9999))) || any(greaterThan(position, vec2(0.9999)))) {
        edge = 100.0;
    } else {
        depth = SampleDepth(GetDepthPosition(position));
        if (!CheckDepth(position, depth))
            depth = 0.0;
    }
    vs_out.uv = position;
    vs_out.depth = depth;
    vs_out.edge = edge;
    p.xy += crop_pos;
    p.z = (depth - 0.5) * depthiness;
    gl_Position = proj_mat[index] * (view_mat[index] * p);
}
)glsl";

// Colour lookup; where the depth breaks, searches sideways (away from the rising side) for the
// farthest, i.e. background, depth and shows its colour.
const char* const kRGBDFragment = R"glsl(
in vertexOut {
    vec2 uv;
    float depth;
    float edge;
} fs_in;
out vec4 FragColor;

void main()
{
    if (fs_in.edge <= 0.0 && CheckDepth(fs_in.uv, fs_in.depth)) {
        FragColor = texture(tex, GetColorPosition(fs_in.uv));
        return;
    }
    int n = int(200.0 * searchStartOffset);
    vec2 g = depthGradient(fs_in.uv);
    vec2 stepSize = vec2(sign(g.x) / 200.0, 0.0);
    vec2 current = fs_in.uv - float(n) * stepSize;
    vec2 best = current;
    float bestDepth = SampleDepth(GetDepthPosition(fs_in.uv));
    for (int i = 0; i < n; ++i) {
        float depth = SampleDepth(GetDepthPosition(current));
        if (depth < bestDepth) {
            best = current;
            bestDepth = depth;
        }
        current -= stepSize;
        current.y -= random(current, 0.05);
    }
    FragColor = texture(tex, GetColorPosition(clamp(best, vec2(-0.999), vec2(0.999))));
}
)glsl";

} // namespace

// Stores the text of each built-in program under its name and stage; this is string assembly, and
// compiling comes later. The names are a contract with the callers:
// LenticularVariant::fragment_name, for one, puts the two Lenticular_RGBA names below in front of
// its '|', so renaming a key here means changing it there too. An assignment to an existing key
// replaces the earlier text without notice.
OpenGLEmbeddedShaders::OpenGLEmbeddedShaders()
{
    // The texture coordinate goes in as (u, v, 1, 1), so translations in the third and fourth
    // columns both count and add up: u = 0.25 with 0.1 in the third column gives 0.35. The light
    // is treated as a direction, equal for the whole mesh, since its position is normalised
    // without subtracting the vertex. Its y is negated first: with an identity WorldViewIT, a
    // light at (0, 1, 0) fully lights a normal of (0, -1, 0) and leaves (0, 1, 0) with the ambient
    // term.
    sources_[{"Default", Shaders::Vertex}] = kDefaultVertex;
    sources_[{"Default", Shaders::Geometry}] = ""; // no geometry stage
    // Shares its name with the vertex source above; the stage in the key keeps the two apart.
    sources_[{"Default", Shaders::Fragment}] = kDefaultFragment;
    // With texture_dim 1920 x 1080, a coordinate of 1 becomes texel position (1919, 1079), where
    // the full size would point just past the image. The interleaver's SampleQuilt uses the same
    // scale and channel order for its rectangle textures, so a change here belongs there as well.
    sources_[{"Default_Rect", Shaders::Fragment}] = kDefaultRectFragment;
    // Gives the interleavers two coordinates: VSUV follows the texture transform and picks the
    // point inside a view, while VSUV_IN stays tied to the output and fixes the phase under the
    // lenses. If the transform halves u, a pixel at 0.8 shows the view's point 0.4 but still
    // computes its view from 0.8; using VSUV for both would shift the views whenever the content
    // is zoomed or moved. VSDiffuseColor is not written here, so a fragment program paired with
    // this source must not read it.
    sources_[{"Default_No_GS", Shaders::Vertex}] = kDefaultNoGSVertex;
    // The prelude carries the #version line, uniforms and helpers, so it must come first.
    // Interpolated edge is above 0 inside triangles touching the outer ring, which sends them to
    // the search too. With searchStartOffset 0.25, n is 50: the search starts 0.25 from the pixel
    // and moves on in steps of 0.005 to just short of 0.5, with a random y shift per step that
    // breaks up streaks. Among equal depths the first found stays. The final clamp to 0.999 keeps
    // the lookup off the seam between the colour and depth halves.
    sources_[{"RGBD_frag", Shaders::Fragment}] = std::string(kRGBDPrelude) + kRGBDFragment;
    // Depth 0.5 lies in the plane z = 0: with depthiness 2, a depth of 0.75 gives z = 0.5, while
    // ring vertices and those failing CheckDepth get depth 0 and sit at z = -1. Dropping the
    // latter to the back lets the fragment stage see its neighbours rise above it and search for
    // background. uv keeps the raw grid position, so frame_scale, content_aspect and crop_pos
    // change the mesh and not which part of the image it shows. index selects both matrices and
    // must stay within 0..99.
    sources_[{"RGBD_vert", Shaders::Vertex}] = std::string(kRGBDPrelude) + kRGBDVertex;
    // Here tile.z is the view count, and the blend wraps round: with 45 views and l = 0.99, l * 45
    // is 44.55, so view 44 is mixed with view 0 at 0.55. The body used by the next interleavers
    // clamps instead, and its linear blend stays on view 44 there. This one also snaps x to the
    // pixel's centre before computing the view.
    sources_[{"RGBALenticular", Shaders::Fragment}] = kRGBALenticularFragment;
    // Its outputs sit in the block vertexOut, so a matching fragment program has to declare the
    // same block rather than loose inputs. uv spans the image, while screen_uv is taken after
    // scaling and cropping and so spans the output. With device_aspect 1.6, aspect 0.8, zoom 1 and
    // no crop, the top corner moves to y = 2: uv.y is 1 there and screen_uv.y 1.5.
    sources_[{"Lenticular_With_Aspect", Shaders::Vertex}] = kLenticularWithAspectVertex;
    // Example with pitch 10, center 0, no cells and 45 views: the first subpixel at s = (0.5, 0)
    // gives 5.0, whose fraction 0 reverses to 1 and is clamped to 0.999999, hence view 44. In a
    // quilt 5 tiles wide and 9 high, view 7 falls in row 1, column 2, so its middle is near u =
    // 0.5, v = 0.833. The edge fade takes whichever of tile and screen position is nearer its
    // edge: 0.1 and 0.3 give 0.1, 0.9 and 0.7 give 0.9.
    sources_[{"Lenticular_RGBA_With_Aspect", Shaders::Fragment}] = lenticular_source(false);
    // Beyond texel addressing and the channel swap, this text numbers cell patterns differently:
    // for pixel (3, 6), pattern 2 gives cell 6 % 4 = 2 here but 3 % 2 = 1 in the 2D text, before
    // the wrap to the cell count. Its fade looks at the tile position alone, and a single view is
    // not forced to mode 0, which LenticularVariant::choose mirrors. Merging the branches would
    // change the picture.
    sources_[{"Lenticular_RGBA_With_Aspect_Rect", Shaders::Fragment}] = lenticular_source(true);
    // The body has no version line and calls yuv_to_rgb, so the version and then the conversion
    // text must precede it. The three planes are read at the same normalised coordinate, which
    // lets the chroma planes be smaller than the luma plane. DiffuseMaterial scales the result:
    // white leaves it as converted, and an alpha of 0.5 gives that alpha, since the converted
    // colour starts opaque.
    sources_[{"YUVPlanar", Shaders::Fragment}] = std::string("#version 410\n") + kYUVToRGBGlsl + kYUVPlanarFragment;
    // Comes last, so a listed entry with a name and stage already set above takes its place. The
    // non-const reference lets the text be moved rather than copied; name and stage are still read
    // intact for the key.
    for (auto& entry : DipartiteShaderSources())
        sources_[{entry.name, entry.stage}] = std::move(entry.text);
}
