/*
 * Checks the order, selection and failure handling of a CommandQueue, which keeps commands tagged
 * with a queue id apart from a separate list of destructor functions. Most tests post small
 * functions that append their name to ran, execute one or both lists, and compare the names. The
 * current id belongs to the calling thread and decides both the tag of a post and what a drain
 * picks up, so the helpers set it before each step. The last test replaces the single thread with
 * several posters and one executor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"
#include "core/CommandQueue.h"
#include "ParamName.h"

using namespace threadtest;

namespace {

class CommandQueueTest : public ::testing::Test {
protected:
    // The id outlives the queue object, so a test that ended with 0xFFFFFFFF would otherwise hand
    // that id to the next test on this thread.
    ~CommandQueueTest() override { queue.set_current_queue_id(0); } // the id is thread-local

    // Declared before queue because the queue's initializer uses it, and members are initialized
    // in declaration order.
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    CommandQueue queue{logger};
    std::vector<std::string> ran; // touched by the executing thread only

    // The name is copied into the function, but ran is reached through this, so the function must
    // run while the fixture is alive.
    CommandQueue::Function record(std::string name)
    {
        return [this, name](std::shared_ptr<Renderer>) { ran.push_back(name); };
    }
    // Leaves the thread's id at the given value, so later posts without an id of their own use it
    // too.
    void post_as(unsigned id, const std::string& name)
    {
        queue.set_current_queue_id(id);
        queue.post_to_current_queue(record(name));
    }
    std::vector<std::string> drain_as(unsigned id)
    {
        // Clearing first makes the result cover this drain alone.
        ran.clear();
        queue.set_current_queue_id(id);
        queue.execute_current_queue(nullptr);
        return ran;
    }
};

TEST_F(CommandQueueTest, QueueIdIsPerThreadAndStartsAtZero)
{
    queue.set_current_queue_id(7);
    // Starts at a value that is neither 0 nor 7, so reading 0 afterwards shows that the new thread
    // really reported its own id.
    unsigned other = 99;
    std::thread([&] { other = queue.get_current_queue_id(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(queue.get_current_queue_id(), 7u);
}

// The id 0xFFFFFFFF drains commands of every id, which makes it usable afterwards to collect
// whatever the first drain left behind.
struct QueueIdCase {
    unsigned executor;
    std::vector<std::string> first;  // what the first drain runs
    std::vector<std::string> second; // what a later drain with id 0xFFFFFFFF still finds
};

// Printed in test names and failure messages as what it is, not as its bytes.
[[maybe_unused]] void PrintTo(const QueueIdCase& c, std::ostream* os)
{
    *os << "executor " << c.executor;
}

class CommandQueueIdTest : public CommandQueueTest, public ::testing::WithParamInterface<QueueIdCase> {};

TEST_P(CommandQueueIdTest, DrainRunsItsOwnIdInOrderAndLeavesTheRestInOrder)
{
    post_as(0, "a0");
    post_as(7, "b7");
    post_as(0, "c0");
    post_as(3, "d3");
    post_as(7, "e7");
    // With executor 7, the posts a0 b7 c0 d3 e7 give b7 e7 here and leave a0 c0 d3 for the next
    // drain, both in posting order.
    EXPECT_EQ(drain_as(GetParam().executor), GetParam().first);
    EXPECT_EQ(drain_as(0xFFFFFFFF), GetParam().second);
    // A further drain finds nothing, so commands are removed once they have run.
    EXPECT_TRUE(drain_as(0xFFFFFFFF).empty());
}

INSTANTIATE_TEST_SUITE_P(Ids, CommandQueueIdTest,
                         ::testing::Values(QueueIdCase{0, {"a0", "c0"}, {"b7", "d3", "e7"}},
                                           QueueIdCase{7, {"b7", "e7"}, {"a0", "c0", "d3"}},
                                           QueueIdCase{0xFFFFFFFF, {"a0", "b7", "c0", "d3", "e7"}, {}}),
                         testsupport::ParamName());

TEST_F(CommandQueueTest, CommandsReceiveTheExecutingRendererAndEmptyFunctionsAreDropped)
{
    int stand_in = 0;
    // Shares ownership with an empty pointer, so it carries the address of stand_in without ever
    // deleting it. That gives a recognizable non-null Renderer pointer without constructing one;
    // it may be compared but not dereferenced.
    const std::shared_ptr<Renderer> loop_renderer(std::shared_ptr<void>(), reinterpret_cast<Renderer*>(&stand_in));
    std::vector<Renderer*> given;
    queue.post_to_current_queue([&](std::shared_ptr<Renderer> r) { given.push_back(r.get()); });
    // Calling an empty std::function throws std::bad_function_call, so these two must be dropped
    // and not run.
    queue.post_to_current_queue(nullptr);
    queue.post_destructor(nullptr);
    queue.post_destructor([&](std::shared_ptr<Renderer> r) { given.push_back(r.get()); });
    queue.execute_current_queue(loop_renderer);
    queue.execute_destructors_in_render_thread(loop_renderer);
    EXPECT_EQ(given, (std::vector<Renderer*>{loop_renderer.get(), loop_renderer.get()}));
    // A second pass adds nothing, which shows that both lists were emptied by the first.
    queue.execute_current_queue(loop_renderer);
    queue.execute_destructors_in_render_thread(loop_renderer);
    EXPECT_EQ(given.size(), 2u);
}

TEST_F(CommandQueueTest, DestructorsRunWithoutTheCommandList)
{
    // Posted first but still pending after the destructor pass: running one list must not touch
    // the other.
    queue.post_to_current_queue(record("command"));
    queue.post_destructor(record("destructor"));
    queue.execute_destructors_in_render_thread(nullptr);
    EXPECT_EQ(ran, (std::vector<std::string>{"destructor"}));
    EXPECT_EQ(drain_as(0), (std::vector<std::string>{"command"}));
}

// Work that posts more work: each post runs at the next execution, in order, without the
// executing thread waiting for a lock it holds.
TEST_F(CommandQueueTest, WorkThatPostsWorkRunsOnTheNextDrainWithoutDeadlock)
{
    queue.post_to_current_queue([this](std::shared_ptr<Renderer>) {
        ran.push_back("command");
        // Posted while the command batch is already running, so it waits for the next drain.
        queue.post_to_current_queue(record("command from command"));
        queue.post_destructor(record("destructor from command"));
    });
    queue.post_destructor([this](std::shared_ptr<Renderer>) {
        ran.push_back("destructor");
        queue.post_destructor(record("destructor from destructor"));
        // This goes to the command list before that list is drained in the same pass, so it runs
        // behind "second command" in the first drain.
        queue.post_to_current_queue(record("command from destructor"));
    });
    queue.post_to_current_queue(record("second command"));

    run_or_die([&] {
        queue.execute_destructors_in_render_thread(nullptr);
        queue.execute_current_queue(nullptr);
    }, "first drain");
    // The destructor list runs first in a pass, so its command is already queued for this drain.
    EXPECT_EQ(ran, (std::vector<std::string>{"destructor", "command", "second command", "command from destructor"}));

    ran.clear();
    run_or_die([&] {
        queue.execute_destructors_in_render_thread(nullptr);
        queue.execute_current_queue(nullptr);
    }, "second drain");
    // "destructor from destructor" was posted during the destructor step and "destructor from
    // command" in the later command step, hence their order.
    EXPECT_EQ(ran, (std::vector<std::string>{"destructor from destructor", "destructor from command",
                                             "command from command"}));
}

TEST_F(CommandQueueTest, ThrowingWorkIsLoggedAndTheRestOfItsBatchRunsOnce)
{
    queue.post_to_current_queue(record("before"));
    queue.post_to_current_queue([](std::shared_ptr<Renderer>) { throw std::runtime_error("no context"); });
    queue.post_to_current_queue(record("after"));
    // An int is not a std::exception, so there is no message to log and the wording for an unknown
    // exception applies.
    queue.post_destructor([](std::shared_ptr<Renderer>) { throw 1; });
    queue.post_destructor(record("destructor after"));

    queue.execute_current_queue(nullptr);
    queue.execute_destructors_in_render_thread(nullptr);
    // The second round shows that work which threw is not kept for a retry and that its neighbours
    // do not run twice.
    queue.execute_current_queue(nullptr);
    queue.execute_destructors_in_render_thread(nullptr);

    EXPECT_EQ(ran, (std::vector<std::string>{"before", "after", "destructor after"}));
    // Compares the whole log, so an extra entry would fail as well. The command's entry comes
    // first because its list was executed first.
    EXPECT_EQ(logger->entries(), (std::vector<std::pair<ILogger::Level, std::wstring>>{
                                   {ILogger::Error, L"command threw: no context"},
                                   {ILogger::Error, L"destructor function threw an unknown exception"}}));
}

// Several posters race one executing thread: every command runs once, each poster's in order.
TEST_F(CommandQueueTest, ConcurrentPostsAllRunOnceInEachPostersOrder)
{
    constexpr int posters = 4;
    constexpr int per_poster = 2000;
    // The executor alone appends, and the main thread reads only after joining it, so the vectors
    // need no lock.
    std::vector<std::vector<int>> seen(posters); // written by the executing thread only
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_poster; ++i) {
                auto function = [&seen, p, i](std::shared_ptr<Renderer>) { seen[p].push_back(i); };
                // Odd numbers go to the command list and even ones to the destructor list, 1000 of
                // each per poster. No thread sets an id, so posters and executor all use 0.
                if (i % 2)
                    queue.post_to_current_queue(function);
                else
                    queue.post_destructor(function);
            }
            finished.fetch_add(1);
        });
    }
    std::thread executor([&] {
        auto total = [&] {
            size_t n = 0;
            for (const auto& s : seen)
                n += s.size();
            return n;
        };
        // If a command were lost, the total would never be reached; the deadline turns that into a
        // failed size check instead of an endless loop.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (total() < size_t(posters * per_poster) && std::chrono::steady_clock::now() < deadline) {
            queue.execute_destructors_in_render_thread(nullptr);
            queue.execute_current_queue(nullptr);
        }
    });
    for (auto& t : threads)
        t.join();
    executor.join();
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), size_t(per_poster));
        // Order holds only within each list. If 0 is posted just after a destructor pass and 1
        // just before the command pass that follows, 1 runs before 0, so the two lists are
        // separated before checking.
        std::vector<int> commands, destructors;
        for (int i : s)
            (i % 2 ? commands : destructors).push_back(i);
        EXPECT_TRUE(std::is_sorted(commands.begin(), commands.end()));
        EXPECT_TRUE(std::is_sorted(destructors.begin(), destructors.end()));
    }
}

} // namespace
