#pragma once
// The OpenGL colour-and-depth layered renderer: draws one colour-and-depth frame (RGBA, three
// YUV planes or UYVY) into a square quilt target of its own, a cylinder per depth layer in every
// tile. Made only by OpenGLRenderer::CreateDipartiteColorAndDepth.
// Thread: renders run on the GL thread of the owning renderer; the settings (base class) may be
// set from any thread. A whole common render holds the base's mutex; the UYVY ring and the
// averaged frame are the GL thread's alone. The last reference must be dropped on the GL thread:
// the targets and the mesh delete their GL objects directly.
#include <functional>
#include <list>
#include <memory>

#include "core/Results.h"
#include "graph/DipartiteColorAndDepth.h"

class ILogger;
class Mesh;
class OpenGLEncapsulation;
class IPassRenderer;
class Program;
class RenderTarget;

class OpenGLDipartiteColorAndDepth final : public DipartiteColorAndDepth {
public:
    // Keeps the arguments only; final_construct builds the GPU side.
    OpenGLDipartiteColorAndDepth(std::shared_ptr<OpenGLEncapsulation> gl, std::shared_ptr<IPassRenderer> renderer,
                                 unsigned width, unsigned height, unsigned columns, unsigned rows,
                                 ::DepthPosition depth_position);
    ~OpenGLDipartiteColorAndDepth() = default;

    // GL thread: builds the seven programs, the quilt target and the tile cylinder. 0; 7 for no
    // table or renderer, or a layout without a tile of at least one pixel; 2 when a program or
    // the target cannot be made. Each refusal is logged at Error in `log`.
    Results final_construct(ILogger& log);

    std::shared_ptr<Texture> RenderColorAndDepthToQuilt(std::shared_ptr<Texture> texture) override;
    std::shared_ptr<Texture> RenderColorAndDepthToQuiltYUV(std::shared_ptr<Texture> y, std::shared_ptr<Texture> u,
                                                           std::shared_ptr<Texture> v, YUVConversion conversion) override;
    std::shared_ptr<Texture> RenderColorAndDepthToQuiltUYVY(std::shared_ptr<Texture> texture,
                                                            YUVConversion conversion) override;
    ::DepthPosition DepthPosition() const override { return depth_position_; }
    unsigned Columns() const override { return columns_; }
    unsigned Rows() const override { return rows_; }
    unsigned Width() const override { return width_; }
    unsigned Height() const override { return height_; }

    // The common render: `before` and `after` (either may be empty) run first and last, inside
    // the lock. Returns the quilt target's texture.
    std::shared_ptr<Texture> RenderColorAndDepthToQuilt(const std::function<void()>& before,
                                                        const std::function<void()>& after);

    // GL thread: the average of the last UYVY frames; empty before the first of depth position
    // 5 or 6.
    std::shared_ptr<RenderTarget> AveragedFrame() const { return averaged_frame_; }

private:
    enum ProgramSlot { UYVYToRGBA, DepthRGBA, DepthYUV, DepthUYVY, DepthAlternative, Background, Average, kPrograms };

    bool alternative_layout() const { return depth_position_ == 5 || depth_position_ == 6; }
    Results build_programs(ILogger& log);
    // Converts the frame into the ring's newest target and averages the ring into the averaged
    // frame.
    void convert_and_average(const std::shared_ptr<Texture>& uyvy, YUVConversion conversion);
    // Makes the program of `slot` current with the conversion's uniforms.
    void use_yuv_program(ProgramSlot slot, YUVConversion conversion);
    void draw_full_screen_quad();

    const std::shared_ptr<OpenGLEncapsulation> gl_;
    const std::shared_ptr<IPassRenderer> renderer_;
    const ::DepthPosition depth_position_;
    const unsigned width_, height_, columns_, rows_;
    std::shared_ptr<Program> programs_[kPrograms];
    std::shared_ptr<RenderTarget> quilt_target_;
    std::list<std::shared_ptr<RenderTarget>> frame_ring_; // at most 4 converted frames, newest last
    std::shared_ptr<RenderTarget> averaged_frame_;
    std::shared_ptr<Mesh> mesh_;
};
