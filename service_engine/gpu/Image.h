#pragma once
// The CPU pixel buffer: decoded stills, video planes, read-backs, glyphs and test patterns.
// Made on any thread and handed on by shared pointer once filled; size and format never change.
// `mutex_` guards the buffer pointer only (and is held for a whole encode); pixel contents are
// ordered by hand-off between threads.
// It sits with the GPU objects, which upload from and read back into it; its file loaders and
// savers are defined with the codecs, in graph/ImageFiles.cpp (the GPU layer uses none of them).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "core/Results.h"
#include "gpu/QuiltSource.h"
#include "gpu/PixelFormats.h"

enum ImagePatterns : unsigned int {
    IMAGE_PATTERN_COLOR_BARS = 0,
    IMAGE_PATTERN_FADED_WHITE = 1,
    IMAGE_PATTERN_WHITE = 2,
};

// Still-image file types, numbered as FreeImage's format identifiers; -1 for none (and, for the
// memory loader, "detect from the bytes").
enum FileImageFormat : int {
    FILE_IMAGE_UNKNOWN = -1,
    FILE_IMAGE_BMP = 0,
    FILE_IMAGE_ICO = 1,
    FILE_IMAGE_JPEG = 2,
    FILE_IMAGE_JNG = 3,
    FILE_IMAGE_KOALA = 4,
    FILE_IMAGE_LBM = 5,
    FILE_IMAGE_MNG = 6,
    FILE_IMAGE_PBM = 7,
    FILE_IMAGE_PBMRAW = 8,
    FILE_IMAGE_PCD = 9,
    FILE_IMAGE_PCX = 10,
    FILE_IMAGE_PGM = 11,
    FILE_IMAGE_PGMRAW = 12,
    FILE_IMAGE_PNG = 13,
    FILE_IMAGE_PPM = 14,
    FILE_IMAGE_PPMRAW = 15,
    FILE_IMAGE_RAS = 16,
    FILE_IMAGE_TARGA = 17,
    FILE_IMAGE_TIFF = 18,
    FILE_IMAGE_WBMP = 19,
    FILE_IMAGE_PSD = 20,
    FILE_IMAGE_CUT = 21,
    FILE_IMAGE_XBM = 22,
    FILE_IMAGE_XPM = 23,
    FILE_IMAGE_DDS = 24,
    FILE_IMAGE_GIF = 25,
    FILE_IMAGE_HDR = 26,
    FILE_IMAGE_FAXG3 = 27,
    FILE_IMAGE_SGI = 28,
    FILE_IMAGE_EXR = 29,
    FILE_IMAGE_J2K = 30,
    FILE_IMAGE_JP2 = 31,
    FILE_IMAGE_PFM = 32,
    FILE_IMAGE_PICT = 33,
    FILE_IMAGE_RAW = 34,
    FILE_IMAGE_WEBP = 35,
    FILE_IMAGE_JXR = 36,
};

// The type named by the path's extension (the text after the last "."), compared in lower case.
FileImageFormat GetImageFormat(const std::string& path);
// The still format that bytes, or a regular file, begin with, whatever the name: PNG, JPEG, BMP,
// GIF, TIFF or TGA, the only ones the loaders decode; FILE_IMAGE_UNKNOWN for anything else.
FileImageFormat DetectImageFormat(const unsigned char* bytes, unsigned long length);
FileImageFormat DetectImageFileFormat(const std::string& path);

class Image : public QuiltSource {
public:
    // Largest width or height an image may have. Larger sizes (from a client's file header, say)
    // give an image without pixels rather than a huge or wrapped allocation.
    static constexpr unsigned kMaxSide = 16384;
    // Largest image file (or encoded buffer) the loaders read; larger ones are refused unread.
    static constexpr uint64_t kMaxInputBytes = uint64_t(512) << 20;

    // Allocates height x Pitch() zeroed bytes. When a side exceeds kMaxSide or the memory cannot
    // be had, the image is 0 x 0 with no buffer.
    Image(unsigned width, unsigned height, PixelFormats format, ::Organization organization, unsigned columns,
          unsigned rows, float aspect);
    ~Image() override = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // True when an image of that size fits the limits above.
    static bool SizeAllowed(uint64_t width, uint64_t height);

    unsigned Width() const { return width_; }
    unsigned Height() const { return height_; }
    PixelFormats Format() const { return format_; }
    ::Organization Organization() const { return organization_; }
    unsigned Columns() const { return columns_; }
    unsigned Rows() const { return rows_; }
    float Aspect() const { return aspect_; }
    unsigned Channels() const;
    unsigned Pitch() const;
    // height x pitch, in 64 bits.
    uint64_t ByteSize() const { return uint64_t(height_) * Pitch(); }
    // Callers fill pixels in place through this pointer; null for an image without pixels.
    unsigned char* ImageData();

    int GetQuiltDimensions(unsigned& columns, unsigned& rows, float& aspect) override;
    void SetQuiltSettings(unsigned columns, unsigned rows, float aspect) override;

    // The rows in reverse order, in the same format. Empty for block-compressed formats and
    // format 0, whose rows are not pixel rows.
    std::shared_ptr<Image> Flip();
    // A new RGBA test image; empty for an unknown pattern.
    static std::shared_ptr<Image> CreatePattern(ImagePatterns pattern, unsigned width, unsigned height);
    // Mean absolute byte difference as a percentage of full scale, 0 to 100; 100 for missing
    // inputs or different sizes or formats; 0 for two images without bytes.
    static float PercentDifference(std::shared_ptr<Image> a, std::shared_ptr<Image> b);

    // Loaders give an RGBA image, or an empty pointer on any failure. Only PNG, JPEG, BMP, GIF,
    // TIFF and TGA are decoded (a file's type from its extension, FILE_IMAGE_UNKNOWN bytes' from
    // their first bytes), each held to the size limits above before a pixel is allocated. flip
    // true: first row is the picture's top row. While the process is ending, file loads fail,
    // those under way within one read.
    static std::shared_ptr<Image> LoadImage(const std::wstring& path, bool flip);
    static std::shared_ptr<Image> LoadImage(const std::string& path, bool flip);
    static std::shared_ptr<Image> LoadImage(FileImageFormat type, const unsigned char* bytes, unsigned long length,
                                            bool flip);
    // Save as png, jpeg/jpg, tga or bmp (from the extension); 0 or 2. The first row becomes the
    // picture's top row. Formats without a pixel meaning for a file (0, compressed) give 2.
    Results SaveImage(const std::wstring& path, bool overwrite);
    Results SaveImage(const std::string& path, bool overwrite);
    Results SaveImage(std::string extension, FILE* stream);
    Results SaveImage(std::string extension, std::shared_ptr<unsigned char>& buffer, size_t& length);

private:
    struct FreeDeleter {
        void operator()(unsigned char* p) const;
    };

    unsigned height_ = 0;
    unsigned width_ = 0;
    unsigned columns_ = 1;
    unsigned rows_ = 1;
    float aspect_ = 1.0f;
    std::unique_ptr<unsigned char, FreeDeleter> data_;
    PixelFormats format_ = PF_NONE;
    ::Organization organization_ = ORGANIZATION_FRAME;
    std::mutex mutex_;
};
