// Entering and leaving orchestrations through the process's atlas, and the version verbs.
#include <gtest/gtest.h>

#include "OrchestrationFakes.h"
#include "core/Helpers.h"
#include "orchestration/VerbAtlas.h"

using namespace orchtest;

namespace {

// Runs verbs by name on the process-wide atlas and checks the result code together with the
// entries the verb writes to its output map. A test builds a one-entry input with named(), sends
// it through run(), which checks the code, and inspects the returned map, either entry by entry or
// as JSON text. enter_guid() and exit_by() cover the pair of verbs that count clients: entering
// puts a GUID in "payload", and that GUID is the key for leaving. The orchestrations are shared
// between calls, so the number and order of enters and exits in a test decide the counts it
// expects.
class EntryVerbs : public RegistryTest {
protected:
    static VariantMap run(const std::wstring& verb, const VariantMap& in, Results expected = Completion)
    {
        VariantMap out;
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value; on a wrong code the failure is recorded and the caller still gets the map.
        EXPECT_EQ(ClassFactory::instance_verb_atlas()->execute(verb, in, out), expected);
        return out;
    }
    static VariantMap named(const std::wstring& key, const std::wstring& value)
    {
        VariantMap in;
        put_entry(in, key, Variant(value, key));
        return in;
    }
    static std::string json(const VariantMap& out)
    {
        std::wstring text;
        Variant::json_stringify(Variant(out, L"value"), text);
        return wide_to_utf8_lossy(text);
    }
    static std::wstring enter_guid(const std::wstring& name)
    {
        // at() throws when "payload" is missing, so the test fails here instead of going on with
        // an empty GUID.
        return run(L"enter_orchestration", named(L"name", name)).at(L"payload").wstring_value;
    }
    static VariantMap exit_by(const std::wstring& guid)
    {
        return run(L"exit_orchestration", named(L"orchestration", guid));
    }
};

TEST_F(EntryVerbs, EnterTwiceGivesTheSameGuidAndAnotherNameAnother)
{
    const VariantMap first = run(L"enter_orchestration", named(L"name", L"gallery"));
    const std::wstring guid = first.at(L"payload").wstring_value;
    EXPECT_EQ(guid.size(), 36u);
    // The leading "name":"value" comes from the Variant that json() wraps round the map; the
    // entries follow in key order.
    EXPECT_EQ(json(first), "{\"name\":\"value\",\"orchestration\":{\"name\":\"orchestration\",\"type\":\"WSTRING\","
                           "\"value\":\"gallery\"},\"payload\":{\"name\":\"payload\",\"type\":\"WSTRING\",\"value\":\"" +
                               wide_to_utf8_lossy(guid) +
                               "\"},\"status\":{\"name\":\"status\",\"type\":\"WSTRING\",\"value\":\"Completion\"}}");
    EXPECT_EQ(enter_guid(L"gallery"), guid);
    EXPECT_NE(enter_guid(L"lobby"), guid);
    // Two enters of "gallery" make 2. The enter of "lobby" counts on its own orchestration, and
    // this lookup by GUID adds no client.
    EXPECT_EQ(ClassFactory::instance_orchestration(guid, OrchestrationByGUID)->refcount_client(), 2);
}

TEST_F(EntryVerbs, EnterWithAnEmptyNameOmitsTheOrchestrationKey)
{
    const VariantMap out = run(L"enter_orchestration", named(L"name", L""));
    EXPECT_EQ(out.count(L"orchestration"), 0u);
    EXPECT_EQ(out.at(L"status").wstring_value, L"Completion");
    EXPECT_EQ(out.at(L"payload").wstring_value.size(), 36u);
}

TEST_F(EntryVerbs, ExitCountsDownRemovesAtZeroAndThenAnswersUnknown)
{
    // Two enters give a count of 2, so the exits below answer 1, then 0, then unknown.
    const std::wstring guid = enter_guid(L"gallery");
    enter_guid(L"gallery");
    VariantMap out = exit_by(guid);
    EXPECT_EQ(out.at(L"status").wstring_value, L"Completion");
    // The type is checked first because the count is read through an untyped pointer, and the cast
    // holds only for an unsigned.
    EXPECT_EQ(out.at(L"payload").type, Variant::UNSIGNED_INT);
    EXPECT_EQ(*static_cast<unsigned*>(out.at(L"payload").payload), 1u);
    EXPECT_NE(ClassFactory::instance_orchestration(guid, OrchestrationByGUID), nullptr);

    out = exit_by(guid);
    EXPECT_EQ(*static_cast<unsigned*>(out.at(L"payload").payload), 0u);
    EXPECT_EQ(ClassFactory::instance_orchestration(guid, OrchestrationByGUID), nullptr);

    // The verb's result code is still Completion, as exit_by() expects; the unknown GUID shows
    // only in the status entry.
    out = exit_by(guid);
    EXPECT_EQ(out.at(L"status").wstring_value, L"UnknownOrchestration");
    EXPECT_EQ(out.at(L"orchestration").wstring_value, guid);
    EXPECT_EQ(*static_cast<unsigned*>(out.at(L"payload").payload), 0u);
    EXPECT_NE(enter_guid(L"gallery"), guid);
}

TEST_F(EntryVerbs, ExitByNameIsUnknown)
{
    enter_guid(L"gallery");
    EXPECT_EQ(exit_by(L"gallery").at(L"status").wstring_value, L"UnknownOrchestration");
}

TEST_F(EntryVerbs, ExitOfAnOrchestrationNoClientEnteredStaysAtZero)
{
    // The service's own autostart registers one without a client.
    auto autostart = ClassFactory::instance_orchestration(L"autostart", OrchestrationByName);
    autostart->initialize(L"autostart");
    const VariantMap out = exit_by(autostart->GUID());
    // The count starts at 0 and must not wrap to 4294967295, and finding it at 0 must not remove
    // the orchestration as a drop from 1 to 0 does.
    EXPECT_EQ(out.at(L"status").wstring_value, L"Completion");
    EXPECT_EQ(*static_cast<unsigned*>(out.at(L"payload").payload), 0u);
    EXPECT_EQ(autostart->refcount_client(), 0);
    EXPECT_EQ(ClassFactory::instance_orchestration(autostart->GUID(), OrchestrationByGUID), autostart);
}

TEST_F(EntryVerbs, MissingKeysLeaveTheBagEmpty)
{
    EXPECT_TRUE(run(L"enter_orchestration", named(L"other", L"x"), ErrorInParams).empty());
    // "name" is the key for entering, not for leaving, so it counts as missing here.
    EXPECT_TRUE(run(L"exit_orchestration", named(L"name", L"x"), ErrorInParams).empty());
}

TEST_F(EntryVerbs, VersionsIgnoreStrayArguments)
{
    const VariantMap stray = named(L"orchestration", L"whatever");
    EXPECT_EQ(json(run(L"kavrin_version", stray)),
              "{\"name\":\"value\",\"payload\":{\"name\":\"payload\",\"type\":\"STRING\",\"value\":\"2.4.10\"},"
              "\"status\":{\"name\":\"status\",\"type\":\"WSTRING\",\"value\":\"Completion\"}}");
    EXPECT_EQ(json(run(L"api_version", stray)),
              "{\"name\":\"value\",\"payload\":{\"name\":\"payload\",\"type\":\"WSTRING\",\"value\":\"0.1.0\"},"
              "\"status\":{\"name\":\"status\",\"type\":\"WSTRING\",\"value\":\"Completion\"}}");
}

} // namespace
