/*
 * Holds a texture's size, format and quilt layout, and spreads the upload of one image over
 * several passes. Queuing cuts the image into bands of rows, and each later call uploads the
 * oldest band through the derived class's Update. Bands and image are shared state: while bands
 * wait the image is held, and it is let go with the last of them.
 */
#include "gpu/Texture.h"

Texture::Texture(unsigned width, unsigned height, PixelFormats format, unsigned columns, unsigned rows, float aspect,
                 ::Organization organization, TextureTypes type)
    : width_(width), height_(height), format_(format), organization_(organization), columns_(columns), rows_(rows),
      aspect_(aspect), type_(type)
{
}

int Texture::GetQuiltDimensions(unsigned& columns, unsigned& rows, float& aspect)
{
    columns = columns_;
    rows = rows_;
    aspect = aspect_;
    return Completion;
}

void Texture::SetQuiltSettings(unsigned columns, unsigned rows, float aspect)
{
    columns_ = columns;
    rows_ = rows;
    aspect_ = aspect;
}

// With 1000 rows and 3 passes the bands are (0, 333), (333, 333) and (666, 334).
Results Texture::QueueMultipassUpdate(std::shared_ptr<Image> image, unsigned long passes)
{
    if (!image || passes == 0)
        return ErrorInParams;
    const uint64_t height = image->Height();
    // More passes than rows give empty bands and one last band of every row.
    const uint64_t band = height / passes;
    uint64_t start = 0;
    for (unsigned long i = 0; i + 1 < passes; ++i, start += band)
        pending_bands_.emplace_back(uint32_t(start), uint32_t(band));
    pending_bands_.emplace_back(uint32_t(start), uint32_t(height - start));
    pending_image_ = std::move(image);
    return Completion;
}

Results Texture::UpdateNextPass()
{
    if (pending_bands_.empty()) {
        pending_image_.reset();
        return Completion;
    }
    Image& image = *pending_image_;
    const PixelFormats format = image.Format();
    // Tested before the band is taken off the list, so a refused format leaves it pending.
    if (format != PF_RED && format != PF_RGBA && format != PF_BGRA)
        return NotImplemented;

    // Taken off before the upload, so a band whose upload fails is not tried again.
    const auto [start, count] = pending_bands_.front();
    pending_bands_.pop_front();
    Results result = Failure;
    // A band from an earlier, taller image queued before this one is not read past its end.
    if (uint64_t(start) + count <= image.Height() && image.ImageData()) {
        unsigned char* first = image.ImageData() + uint64_t(start) * image.Pitch();
        result = Update(0, start, image.Width(), count, image.Pitch(), format, first, image.Columns(), image.Rows(),
                        image.Aspect(), image.Organization());
    }
    if (pending_bands_.empty())
        pending_image_.reset();
    if (result != Completion)
        return result;
    return pending_bands_.empty() ? Completion : Incomplete;
}
