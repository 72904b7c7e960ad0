// The main of every test program. The whole program runs with HOME and the XDG folders inside
// a temporary folder, so that no test reads or writes the developer's own settings, logs or
// caches; fixtures that need a fresh home of their own still set one.
#include <gtest/gtest.h>

#include <filesystem>

#include "TempDir.h"
#include "shell/ClassFactory.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int result = 1;
    {
        testsupport::TempDir root;
        testsupport::ScopedEnv env;
        const auto home = root.path() / "home";
        std::filesystem::create_directories(home);
        env.set("HOME", home.string());
        env.set("XDG_CONFIG_HOME", (home / ".config").string());
        env.set("XDG_STATE_HOME", (home / ".local/state").string());
        env.set("XDG_DATA_HOME", (home / ".local/share").string());
        env.set("XDG_CACHE_HOME", (home / ".cache").string());
        result = RUN_ALL_TESTS();
        // The logger holds a file in the temporary home: it goes first.
        ClassFactory::release_logger();
    }
    return result;
}
