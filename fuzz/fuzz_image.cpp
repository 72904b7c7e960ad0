// Still-image bytes for the loader. Built once for every kind (the first byte picks the declared
// type, 0: detect from the bytes) and once per decoder (FUZZ_IMAGE_FORMAT: an even first byte
// declares that type, an odd one detects it), so that each decoder gets runs of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gpu/Image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
#ifdef FUZZ_IMAGE_FORMAT
    const FileImageFormat kind = data[0] & 1 ? FILE_IMAGE_UNKNOWN : FUZZ_IMAGE_FORMAT;
#else
    static const FileImageFormat kinds[] = {FILE_IMAGE_UNKNOWN, FILE_IMAGE_PNG, FILE_IMAGE_JPEG, FILE_IMAGE_BMP,
                                            FILE_IMAGE_TARGA,   FILE_IMAGE_GIF, FILE_IMAGE_TIFF};
    const FileImageFormat kind = kinds[data[0] % (sizeof kinds / sizeof kinds[0])];
#endif
    if (auto image = Image::LoadImage(kind, data + 1, size - 1, data[0] & 0x80)) {
        if (image->ByteSize() != uint64_t(image->Width()) * image->Height() * 4)
            std::abort();
    }
    return 0;
}
