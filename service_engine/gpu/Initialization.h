#pragma once
// The render settings a window hands to its renderer, with its calibration copy.
// Thread: the window fills it on the main thread before Renderer::Initialize; afterwards only
// the renderer's GL thread writes it (width and height follow the display's resolution), and
// other threads read the fields that never change after Initialize.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "displays/ICalibration.h"

class Clock;

struct Initialization {
    bool threaded = true;              // set by the window: render on the shared render thread
    void* gl_context = nullptr;        // set by the window: its own context (an IGLContext* here)
    void* shared_gl_context = nullptr; // set by the window: the client's context (in-process)
    void* metal_device = nullptr;      // set by the window: the client's device (in-process)
    int64_t width = 0;                 // output size in pixels; the GL thread follows resolution
    int64_t height = 0;                //   changes of the display
    std::shared_ptr<Clock> clock;      // set by the window: its frame clock
    std::atomic<uint32_t> display_index{0}; // set by the window; moved with its display when the order changes
    std::wstring font_path;            // on-screen display font; emptied by Initialize when absent
    bool statistics_overlay = false;   // the window leaves it false

    // Calibration copy, set by the window when its display has a calibration; read-only after.
    bool lenticular = false;
    float pitch = 10.0f;
    float slope = 0.5f;
    float center = 0.0f;
    int32_t screen_width = 0;
    int32_t screen_height = 0;
    float file_pitch = 0.0f;
    float DPI = 0.0f;
    float flip_x = 0.0f;
    float file_slope = 0.0f;
    std::vector<SubpixelCell> subpixel_cells;
    int32_t cell_pattern_mode = 0;
    std::wstring serial;
};
