/*
 * Turns a frame's colour tags into shader uniforms and supplies the GLSL that uses them. The
 * matrix tag chooses the coefficients, the range tag the offset and scale, and BT.2020 primaries
 * add a decoding curve and a gamut matrix. The setter writes these values by name into the
 * program, so its names and the GLSL declarations have to agree.
 */
#include "gpu/YUVConversion.h"

#include "gpu/Program.h"

namespace {

struct LumaWeights {
    float red, blue; // Kr, Kb; green takes the rest
};

// YCgCo falls to the default too; its coefficients are replaced afterwards, and the BT.601 weights
// merely keep the division by green's share valid.
LumaWeights weights_of(YUVMatrix matrix)
{
    switch (matrix) {
    case YUV_MATRIX_BT709: return {0.2126f, 0.0722f};
    case YUV_MATRIX_BT2020: return {0.2627f, 0.0593f};
    case YUV_MATRIX_SMPTE240M: return {0.212f, 0.087f};
    case YUV_MATRIX_FCC: return {0.30f, 0.11f};
    default: return {0.299f, 0.114f};
    }
}

struct Curve {
    float cut, slope, offset, exponent; // see YUVUniforms::transfer
};

// The pure power curves have cut 0, so no value clamped to 0..1 falls below it and the straight
// part is never chosen. Their slope is still 1 because the shader computes that division for both
// outcomes.
Curve curve_of(YUVTransfer transfer)
{
    switch (transfer) {
    case YUV_TRANSFER_SRGB: return {0.04045f, 12.92f, 0.055f, 2.4f};
    case YUV_TRANSFER_GAMMA22: return {0.0f, 1.0f, 0.0f, 2.2f};
    case YUV_TRANSFER_GAMMA28: return {0.0f, 1.0f, 0.0f, 2.8f};
    case YUV_TRANSFER_LINEAR: return {0.0f, 1.0f, 0.0f, 1.0f};
    case YUV_TRANSFER_SMPTE240M: return {0.0913f, 4.0f, 0.1115f, 1.0f / 0.45f};
    // The two parts meet at the cut: 0.081 / 4.5 = 0.018 in linear light.
    default: return {0.081f, 4.5f, 0.099f, 1.0f / 0.45f};
    }
}

// Linear BT.2020 RGB to linear BT.709 RGB, by rows.
constexpr float kBT2020ToBT709[3][3] = {
    {1.660491f, -0.587641f, -0.072850f},
    {-0.124550f, 1.132900f, -0.008349f},
    {-0.018151f, -0.100579f, 1.118730f},
};

} // namespace

YUVUniforms yuv_uniforms(YUVConversion conversion)
{
    const auto [kr, kb] = weights_of(conversion.matrix);
    const float kg = 1.0f - kr - kb;
    YUVUniforms u{};
    // Derived from the luma weights: BT.601, with green 0.587, gives about 1.402, 0.344, 0.714 and
    // 1.772.
    u.coefficients[0] = 2.0f * (1.0f - kr);
    u.coefficients[1] = 2.0f * kb * (1.0f - kb) / kg;
    u.coefficients[2] = 2.0f * kr * (1.0f - kr) / kg;
    u.coefficients[3] = 2.0f * (1.0f - kb);
    if (conversion.matrix == YUV_MATRIX_YCGCO) { // U holds Cg, V holds Co
        // With these values the shared formula becomes R = Y - Cg + Co, G = Y + Cg and B = Y - Cg
        // - Co; the -1 in the second place turns green's subtraction into an addition.
        u.coefficients[0] = 1.0f;
        u.coefficients[1] = -1.0f;
        u.coefficients[2] = 0.0f;
        u.coefficients[3] = -1.0f;
        u.cross[0] = u.cross[1] = -1.0f;
    }
    // Otherwise the curve stays zeroed, and its exponent of 0 makes the shader skip the
    // linear-light step.
    if (conversion.primaries == YUV_PRIMARIES_BT2020) {
        const Curve c = curve_of(conversion.transfer);
        u.transfer[0] = c.cut;
        u.transfer[1] = c.slope;
        u.transfer[2] = c.offset;
        u.transfer[3] = c.exponent;
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                u.gamut[r][k] = kBT2020ToBT709[r][k];
    }
    // Chroma is centred on 128 of 255 in either range.
    const float chroma_zero = 128.0f / 255.0f;
    // Unspecified takes the limited branch. There luma 235 becomes (235 - 16) / 219 = 1 and chroma
    // 240 becomes (240 - 128) / 224 = 0.5.
    if (conversion.range == YUV_RANGE_FULL) {
        u.offset[0] = 0.0f;
        u.scale[0] = u.scale[1] = u.scale[2] = 1.0f;
    } else {
        u.offset[0] = 16.0f / 255.0f;
        u.scale[0] = 255.0f / 219.0f;
        u.scale[1] = u.scale[2] = 255.0f / 224.0f;
    }
    u.offset[1] = u.offset[2] = chroma_zero;
    return u;
}

Results set_yuv_uniforms(Program& program, YUVConversion conversion)
{
    const YUVUniforms u = yuv_uniforms(conversion);
    program.SetActive();
    const Results coefficients = program.UpdateUniform4f("YUVCoefficients", u.coefficients[0], u.coefficients[1],
                                                         u.coefficients[2], u.coefficients[3]);
    const Results offset = program.UpdateUniform3f("YUVOffset", u.offset[0], u.offset[1], u.offset[2]);
    const Results scale = program.UpdateUniform3f("YUVScale", u.scale[0], u.scale[1], u.scale[2]);
    // Set for every frame: the program may have shown a frame of other tags before.
    program.UpdateUniform2f("YUVCross", u.cross[0], u.cross[1]);
    program.UpdateUniform4f("YUVTransfer", u.transfer[0], u.transfer[1], u.transfer[2], u.transfer[3]);
    const char* const rows[] = {"YUVGamutR", "YUVGamutG", "YUVGamutB"};
    for (int r = 0; r < 3; ++r)
        program.UpdateUniform3f(rows[r], u.gamut[r][0], u.gamut[r][1], u.gamut[r][2]);
    // One of these three is enough, since a program that calls yuv_luma alone needs no
    // coefficients and the linker may drop them. The results of the other uniforms do not count.
    const bool any = coefficients == Completion || offset == Completion || scale == Completion;
    return any ? Completion : Failure;
}

// The text has no #version line, and mix with a boolean selector needs GLSL 1.30 or ES 3.00, so
// the including shader must supply one. The clamp before pow matters because a negative base is
// undefined, and converted YUV can leave 0..1. Without a curve yuv_to_rgb returns its result
// unclamped.
const char* const kYUVToRGBGlsl = R"glsl(
uniform vec4 YUVCoefficients; // R from V, G from U, G from V, B from U: the frame's matrix
uniform vec3 YUVOffset;       // black and the chroma zero of the frame's range
uniform vec3 YUVScale;        // the frame's range stretched to 0..1
uniform vec2 YUVCross;        // R from U, B from V: YCgCo's alone
uniform vec4 YUVTransfer;     // the frame's curve: cut, slope, offset, exponent; exponent 0 leaves it
uniform vec3 YUVGamutR, YUVGamutG, YUVGamutB; // the frame's primaries to the display's, linear

vec3 yuv_to_display(vec3 rgb)
{
    vec3 e = clamp(rgb, 0.0, 1.0);
    vec3 curved = pow((e + YUVTransfer.z) / (1.0 + YUVTransfer.z), vec3(YUVTransfer.w));
    vec3 linear = mix(curved, e / YUVTransfer.y, lessThan(e, vec3(YUVTransfer.x)));
    linear = clamp(vec3(dot(YUVGamutR, linear), dot(YUVGamutG, linear), dot(YUVGamutB, linear)), 0.0, 1.0);
    return mix(1.099 * pow(linear, vec3(0.45)) - 0.099, 4.5 * linear, lessThan(linear, vec3(0.018)));
}

vec3 yuv_to_rgb(float y, float u, float v)
{
    vec3 c = (vec3(y, u, v) - YUVOffset) * YUVScale;
    vec3 rgb = vec3(c.x + YUVCoefficients.x * c.z + YUVCross.x * c.y,
                    c.x - YUVCoefficients.y * c.y - YUVCoefficients.z * c.z,
                    c.x + YUVCoefficients.w * c.y + YUVCross.y * c.z);
    return YUVTransfer.w > 0.0 ? yuv_to_display(rgb) : rgb;
}

float yuv_luma(float y)
{
    return clamp((y - YUVOffset.x) * YUVScale.x, 0.0, 1.0);
}
)glsl";
