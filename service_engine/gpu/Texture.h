#pragma once
// The abstract GPU texture with its quilt layout and the multipass (banded) upload. Only the
// OpenGL back end constructs the concrete class; everyone else holds this type.
// Thread: the render thread owns it (uploads, readback, the pending bands and image, which are
// not locked); its last reference may be dropped on any thread (the release is posted).
#include <cstdint>
#include <list>
#include <memory>
#include <utility>

#include "core/Results.h"
#include "gpu/Image.h"
#include "gpu/QuiltSource.h"
#include "gpu/PixelFormats.h"

// The texture target, as an OpenGL constant.
enum TextureTypes : unsigned int {
    TEXTURE_TYPE_2D = 3553,        // GL_TEXTURE_2D: every texture the engine makes itself
    TEXTURE_TYPE_RECTANGLE = 34037, // GL_TEXTURE_RECTANGLE: wrapped client textures
};

class Texture : public QuiltSource {
public:
    Texture() = default;
    Texture(unsigned width, unsigned height, PixelFormats format, unsigned columns, unsigned rows, float aspect,
            ::Organization organization, TextureTypes type);
    ~Texture() override = default;

    int GetQuiltDimensions(unsigned& columns, unsigned& rows, float& aspect) override;
    void SetQuiltSettings(unsigned columns, unsigned rows, float aspect) override;

    // Points at the native object (for OpenGL the 32-bit texture name).
    virtual void* NativeHandle() = 0;
    virtual Results Initialize() = 0;
    virtual Results Uninitialize() = 0;
    // Uploads a rectangle of rows `pitch` bytes apart and takes over the data's quilt layout.
    virtual Results Update(unsigned x, unsigned y, unsigned width, unsigned height, unsigned pitch,
                           PixelFormats format, void* data, unsigned columns, unsigned rows, float aspect,
                           ::Organization organization) = 0;
    // Reads the texture into `image`, which must be an RGBA image of the texture's size.
    virtual Results readback(std::shared_ptr<Image>& image) = 0;

    // Splits `image` into `passes` bands of rows appended to the pending ones (the last takes
    // the remainder); the image replaces any pending one. 7 for a null image or no passes.
    virtual Results QueueMultipassUpdate(std::shared_ptr<Image> image, unsigned long passes);
    // Uploads the oldest pending band: 8 while bands remain, 0 when done (or nothing pending),
    // 3 for an image format it cannot band (band stays), or the failed upload's result.
    virtual Results UpdateNextPass();

    unsigned Width() const { return width_; }
    unsigned Height() const { return height_; }
    PixelFormats Format() const { return format_; }
    ::Organization Organization() const { return organization_; }
    unsigned Columns() const { return columns_; }
    unsigned Rows() const { return rows_; }
    float Aspect() const { return aspect_; }
    TextureTypes Type() const { return type_; }

    // Pending bands as (first row, row count), oldest first.
    const std::list<std::pair<uint32_t, uint32_t>>& PendingBands() const { return pending_bands_; }

protected:
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    PixelFormats format_ = PF_NONE;
    ::Organization organization_ = ORGANIZATION_FRAME;
    std::shared_ptr<Image> pending_image_;
    std::list<std::pair<uint32_t, uint32_t>> pending_bands_;
    uint32_t columns_ = 1;
    uint32_t rows_ = 1;
    float aspect_ = 1.0f;
    TextureTypes type_ = TEXTURE_TYPE_2D;
};
