#pragma once
// One line of frame statistics (the frame rate and, when frames were dropped, their count)
// drawn in white over the top-left corner of a renderer's output.
// Thread: the owning renderer's render thread makes, uses and drops it (it holds GL objects:
// drop it there before the renderer releases its programs); no lock.
#include <cstddef>
#include <memory>
#include <string>

#include "core/Results.h"

class Program;
class RealtimeFont;
class IPassRenderer;

class OnScreenDisplay {
public:
    // The font from `font_path`; from the embedded font when the path is empty or does not
    // hold a font FreeType can open.
    OnScreenDisplay(std::shared_ptr<IPassRenderer> renderer, const std::wstring& font_path, unsigned pixel_size);
    // `bytes` must stay valid for the life of the overlay.
    OnScreenDisplay(std::shared_ptr<IPassRenderer> renderer, const unsigned char* bytes, std::size_t length,
                    unsigned pixel_size);
    virtual ~OnScreenDisplay();
    OnScreenDisplay(const OnScreenDisplay&) = delete;
    OnScreenDisplay& operator=(const OnScreenDisplay&) = delete;

    // Draws "<rate> FPS", with "  <count> DROPPED FRAMES" when frames were dropped, into the
    // renderer's current target, the line's top-left corner 100 pixels in from the output's
    // top-left corner. 0, or 2 when there was nothing it could draw (no program, no glyphs, no
    // texture, or the renderer is gone).
    Results Render(float frames_per_second, unsigned dropped_frames);

private:
    void make_program();

    // Weak: the renderer owns the overlay, and a strong pointer back would keep both alive.
    std::weak_ptr<IPassRenderer> renderer_;
    std::shared_ptr<Program> program_;
    std::shared_ptr<RealtimeFont> font_;
};
