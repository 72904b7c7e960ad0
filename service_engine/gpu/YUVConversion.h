#pragma once
// How a YUV picture becomes RGB: the colour matrix and the range a frame is tagged with, the
// uniforms of the programs that convert it, and the GLSL those programs share.
// Thread: values and pure functions; the uniform setter runs on the render thread.
#include <cstdint>

#include "core/Results.h"

class Program;

// Unspecified is what an untagged stream gives: BT.601.
enum YUVMatrix : uint8_t {
    YUV_MATRIX_UNSPECIFIED = 0,
    YUV_MATRIX_BT601 = 1,
    YUV_MATRIX_BT709 = 2,
    YUV_MATRIX_BT2020 = 3, // non-constant luminance
    YUV_MATRIX_SMPTE240M = 4,
    YUV_MATRIX_FCC = 5,
    YUV_MATRIX_YCGCO = 6,
};

// Primaries other than the display's are converted in linear light; unspecified is shown as is.
enum YUVPrimaries : uint8_t {
    YUV_PRIMARIES_DISPLAY = 0, // BT.709 / sRGB, and the BT.601 sets, shown as they are
    YUV_PRIMARIES_BT2020 = 1,
};

// The curve a frame's RGB is encoded with; read only when its primaries are converted.
enum YUVTransfer : uint8_t {
    YUV_TRANSFER_BT709 = 0, // also BT.601 and BT.2020's, and what an untagged stream gets
    YUV_TRANSFER_SRGB = 1,
    YUV_TRANSFER_GAMMA22 = 2,
    YUV_TRANSFER_GAMMA28 = 3,
    YUV_TRANSFER_LINEAR = 4,
    YUV_TRANSFER_SMPTE240M = 5,
};

// Unspecified is limited range unless the pixel format says full (see the frame's rule).
enum YUVRange : uint8_t {
    YUV_RANGE_UNSPECIFIED = 0,
    YUV_RANGE_LIMITED = 1, // luma 16..235, chroma 16..240 of 255
    YUV_RANGE_FULL = 2,    // 0..255
};

struct YUVConversion {
    YUVMatrix matrix = YUV_MATRIX_UNSPECIFIED;
    YUVRange range = YUV_RANGE_UNSPECIFIED;
    YUVPrimaries primaries = YUV_PRIMARIES_DISPLAY;
    YUVTransfer transfer = YUV_TRANSFER_BT709;
};

// The values of the shared GLSL's uniforms: rgb = f((yuv - offset) * scale) with
// R = Y + coefficients[0]·V + cross[0]·U, G = Y − coefficients[1]·U − coefficients[2]·V,
// B = Y + coefficients[3]·U + cross[1]·V (cross is zero but for YCgCo). When transfer[3] is not
// zero that RGB is decoded to linear light by the curve v < transfer[0] ? v / transfer[1] :
// ((v + transfer[2]) / (1 + transfer[2]))^transfer[3], taken to the display's primaries by the
// rows of `gamut`, and encoded again with BT.709's curve.
struct YUVUniforms {
    float coefficients[4];
    float cross[2];
    float offset[3];
    float scale[3];
    float transfer[4];
    float gamut[3][3];
};

// Unspecified members are taken as BT.601 and limited range.
YUVUniforms yuv_uniforms(YUVConversion conversion);

// Sets the uniforms on `program` (made current): 0, or 2 when it declares none of them.
Results set_yuv_uniforms(Program& program, YUVConversion conversion);

// GLSL declaring the uniforms, `vec3 yuv_to_rgb(float y, float u, float v)` and
// `float yuv_luma(float y)` (luma alone, 0..1: a depth read from a Y plane).
extern const char* const kYUVToRGBGlsl;
