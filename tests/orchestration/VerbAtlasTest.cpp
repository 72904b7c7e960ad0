// The atlas runs verbs by exact name, one at a time, and survives a verb that throws; the
// argument readers read the member asked for whatever the tag.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "OrchestrationFakes.h"
#include "orchestration/VerbAtlas.h"

using namespace orchtest;

namespace {

TEST(VerbAtlas, RunsByExactNameAndLeavesTheBagOfAnUnknownNameUntouched)
{
    VerbAtlas atlas;
    // Returns Pending, so the check below shows that execute passes on the verb's own result.
    atlas.add(L"probe", [](const VariantMap&, VariantMap& out) {
        put_entry(out, L"payload", Variant(1, L"payload"));
        return Pending;
    });
    VariantMap out;
    put_entry(out, L"keep", Variant(5, L"keep"));
    // Differs from the registered name only in its first letter's case.
    EXPECT_EQ(atlas.execute(L"Probe", {}, out), VerbNotFound);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.count(L"keep"), 1u);
    EXPECT_EQ(atlas.execute(L"probe", {}, out), Pending);
    EXPECT_EQ(out.count(L"payload"), 1u);
}

TEST(VerbAtlas, AddReplacesAVerbOfTheSameName)
{
    VerbAtlas atlas;
    // The two verbs return different results, which tells which of them ran.
    atlas.add(L"v", [](const VariantMap&, VariantMap&) { return Failure; });
    atlas.add(L"v", [](const VariantMap&, VariantMap&) { return Aborted; });
    VariantMap out;
    EXPECT_EQ(atlas.execute(L"v", {}, out), Aborted);
    EXPECT_EQ(atlas.names().size(), 1u);
}

TEST(VerbAtlas, AThrowingVerbLeavesItUsable)
{
    VerbAtlas atlas;
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    atlas.add(L"throws", [](const VariantMap&, VariantMap&) -> Results { throw std::runtime_error("boom"); });
    atlas.add(L"fine", [](const VariantMap&, VariantMap&) { return Completion; });
    VariantMap out;
    // The exception reaches the caller, and the lock must be released on the way out or the next
    // execute could not get in.
    EXPECT_THROW(atlas.execute(L"throws", {}, out), std::runtime_error);
    EXPECT_EQ(atlas.execute(L"fine", {}, out), Completion);
}

TEST(VerbAtlas, TwoThreadsNeverRunVerbsAtOnce)
{
    VerbAtlas atlas;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    atlas.add(L"v", [&](const VariantMap&, VariantMap&) {
        // fetch_add returns the value from before, so anything but 0 means another thread is
        // inside the verb. The flag is only ever set, so one overlap in the 4000 runs is enough to
        // fail the test.
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        // Gives the other thread a chance to enter while this one is still counted as inside.
        std::this_thread::yield();
        inside.fetch_sub(1);
        return Completion;
    });
    auto run = [&] {
        for (int i = 0; i < 2000; ++i) {
            VariantMap out;
            atlas.execute(L"v", {}, out);
        }
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    EXPECT_FALSE(overlapped.load());
}

// A verb waiting for another thread outside the atlas lets other verbs run meanwhile (here the
// one it waits for), and what it does after the wait runs under the lock again.
TEST(VerbAtlas, AVerbWaitingOutsideLetsOthersRunAndTakesTheLockBackAfter)
{
    VerbAtlas atlas;
    std::promise<void> other_ran;
    std::atomic<bool> waiting{false}, after_wait{false}, overlapped{false};
    // A plain bool will do: the waiter thread writes it and the test reads it only after the join.
    bool answered = false;
    atlas.add(L"waits", [&](const VariantMap&, VariantMap&) {
        {
            // Lets go of the atlas's lock until the end of this block. The block closes before
            // after_wait is set, so the flag is raised only with the lock held again.
            const VerbAtlas::WaitOutside outside;
            waiting = true;
            // The wait is bounded, so if the lock were still held the test would fail with
            // answered false after 5 seconds instead of hanging.
            answered = other_ran.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        }
        after_wait = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // another verb here would overlap
        after_wait = false;
        return Completion;
    });
    atlas.add(L"other", [&](const VariantMap&, VariantMap&) {
        overlapped = overlapped || after_wait;
        return Completion;
    });
    std::thread waiter([&] {
        VariantMap out;
        atlas.execute(L"waits", {}, out);
    });
    // Waits up to 500 x 10 ms = 5 s for the verb to be inside its wait. Calling other sooner could
    // run it before the waiting verb had started, which would prove nothing.
    for (int i = 0; i < 500 && !waiting; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    VariantMap out;
    EXPECT_EQ(atlas.execute(L"other", {}, out), Completion);
    // Set only after other has returned, so the waiting verb gets its answer only if another verb
    // could run during the wait.
    other_ran.set_value();
    // These calls are meant to fall in the 50 ms after the wait. With the lock taken back they
    // block until the verb ends and find after_wait false.
    for (int i = 0; i < 20; ++i)
        atlas.execute(L"other", {}, out);
    waiter.join();
    EXPECT_TRUE(answered) << "the waiting verb held the atlas";
    EXPECT_FALSE(overlapped) << "a verb ran beside the waiting one once it had its answer";
    const VerbAtlas::WaitOutside outside_of_any_verb; // nothing to let go
}

TEST(VerbArgs, ReadTheMemberAskedForWhateverTheTag)
{
    VariantMap in;
    put_entry(in, L"w", Variant(std::wstring(L"wide"), L"w"));
    put_entry(in, L"n", Variant(std::string("narrow"), L"n"));
    put_entry(in, L"i", Variant(-1, L"i"));
    put_entry(in, L"b", Variant(true, L"b"));
    put_entry(in, L"f", Variant(2.5f, L"f"));
    Variant two;
    two = 2; // the flag is the lowest bit: 2 reads as false
    put_entry(in, L"two", two);
    Variant big;
    // This is 2^32 + 5, so the low 32 bits hold 5, the value int32 is expected to give below.
    big = 0x100000005L; // a LONG reads as its low half
    put_entry(in, L"long", big);
    // The single argument is the entry's name, not a text value.
    put_entry(in, L"empty", Variant(L"empty"));

    EXPECT_EQ(verb_args::wide(in, L"w"), L"wide");
    EXPECT_EQ(verb_args::narrow(in, L"n"), "narrow");
    EXPECT_EQ(verb_args::int32(in, L"i"), -1);
    EXPECT_TRUE(verb_args::flag(in, L"b"));
    EXPECT_FALSE(verb_args::flag(in, L"two"));
    EXPECT_EQ(verb_args::int32(in, L"long"), 5);
    EXPECT_FLOAT_EQ(verb_args::float32(in, L"f"), 2.5f);
    // A Variant without a payload, and a text asked for as a number, read as nothing.
    EXPECT_EQ(verb_args::int32(in, L"empty"), 0);
    EXPECT_FALSE(verb_args::flag(in, L"empty"));
    EXPECT_EQ(verb_args::float32(in, L"empty"), 0.0f);
    EXPECT_EQ(verb_args::wide(in, L"i"), L"");
    // An absent key reads the same as a stored 0, so a verb that must tell them apart has to ask
    // has_all first.
    EXPECT_EQ(verb_args::int32(in, L"missing"), 0);
    EXPECT_TRUE(verb_args::has_all(in, {L"w", L"i"}));
    EXPECT_FALSE(verb_args::has_all(in, {L"w", L"missing"}));
}

TEST(VerbArgs, ReplyEntriesAreNamedLikeTheirKeys)
{
    VariantMap out;
    // The Variant arrives named other and put_entry renames it after the key, so the two cannot
    // disagree in a reply.
    put_entry(out, L"payload", Variant(3, L"other"));
    EXPECT_EQ(out.at(L"payload").name(), L"payload");
    // The text sits two levels down, under message inside payload, which is where callers look for
    // the reason of a failure.
    const Variant message = message_payload(L"invalid head_index");
    EXPECT_EQ(message.name(), L"payload");
    EXPECT_EQ(message.variant_map.at(L"message").name(), L"message");
    EXPECT_EQ(message.variant_map.at(L"message").wstring_value, L"invalid head_index");
}

} // namespace

namespace {

TEST(ProcessVerbAtlas, HoldsTheVerbsBuiltSoFar)
{
    // Compared whole and in order, and names() gives them sorted, so a new verb must be entered
    // here at its sorted place.
    const std::vector<std::wstring> expected = {
        L"api_version",
        L"available_output_devices",
        L"cancel_pending",
        L"delete_playlist",
        L"encode_frame_source",
        L"enter_orchestration",
        L"exit_orchestration",
        L"generate_shader_parameters",
        L"get_autostart_playlist",
        L"get_camera_parameters",
        L"insert_playlist_entry",
        L"instance_caldra_playlist",
        L"instance_playlist",
        L"instance_standalone_playlist",
        L"kavrin_version",
        L"play_playlist",
        L"readback",
        L"set_autostart_playlist",
        L"set_named_autostart_playlist",
        L"show_window",
        L"source_readback",
        L"source_saveout",
        L"sync_overwrite_playlist",
        L"synced_file_hash",
        L"transport_control_loop_single",
        L"transport_control_next",
        L"transport_control_pause",
        L"transport_control_play",
        L"transport_control_previous",
        L"transport_control_seek_to_index",
        L"update_current_entry",
        L"update_playlist_entry",
    };
    EXPECT_EQ(ClassFactory::instance_verb_atlas()->names(), expected);
    // Two calls must give the same atlas, since the verbs and the lock that keeps them apart
    // belong to one object.
    EXPECT_EQ(ClassFactory::instance_verb_atlas(), ClassFactory::instance_verb_atlas());
}

} // namespace
