#pragma once
// A texture implemented through the renderer's OpenGL entry-point table. Only the OpenGL back
// end constructs it. Thread: the render thread with the renderer's context current for every
// operation, except that the last reference may go on any thread: `Uninitialize` only posts
// the deletion to the destructor list, which runs it in the context that made the texture.
#include <memory>

#include "gpu/Texture.h"

class OpenGLEncapsulation;

class OpenGLTexture : public Texture {
public:
    // A texture the engine allocates (GL_TEXTURE_2D) at `Initialize`.
    OpenGLTexture(std::shared_ptr<OpenGLEncapsulation> table, unsigned width, unsigned height, PixelFormats format,
                  unsigned columns, unsigned rows, float aspect, ::Organization organization);
    // Wraps a texture name that someone else owns; never allocated or deleted here.
    OpenGLTexture(std::shared_ptr<OpenGLEncapsulation> table, unsigned name, unsigned width, unsigned height,
                  PixelFormats format, unsigned columns, unsigned rows, float aspect, ::Organization organization,
                  TextureTypes type);
    ~OpenGLTexture() override;

    void* NativeHandle() override { return &name_; }
    // 0 when allocated (or external), 2 when it already has a name, for a format it cannot
    // allocate, or when the GL refused the storage (the name is then deleted again).
    Results Initialize() override;
    // Posts the deletion of the name; 1 (Pending) in every case.
    Results Uninitialize() override;
    Results Update(unsigned x, unsigned y, unsigned width, unsigned height, unsigned pitch, PixelFormats format,
                   void* data, unsigned columns, unsigned rows, float aspect, ::Organization organization) override;
    Results readback(std::shared_ptr<Image>& image) override;

    bool External() const { return external_; }

private:
    bool external_ = false;
    unsigned name_ = 0;
    std::shared_ptr<OpenGLEncapsulation> table_; // set at construction, never changed
};
