// Cancelling tracked work through the atlas: by id, once, and only in its own orchestration.
#include <gtest/gtest.h>

#include <atomic>

#include "OrchestrationFakes.h"
#include "core/Helpers.h"
#include "orchestration/VerbAtlas.h"

using namespace orchtest;

namespace {

// Adds nothing to the host. The test needs only an object with an id that can be tracked.
class Work : public WorkEngineHost {};

class CancelVerb : public RegistryTest {
protected:
    // The call itself is expected to complete even when nothing is cancelled. The outcome is in
    // the reply's status, which each test checks.
    VariantMap cancel(const std::wstring& orchestration, const std::wstring& work)
    {
        VariantMap in, out;
        put_entry(in, L"orchestration", Variant(orchestration, L"orchestration"));
        put_entry(in, L"id", Variant(work, L"id"));
        EXPECT_EQ(ClassFactory::instance_verb_atlas()->execute(L"cancel_pending", in, out), Completion);
        return out;
    }
};

// The same work id is sent three times: to the wrong orchestration, to the owner, and to the owner
// again. Only the second may run the cancel callback, and the complete callback must never run.
TEST_F(CancelVerb, CancelsOnceAndOnlyInItsOwnOrchestration)
{
    auto owner = enter(L"gallery");
    auto other = enter(L"lobby");
    auto work = std::make_shared<Work>();
    std::atomic<int> cancelled{0}, completed{0};
    ASSERT_EQ(owner->track_work(work, std::make_shared<WorkEngineVerbs>(WorkEngineVerbs{
                                          [&] { ++completed; }, [&] { ++cancelled; }})),
              Completion);

    VariantMap out = cancel(other->GUID(), work->GUID());
    EXPECT_EQ(out.at(L"status").wstring_value, L"UnknownWork");
    EXPECT_EQ(cancelled.load(), 0);

    out = cancel(owner->GUID(), work->GUID());
    EXPECT_EQ(out.at(L"status").wstring_value, L"Completion");
    EXPECT_EQ(out.at(L"orchestration").wstring_value, owner->GUID());
    EXPECT_EQ(out.at(L"payload").variant_map.at(L"id").wstring_value, work->GUID());
    EXPECT_EQ(cancelled.load(), 1) << "run before the reply";

    out = cancel(owner->GUID(), work->GUID());
    EXPECT_EQ(out.at(L"status").wstring_value, L"UnknownWork");
    // The id is echoed even when no work was found for it.
    EXPECT_EQ(out.at(L"payload").variant_map.at(L"id").wstring_value, work->GUID());
    EXPECT_EQ(cancelled.load(), 1);
    EXPECT_EQ(completed.load(), 0);
}

TEST_F(CancelVerb, MissingKeysAndAnUnknownOrchestration)
{
    VariantMap in, out;
    put_entry(in, L"orchestration", Variant(std::wstring(L"x"), L"orchestration"));
    // The id key is missing, so the call is refused before any reply is written.
    EXPECT_EQ(ClassFactory::instance_verb_atlas()->execute(L"cancel_pending", in, out), ErrorInParams);
    EXPECT_TRUE(out.empty());
    out = cancel(L"nobody", L"work");
    // Just the status and the unknown id, with no payload.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at(L"status").wstring_value, L"UnknownOrchestration");
    EXPECT_EQ(out.at(L"orchestration").wstring_value, L"nobody");
}

} // namespace
