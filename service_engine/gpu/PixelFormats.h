#pragma once
// Pixel formats and frame organisations shared by CPU images and GPU textures.
// Format values are the OpenGL enumerants where one exists.

enum PixelFormats : unsigned int {
    PF_NONE = 0,
    PF_HAPQ_COLOR = 1,         // block-compressed colour of Hap Q frames, one byte a pixel like DXT5
    PF_RED = 6403,             // GL_RED
    PF_RGB = 6407,             // GL_RGB
    PF_RGBA = 6408,            // GL_RGBA
    PF_BGRA = 32993,           // GL_BGRA
    PF_DXT1 = 33776,           // GL_COMPRESSED_RGB_S3TC_DXT1_EXT
    PF_DXT5 = 33779,           // GL_COMPRESSED_RGBA_S3TC_DXT5_EXT
    PF_SRGB = 35905,           // GL_SRGB8
    PF_SRGB_ALPHA = 35907,     // GL_SRGB8_ALPHA8
    PF_RGTC1 = 36283,          // GL_COMPRESSED_RED_RGTC1
    // Texture-only formats: an image of them has no pixels.
    PF_RGB10_A2 = 32857,       // GL_RGB10_A2, wrapped client textures only
    PF_R32F = 33326,           // GL_R32F, one float channel
    PF_RGBA32F = 34836,        // GL_RGBA32F
    PF_RGBA_INTEGER = 36249,   // GL_RGBA_INTEGER, wrapped client textures only
};

// How a frame's rows relate to the picture. Carried for the renderer.
enum Organization : unsigned int {
    ORGANIZATION_FRAME = 0,             // the whole picture
    ORGANIZATION_INTERLACED_TOP = 1,    // interlaced; the top field is rows 0, 2, 4, ...
    ORGANIZATION_INTERLACED_BOTTOM = 2, // interlaced; the bottom field is rows 1, 3, 5, ...
    ORGANIZATION_FIELD_TOP = 3,         // holds the even rows of an interlaced picture
    ORGANIZATION_FIELD_BOTTOM = 4,      // holds the odd rows of an interlaced picture
};
