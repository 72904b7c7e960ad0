#pragma once
// The lenticular interleaving program, built from the embedded shader set and drawn over a
// full-screen quad into an RGBA8 target, with its uniforms set directly (as the lenticular
// filter will). For the golden tests and the benchmark.
#include <memory>
#include <string>

#include "GLTestKit.h"
#include "ReferenceInterleaver.h"

namespace testsupport {

class InterleaverPass {
public:
    // Throws when the program does not build. `fragment` names another fragment source of the
    // set (a specialisation); empty takes the general program for the texture kind.
    InterleaverPass(OpenGLEncapsulation& gl, QuiltTexture texture, const std::string& fragment = {});
    ~InterleaverPass();

    void set_quilt(const RGBA8Image& quilt);
    // Draws into a width x height target (made or reused) and waits for the GPU.
    void draw(const LenticularUniforms& uniforms, int width, int height);
    RGBA8Image read();

private:
    OpenGLEncapsulation& gl_;
    QuiltTexture texture_;
    GLuint program_ = 0;
    GLuint quilt_ = 0;
    int quilt_width_ = 0, quilt_height_ = 0;
    std::unique_ptr<FullScreenQuad> quad_;
    std::unique_ptr<ColorTarget> target_;
    int target_width_ = 0, target_height_ = 0;
};

} // namespace testsupport
