#pragma once
// Shared fixture of the GPU object tests: a headless llvmpipe context with the engine's table
// current on the test thread, the process log redirected into a temporary folder so that tests
// can read what was logged, and a destructor list installed as the release poster.
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "HeadlessGL.h"
#include "TempDir.h"
#include "core/CommandQueue.h"
#include "linux/SDLGLContext.h"
#include "gpu/GpuRelease.h"
#include "gpu/IGLContext.h"
#include "gpu/OpenGLEncapsulation.h"
#include "shell/ClassFactory.h"

namespace gputest {

// A table bound to its own headless context, current on the calling thread.
struct GLSurface {
    explicit GLSurface(int width = 16, int height = 16) : context(width, height), table(OpenGLEncapsulation::instance())
    {
        table->SetOpenGLContext(static_cast<IGLContext*>(&context.context()));
        table->MakeCurrent();
    }
    testsupport::HeadlessGL context;
    std::shared_ptr<OpenGLEncapsulation> table;
};

class GpuFixture : public testsupport::XdgHomeTest {
protected:
    void SetUp() override
    {
        ClassFactory::release_logger();
        surface = std::make_unique<GLSurface>();
        gl = surface->table;
        queue = std::make_shared<CommandQueue>();
        SetGpuReleasePoster(DestructorListPoster(queue));
    }
    void TearDown() override
    {
        queue->execute_destructors_in_render_thread(nullptr);
        SetGpuReleasePoster({});
        ClassFactory::release_logger();
    }

    // Everything logged so far (the logger is flushed by releasing it).
    std::string logged()
    {
        ClassFactory::release_logger();
        std::string text;
        const auto folder = state_home() / "Veyra";
        if (!std::filesystem::exists(folder))
            return text;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            text += bytes.str();
        }
        return text;
    }

    // Names of GL objects are plain numbers: ask the GL directly whether one is a texture.
    bool is_texture(GLuint name) { return gl->IsTexture(name) == GL_TRUE; }

    std::unique_ptr<GLSurface> surface;
    std::shared_ptr<OpenGLEncapsulation> gl;
    std::shared_ptr<CommandQueue> queue;
};

inline unsigned name_of(void* handle)
{
    return *static_cast<unsigned*>(handle);
}

} // namespace gputest
