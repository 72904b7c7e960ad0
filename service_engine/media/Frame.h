#pragma once
// One picture handed from a frame source to the renderer and its filter graph, and the bit set
// that says which kind of pixel layout it carries.
// Thread: filled by its producer (a decoder or the render thread), then handed on by shared
// pointer and only read; no lock.
#include <array>
#include <cstdint>
#include <memory>

#include "core/Results.h"
#include "gpu/YUVConversion.h"

class Image;
class PixelBuffer;
class Texture;

// FFmpeg pixel-format numbers that frames carry. Numbered as the producers of this system
// number them (an older libavutil); RGB0 marks the Hap texture path.
enum FramePixelFormat : int32_t {
    FRAME_PIX_FMT_NONE = -1,
    FRAME_PIX_FMT_YUV420P = 0,
    FRAME_PIX_FMT_YUV422P = 4,
    FRAME_PIX_FMT_YUV444P = 5,
    FRAME_PIX_FMT_YUVJ420P = 12,
    FRAME_PIX_FMT_YUVJ422P = 13,
    FRAME_PIX_FMT_YUVJ444P = 14,
    FRAME_PIX_FMT_UYVY422 = 15,
    FRAME_PIX_FMT_RGBA = 26,
    FRAME_PIX_FMT_BGRA = 28,
    FRAME_PIX_FMT_RGB0 = 121,
};

// Plane slots of a CPU frame.
enum FramePlane : unsigned {
    FRAME_PLANE_Y = 0,
    FRAME_PLANE_U = 1,
    FRAME_PLANE_V = 2,
    FRAME_PLANE_UYVY = 3,
    FRAME_PLANE_RGBA = 4,
    FRAME_PLANE_HAP_FIRST = 5, // 5 to 7: compressed texture payloads
    FRAME_PLANE_HAP_COLOR = 6,
    FRAME_PLANE_HAP_ALPHA = 7,
};

class Frame {
public:
    static constexpr unsigned kPlanes = 8;

    // A CPU frame: no planes, no textures, pixel format -1, playlist fields -1.
    Frame(uint64_t index, int64_t pts_ms, int64_t duration_ms);
    // A GPU frame around `texture`: RGBA, index 0, all times -1.
    explicit Frame(std::shared_ptr<Texture> texture);
    virtual ~Frame() = default;

    // 2 for a GPU frame, 0 for a CPU frame. Kinds 1 and 3 exist only in the size rules.
    virtual int32_t Type();
    virtual uint32_t gpu_interop_texture_width() { return 0; }
    virtual uint32_t gpu_interop_texture_height() { return 0; }
    virtual uint32_t gpu_interop_texture_pitch() { return 0; }
    virtual Results gl_update_texture_from_interop(std::shared_ptr<Texture>, std::shared_ptr<PixelBuffer>)
    {
        return NotImplemented;
    }
    // True when the frame's textures hold one picture for as long as the frame lives, so the same
    // frame shows the same picture whatever its time says (a still's).
    virtual bool fixed_picture() const { return false; }

    // The size of the picture the pixel format names; 0 when no rule matches.
    uint32_t Width();
    uint32_t Height();
    float Aspect();

    bool gpu_frame = false;                             // set by the constructor
    uint64_t index = 0;                                 // producer's running number
    int32_t pixel_format = FRAME_PIX_FMT_NONE;          // producer
    YUVMatrix color_matrix = YUV_MATRIX_UNSPECIFIED;    // producer, as the stream is tagged; YUV only
    YUVRange color_range = YUV_RANGE_UNSPECIFIED;       // producer, as the stream is tagged; YUV only
    YUVPrimaries color_primaries = YUV_PRIMARIES_DISPLAY; // producer, as the stream is tagged; YUV only
    YUVTransfer color_transfer = YUV_TRANSFER_BT709;    // producer, as the stream is tagged; YUV only
    std::array<std::shared_ptr<Image>, kPlanes> planes; // producer; see FramePlane
    int64_t external_data = 0;                          // unused by this system's producers
    uint32_t external_width = 0, external_height = 0;   // size of kind 1 only
    std::shared_ptr<Texture> source_texture;            // the picture on the GPU, if any
    std::shared_ptr<Texture> prelenticular_texture;     // already interleaved for the display
    int64_t pts_ms = -1;                                // on the source's play clock
    int64_t duration_ms = -1;                           // of the frame or the medium
    int64_t playlist_position_ms = -1;                  // set by a playlist; -1 outside one
    int64_t playlist_duration_ms = -1;                  // set by a playlist

private:
    struct Size {
        uint32_t width = 0, height = 0;
        float aspect = 0.0f;
    };
    Size picture_size();
};

// Pixel-layout bits of a frame.
using FrameSummary = uint32_t;
enum FrameSummaryBits : FrameSummary {
    FRAME_SUMMARY_UYVY = 0x1,
    FRAME_SUMMARY_FULL_RANGE_YUV = 0x2,
    FRAME_SUMMARY_PLANAR_YUV = 0x4,
    FRAME_SUMMARY_RGBA = 0x8,
    FRAME_SUMMARY_EXTERNAL = 0x10,
    FRAME_SUMMARY_RECTANGLE = 0x40,
};

// How the frame's YUV becomes RGB: its tags, an untagged range being full for the full-range
// pixel formats (12, 13, 14) and limited otherwise.
YUVConversion frame_yuv_conversion(const Frame& frame);

// Clears and fills `summary`; 7 for an empty frame or when no bit is set, else 0.
Results frame_summarize(const std::shared_ptr<Frame>& frame, FrameSummary& summary);
// True when a and b share a bit.
inline bool frame_summary_is(FrameSummary a, FrameSummary b) { return (a & b) != 0; }
