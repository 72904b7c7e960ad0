// The program installed as a user installs it: `cmake --install` into a prefix of its own, the
// installed copy (not the build tree's) started on a maker display and driven through the
// README's first use; and the Debian packages that `cpack` makes of the build, checked by
// lintian, unpacked, linked against and run.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "InstallRig.h"
#include "MakerDisplay.h"
#include "ProgramRig.h"
#include "ReadmeFirstUse.h"
#include "base64/base64.h"
#include "gpu/Image.h"

namespace {

using namespace e2etest;
using nlohmann::json;

constexpr int kScreenW = 1536, kScreenH = 2048; // the README's readback shows this size
// The suite looks up the package files by this version and expects it in the development package's
// exact dependency, so it has to change together with the packaging.
const std::string kVersion = "2.4.10-1";
const std::string kLibDir = KAVRIN_INSTALL_LIBDIR; // under the prefix, e.g. lib/x86_64-linux-gnu

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every file and link below `root`, as "usr/bin/VeyraKavrin" (folders left out).
std::set<std::string> tree_of(const fs::path& root)
{
    std::set<std::string> files;
    // The iterator does not descend into linked folders, and is_directory() follows links, so
    // is_symlink() is asked first to keep a link to a folder in the result. Paths are relative to
    // `root`, which lets trees in different places compare equal; an empty folder leaves no trace.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_symlink() || !entry.is_directory())
            files.insert(fs::relative(entry.path(), root).string());
    return files;
}

// The README's first use against `program` on a maker display: every answer as the README shows
// it, the wait for the event within 10 s, and a display that shows something.
void expect_readme_first_use_works(const std::string& program_file)
{
    // Declared before the program so that it is destroyed after it: the program never outlives the
    // display it draws on.
    MakerDisplay display(kScreenW, kScreenH);
    ASSERT_TRUE(display.error.empty()) << display.error;
    Home home;
    unsigned events = 0;
    // The REST port is the return value and the event port comes back through the pointer; both
    // are needed below to stand in for the fixed ports in the README's commands.
    const unsigned rest = write_settings_on_free_ports(home, &events);
    Program program(home, {}, false, "notify", display.environment(), program_file);
    ASSERT_TRUE(program.wait_ready()) << home.log_text();

    const auto steps = readme_first_use(read_file(KAVRIN_README_PATH));
    const fs::path folder = home.path("first-use");
    const auto took = run_readme_first_use(steps, folder,
                                           {{"127.0.0.1:33334", "127.0.0.1:" + std::to_string(rest)},
                                            {"127.0.0.1:9724", "127.0.0.1:" + std::to_string(events)}});
    // Without this flag a README that lost its wait step would pass, because the loop would find
    // nothing to time. took[i] belongs to steps[i].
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
    // The count walks four bytes per pixel with no gap between rows. For the full 1536 x 2048
    // screen that is 3,145,728 pixels, of which more than 1,572,864 must have a colour channel
    // above 16.
    const size_t bytes = size_t(picture->Width()) * picture->Height() * 4;
    size_t lit = 0;
    for (size_t at = 0; at < bytes; at += 4)
        lit += pixels[at] > 16 || pixels[at + 1] > 16 || pixels[at + 2] > 16;
    EXPECT_GT(lit, bytes / 4 / 2) << "display.png is (mostly) black" << home.log_text();

    program.signal(SIGTERM);
    // Comparing with a filled optional makes an empty result fail as well as a non-zero exit code.
    EXPECT_EQ(program.wait_exit(10s), std::optional<int>(0));
}

// Runs the same check as the installed copy gets, so a failure in the installed test alone points
// at the installation rather than at the program.
TEST(E2eInstallTest, TheProgramFromTheTreeRunsTheReadmesFirstUseAsTyped)
{
    expect_readme_first_use_works(kProgram);
}

TEST(E2eInstallTest, TheInstalledProgramRunsTheReadmesFirstUseAndStartsItselfAtLogin)
{
    TempDir installed;
    const fs::path prefix = installed.path() / "usr";
    // cmake_install() returns its log on failure, so comparing with the empty string prints the
    // reason in the test report.
    ASSERT_EQ(cmake_install(prefix), "");
    const fs::path program_file = prefix / "bin/VeyraKavrin";
    // is_regular_file() follows links, so libkavrin_inproc.so.2 may be a link as long as it leads
    // to a real file.
    for (const std::string& file : std::vector<std::string>{"bin/VeyraKavrin", "share/veyra-kavrin/tray-icon.png",
                                   "share/veyra-kavrin/default-quilt_qs5x9a1.78.jpg", "lib/udev/rules.d/60-veyra-kavrin.rules",
                                   "share/applications/veyra-kavrin.desktop", "share/icons/hicolor/22x22/apps/veyra-kavrin.png",
                                   "lib/systemd/user/veyra-kavrin.service", "share/man/man1/VeyraKavrin.1.gz",
                                   "share/doc/veyra-kavrin/copyright", "share/doc/veyra-kavrin/changelog.Debian.gz",
                                   kLibDir + "/libkavrin_inproc.so.2", "include/kavrin_inproc.h",
                                   "share/doc/veyra-kavrin/README.md"})
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    EXPECT_FALSE(fs::exists(prefix / "bin/Resources")) << "the resources belong in share/";
    EXPECT_FALSE(fs::exists(prefix / "share/veyra-kavrin/.keep"));
    // Files that name the prefix name the one installed into, not the configured one.
    EXPECT_TRUE(contains(read_file(prefix / kLibDir / "pkgconfig/kavrin_inproc.pc"), "prefix=" + prefix.string() + "\n"));
    // The closing newline is part of the match: a longer path or an added argument after the
    // program's name would fail.
    EXPECT_TRUE(contains(read_file(prefix / "lib/systemd/user/veyra-kavrin.service"),
                         "ExecStart=" + program_file.string() + "\n"));

    expect_readme_first_use_works(program_file.string());

    // A second, fresh home keeps this run apart from the first use above. The verb is expected to
    // write the entry to the path given and then end by itself, without a signal.
    Home home;
    const fs::path entry = home.path("VeyraKavrin.desktop");
    Program verb(home, {"/register_autostart", entry.string()}, false, "verb", {}, program_file.string());
    EXPECT_EQ(verb.wait_exit(30s), std::optional<int>(0));
    const std::string text = read_file(entry);
    // The expected path is canonical, so the check holds when the temporary folder is reached
    // through a link. The quotes around it are part of the expected text.
    EXPECT_NE(text.find("Exec=\"" + fs::canonical(program_file).string() + "\"\n"), std::string::npos) << text;
}

// The pixels with a colour channel (not alpha) above near-black.
size_t lit_pixels(Image& picture)
{
    size_t lit = 0;
    // At most three channels are looked at, because an opaque black pixel (0, 0, 0, 255) would
    // otherwise count as lit through its alpha.
    const unsigned channels = std::min(picture.Channels(), 3u);
    for (unsigned y = 0; y < picture.Height(); ++y) {
        // Rows are found by the pitch, not by width times channels, so padding at the end of a row
        // is not read as pixels.
        const unsigned char* row = picture.ImageData() + size_t(y) * picture.Pitch();
        for (unsigned x = 0; x < picture.Width(); ++x)
            lit += std::any_of(row + x * picture.Channels(), row + x * picture.Channels() + channels,
                               [](unsigned char v) { return v > 16; });
    }
    return lit;
}

// The packages of this build, made once for the suite, and all three unpacked into one root
// as dpkg would install them.
struct PackageBuild {
    // Must stay above `out` and `root`: members are initialised in the order of declaration, and
    // both paths are built from this folder.
    TempDir folder;
    fs::path out = folder.path() / "out";
    fs::path root = folder.path() / "root";
    std::string log;
    std::string error; // empty when everything was made and unpacked

    PackageBuild()
    {
        bool done = false;
        // std::tie assigns to the existing member and the local flag. The command sends standard
        // error to standard output because command_output() captures only the latter.
        std::tie(log, done) = command_output(std::string(KAVRIN_CPACK_COMMAND) + " -G DEB --config " +
                                             quoted(fs::path(KAVRIN_BUILD_DIR) / "CPackConfig.cmake") + " -B " +
                                             quoted(out) + " 2>&1");
        if (!done) {
            // Kept as text because gtest's fatal assertions cannot be used in a constructor; the
            // fixture's SetUp() turns it into a failure.
            error = "cpack failed:\n" + log;
            return;
        }
        // Extraction alone runs no package scripts and checks no dependencies. One shared root
        // lets the development package's library link find its target from the library package. A
        // failure does not stop the loop, so `error` names all packages that failed.
        for (const auto& name : debs()) {
            const auto [unpacked, ok] = command_output("dpkg-deb -x " + quoted(out / name) + " " + quoted(root) + " 2>&1");
            if (!ok)
                error += "dpkg-deb -x " + name + ": " + unpacked;
        }
    }
    // For example, deb("veyra-kavrin-dbgsym", ".ddeb") gives
    // veyra-kavrin-dbgsym_2.4.10-1_amd64.ddeb. The architecture is fixed, so the names fit amd64
    // builds only.
    static std::string deb(const std::string& package, const char* kind = ".deb")
    {
        return package + "_" + kVersion + "_amd64" + kind;
    }
    // The packages that get unpacked; the two with debug symbols are left out here and are checked
    // only by name and by lintian.
    static std::vector<std::string> debs()
    {
        return {deb("veyra-kavrin"), deb("libkavrin-inproc2"), deb("libkavrin-inproc-dev")};
    }
    // Asked for a single field, dpkg-deb prints the bare value and a newline, which is why an
    // exact comparison has to end in "\n".
    std::string field(const std::string& package, const std::string& name) const
    {
        return command_output("dpkg-deb -f " + quoted(out / deb(package)) + " " + name).first;
    }
};

class E2eDebianPackageTest : public testing::Test {
protected:
    // Runs once before the first test of the suite, and the tests share the result. They must not
    // add or remove files under `root`, or the comparison with the cmake installation would depend
    // on the order of the tests.
    static void SetUpTestSuite() { build = new PackageBuild; }
    static void TearDownTestSuite()
    {
        delete build;
        build = nullptr;
    }
    // A fatal failure here makes gtest skip the test's body, so no test works on packages that
    // were not made.
    void SetUp() override { ASSERT_EQ(build->error, ""); }

    static PackageBuild* build;
};
PackageBuild* E2eDebianPackageTest::build = nullptr;

TEST_F(E2eDebianPackageTest, TheProgramTheLibraryAndItsDevelopmentFilesComeWithTheirSymbolsAndLintianFindsNoError)
{
    std::set<std::string> made;
    // Only regular files count, so working folders that cpack leaves beside the packages are
    // ignored. Comparing whole sets then catches a surplus package as well as a missing one.
    for (const auto& file : fs::directory_iterator(build->out))
        if (file.is_regular_file())
            made.insert(file.path().filename().string());
    EXPECT_EQ(made, (std::set<std::string>{PackageBuild::deb("veyra-kavrin"), PackageBuild::deb("libkavrin-inproc2"),
                                           PackageBuild::deb("libkavrin-inproc-dev"),
                                           PackageBuild::deb("veyra-kavrin-dbgsym", ".ddeb"),
                                           PackageBuild::deb("libkavrin-inproc2-dbgsym", ".ddeb")}))
        << "the README installs them by these names";

    std::string files;
    for (const auto& name : made)
        files += " " + quoted(build->out / name);
    const auto [report, clean] = command_output("lintian" + files + " 2>&1");
    // Needed beside the search for error lines: a lintian that is not installed or fails to start
    // prints no line beginning with "E: ", and only its exit status shows that.
    EXPECT_TRUE(clean) << report;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
}

TEST_F(E2eDebianPackageTest, EachPackageNamesWhatItLinksAndTheDevelopmentFilesTheLibraryOfTheirVersion)
{
    const std::string program = build->field("veyra-kavrin", "Depends");
    for (const char* library : {"libc6", "libsdl2-2.0-0", "libavcodec59", "libavformat59", "libfreeimage3", "libnng1",
                                "libgtk-3-0", "libayatana-appindicator3-1", "libhidapi-hidraw0", "libjpeg62-turbo",
                                "libsystemd0", "libgl1-mesa-dri"})
        EXPECT_TRUE(contains(program, library)) << library << " in " << program;
    // The shortened name matches both the library package and the development package.
    EXPECT_FALSE(contains(program, "libkavrin-inproc")) << "the program has the engine built in: " << program;

    const std::string library = build->field("libkavrin-inproc2", "Depends");
    for (const char* linked : {"libc6", "libsdl2-2.0-0", "libglx0", "libegl1"})
        EXPECT_TRUE(contains(library, linked)) << linked << " in " << library;
    // The exact version ties the header and the link to the library they were built with; the
    // expected value is "libkavrin-inproc2 (= 2.4.10-1)" and a newline.
    EXPECT_EQ(build->field("libkavrin-inproc-dev", "Depends"), "libkavrin-inproc2 (= " + kVersion + ")\n");
    for (const auto& package : {"veyra-kavrin", "libkavrin-inproc2", "libkavrin-inproc-dev"}) {
        const std::string description = build->field(package, "Description");
        // More than two newlines means at least three lines: the one-line summary and two or more
        // lines of long description.
        EXPECT_GT(std::count(description.begin(), description.end(), '\n'), 2) << package << ": " << description;
    }
}

TEST_F(E2eDebianPackageTest, TheyHoldWhatCmakeInstallsAndTheirBinariesAreStrippedWithAVersionedSoname)
{
    TempDir installed;
    ASSERT_EQ(cmake_install(installed.path() / "usr"), "");
    // The prefix ends in "usr" so that both trees give paths such as "usr/bin/VeyraKavrin".
    // Equality means the three packages together hold all installed files and nothing else.
    EXPECT_EQ(tree_of(build->root), tree_of(installed.path()));

    const std::string files = command_output("dpkg-deb -c " + quoted(build->out / PackageBuild::deb("veyra-kavrin"))).first;
    EXPECT_TRUE(contains(files, "./usr/lib/systemd/user/veyra-kavrin.service\n")) << files;
    EXPECT_TRUE(contains(command_output("dpkg-deb -c " + quoted(build->out / PackageBuild::deb("libkavrin-inproc-dev"))).first,
                         "./usr/" + kLibDir + "/libkavrin_inproc.so -> libkavrin_inproc.so.2\n"));

    const fs::path library = build->root / "usr" / kLibDir / "libkavrin_inproc.so.2";
    for (const fs::path& binary : {build->root / "usr/bin/VeyraKavrin", library}) {
        // With -L the file behind a link is described; the library's .so.2 name could otherwise be
        // reported as just a link.
        const auto [kind, ok] = command_output("file -L " + quoted(binary));
        ASSERT_TRUE(ok);
        EXPECT_TRUE(contains(kind, ", stripped") && !contains(kind, "not stripped")) << kind;
    }
    // The linker copies the soname into programs that use the library, so it decides which file
    // name they look for when they start.
    const std::string dynamic = command_output("readelf -d " + quoted(library)).first;
    EXPECT_TRUE(contains(dynamic, "Library soname: [libkavrin_inproc.so.2]")) << dynamic;
}

TEST_F(E2eDebianPackageTest, ACClientBuildsAgainstTheUnpackedDevelopmentPackageAndRuns)
{
    const fs::path& root = build->root;
    // PKG_CONFIG_LIBDIR replaces the default search folders, so a copy installed on the machine is
    // not picked up, and the sysroot is put before the paths that the .pc file gives. The string
    // ends in a space so that arguments can be appended.
    const std::string pkg_config = "PKG_CONFIG_SYSROOT_DIR=" + quoted(root) + " PKG_CONFIG_LIBDIR=" +
                                   quoted(root / "usr" / kLibDir / "pkgconfig") + " pkg-config ";
    const auto [cflags, found] = command_output(pkg_config + "--cflags kavrin_inproc");
    ASSERT_TRUE(found) << cflags;
    EXPECT_EQ(cflags, "-I" + (root / "usr/include").string() + " \n");
    // Checked on its own because the compiler would also find a header of this name in its default
    // folders.
    ASSERT_TRUE(fs::is_regular_file(root / "usr/include/kavrin_inproc.h"));

    TempDir work;
    // The stream is a temporary, so it is closed and its text written out at the end of this
    // statement, before the compiler reads the file.
    std::ofstream(work.path() / "client.c") << R"(#include <kavrin_inproc.h>
#include <stdio.h>
int main(void)
{
    unsigned long major = 0, minor = 0, build = 0;
    wchar_t text[64];
    if (!kavrin_version(&major, &minor, &build, text, 64))
        return 1;
    printf("%lu.%lu.%lu\n", major, minor, build);
    return 0;
}
)";
    const fs::path client = work.path() / "client";
    // Strict C11 with warnings as errors makes the public header prove itself in plain C. The
    // $(...) stays unquoted so that the shell splits the flags into words, and it follows the
    // source file because libraries are resolved in order.
    const auto [compiled, built] =
        command_output("cc -std=c11 -Wall -Wextra -Werror -pedantic " KAVRIN_C_SANITIZE " " + quoted(work.path() / "client.c") +
                       " -o " + quoted(client) + " $(" + pkg_config + "--cflags --libs kavrin_inproc) 2>&1");
    ASSERT_TRUE(built) << compiled;
    EXPECT_TRUE(contains(command_output("readelf -d " + quoted(client)).first, "Shared library: [libkavrin_inproc.so.2]"));
    // The loader does not search the unpacked root by itself, so the library's folder is named for
    // this one run.
    const auto [version, ran] =
        command_output("LD_LIBRARY_PATH=" + quoted(root / "usr" / kLibDir) + " " + quoted(client) + " 2>&1");
    EXPECT_TRUE(ran) << version;
    EXPECT_EQ(version, "2.4.4\n");
}

TEST_F(E2eDebianPackageTest, TheUnpackedProgramPlaysThePackagedQuilt)
{
    constexpr int kWidth = 768, kHeight = 432;
    MakerDisplay display(kWidth, kHeight);
    ASSERT_TRUE(display.error.empty()) << display.error;
    Home home;
    const unsigned rest = write_settings_on_free_ports(home);
    Program program(home, {}, false, "notify", display.environment(), (build->root / "usr/bin/VeyraKavrin").string());
    ASSERT_TRUE(program.wait_ready()) << home.log_text();

    httplib::Client client("127.0.0.1", static_cast<int>(rest));
    client.set_read_timeout(30s);
    // No answer gives a null value; a body that is no JSON gives a discarded value instead of an
    // exception, because parse() is told not to throw.
    const auto put = [&client](const std::string& path, const json& body) {
        const auto answer = client.Put(path.c_str(), body.dump(), "application/json");
        return answer ? json::parse(answer->body, nullptr, false) : json();
    };
    const auto status = [](const json& reply) { return reply.value("/status/value"_json_pointer, ""); };
    const std::string orchestration = put("/enter_orchestration", {{"name", "package"}}).value("/payload/value"_json_pointer, "");
    ASSERT_FALSE(orchestration.empty());
    const fs::path quilt = build->root / "usr/share/veyra-kavrin/default-quilt_qs5x9a1.78.jpg";
    // The calls build on one another: the playlist must exist before an entry goes in, and hold
    // one before it is played. A failed step therefore ends the test. The 5 columns, 9 rows and
    // aspect 1.78 repeat what the quilt's file name says.
    ASSERT_EQ(status(put("/instance_playlist", {{"orchestration", orchestration}, {"name", "p"}})), "Completion");
    ASSERT_EQ(status(put("/insert_playlist_entry", {{"orchestration", orchestration}, {"name", "p"}, {"index", 0},
                                                    {"uri", quilt.string()}, {"cols", 5}, {"rows", 9}, {"aspect", 1.78}})),
              "Completion");
    ASSERT_EQ(status(put("/play_playlist", {{"orchestration", orchestration}, {"name", "p"}, {"head_index", -1}})),
              "Completion");

    // Bounded: the quilt is read and shown within a few seconds.
    size_t lit = 0;
    // Up to 40 tries with half a second before each, so 20 s of waiting plus the time of the
    // readbacks. A readback that cannot be decoded counts as not ready yet.
    for (int attempt = 0; attempt < 40 && lit == 0; ++attempt) {
        std::this_thread::sleep_for(500ms);
        const json reply = put("/readback", {{"orchestration", orchestration}, {"head_index", -1}});
        const std::string png = base64_decode(reply.value("/payload/value/readback/value"_json_pointer, ""));
        const auto picture = Image::LoadImage(FILE_IMAGE_PNG, reinterpret_cast<const unsigned char*>(png.data()),
                                              static_cast<unsigned long>(png.size()), true);
        if (!picture)
            continue;
        lit = lit_pixels(*picture);
    }
    // The loop stops at the first picture with any lit pixel, so that same picture must exceed a
    // quarter of the screen: 82,944 of 331,776 pixels.
    EXPECT_GT(lit, size_t(kWidth) * kHeight / 4) << "pixels of the readback that are not black\n" << home.log_text();

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(10s), std::optional<int>(0));
}

} // namespace
