// The legacy channel's queued pictures within their byte budget: the oldest leave their window
// first, a name queued again counts once, the newest stays however large, and a window gone
// holds nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeWindow.h"
#include "IdleSource.h"
#include "ServerFakes.h"
#include "servers/LegacyImageCache.h"
#include "servers/Message.h"

namespace legacycachetest {
namespace {

using testsupport::FakeWindow;

std::shared_ptr<IFrameSource> idle() { return std::make_shared<testsupport::IdleSourceOf<IFrameSource>>(); }

// The names of `names` that `window` still holds.
std::string held_names(FakeWindow& window, const std::string& names)
{
    std::string held;
    for (const char name : names)
        if (window.show_source(std::wstring(1, wchar_t(name)), nullptr) == Completion)
            held += name;
    return held;
}

TEST(LegacyImageCache, TheOldestPicturesLeaveTheirWindowOnceTheBudgetIsPassed)
{
    struct Step {
        char name;
        uint64_t bytes;
        const char* held; // of "abcde", after the step
        uint64_t held_bytes;
    };
    const Step steps[] = {
        {'a', 40, "a", 40},   {'b', 40, "ab", 80},
        {'c', 40, "bc", 80},  // a is the oldest
        {'b', 40, "bc", 80},  // b queued again replaces itself, and is the newest now
        {'d', 40, "bd", 80},  // so c goes first
        {'e', 200, "e", 200}, // the newest stays, however large
    };
    LegacyImageCache cache(100);
    const auto window = std::make_shared<FakeWindow>();
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(1, step.name));
        cache.queue(window, std::wstring(1, wchar_t(step.name)), idle(),
                    step.bytes);
        EXPECT_EQ(held_names(*window, "abcde"), step.held);
        EXPECT_EQ(cache.held_bytes(), step.held_bytes);
    }
}

TEST(LegacyImageCache, AWindowGoneHoldsNothing)
{
    LegacyImageCache cache(100);
    auto gone = std::make_shared<FakeWindow>();
    cache.queue(gone, L"a", idle(), 60);
    gone.reset();
    const auto window = std::make_shared<FakeWindow>();
    cache.queue(window, L"b", idle(), 60);
    EXPECT_EQ(cache.held_bytes(), 60u);
    EXPECT_EQ(held_names(*window, "ab"), "b");
}

class LegacyImageCacheMessageTest : public servertest::RootTest {};

TEST_F(LegacyImageCacheMessageTest, ACachedPictureIsCountedByItsBytes)
{
    const uint64_t before = legacy_image_cache().held_bytes();
    const auto bytes = servertest::cbor(servertest::OJson{{"cmd", {{"cache", {{"quilt", {{"name", "counted"}}}}}}},
                                                          {"bin", servertest::OJson::binary(servertest::png_bytes(8, 4))}});
    const auto cached = std::make_shared<Message>(bytes.data(), bytes.size(), nng_sockaddr{}, nullptr);
    ASSERT_EQ(cached->error, MSG_error_none);
    EXPECT_EQ(legacy_image_cache().held_bytes() - before, 8u * 4u * 4u);
}

} // namespace
} // namespace legacycachetest
