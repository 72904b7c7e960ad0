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
};

// The values of the shared GLSL's uniforms: rgb = f((yuv - offset) * scale) with
// R = Y + coefficients[0]·V, G = Y − coefficients[1]·U − coefficients[2]·V, B = Y + coefficients[3]·U.
struct YUVUniforms {
    float coefficients[4];
    float offset[3];
    float scale[3];
};

// Unspecified members are taken as BT.601 and limited range.
YUVUniforms yuv_uniforms(YUVConversion conversion);

// Sets the uniforms on `program` (made current): 0, or 2 when it declares none of them.
Results set_yuv_uniforms(Program& program, YUVConversion conversion);

// GLSL declaring the uniforms, `vec3 yuv_to_rgb(float y, float u, float v)` and
// `float yuv_luma(float y)` (luma alone, 0..1: a depth read from a Y plane).
extern const char* const kYUVToRGBGlsl;
