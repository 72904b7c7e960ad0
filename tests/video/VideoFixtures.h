#pragma once
// Video files made by the ffmpeg command-line tool at test time, once per program, in a folder
// removed at exit; FFmpeg's own decode of a file for comparison; the process logger's text.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace videotest {

// ffmpeg -nostdin -y -loglevel error <args>, killed after `timeout`. "" on success, else why.
std::string run_ffmpeg(const std::vector<std::string>& args,
                       std::chrono::seconds timeout = std::chrono::seconds(120));

// The file `name` in the program's fixture folder, made from `args` (input options, then
// output options; the output path is appended) the first time it is asked for. Fails the
// calling test with ffmpeg's message and returns "" when it cannot be made.
std::string fixture(const std::string& name, const std::vector<std::string>& args);

// A fresh path in the program's fixture folder (nothing made).
std::string scratch_path(const std::string& name);

// The first decoded frame of `file` as raw `pix_fmt` bytes (planes packed, no padding).
std::string ffmpeg_first_frame(const std::string& file, const std::string& pix_fmt);

// Everything the process logger wrote so far (it is released, which flushes it). Release it
// once before the logging under test, so that a logger made in another home is not the one used.
std::string process_log();

// 64 x 48 test pattern input options: `frames` frames at `rate`.
std::vector<std::string> pattern(int frames, int rate = 30, const std::string& size = "64x48");

// Decodes DXT1 blocks (width and height multiples of 4) into RGBA.
std::vector<uint8_t> decode_dxt1(const uint8_t* blocks, unsigned width, unsigned height);

} // namespace videotest
