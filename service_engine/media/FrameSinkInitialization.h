#pragma once
// What a video-file sink is to write: filled by the encode and sync verbs, then read-only once
// handed to the sink factory.
#include <cstdint>
#include <string>

class FrameSinkInitialization {
public:
    std::string destination_path;        // the video file; its extension chooses the container
    std::string crf;                     // quality text passed on by the verbs; unused by the sink
    std::string encoder;                 // "h264", "h265", "vp8" or "vp9"
    float fps = 0.0f;                    // frames per second of the output
    uint32_t width = 0;                  // size of the pictures given to encode
    uint32_t height = 0;
    std::string pixel_format;            // FFmpeg pixel-format name of the coded video
    bool widen_subsampled_chroma = true; // doubles the coded width for horizontally halved chroma
};
