/*
 * Checks the process-wide registry of orchestrations behind ClassFactory, then the Orchestration
 * itself: its client count, its one-time naming and its playlist table. The registry tests enter
 * by name and exit by GUID through helpers, and compare the shared pointers they got with what
 * later lookups, removals and listings return. The remaining tests build an Orchestration of their
 * own, so they need no registry entry. Many checks depend on the calls before them, because
 * counts, names and table entries carry over from one line to the next within a test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <thread>
#include <vector>

#include "OrchestrationFakes.h"

using namespace orchtest;

namespace {

using OrchestrationRegistryTest = RegistryTest;

TEST_F(OrchestrationRegistryTest, EnteringOneNameTwiceSharesOneOrchestrationWithTwoClients)
{
    // Each result starts at a value other than the one expected, so the checks below fail if enter
    // leaves it unwritten.
    Results first = Failure, second = Completion;
    const auto a = enter(L"studio", &first);
    const auto b = enter(L"studio", &second);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->GUID(), b->GUID());
    // Each entry counts one client, 0 to 1 to 2. The second entry reports Aborted because the name
    // was already set, yet it still gets the orchestration and is counted.
    EXPECT_EQ(a->refcount_client(), 2);
    EXPECT_EQ(first, Completion);
    EXPECT_EQ(second, Aborted);
    EXPECT_NE(enter(L"other")->GUID(), a->GUID());
}

TEST_F(OrchestrationRegistryTest, TheExitThatLeavesNoClientRemovesItAndTheNameThenGetsANewGUID)
{
    const auto entered = enter(L"studio");
    // The pointer returned here is dropped at once, but the client stays counted: only an exit
    // takes it back.
    enter(L"studio");
    const std::wstring guid = entered->GUID();

    // exit returns the clients left: 2 becomes 1 and the entry stays, 1 becomes 0 and the entry
    // goes, and a GUID no longer registered gives -1.
    EXPECT_EQ(exit(guid), 1);
    EXPECT_EQ(ClassFactory::instance_orchestration(guid, OrchestrationByGUID), entered);
    EXPECT_EQ(exit(guid), 0);
    EXPECT_EQ(ClassFactory::instance_orchestration(guid, OrchestrationByGUID), nullptr);
    EXPECT_EQ(exit(guid), -1);
    EXPECT_EQ(ClassFactory::remove_orchestration(guid, OrchestrationByGUID), UnknownOrchestration);
    EXPECT_TRUE(ClassFactory::instanced_orchestrations().empty());

    // The removed one lives on with its holders; the name now makes another.
    EXPECT_EQ(entered->GUID(), guid);
    const auto again = enter(L"studio");
    EXPECT_NE(again->GUID(), guid);
    EXPECT_EQ(again->refcount_client(), 1);
}

TEST_F(OrchestrationRegistryTest, LookingUpByGUIDNeverCreates)
{
    const auto studio = enter(L"studio");
    // A name passed as a GUID finds nothing, although an orchestration of that name exists.
    EXPECT_EQ(ClassFactory::instance_orchestration(L"studio", OrchestrationByGUID), nullptr);
    EXPECT_EQ(ClassFactory::instance_orchestration(WorkEngine::EMPTY_ID, OrchestrationByGUID), nullptr);
    // With an identifier kind of 2, neither a registered GUID nor an unused name gives an
    // orchestration.
    EXPECT_EQ(ClassFactory::instance_orchestration(studio->GUID(), static_cast<OrchestrationIdentifier>(2)), nullptr);
    EXPECT_EQ(ClassFactory::instance_orchestration(L"new", static_cast<OrchestrationIdentifier>(2)), nullptr);
    // Still the one entered above, so none of the four lookups added an entry.
    EXPECT_EQ(ClassFactory::instanced_orchestrations().size(), 1u);
}

TEST_F(OrchestrationRegistryTest, AnEmptyNameIsANameLikeAnyOther)
{
    const auto unnamed = enter(L"");
    EXPECT_EQ(ClassFactory::instance_orchestration(L"", OrchestrationByName), unnamed);
    EXPECT_EQ(ClassFactory::instance_orchestration(unnamed->GUID(), OrchestrationByGUID), unnamed);
    // Entering with an empty name counts as naming, so a later initialize is refused. An empty
    // name must not be taken as a sign that naming is still to come.
    EXPECT_EQ(unnamed->initialize(L"later"), Aborted);
}

TEST_F(OrchestrationRegistryTest, ListsInNameOrderAndRemovesByName)
{
    // Entered out of order, so that a list in order of entry would not match the expected one.
    const auto c = enter(L"charlie");
    const auto a = enter(L"alpha");
    const auto b = enter(L"bravo");
    const std::list<std::shared_ptr<Orchestration>> expected{a, b, c};
    EXPECT_EQ(ClassFactory::instanced_orchestrations(), expected);

    EXPECT_EQ(ClassFactory::remove_orchestration(L"bravo", OrchestrationByName), Completion);
    EXPECT_EQ(ClassFactory::remove_orchestration(L"bravo", OrchestrationByName), UnknownOrchestration);
    // A GUID given as a name matches nothing, so alpha stays in the list below.
    EXPECT_EQ(ClassFactory::remove_orchestration(a->GUID(), OrchestrationByName), UnknownOrchestration);
    const std::list<std::shared_ptr<Orchestration>> left{a, c};
    EXPECT_EQ(ClassFactory::instanced_orchestrations(), left);
}

TEST(OrchestrationClientCount, CountsUpAndDown)
{
    Orchestration orchestration;
    EXPECT_EQ(orchestration.refcount_client(), 0);
    // Both addref_client and release_client return the count after the change, not before it.
    EXPECT_EQ(orchestration.addref_client(), 1);
    EXPECT_EQ(orchestration.addref_client(), 2);
    EXPECT_EQ(orchestration.release_client(), 1);
    EXPECT_EQ(orchestration.refcount_client(), 1);
}

TEST(OrchestrationInitialize, OverlappingFirstCallsNameItOnce)
{
    // A race shows only under some interleavings, so it is tried 20 times, each with an
    // orchestration that has no name yet.
    for (int round = 0; round < 20; ++round) {
        Orchestration orchestration;
        std::atomic<int> named{0};
        std::vector<std::thread> threads;
        // Each thread takes its own copy of t, since the loop goes on changing it. The comparison
        // adds 1 for a thread that got Completion and 0 for the others, so named counts the
        // winners.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] { named += orchestration.initialize(std::to_wstring(t)) == Completion; });
        // The threads use the round's locals by reference, so they must end before the count is
        // read and the locals go.
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(named.load(), 1);
    }
}

// The playlist table, as every caller reaches it: through the orchestration.
class OrchestrationPlaylistTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each starts with an empty playlist table.
    std::shared_ptr<Orchestration> orchestration = std::make_shared<Orchestration>();
    std::shared_ptr<FakePlaylist> first = std::make_shared<FakePlaylist>();
    std::shared_ptr<FakePlaylist> second = std::make_shared<FakePlaylist>();
};

TEST_F(OrchestrationPlaylistTest, AddingTellsThePlaylistItsOrchestrationAndReplacesByName)
{
    ASSERT_EQ(orchestration->add_playlist(L"show", first), Completion);
    std::wstring owner;
    EXPECT_EQ(first->orchestration(owner), Completion);
    EXPECT_EQ(owner, orchestration->GUID());

    // Adding under a name in use succeeds and drops the earlier playlist from the table.
    ASSERT_EQ(orchestration->add_playlist(L"show", second), Completion);
    EXPECT_EQ(orchestration->get_playlist(L"show"), second);
    // The stale text shows that a failed lookup empties the output rather than leaving it alone.
    std::wstring name = L"stale";
    EXPECT_EQ(orchestration->get_playlist_name(std::shared_ptr<IPlaylist>(first), name), Failure);
    EXPECT_EQ(name, L"");
}

TEST_F(OrchestrationPlaylistTest, APlaylistUnderTwoNamesIsNamedByTheOneThatSortsFirst)
{
    // The table then holds Alpha and beta for the first playlist and alpha for the second. The
    // search goes in sorted order, so the first is reported as Alpha although beta was added
    // earlier, and names differing only in case remain separate entries.
    orchestration->add_playlist(L"beta", first);
    orchestration->add_playlist(L"Alpha", first); // upper case sorts before lower case
    orchestration->add_playlist(L"alpha", second);
    std::wstring name;
    EXPECT_EQ(orchestration->get_playlist_name(std::shared_ptr<IPlaylist>(first), name), Completion);
    EXPECT_EQ(name, L"Alpha");

    // The frame cycle asks the same question by source.
    IFrameCycleEvents& cycle = *orchestration;
    EXPECT_EQ(cycle.get_playlist_name(std::shared_ptr<IFrameSource>(second), name), Completion);
    EXPECT_EQ(name, L"alpha");
    // A playlist that was not added is unknown even though others are in the table, and the alpha
    // left in name is cleared.
    EXPECT_EQ(cycle.get_playlist_name(std::make_shared<FakePlaylist>(), name), Failure);
    EXPECT_EQ(name, L"");
}

TEST_F(OrchestrationPlaylistTest, EmptyPointersAndAbsentNamesFail)
{
    // A null playlist is refused without taking the name, which is why both the lookup and the
    // removal of show fail further down.
    EXPECT_EQ(orchestration->add_playlist(L"show", nullptr), Failure);
    EXPECT_EQ(orchestration->get_playlist(L"show"), nullptr);
    std::wstring name = L"stale";
    EXPECT_EQ(orchestration->get_playlist_name(std::shared_ptr<IPlaylist>(), name), Failure);
    EXPECT_EQ(name, L"");
    name = L"stale";
    EXPECT_EQ(static_cast<IFrameCycleEvents&>(*orchestration).get_playlist_name(nullptr, name), Failure);
    EXPECT_EQ(name, L"");
    EXPECT_EQ(orchestration->remove_playlist(L"show"), Failure);

    orchestration->add_playlist(L"show", first);
    // Removal succeeds once; repeating it fails just as for a name that was not there.
    EXPECT_EQ(orchestration->remove_playlist(L"show"), Completion);
    EXPECT_EQ(orchestration->get_playlist(L"show"), nullptr);
    EXPECT_EQ(orchestration->remove_playlist(L"show"), Failure);
}

} // namespace
