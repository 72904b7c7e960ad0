/*
 * Runs the ffmpeg tool as a child process to make test videos and reference pictures, and decodes
 * DXT1 in software for comparison. The fixture and first-frame helpers build their argument lists
 * and pass them to run_ffmpeg, whose empty result means success; on an error they fail the current
 * test and return an empty string. Every file lands in one temporary folder shared by the whole
 * program. Fixtures keep their plain name there and are reused, while scratch files get a running
 * number and are new each time.
 */
#include "VideoFixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "TempDir.h"
#include "TemporaryHomeEnvironment.h"
#include "shell/ClassFactory.h"

extern char** environ;

namespace videotest {
namespace {

// Registered during static initialisation, hence before the tests run. GoogleTest takes ownership
// of the environment, so the pointer is never deleted here.
[[maybe_unused]] testing::Environment* const kHome =
    testing::AddGlobalTestEnvironment(new testsupport::TemporaryHomeEnvironment);

testsupport::TempDir& folder()
{
    static testsupport::TempDir dir;
    return dir;
}

} // namespace

std::string run_ffmpeg(const std::vector<std::string>& args, std::chrono::seconds timeout)
{
    std::vector<std::string> all = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, which must not change or go away before the spawn.
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errors = scratch_path("ffmpeg-errors.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Messages go to a file rather than a pipe, so nobody has to read along and a full pipe cannot
    // stall the child.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return "the ffmpeg command-line tool could not be started (install ffmpeg)";
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            kill(pid, SIGKILL);
            // The killed child is still waited for, since it would otherwise remain as a zombie.
            waitpid(pid, &status, 0);
            return "ffmpeg took too long";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child ended by a signal has no exit status and so counts as failed, like one with a
    // nonzero code.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    return "ffmpeg failed: " + testsupport::read_file(errors);
}

std::string scratch_path(const std::string& name)
{
    static std::mutex mutex;
    static int counter = 0;
    // The counter is shared by all callers, and its number keeps equal names apart: 1-first.raw,
    // then 2-first.raw.
    std::lock_guard lock(mutex);
    return (folder().path() / (std::to_string(++counter) + "-" + name)).string();
}

std::string fixture(const std::string& name, const std::vector<std::string>& args)
{
    static std::mutex mutex;
    static std::map<std::string, std::string> made;
    // Held while ffmpeg runs, so a second caller of the same name waits for the finished file.
    // scratch_path, called on the way, locks a mutex of its own.
    std::lock_guard lock(mutex);
    if (auto found = made.find(name); found != made.end())
        return found->second;
    const std::string path = (folder().path() / name).string();
    auto full = args;
    full.push_back(path);
    const std::string error = run_ffmpeg(full);
    if (!error.empty()) {
        ADD_FAILURE() << "fixture " << name << ": " << error;
        return "";
    }
    // Only a success is remembered; after a failure the next request tries again.
    made[name] = path;
    return path;
}

std::string ffmpeg_first_frame(const std::string& file, const std::string& pix_fmt)
{
    const std::string out = scratch_path("first.raw");
    const std::string error =
        run_ffmpeg({"-i", file, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", pix_fmt, out});
    if (!error.empty()) {
        ADD_FAILURE() << error;
        return "";
    }
    return testsupport::read_file(out);
}

std::string process_log()
{
    ClassFactory::release_logger();
    std::string all;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (!state || !std::filesystem::exists(state))
        return all;
    // The files come in no particular order, so callers can search the text but not rely on the
    // sequence across files.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(state))
        if (entry.is_regular_file())
            all += testsupport::read_file(entry.path());
    return all;
}

std::vector<std::string> pattern(int frames, int rate, const std::string& size)
{
    return {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + std::to_string(rate), "-frames:v",
            std::to_string(frames)};
}

std::vector<uint8_t> decode_dxt1(const uint8_t* blocks, unsigned width, unsigned height)
{
    std::vector<uint8_t> out(size_t(width) * height * 4);
    // Widens a 5:6:5 colour to 0..255, rounding down: a red of 16 becomes 16 * 255 / 31 = 131.
    const auto expand = [](uint16_t c, uint8_t rgb[3]) {
        rgb[0] = uint8_t(((c >> 11) & 31) * 255 / 31);
        rgb[1] = uint8_t(((c >> 5) & 63) * 255 / 63);
        rgb[2] = uint8_t((c & 31) * 255 / 31);
    };
    for (unsigned by = 0; by < height / 4; ++by)
        for (unsigned bx = 0; bx < width / 4; ++bx) {
            const uint8_t* b = blocks + (size_t(by) * (width / 4) + bx) * 8;
            const uint16_t c0 = uint16_t(b[0] | b[1] << 8), c1 = uint16_t(b[2] | b[3] << 8);
            uint8_t palette[4][4] = {};
            expand(c0, palette[0]);
            expand(c1, palette[1]);
            for (int k = 0; k < 3; ++k) {
                // The order of the two colours selects the block's mode. With the first larger
                // there are two blends, 255 and 0 giving 170 and 85; otherwise there is one
                // midpoint, and the last entry is black.
                if (c0 > c1) {
                    palette[2][k] = uint8_t((2 * palette[0][k] + palette[1][k]) / 3);
                    palette[3][k] = uint8_t((palette[0][k] + 2 * palette[1][k]) / 3);
                } else {
                    palette[2][k] = uint8_t((palette[0][k] + palette[1][k]) / 2);
                    palette[3][k] = 0;
                }
            }
            const uint32_t bits = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
            for (unsigned p = 0; p < 16; ++p) {
                // Two bits a pixel, lowest first, row by row: pixel 6 uses bits 12 and 13 and lies
                // in row 1, column 2.
                const uint8_t* c = palette[(bits >> (2 * p)) & 3];
                uint8_t* px = &out[((size_t(by) * 4 + p / 4) * width + bx * 4 + p % 4) * 4];
                px[0] = c[0], px[1] = c[1], px[2] = c[2], px[3] = 255;
            }
        }
    return out;
}

} // namespace videotest
