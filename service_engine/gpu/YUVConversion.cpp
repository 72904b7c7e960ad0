#include "gpu/YUVConversion.h"

#include "gpu/Program.h"

namespace {

struct LumaWeights {
    float red, blue; // Kr, Kb; green takes the rest
};

LumaWeights weights_of(YUVMatrix matrix)
{
    switch (matrix) {
    case YUV_MATRIX_BT709: return {0.2126f, 0.0722f};
    case YUV_MATRIX_BT2020: return {0.2627f, 0.0593f};
    default: return {0.299f, 0.114f};
    }
}

} // namespace

YUVUniforms yuv_uniforms(YUVConversion conversion)
{
    const auto [kr, kb] = weights_of(conversion.matrix);
    const float kg = 1.0f - kr - kb;
    YUVUniforms u{};
    u.coefficients[0] = 2.0f * (1.0f - kr);
    u.coefficients[1] = 2.0f * kb * (1.0f - kb) / kg;
    u.coefficients[2] = 2.0f * kr * (1.0f - kr) / kg;
    u.coefficients[3] = 2.0f * (1.0f - kb);
    // Chroma is centred on 128 of 255 in either range.
    const float chroma_zero = 128.0f / 255.0f;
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
    const bool any = coefficients == Completion || offset == Completion || scale == Completion;
    return any ? Completion : Failure;
}

const char* const kYUVToRGBGlsl = R"glsl(
uniform vec4 YUVCoefficients; // R from V, G from U, G from V, B from U: the frame's matrix
uniform vec3 YUVOffset;       // black and the chroma zero of the frame's range
uniform vec3 YUVScale;        // the frame's range stretched to 0..1

vec3 yuv_to_rgb(float y, float u, float v)
{
    vec3 c = (vec3(y, u, v) - YUVOffset) * YUVScale;
    return vec3(c.x + YUVCoefficients.x * c.z, c.x - YUVCoefficients.y * c.y - YUVCoefficients.z * c.z,
                c.x + YUVCoefficients.w * c.y);
}

float yuv_luma(float y)
{
    return clamp((y - YUVOffset.x) * YUVScale.x, 0.0, 1.0);
}
)glsl";
