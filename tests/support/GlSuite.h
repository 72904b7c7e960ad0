#pragma once
// One headless context, its entry-point table and a destructor list shared by every case of a
// parameterised GL suite; GPU releases of the cases run at the end of each case.
#include <gtest/gtest.h>

#include <memory>

#include "HeadlessGL.h"
#include "core/CommandQueue.h"
#include "linux/SDLGLContext.h"
#include "gpu/GpuRelease.h"
#include "gpu/IGLContext.h"
#include "gpu/OpenGLEncapsulation.h"

namespace testsupport {

template <typename Param>
class GlSuiteWithParam : public testing::TestWithParam<Param> {
protected:
    static void SetUpTestSuite()
    {
        context_ = std::make_unique<HeadlessGL>(8, 8);
        gl_ = OpenGLEncapsulation::instance();
        gl_->SetOpenGLContext(static_cast<IGLContext*>(&context_->context()));
        gl_->MakeCurrent();
        queue_ = std::make_shared<CommandQueue>();
        SetGpuReleasePoster(DestructorListPoster(queue_));
    }
    static void TearDownTestSuite()
    {
        queue_->execute_destructors_in_render_thread(nullptr);
        SetGpuReleasePoster({});
        gl_.reset();
        context_.reset();
    }
    void TearDown() override { queue_->execute_destructors_in_render_thread(nullptr); }

    static inline std::unique_ptr<HeadlessGL> context_;
    static inline std::shared_ptr<OpenGLEncapsulation> gl_;
    static inline std::shared_ptr<CommandQueue> queue_;
};

} // namespace testsupport
