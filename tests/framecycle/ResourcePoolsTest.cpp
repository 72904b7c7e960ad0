// Pool keys and the lookup-or-create rule of the GPU-object pools.
#include <gtest/gtest.h>

#include <locale>

#include "gpu/ResourcePools.h"

namespace {

// Pins the exact text of the pool keys and the way ResourcePool uses them. The key functions turn
// the properties of a GPU object into a string, and get() returns the object stored under that
// string or calls the given factory once to make it. Two requests therefore share an object
// exactly when their keys print alike, which is why number formatting matters here.
TEST(PoolKeys, AreWrittenAsTheRendererNamesThem)
{
    EXPECT_EQ(texture_pool_key(1920, 1080, PF_RGBA, 5, 9, 0.75f, ORGANIZATION_FRAME),
              "texture(width:1920,height:1080,format:6408,cols:5,rows:9,aspect:0.75,organization:0)");
    EXPECT_EQ(texture_pool_key(4096, 4096, PF_RED, 1, 1, 1.0f, ORGANIZATION_FIELD_BOTTOM),
              "texture(width:4096,height:4096,format:6403,cols:1,rows:1,aspect:1,organization:4)");
    // 16/9 is 1.7777..., printed with six significant digits as 1.77778; the format prints as its
    // number, here 32993 for PF_BGRA.
    EXPECT_EQ(texture_pool_key(8, 8, PF_BGRA, 8, 6, 16.0f / 9.0f, ORGANIZATION_FRAME),
              "texture(width:8,height:8,format:32993,cols:8,rows:6,aspect:1.77778,organization:0)");
    EXPECT_EQ(texture_pool_key(1, 1, PF_RGBA, 1, 1, 0.5625f, ORGANIZATION_FRAME),
              "texture(width:1,height:1,format:6408,cols:1,rows:1,aspect:0.5625,organization:0)");
    EXPECT_EQ(pixel_buffer_pool_key(1920, 1080, 7680), "pbo(width:1920,height:1080,pitch:7680)");
    EXPECT_EQ(render_target_pool_key(L"RENDERER_VIEW", 3840, 2160),
              "target(place:RENDERER_VIEW,width:3840,height:2160)");
}

// A locale that groups thousands and uses a decimal comma.
struct GroupingPunct : std::numpunct<char> {
    // Under this locale a plain stream would print 1920 as 1.920 and 0.75 as 0,75.
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The escape is one character with the value 3, meaning groups of three digits, not the digit
    // '3'.
    std::string do_grouping() const override { return "\3"; }
};

TEST(PoolKeys, IgnoreTheProcessLocale)
{
    // The new locale owns the facet and deletes it with its last reference, so the bare new does
    // not leak.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    const std::string texture = texture_pool_key(1920, 1080, PF_RGBA, 5, 9, 0.75f, ORGANIZATION_FRAME);
    const std::string pbo = pixel_buffer_pool_key(1920, 1080, 7680);
    // Restored before the checks, so that failure messages and later tests do not run under the
    // grouping locale.
    std::locale::global(previous);
    EXPECT_EQ(texture, "texture(width:1920,height:1080,format:6408,cols:5,rows:9,aspect:0.75,organization:0)");
    EXPECT_EQ(pbo, "pbo(width:1920,height:1080,pitch:7680)");
}

TEST(ResourcePool, SharesOneObjectPerPrintedKey)
{
    ResourcePool<int> pool;
    int made = 0;
    auto make = [&] { return std::make_shared<int>(++made); };
    auto key = [](float aspect) { return texture_pool_key(1920, 1080, PF_RGBA, 5, 9, aspect, ORGANIZATION_FRAME); };

    auto first = pool.get(key(0.75f), make);
    EXPECT_EQ(pool.get(key(0.75f), make), first);
    // As floats the two aspects differ, but both print as 0.75, so the factory is not called;
    // 0.751 prints differently and makes the second object.
    EXPECT_EQ(pool.get(key(0.7500001f), make), first) << "the key prints 0.75";
    auto other = pool.get(key(0.751f), make);
    EXPECT_NE(other, first);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(pool.size(), 2u);
}

TEST(ResourcePool, KeepsAFailedCreationAndForgetsEverythingOnClear)
{
    ResourcePool<int> pool;
    int attempts = 0;
    auto failing = [&] {
        ++attempts;
        return std::shared_ptr<int>();
    };
    EXPECT_EQ(pool.get("pbo(width:0,height:0,pitch:0)", failing), nullptr);
    // The null result is stored like an object, so the second request returns it without another
    // attempt.
    EXPECT_EQ(pool.get("pbo(width:0,height:0,pitch:0)", failing), nullptr);
    EXPECT_EQ(attempts, 1);

    auto kept = pool.get("a", [] { return std::make_shared<int>(7); });
    pool.clear();
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(kept.use_count(), 1) << "the pool no longer holds it";
    // kept still holds the old object, so the new one cannot reuse its address and the inequality
    // is a real test.
    EXPECT_NE(pool.get("a", [] { return std::make_shared<int>(8); }), kept);
}

} // namespace
