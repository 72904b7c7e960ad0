// Which kind of source a path becomes, and the still source's remote copies.
#include <gtest/gtest.h>

#include "PlaylistFakes.h"
#include "TempDir.h"
#include "gpu/Image.h"
#include "media/FrameSourceFactory.h"
#include "media/StillFrameSource.h"

namespace {

using testsupport::TempDir;

TEST(MediaExtension, ClassifiesPaths)
{
    struct Case {
        std::string path;
        bool uri_aware;
        std::string extension;
    };
    // Results are lower-cased and taken after the last dot, so archive.tar.gz gives "gz". With
    // nothing after a dot, the whole path comes back in lower case, less a trailing dot:
    // "/m/NoDot" gives "/m/nodot" and "/m/ends." gives "/m/ends".
    const Case cases[] = {
        {"/m/Photo.JPG", false, "jpg"},
        {"/m/scan.TIFF", true, "tiff"},
        {"http://host/a_qs5x9.png", false, "png"},
        {"http://host/a_qs5x9.png", true, "uri"},
        {"HTTPS://HOST/B.PNG", true, "uri"},
        {"file:///m/a.png", true, "png"},
        {"/m/archive.tar.gz", false, "gz"},
        {"/m/NoDot", true, "/m/nodot"},
        {"/m/ends.", false, "/m/ends"},
        {"", true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Extension(c.path, c.uri_aware), c.extension) << c.path << " uri_aware " << c.uri_aware;
}

class SourceFactoryTest : public ::testing::Test {
protected:
    // Uses EXPECT_EQ because a gtest ASSERT needs a function returning void; if the save fails,
    // the path is still returned and the test goes on.
    std::string png(const std::string& name)
    {
        auto image = Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 8, 6);
        const auto path = (dir.path() / name).string();
        EXPECT_EQ(image->SaveImage(path, true), Completion);
        return path;
    }
    // gtest builds a new fixture for each test, so each test starts with its own directory object.
    TempDir dir;
};

TEST_F(SourceFactoryTest, StillExtensionsMakeStillSourcesAndTheRestGoesToTheVideoSource)
{
    const auto still_png = png("a.png");
    const auto upper = dir.path() / "B.TIFF";
    // PNG bytes under an upper-case TIFF name: creation must accept the extension in either case
    // and not refuse content of another format.
    std::filesystem::copy_file(still_png, upper);
    dir.write("clip.mp4", "not really");
    dir.write("clip.webm", "not really");
    struct Case {
        std::string path;
        bool still;
    };
    // What the video maker answers for the others is its own (5 for a missing local file); here
    // only that they are not still sources, and that a code of 0 comes with a source.
    const Case cases[] = {
        {still_png, true},
        {upper.string(), true},
        {(dir.path() / "clip.mp4").string(), false},
        {(dir.path() / "clip.webm").string(), false},
        {(dir.path() / "missing.png").string(), false},
        {"http://127.0.0.1:1/none.png", false}, // no cache, no copy: not a still
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Starts out as a still source so that a factory which fails without resetting it is
        // caught: for missing.png the cast below would then find a still where none is expected.
        std::shared_ptr<IFrameSource> out = std::make_shared<StillFrameSource>(still_png, nullptr);
        const Results result = FrameSourceFactory::instance(c.path, out);
        EXPECT_EQ(dynamic_cast<StillFrameSource*>(out.get()) != nullptr, c.still);
        // Code and pointer must agree both ways: success without a source fails here, and so does
        // an error that leaves one behind.
        EXPECT_EQ(result == Completion, out != nullptr);
        if (c.still) {
            EXPECT_EQ(result, Completion);
        }
        // The cast check would also pass with a video source, so the missing file must leave the
        // pointer empty as well.
        if (c.path.find("missing") != std::string::npos) {
            EXPECT_FALSE(out) << "nothing to show there";
        }
    }
}

TEST_F(SourceFactoryTest, StillSourceCreationAnswers)
{
    std::shared_ptr<IFrameSource> out;
    EXPECT_EQ(StillFrameSource::instance((dir.path() / "missing.png").string(), out), FileNotFound);
    EXPECT_FALSE(out);
    auto cache = std::make_shared<playlisttest::FakeFileCache>();
    EXPECT_EQ(StillFrameSource::instance("http://host/none.png", out, cache), FileNotFound)
        << "a URI the cache has no copy of";
    EXPECT_EQ(StillFrameSource::instance("http://host/none.png", out, nullptr), FileNotFound)
        << "no cache: no copy";
    EXPECT_FALSE(out);
    auto image = Image::CreatePattern(IMAGE_PATTERN_WHITE, 4, 4);
    ASSERT_EQ(StillFrameSource::instance(image, "generated", out), Completion);
    std::wstring path;
    out->path(path);
    EXPECT_EQ(path, L"generated");
    // Without a name argument the source reports an empty path, and the source made just before is
    // replaced.
    ASSERT_EQ(StillFrameSource::instance(image, out), Completion);
    out->path(path);
    EXPECT_EQ(path, L"");
    EXPECT_EQ(out->final_construct(cache), FileNotFound) << "an image in memory has no file to prepare";
    // The image came with no showing time, so this is the default of 20 s.
    long long duration = 0;
    EXPECT_EQ(out->duration_ms(duration), Completion);
    EXPECT_EQ(duration, 20000);
}

TEST_F(SourceFactoryTest, PreparingAndDeconstructing)
{
    const auto path = png("p_qs2x3a0.5.png");
    std::shared_ptr<IFrameSource> out;
    ASSERT_EQ(StillFrameSource::instance(path, out), Completion);
    auto cache = std::make_shared<playlisttest::FakeFileCache>();
    // Preparing and deconstructing must alternate: deconstructing before any preparation, or
    // preparing twice in a row, answers Aborted.
    EXPECT_EQ(out->deconstruct(), Aborted);
    EXPECT_EQ(out->final_construct(cache), Completion) << "a local still needs no cache";
    EXPECT_EQ(out->final_construct(cache), Aborted);
    // The size is that of the whole picture, 8 by 6, although the name carries 2x3; it is not
    // divided into tiles of 4 by 2.
    uint32_t width = 0, height = 0;
    out->width(width);
    out->height(height);
    EXPECT_EQ(width, 8u);
    EXPECT_EQ(height, 6u);
    EXPECT_EQ(out->deconstruct(), Completion);
    EXPECT_EQ(out->final_construct(nullptr), Completion);
    std::filesystem::remove(path);
    // Needed before the last call: a source still prepared would answer Aborted, hiding that each
    // preparation looks for the file again.
    out->deconstruct();
    EXPECT_EQ(out->final_construct(cache), FileNotFound);
}

TEST_F(SourceFactoryTest, ARemoteStillReopensTheCopyItWasGivenAndLoadsTheWayUpOfItsFormat)
{
    auto cache = std::make_shared<playlisttest::FakeFileCache>();
    // Colour bars are not symmetric top to bottom: a flip would show.
    auto bars = Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 16, 12);
    for (const std::string format : {"png", "tga", "bmp", "jpg"}) {
        SCOPED_TRACE(format);
        const auto local = (dir.path() / ("local_qs5x9." + format)).string();
        ASSERT_EQ(bars->SaveImage(local, true), Completion);
        // The cache's copy has a digest for a name.
        const auto copy = dir.path() / ("0123456789abcdef_" + format);
        std::filesystem::copy_file(local, copy, std::filesystem::copy_options::overwrite_existing);
        const std::wstring uri = L"http://127.0.0.1/media/remote_qs5x9." + utf8_to_wide_lossy(format);
        cache->map(uri, copy);
        std::shared_ptr<IFrameSource> remote, near;
        ASSERT_EQ(FrameSourceFactory::instance(wide_to_utf8_lossy(uri), remote, cache), Completion);
        ASSERT_EQ(FrameSourceFactory::instance(local, near), Completion);
        // Taken after creation, which may ask the cache; from here on the count must not move,
        // neither at the first preparation nor at the one after deconstructing.
        const int asked = cache->asked;
        ASSERT_EQ(remote->final_construct(cache), Completion);
        ASSERT_EQ(near->final_construct(cache), Completion);
        EXPECT_EQ(cache->asked, asked) << "preparing reopens the copy found at creation";
        remote->deconstruct();
        ASSERT_EQ(remote->final_construct(cache), Completion);
        EXPECT_EQ(cache->asked, asked);
        uint32_t width = 0;
        remote->width(width);
        EXPECT_EQ(width, 16u);
    }
}

} // namespace
