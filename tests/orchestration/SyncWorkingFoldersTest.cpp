// Where syncs encode before the drive: the program's cache folder, grouped by process, so that
// a start removes what killed copies left and never what a running copy is writing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "TempDir.h"
#include "orchestration/SyncWorkingFolders.h"

namespace {

namespace fs = std::filesystem;

class SyncWorkingFolders : public ::testing::Test {
protected:
    void SetUp() override { env.set("XDG_CACHE_HOME", cache.str()); }

    testsupport::TempDir cache;
    testsupport::ScopedEnv env;
};

// The id of a process that has ended.
pid_t ended_process()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST_F(SyncWorkingFolders, MadeInTheCacheForThisUserOnlyAndRemovedAtShutdown)
{
    fs::path one, two;
    ASSERT_TRUE(sync_working_folders::make(one));
    ASSERT_TRUE(sync_working_folders::make(two));
    EXPECT_NE(one, two);
    EXPECT_EQ(one.parent_path(), cache.path() / "Veyra/Kavrin/Sync" / std::to_string(::getpid()));
    for (const fs::path& folder : {one, one.parent_path(), sync_working_folders::root()}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    cache.write(one.lexically_relative(cache.path()).string() + "/partial.mp4", "half a video");

    sync_working_folders::remove_own();
    EXPECT_FALSE(fs::exists(one.parent_path()));
    EXPECT_TRUE(fs::is_directory(sync_working_folders::root()));
}

TEST_F(SyncWorkingFolders, AStartRemovesTheFoldersOfEndedProcessesOnly)
{
    const fs::path root = sync_working_folders::root();
    struct Case {
        std::string group;
        bool removed;
    };
    const Case cases[] = {
        {std::to_string(ended_process()), true},   // a copy killed mid-way
        {std::to_string(::getpid()), true},        // an earlier process of the same id
        {std::to_string(::getppid()), false},      // a copy that still runs
        {"notes", false},                          // nothing this program made
    };
    for (const auto& c : cases)
        cache.write((root / c.group / "5D3F0000-0000-0000-0000-000000000000/clip.mp4").lexically_relative(cache.path()).string(),
                    "partial");

    sync_working_folders::remove_stale();
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(root / c.group), !c.removed) << c.group;
}

} // namespace
