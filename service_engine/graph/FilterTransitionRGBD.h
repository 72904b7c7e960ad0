#pragma once
// The RGB-D to quilt pass: turns one picture holding a colour half and a depth half into a
// quilt. A flat grid, lifted along the viewing axis by the depth half, is drawn once per view
// from a row of cameras spanning 14 degrees, each view into its own tile of the bound target.
// Thread: the thread that renders the pass's renderer (the render thread, or a client's thread
// for a client-driven window). The class-wide grid and its GPU names are shared by every
// instance in every renderer and guarded by one class-wide mutex, held for the geometry set-up
// and the draws and by ClearStaticData; everything per instance is that thread's alone.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Variant.h"
#include "core/jMath.h"
#include "graph/FilterTransition.h"

class OpenGLEncapsulation;
class IPassRenderer;
class RenderTarget;

class FilterTransitionRGBD : public FilterTransition {
public:
    // The cameras and projections kept per instance: columns x rows may not exceed it.
    static constexpr int kMaxViews = 128;

    // With `own_context`, each execution draws in a context made for it (see PassContext), so
    // that the renderer's context keeps nothing of a quilt that one picture needs once; without
    // one to be had, or without it, in the renderer's context.
    explicit FilterTransitionRGBD(const std::wstring& name, bool own_context = false);

    // One quilt from the source's picture into the bound destination, with the parameter map of
    // the source place's own frame source (else of the renderer's current source, which feeds a
    // render-target source such as "RGBA_VIEW"): 0 drawn; 2 the source has no frame, texture or
    // size; 7 the net has no RGBA texture, there is no parameter map, the renderer does not
    // offer the pass operations (IPassRenderer) or has no context, or the parameters lie
    // outside the pass's range (no columns or rows, more than kMaxViews views, a quilt side
    // below one pixel, a depth layout other than 0 to 3); 3 when the RGB-D program cannot be
    // made.
    Results execute_transition(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                               std::shared_ptr<FilterPlace> source, std::shared_ptr<FilterPlace> destination) override;
    // Makes the RGB-D program on first use (without a place, the renderer's RGBA program when it
    // has one) and makes it the renderer's current program: 0; 7 without a net or a renderer
    // with the pass operations; 3 when no program can be made.
    Results activate_program(std::shared_ptr<FilterNet> net, std::shared_ptr<IFilterRenderer> renderer,
                             std::shared_ptr<FilterPlace> place, bool flag) override;

    // Drawing the quilt in slices, one per execution, each going on from the view the last one
    // stopped at: as many views as `work` units allow (a view costs its grid vertices and its
    // tile's pixels), at least one. The first slice clears the quilt and its depth, the others
    // draw over what the earlier ones left. 0, the default, draws every view in each execution.
    void set_slice_work(uint64_t work) { slice_work_ = work; }
    // After an execution: the views it drew (0 when it drew none), and whether the quilt is
    // complete (the next execution starts a new one).
    int views_drawn() const { return views_drawn_; }
    bool quilt_complete() const { return next_view_ == 0; }
    // The values of a parameter map that shape the quilt, as the pass reads them (a missing key
    // as its default): maps with equal values give the same quilt.
    static std::vector<uint32_t> quilt_inputs(const VariantMap& parameters);
    // In its own context the first slice clears the quilt itself: a clear in the renderer's
    // context would keep the quilt there.
    bool clears_outputs() const override { return next_view_ == 0 && !own_context_; }

    // Empties the grid, so that the next execution builds it and its GPU buffers again; the GPU
    // names made so far are handed to the destructor list of the context that made them.
    static void ClearStaticData();
    // The grid of the renderer's context goes the same way, and the CPU copy with the last one:
    // a renderer that converts nothing more need not keep them.
    static void ReleaseGrid(IPassRenderer& renderer);

    // The class-wide grid, guarded by the class-wide mutex (read without it only while no pass
    // runs): (x, y) per vertex, row after row, room for 513 x 513 vertices of which 512 x 512
    // are written; three indices a triangle.
    static std::vector<float> _verts;
    static std::vector<uint32_t> _indices;
    // The grid's vertex array and buffers in the context that drew last.
    static uint32_t _vrt_id;
    static uint32_t VBO;
    static uint32_t _idx_id;
    static int32_t indices_count;

protected:
    // The steps of execute_transition, in its order; from SetupGeometryBuffers on they run with
    // the class-wide mutex held. Setup gives 7 for parameters outside the pass's range and then
    // leaves the fields as they were.
    Results Setup(const VariantMap& parameters, uint32_t source_width, uint32_t source_height);
    void SetupGeometryBuffers(OpenGLEncapsulation& gl);
    void PrepareCameras();
    void SetupShaderUniforms(OpenGLEncapsulation& gl, unsigned source_texture);
    void RenderRGBDMesh(OpenGLEncapsulation& gl, uint32_t vertex_array);
    // SetupShaderUniforms and RenderRGBDMesh into `target`, in a pass context when one can be
    // made (the grid's buffers get a vertex array there), else in the renderer's.
    void DrawMeshInPassContext(OpenGLEncapsulation& gl, RenderTarget& target, unsigned source_texture);
    // How many views the slice from `first` draws.
    int32_t slice_views(int32_t first) const;
    void DrawView(OpenGLEncapsulation& gl, int view);
    // Fills the class-wide grid; called by SetupGeometryBuffers while it is empty.
    static void BuildPlaneMesh();

private:
    // This unit's entry-point table onto the renderer's context (class-wide mutex held); empty
    // without a context.
    static std::shared_ptr<OpenGLEncapsulation> context_table(IPassRenderer& renderer);

    nv::matrix4f view_matrices_[kMaxViews];
    nv::matrix4f projection_matrices_[kMaxViews];
    float content_aspect_;
    float device_aspect_;
    float frame_scale_;
    uint32_t depth_inversion_;
    uint32_t chroma_depth_;
    float depthiness_;
    float depth_cutoff_;
    float depth_offset_;
    float search_start_offset_;
    float focus_;
    uint32_t depth_location_ = 0;
    int32_t columns_ = 1;
    int32_t rows_ = 1;
    int32_t view_count_ = 1;
    int32_t tile_width_ = 0;
    int32_t tile_height_ = 0;
    int32_t quilt_width_ = 0;
    int32_t quilt_height_ = 0;
    const bool own_context_;
    uint64_t slice_work_ = 0;
    int32_t next_view_ = 0;   // the first view of the next execution
    int32_t views_drawn_ = 0; // by the last execution
};
