// The program as a user meets it: from the tree, and installed by `cmake --install` into a prefix
// of its own, started on a maker display and driven through the README's first use as it is
// typed; and the Debian package that `cpack` makes of the build.
#include <gtest/gtest.h>

#include <cstdio>

#include "MakerDisplay.h"
#include "ProgramRig.h"
#include "ReadmeFirstUse.h"
#include "gpu/Image.h"

namespace {

using namespace e2etest;

constexpr int kScreenW = 1536, kScreenH = 2048; // the README's readback shows this size

// What `command` prints on standard output, and whether it ended with status 0.
std::pair<std::string, bool> command_output(const std::string& command)
{
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {text, false};
    char buffer[4096];
    while (const size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, got);
    return {text, ::pclose(pipe) == 0};
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The README's first use against `program` on a maker display: every answer as the README shows
// it, the wait for the event within 10 s, and a display that shows something.
void expect_readme_first_use_works(const std::string& program_file)
{
    MakerDisplay display(kScreenW, kScreenH);
    ASSERT_TRUE(display.error.empty()) << display.error;
    Home home;
    unsigned events = 0;
    const unsigned rest = write_settings_on_free_ports(home, &events);
    Program program(home, {}, false, "notify", display.environment(), program_file);
    ASSERT_TRUE(program.wait_ready()) << home.log_text();

    const auto steps = readme_first_use(read_file(KAVRIN_README_PATH));
    const fs::path folder = home.path("first-use");
    const auto took = run_readme_first_use(steps, folder,
                                           {{"127.0.0.1:33334", "127.0.0.1:" + std::to_string(rest)},
                                            {"127.0.0.1:9724", "127.0.0.1:" + std::to_string(events)}});
    bool waited = false;
    for (size_t i = 0; i < took.size(); ++i)
        if (steps[i].command.rfind("wait", 0) == 0) {
            waited = true;
            EXPECT_LT(took[i], 10.0) << "$ " << steps[i].command;
        }
    EXPECT_TRUE(waited) << "the README waits for its subscriber";

    const std::string png = read_file(folder / "display.png");
    const auto picture = Image::LoadImage(FILE_IMAGE_PNG, reinterpret_cast<const unsigned char*>(png.data()),
                                          static_cast<unsigned long>(png.size()), true);
    ASSERT_TRUE(picture) << "display.png is no PNG";
    const unsigned char* pixels = picture->ImageData();
    const size_t bytes = size_t(picture->Width()) * picture->Height() * 4;
    size_t lit = 0;
    for (size_t at = 0; at < bytes; at += 4)
        lit += pixels[at] > 16 || pixels[at + 1] > 16 || pixels[at + 2] > 16;
    EXPECT_GT(lit, bytes / 4 / 2) << "display.png is (mostly) black" << home.log_text();

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(10s), std::optional<int>(0));
}

TEST(E2eInstallTest, TheProgramFromTheTreeRunsTheReadmesFirstUseAsTyped)
{
    expect_readme_first_use_works(kProgram);
}

TEST(E2eInstallTest, TheInstalledProgramRunsTheReadmesFirstUseAndStartsItselfAtLogin)
{
    TempDir installed;
    const fs::path prefix = installed.path() / "usr";
    const auto [log, done] = command_output(std::string(KAVRIN_CMAKE_COMMAND) + " --install " +
                                            quoted(KAVRIN_BUILD_DIR) + " --prefix " + quoted(prefix) + " 2>&1");
    ASSERT_TRUE(done) << log;
    const fs::path program_file = prefix / "bin/VeyraKavrin";
    for (const char* file : {"bin/VeyraKavrin", "share/veyra-kavrin/tray-icon.png",
                             "share/veyra-kavrin/default-quilt_qs5x9a1.78.jpg", "lib/udev/rules.d/60-veyra-kavrin.rules",
                             "share/applications/veyra-kavrin.desktop", "share/icons/hicolor/22x22/apps/veyra-kavrin.png",
                             "share/doc/veyra-kavrin/README.md"})
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    EXPECT_FALSE(fs::exists(prefix / "bin/Resources")) << "the resources belong in share/";

    expect_readme_first_use_works(program_file.string());

    Home home;
    const fs::path entry = home.path("VeyraKavrin.desktop");
    Program verb(home, {"/register_autostart", entry.string()}, false, "verb", {}, program_file.string());
    EXPECT_EQ(verb.wait_exit(30s), std::optional<int>(0));
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("Exec=\"" + fs::canonical(program_file).string() + "\"\n"), std::string::npos) << text;
}

TEST(E2eInstallTest, TheDebianPackageHoldsTheProgramItsFilesAndTheLibraryAndNamesWhatTheyLink)
{
    TempDir out;
    const auto [log, done] = command_output(std::string(KAVRIN_CPACK_COMMAND) + " -G DEB --config " +
                                            quoted(fs::path(KAVRIN_BUILD_DIR) / "CPackConfig.cmake") + " -B " +
                                            quoted(out.path()) + " 2>&1");
    ASSERT_TRUE(done) << log;
    fs::path package;
    for (const auto& file : fs::directory_iterator(out.path()))
        if (file.path().extension() == ".deb")
            package = file.path();
    ASSERT_FALSE(package.empty()) << log;
    EXPECT_EQ(package.filename(), "veyra-kavrin_2.4.10_amd64.deb") << "the README installs it by this name";

    const auto [depends, read] = command_output("dpkg-deb -f " + quoted(package) + " Depends");
    ASSERT_TRUE(read);
    for (const char* library : {"libc6", "libsdl2-2.0-0", "libavcodec59", "libavformat59", "libfreeimage3",
                                "libnng1", "libgtk-3-0", "libayatana-appindicator3-1", "libhidapi-hidraw0",
                                "libturbojpeg0", "libgl1-mesa-dri"})
        EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;

    const auto [files, listed] = command_output("dpkg-deb -c " + quoted(package));
    ASSERT_TRUE(listed);
    for (const char* file : {"./usr/bin/VeyraKavrin", "./usr/share/veyra-kavrin/tray-icon.png",
                             "./usr/share/veyra-kavrin/default-quilt_qs5x9a1.78.jpg",
                             "./usr/lib/udev/rules.d/60-veyra-kavrin.rules",
                             "./usr/share/applications/veyra-kavrin.desktop", "./usr/lib/libkavrin_inproc.so",
                             "./usr/include/kavrin_inproc.h", "./usr/lib/pkgconfig/kavrin_inproc.pc"})
        EXPECT_NE(files.find(std::string(file) + "\n"), std::string::npos) << file << " in\n" << files;
}

} // namespace
