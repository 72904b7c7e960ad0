// PNG stills whose chunks claim more than the file holds, or more than a picture needs, fail
// their load at once as a broken file does, without the memory the claim asks for.
#include <gtest/gtest.h>

#include <time.h>

#include <fstream>
#include <sstream>
#include <string>

#include "PlaylistFakes.h"
#include "PngChunks.h"
#include "RecordingLogger.h"
#include "TempDir.h"
#include "core/Helpers.h"
#include "media/FrameSourceFactory.h"
#include "shell/ClassFactory.h"

namespace {

using namespace testsupport;

long status_kib(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

// The process's peak resident size counts from here.
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// CPU time of the calling thread: what the load itself costs, whatever else the machine runs.
double thread_cpu_ms()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// 57 bytes: a 1 x 1 header, then a chunk of `type` that declares 1 GiB and holds 16 bytes of it.
std::string claims_a_gigabyte(const std::string& type)
{
    return kPngSignature + png_header(1, 1, 2) + png_be32(1u << 30) + type + std::string("Title\0", 6) +
           std::string(10, 'x');
}

std::string whole_picture()
{
    std::string rows;
    for (int y = 0; y < 8; ++y)
        rows += std::string(1, '\0') + std::string(8 * 3, char(y * 30));
    return kPngSignature + png_header(8, 8, 2) + png_pixels(rows) + png_end();
}

class HostileStill : public ::testing::Test {
protected:
    void SetUp() override { ClassFactory::set_logger(logger); }
    void TearDown() override { ClassFactory::set_logger(nullptr); }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<playlisttest::FakeFileCache> cache = std::make_shared<playlisttest::FakeFileCache>();
    TempDir dir;
};

TEST_F(HostileStill, AChunkPastTheEndOrAHugeAncillaryChunkFailsAtOnceWithoutItsMemory)
{
    struct Case {
        std::string name;
        std::string bytes;
    };
    std::vector<Case> cases;
    for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT", "pCAL", "sCAL"})
        cases.push_back({std::string("huge_") + type, claims_a_gigabyte(type)});
    // Under the ancillary limit, but longer than the file.
    const std::string short_text = png_chunk("tEXt", std::string("Title\0short", 11), 4u << 20);
    cases.push_back({"past_the_end", kPngSignature + png_header(1, 1, 2) + short_text});
    const std::string picture = whole_picture();
    cases.push_back({"cut_in_its_pixels", picture.substr(0, picture.size() - 20)});

    for (const auto& c : cases) {
        if (c.name.rfind("huge_", 0) == 0) {
            EXPECT_EQ(c.bytes.size(), 57u) << c.name;
        }
        const std::string local = dir.write(c.name + ".png", c.bytes).string();
        const std::string uri = "http://127.0.0.1/media/" + c.name + ".png";
        cache->map(utf8_to_wide_lossy(uri), local);
        // As a user's still meets it: a local file, or the copy of a remote one.
        for (const std::string& path : {local, uri}) {
            SCOPED_TRACE(path);
            std::shared_ptr<IFrameSource> source;
            ASSERT_EQ(FrameSourceFactory::instance(path, source, cache), Completion);
            reset_peak();
            const long before = status_kib("VmRSS:");
            const double started = thread_cpu_ms();
            const Results loaded = source->final_construct(cache);
            const double spent = thread_cpu_ms() - started;
            const long peak = status_kib("VmHWM:");
            EXPECT_NE(loaded, Completion);
            EXPECT_LT(spent, 100.0) << "ms of CPU time to refuse it";
            EXPECT_LT(peak - before, 16 * 1024) << "KiB more at the peak";
            const std::string warning = "Unable to load " + path + "; it counts as shown";
            EXPECT_TRUE(logger->has(ILogger::Warning, utf8_to_wide_lossy(warning)));
        }
    }
    // The picture the cut one came from loads.
    std::shared_ptr<IFrameSource> sound;
    ASSERT_EQ(FrameSourceFactory::instance(dir.write("whole.png", picture).string(), sound, cache), Completion);
    EXPECT_EQ(sound->final_construct(cache), Completion);
}

} // namespace
