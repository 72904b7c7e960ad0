// The main of every test program. The whole program runs with HOME and the XDG folders inside
// a temporary folder, so that no test reads or writes the developer's own settings, logs or
// caches; fixtures that need a fresh home of their own still set one.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "TempDir.h"
#include "shell/ClassFactory.h"

// Sanitizer settings of every test program, and of the programs the tests start (through the
// environment, unless already set): leaks are checked, with the suppressions by library.
#define KAVRIN_LSAN_OPTIONS "suppressions=" KAVRIN_LSAN_SUPPRESSIONS ":print_suppressions=0"
#define KAVRIN_UBSAN_OPTIONS "print_stacktrace=1:halt_on_error=1"
#define KAVRIN_TSAN_OPTIONS "halt_on_error=1:suppressions=" KAVRIN_TSAN_SUPPRESSIONS
extern "C" const char* __asan_default_options() { return "detect_leaks=1"; }
extern "C" const char* __lsan_default_options() { return KAVRIN_LSAN_OPTIONS; }
extern "C" const char* __ubsan_default_options() { return KAVRIN_UBSAN_OPTIONS; }
extern "C" const char* __tsan_default_options() { return KAVRIN_TSAN_OPTIONS; }

namespace {

// Mesa unloads its driver with the last display connection; leaks inside it are then reported
// without a library name, and the leak suppressions (by library) cannot match them. Under
// AddressSanitizer the software driver is loaded once more and never unloaded.
void pin_the_gl_driver()
{
#if defined(__SANITIZE_ADDRESS__)
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/aarch64-linux-gnu/dri/swrast_dri.so",
                             "/usr/lib/dri/swrast_dri.so"})
        if (dlopen(path, RTLD_NOW | RTLD_NODELETE))
            return;
#endif
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    setenv("LSAN_OPTIONS", KAVRIN_LSAN_OPTIONS, 0);
    setenv("UBSAN_OPTIONS", KAVRIN_UBSAN_OPTIONS, 0);
    setenv("TSAN_OPTIONS", KAVRIN_TSAN_OPTIONS, 0);
    pin_the_gl_driver();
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
