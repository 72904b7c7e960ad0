/*
 * Checks that system sleep is inhibited once for any number of holders and released with the last
 * one. Each DisableSystemSleep object counts as a holder of a shared SleepInhibition, which tries
 * its mechanisms in list order until one works. Scripted mechanisms stand in for the real ones in
 * all tests but the last, which uses the process-wide inhibition and SDL.
 */
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "linux/DisableSystemSleep.h"

namespace {

// A mechanism whose outcome the test sets; counts what it was asked.
class ScriptedInhibitor : public ISleepInhibitor {
public:
    ScriptedInhibitor(const char* name, bool works) : name_(name), works(works) {}
    const char* name() const override { return name_; }
    bool inhibit() override
    {
        // Failed attempts count too, while held turns true only when the mechanism works.
        ++inhibits;
        held = works;
        return works;
    }
    void uninhibit() override
    {
        ++uninhibits;
        held = false;
    }
    const char* name_;
    bool works;
    bool held = false;
    int inhibits = 0, uninhibits = 0;
};

struct Mechanisms {
    // Not owning: the mechanisms belong to the inhibition, so both pointers are valid only while
    // it lives.
    ScriptedInhibitor* logind;
    ScriptedInhibitor* fallback;
    std::shared_ptr<SleepInhibition> inhibition;
};

Mechanisms make(bool logind_works, bool fallback_works)
{
    auto logind = std::make_unique<ScriptedInhibitor>("logind", logind_works);
    auto fallback = std::make_unique<ScriptedInhibitor>("screen saver", fallback_works);
    // The raw pointers must be taken before the moves below, which leave both unique_ptrs null.
    Mechanisms m{logind.get(), fallback.get(), nullptr};
    std::vector<std::unique_ptr<ISleepInhibitor>> list;
    // List order is the order of preference, so logind is asked before the screen saver.
    list.push_back(std::move(logind));
    list.push_back(std::move(fallback));
    m.inhibition = std::make_shared<SleepInhibition>(std::move(list));
    return m;
}

} // namespace

TEST(DisableSystemSleepTest, TheFirstHolderInhibitsAndTheLastReleases)
{
    auto m = make(true, true);
    auto a = std::make_shared<DisableSystemSleep>(nullptr, m.inhibition);
    auto b = std::make_shared<DisableSystemSleep>(nullptr, m.inhibition);
    EXPECT_EQ(m.inhibition->holders(), 2u);
    EXPECT_EQ(m.logind->inhibits, 1);
    EXPECT_TRUE(m.logind->held);
    // The first mechanism worked, so the second was not even asked.
    EXPECT_EQ(m.fallback->inhibits, 0);
    a.reset();
    EXPECT_TRUE(m.logind->held);
    b.reset();
    EXPECT_FALSE(m.logind->held);
    EXPECT_EQ(m.logind->uninhibits, 1);
    EXPECT_EQ(m.inhibition->active(), "");
    // A later holder takes it again.
    DisableSystemSleep again(nullptr, m.inhibition);
    EXPECT_EQ(m.logind->inhibits, 2);
}

TEST(DisableSystemSleepTest, WithoutLogindTheScreenSaverStandsIn)
{
    auto m = make(false, true);
    {
        DisableSystemSleep hold(nullptr, m.inhibition);
        EXPECT_EQ(m.inhibition->active(), "screen saver");
        EXPECT_TRUE(m.fallback->held);
    }
    EXPECT_FALSE(m.fallback->held);
    EXPECT_EQ(m.logind->uninhibits, 0); // never held, never released
}

TEST(DisableSystemSleepTest, WhenNothingWorksTheHolderIsNotMadeAndNothingIsCounted)
{
    auto m = make(false, false);
    try {
        DisableSystemSleep hold(nullptr, m.inhibition);
        // Reached only if the constructor did not throw; FAIL records the failure and returns from
        // the test.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to prevent system sleep");
    }
    EXPECT_EQ(m.inhibition->holders(), 0u);
    // The next try asks again (the frame cycle retries every frame).
    m.fallback->works = true;
    DisableSystemSleep hold(nullptr, m.inhibition);
    EXPECT_EQ(m.inhibition->holders(), 1u);
}

TEST(DisableSystemSleepTest, TheProcessInhibitionKeepsTheSystemAwakeWithoutASystemBus)
{
    // SDL reads this hint when the video subsystem starts, so it has to be set first. The
    // offscreen driver needs no display.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // SDL turns the screen saver off by default when video starts. Enabling it here gives the
    // checks below a state that can change and be restored.
    SDL_EnableScreenSaver();
    {
        auto hold = std::make_shared<DisableSystemSleep>(nullptr);
        const auto active = SleepInhibition::process()->active();
        ASSERT_TRUE(active == "logind" || active == "screen saver") << active;
        if (active == "screen saver") {
            EXPECT_EQ(SDL_IsScreenSaverEnabled(), SDL_FALSE);
        }
        EXPECT_EQ(SleepInhibition::process()->holders(), 1u);
    }
    EXPECT_EQ(SleepInhibition::process()->active(), "");
    EXPECT_EQ(SDL_IsScreenSaverEnabled(), SDL_TRUE);
}
