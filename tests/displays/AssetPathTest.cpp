/*
 * Checks how the resources folder is worked out from a link to the executable: the link's target
 * is read, its file name dropped and a folder appended. Links made in a temporary folder stand in
 * for the program, while one test uses the running process itself.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "TempDir.h"
#include "linux/ApplicationAssetPath.h"

class AssetPath : public testsupport::TempDirTest {};

TEST_F(AssetPath, ResourcesBesideTheExecutable)
{
    std::wstring path = L"stale";
    ASSERT_EQ(application_asset_path(path), Completion);
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(path, exe.parent_path().wstring() + L"/Resources/");
}

TEST_F(AssetPath, PathThatDoesNotFitIsAFailure)
{
    // The limit is on the target's length: 1023 bytes fit, 1024 do not. The target is a slash and
    // length - 1 letters, so its parent is the root and the result /Resources/. A failure must
    // also clear the stale text.
    const struct {
        size_t length;
        Results result;
    } cases[] = {{1023, Completion}, {1024, Failure}, {2000, Failure}};
    for (const auto& c : cases) {
        const std::string target = "/" + std::string(c.length - 1, 'a');
        const auto link = temp.path() / ("link" + std::to_string(c.length));
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        std::wstring path = L"stale";
        EXPECT_EQ(application_asset_path_from(link.string(), path), c.result) << c.length;
        EXPECT_EQ(path, c.result == Completion ? L"/Resources/" : L"") << c.length;
    }
}

TEST_F(AssetPath, UnreadableLinkIsAFailure)
{
    std::wstring path = L"stale";
    EXPECT_EQ(application_asset_path_from((temp.path() / "none").string(), path), Failure);
    EXPECT_EQ(path, L"");
}

TEST_F(AssetPath, AnInstalledProgramFindsThemInItsPrefixsDataFolder)
{
    // The folder beside the executable wins when both exist and is also the answer when neither
    // does.
    const struct {
        bool beside, installed;
        const char* found;
    } cases[] = {{false, true, "share/veyra-kavrin/"},
                 {true, true, "bin/Resources/"},
                 {true, false, "bin/Resources/"},
                 {false, false, "bin/Resources/"}};
    int i = 0;
    for (const auto& c : cases) {
        const auto prefix = temp.path() / ("prefix" + std::to_string(i++));
        std::filesystem::create_directories(prefix / "bin");
        if (c.beside)
            std::filesystem::create_directories(prefix / "bin/Resources");
        if (c.installed)
            std::filesystem::create_directories(prefix / kInstalledAssetFolder);
        const auto link = prefix / "exe";
        // The link dangles, since bin/VeyraKavrin is never created: its text alone has to be
        // enough.
        ASSERT_EQ(symlink((prefix / "bin/VeyraKavrin").c_str(), link.c_str()), 0);
        std::wstring path;
        ASSERT_EQ(application_asset_path_from(link.string(), path), Completion);
        EXPECT_EQ(path, (prefix / c.found).wstring()) << c.found;
    }
}
