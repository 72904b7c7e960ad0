// The layered renderer's programs. Its frames hold the colour in the left half and the depth
// (1 nearest) in the right half; the picture is wrapped around the tile's cylinder. What binds
// is the renderer state the programs read through the engine's uniform names.
#include "gpu/DipartiteShaderSources.h"

#include "gpu/YUVConversion.h"

namespace {

const char* const kVersion = "#version 410\n";

// Cylinder vertices with the three transforms; the texture coordinate as the engine's vertex
// stage gives it, (u, v, 1, 1) through the diffuse texture transform.
const char* const kDepthVertex = R"glsl(
in vec4 InputPosition;
in vec4 InputNormal;
in vec2 InputUV;

uniform mat4 World;
uniform mat4 View;
uniform mat4 Projection;
uniform mat4 DiffuseTextureTransform;

out vec2 VSUV;

void main()
{
    gl_Position = Projection * View * World * InputPosition;
    VSUV = (DiffuseTextureTransform * vec4(InputUV, 1.0, 1.0)).xy;
}
)glsl";

// One pixel of a UYVY texture (U Y0 V Y1 per texel, half the picture's width) as (Y, U, V).
const char* const kUYVYPixel = R"glsl(
uniform sampler2D UYVYTexture;

vec3 uyvy_pixel(ivec2 pixel)
{
    ivec2 size = textureSize(UYVYTexture, 0);
    pixel = clamp(pixel, ivec2(0), ivec2(2 * size.x - 1, size.y - 1));
    vec4 texel = texelFetch(UYVYTexture, ivec2(pixel.x / 2, pixel.y), 0);
    return vec3((pixel.x % 2) == 0 ? texel.g : texel.a, texel.r, texel.b);
}

ivec2 uyvy_pixel_at(vec2 p)
{
    ivec2 size = textureSize(UYVYTexture, 0);
    return ivec2(p * vec2(2 * size.x, size.y));
}
)glsl";

// Both halves are kept half a texel clear of the middle, so that filtering never mixes depth
// into colour or colour into depth. p is the point of the picture, 0..1 in each direction.
const char* const kHalves = R"glsl(
vec2 colour_point(vec2 p, float width) { return vec2(min(0.5 * p.x, 0.5 - 0.5 / width), p.y); }
vec2 depth_point(vec2 p, float width) { return vec2(max(0.5 + 0.5 * p.x, 0.5 + 0.5 / width), p.y); }
)glsl";

const char* const kSampleRGBA = R"glsl(
uniform sampler2D DiffuseTexture;

vec4 sample_colour(vec2 p)
{
    return texture(DiffuseTexture, colour_point(p, float(textureSize(DiffuseTexture, 0).x)));
}
float sample_depth(vec2 p)
{
    return texture(DiffuseTexture, depth_point(p, float(textureSize(DiffuseTexture, 0).x))).r;
}
)glsl";

const char* const kSampleYUV = R"glsl(
uniform sampler2D YTexture;
uniform sampler2D UTexture;
uniform sampler2D VTexture;

vec4 sample_colour(vec2 p)
{
    float y = texture(YTexture, colour_point(p, float(textureSize(YTexture, 0).x))).r;
    float u = texture(UTexture, colour_point(p, float(textureSize(UTexture, 0).x))).r;
    float v = texture(VTexture, colour_point(p, float(textureSize(VTexture, 0).x))).r;
    return vec4(yuv_to_rgb(y, u, v), 1.0);
}
float sample_depth(vec2 p)
{
    float y = texture(YTexture, depth_point(p, float(textureSize(YTexture, 0).x))).r;
    return yuv_luma(y);
}
)glsl";

// Texels are fetched, never filtered: the halves need no margin.
const char* const kSampleUYVY = R"glsl(
vec4 sample_colour(vec2 p)
{
    vec3 yuv = uyvy_pixel(uyvy_pixel_at(vec2(0.5 * p.x, p.y)));
    return vec4(yuv_to_rgb(yuv.x, yuv.y, yuv.z), 1.0);
}
float sample_depth(vec2 p)
{
    return yuv_luma(uyvy_pixel(uyvy_pixel_at(vec2(0.5 + 0.5 * p.x, p.y))).x);
}
)glsl";

// coeff.x weighs what the layer shows everywhere, coeff.y what it shows inside its depth
// limits: the first layer (1, 0, 0, 0) is the picture's backdrop, each further layer (0, 1, 0, 0)
// adds the part at its depth. The alternative layouts have a background quad behind them, so
// there every layer shows its own depth only.
const char* const kDepthFragmentBody = R"glsl(
in vec2 VSUV;

uniform vec2 DepthLimits;
uniform vec4 coeff;

out vec4 Color;

void main()
{
    vec2 p = vec2(fract(VSUV.x), clamp(VSUV.y, 0.0, 1.0));
    vec4 colour = sample_colour(p);
    float depth = sample_depth(p);
    bool inside = depth >= DepthLimits.x && depth <= DepthLimits.y;
#if BACKDROP_LAYER
    float keep = inside ? coeff.x + coeff.y : coeff.x;
#else
    float keep = inside ? coeff.x + coeff.y : 0.0;
#endif
    if (keep <= 0.0)
        discard;
    Color = vec4(colour.rgb, colour.a * min(keep, 1.0));
}
)glsl";

// The frame's colour half on the background quad (its texture transform halves u).
const char* const kBackgroundFragment = R"glsl(
in vec2 VSUV;
uniform sampler2D DiffuseTexture;
out vec4 Color;

void main()
{
    Color = texture(DiffuseTexture, VSUV);
}
)glsl";

// UYVY to RGBA into a target twice the texture's width, pixel for pixel: the texture transform
// the previous draw left must not move it.
const char* const kUYVYToRGBAFragment = R"glsl(
out vec4 Color;

void main()
{
    vec3 yuv = uyvy_pixel(ivec2(gl_FragCoord.xy));
    Color = vec4(yuv_to_rgb(yuv.x, yuv.y, yuv.z), 1.0);
}
)glsl";

// The mean of four frames of the target's size, pixel for pixel.
const char* const kAverageFragment = R"glsl(
uniform sampler2D general_0;
uniform sampler2D general_1;
uniform sampler2D general_2;
uniform sampler2D general_3;
out vec4 Color;

void main()
{
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    Color = 0.25 * (texelFetch(general_0, pixel, 0) + texelFetch(general_1, pixel, 0) +
                    texelFetch(general_2, pixel, 0) + texelFetch(general_3, pixel, 0));
}
)glsl";

std::string depth_fragment(const char* sampling, bool backdrop, bool yuv, bool uyvy)
{
    std::string text = kVersion;
    text += backdrop ? "#define BACKDROP_LAYER 1\n" : "#define BACKDROP_LAYER 0\n";
    if (yuv)
        text += kYUVToRGBGlsl;
    if (uyvy)
        text += kUYVYPixel;
    return text + kHalves + sampling + kDepthFragmentBody;
}

} // namespace

std::vector<DipartiteShaderSource> DipartiteShaderSources()
{
    const std::string version = kVersion;
    return {
        {"depth_paper_tiger", Shaders::Vertex, version + kDepthVertex},
        {"depth_paper_tiger", Shaders::Fragment, depth_fragment(kSampleRGBA, true, false, false)},
        {"YUV_depth_paper_tiger", Shaders::Fragment, depth_fragment(kSampleYUV, true, true, false)},
        {"UYVY_depth_paper_tiger", Shaders::Fragment, depth_fragment(kSampleUYVY, true, true, true)},
        {"pprmd_depth_paper_tiger", Shaders::Fragment, depth_fragment(kSampleRGBA, false, false, false)},
        {"UYUV", Shaders::Fragment, version + kYUVToRGBGlsl + kUYVYPixel + kUYVYToRGBAFragment},
        {"pprmd_background", Shaders::Fragment, version + kBackgroundFragment},
        {"avg_4", Shaders::Fragment, version + kAverageFragment},
    };
}
