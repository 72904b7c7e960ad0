// The program installed as a user installs it: `cmake --install` into a prefix of its own, the
// installed copy (not the build tree's) started on a maker display and driven through the
// README's first use; and the Debian package that `cpack` makes of the build.
#include <gtest/gtest.h>

#include <cstdio>

#include "MakerDisplay.h"
#include "ProgramRig.h"
#include "ReadmeFirstUse.h"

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
                             "share/applications/veyra-kavrin.desktop", "share/icons/hicolor/22x22/apps/veyra-kavrin.png"})
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    EXPECT_FALSE(fs::exists(prefix / "bin/Resources")) << "the resources belong in share/";

    MakerDisplay display(kScreenW, kScreenH);
    ASSERT_TRUE(display.error.empty()) << display.error;
    Home home;
    unsigned events = 0;
    const unsigned rest = write_settings_on_free_ports(home, &events);
    Program program(home, {}, false, "notify", display.environment(), program_file.string());
    ASSERT_TRUE(program.wait_ready()) << home.log_text();

    // The README's defaults, as this run has them: its ports, and the installed resources for
    // those of a package (installed under /usr).
    run_readme_first_use(readme_first_use(read_file(KAVRIN_README_PATH)), home.path("first-use"),
                         {{"127.0.0.1:33334", "127.0.0.1:" + std::to_string(rest)},
                          {"127.0.0.1:9724", "127.0.0.1:" + std::to_string(events)},
                          {"/usr/share/veyra-kavrin/", (prefix / "share/veyra-kavrin/").string()}});

    const fs::path entry = home.path("VeyraKavrin.desktop");
    Program verb(home, {"/register_autostart", entry.string()}, false, "verb", {}, program_file.string());
    EXPECT_EQ(verb.wait_exit(30s), std::optional<int>(0));
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("Exec=\"" + fs::canonical(program_file).string() + "\"\n"), std::string::npos) << text;

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(10s), std::optional<int>(0));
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
