// Request bodies: tokenising, member lookup, extraction and the number readers.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordingLogger.h"
#include "servers/JsonBody.h"
#include "servers/LoopbackHost.h"

namespace {

// Builds a flat object of `count` members: members(2) gives {"k0":0,"k1":1}. A member costs two
// tokens, its name and its value, and the object itself one, so a body needs 2 * count + 1 tokens.
// The comma goes in front of each member but the first.
std::string members(int count)
{
    std::string body = "{";
    for (int i = 0; i < count; ++i)
        body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return body + "}";
}

TEST(JsonBodyTest, TokeniserResultsAndTheirProblems)
{
    struct Case {
        std::string body;
        int result;
        std::string problem;
    };
    // A result above zero is the number of tokens; below zero it is one of jsmn's error codes: -1
    // for too few token slots, -2 for a malformed body, -3 for one that ends too early.
    // members(99) needs 199 tokens and fits, members(100) needs 201 and does not. A body that
    // tokenises still has a problem when its root is not an object. The explicit length 9 keeps
    // the NUL and the brace after it in the string.
    const Case cases[] = {
        {"", 0, " endpoint received invalid json: object expected"},
        {"[]", 1, " endpoint received invalid json: object expected"},
        {"5", 1, " endpoint received invalid json: object expected"},
        {"{", -3, " endpoint received invalid json: Too little json data!"},
        {"{]", -2, " endpoint received invalid json"},
        {members(99), 199, ""},
        {members(100), -1, " endpoint received invalid json: jsmntok_t too small!"},
        {std::string("{\"a\":1}\0{", 9), 3, ""}, // cut at the first NUL
        {"{\"a\":\"\\q\"}", -2, " endpoint received invalid json"},
    };
    for (const auto& c : cases) {
        const JsonBody body = json_tokenize(c.body);
        EXPECT_EQ(body.result, c.result) << c.body;
        // A failed run must leave no tokens behind, so a negative result is compared as a size of
        // 0.
        EXPECT_EQ(body.tokens.size(), static_cast<size_t>(std::max(0, c.result))) << c.body;
        EXPECT_EQ(json_body_problem(body), c.problem) << c.body;
    }
}

std::string lookup(const std::string& text, std::initializer_list<const char*> path)
{
    const JsonBody body = json_tokenize(text);
    const JsonToken* token = json_oref(body, path);
    return token ? json_extract(body, token) : "<none>";
}

TEST(JsonBodyTest, LookupFindsOnlyMemberNames)
{
    struct Case {
        std::string body;
        std::initializer_list<const char*> path;
        std::string expected;
    };
    // Nested names sit in the same text as the outer ones, and often before them. In the second
    // row "inner" comes before "outer", so a search has to step over whole nested values and not
    // take the first matching string. Of two equal names the first wins, a name has to match in
    // full ("ab" is not "a"), and a container comes back as its raw JSON text.
    const Case cases[] = {
        // A value equal to a member name is not that member.
        {R"({"name":"orchestration","orchestration":"g"})", {"orchestration"}, "g"},
        {R"({"list":[1,{"name":"inner"},[2,3]],"name":"outer"})", {"name"}, "outer"},
        {R"({"o":{"name":"inner","x":{"name":"deep"}},"name":"top"})", {"name"}, "top"},
        {R"({"o":{"name":"inner","x":{"name":"deep"}}})", {"o", "x", "name"}, "deep"},
        {R"({"o":{"name":"inner"}})", {"o", "missing"}, "<none>"},
        {R"({"o":"text"})", {"o", "name"}, "<none>"},
        {R"({"a":1,"a":2})", {"a"}, "1"},
        {R"({"a":{"b":[1,2]}})", {"a"}, R"({"b":[1,2]})"},
        {R"({"ab":1,"a":2})", {"a"}, "2"},
        {R"({"a"})", {"a"}, "<none>"}, // a name without a value
        {R"({"x":[1,2,3)", {"x"}, "<none>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lookup(c.body, c.path), c.expected) << c.body;
}

TEST(JsonBodyTest, TruncatedBodiesNeverReadPastTheirTokens)
{
    const std::string whole = R"({"a":[{"b":"c"},[1,[2]]],"d":{"e":"f"},"g":"h"})";
    // Tries each prefix from the empty one to the whole body, so the cut falls once inside each
    // kind of token.
    for (size_t n = 0; n <= whole.size(); ++n) {
        const JsonBody body = json_tokenize(std::string_view(whole).substr(0, n));
        // "e" exists only inside "d", and a truncated body has no members to find, so json_extract
        // is also handed the null pointer of a failed lookup here. The extracted text does not
        // matter, only that the calls return.
        for (const char* key : {"a", "d", "g", "e"})
            (void)json_extract(body, json_oref(body, {key}));
        // A prefix shorter than the whole lacks at least the closing brace, so even a complete "g"
        // member must not be found in it.
        EXPECT_EQ(json_oref(body, {"g"}) != nullptr, n == whole.size()) << n;
    }
}

TEST(JsonBodyTest, ExtractionTrimsAndDecodesEscapes)
{
    struct Case {
        std::string raw; // the member's value as it stands in the body
        std::string expected;
    };
    const Case cases[] = {
        {"\" \t padded \r \"", "padded"},
        {R"(" \t kept")", "\t kept"}, // an escaped blank is part of the value
        {R"("a\\b")", "a\\b"},
        {R"("a\\\\b")", "a\\\\b"},
        {R"("say \"hi\"")", "say \"hi\""},
        {R"("line\nnext\t\/")", "line\nnext\t/"},
        {R"("caf\u00e9")", "caf\xc3\xa9"},
        {R"("\ud83d\ude00!")", "\xf0\x9f\x98\x80!"},
        {"  42  ", "42"},
        {R"(ab\\c)", R"(ab\c)"}, // a non-string value keeps the pair rule
        {"\"" + std::string(600, 'x') + "\"", std::string(600, 'x')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lookup("{\"v\":" + c.raw + "}", {"v"}), c.expected) << c.raw;
    // These bodies tokenise, since their escapes are well formed; the decoding throws. They hold a
    // high surrogate at the end, a low one alone, a high one followed by an ordinary letter, and
    // an escaped NUL.
    for (const char* bad : {R"({"v":"\ud83d"})", R"({"v":"\ude00x"})", R"({"v":"\ud83d\u0041"})", R"({"v":"a\u0000b"})"})
        EXPECT_THROW(lookup(bad, {"v"}), std::invalid_argument) << bad;
}

TEST(JsonBodyTest, TypedReadersFallBackOnlyWhenTheKeyIsAbsent)
{
    // "f" holds its number as a quoted string and "u" as a bare one; the readers take both.
    const std::string text = R"({"s":"caf\u00e9","f":"0.5","u":7,"w":"abc"})";
    const JsonBody body = json_tokenize(text);
    EXPECT_EQ(parse_json_string(body, "s", L"d"), L"caf\u00e9");
    EXPECT_EQ(parse_json_string(body, "none", L"d"), L"d");
    EXPECT_FLOAT_EQ(parse_json_float(body, "f", 9.f), 0.5f);
    EXPECT_FLOAT_EQ(parse_json_float(body, "none", 9.f), 9.f);
    EXPECT_EQ(parse_json_uint(body, "u", 3), 7u);
    EXPECT_EQ(parse_json_uint(body, "none", 3), 3u);
    // The key is there but its value is no number, so the reader throws and does not hide the bad
    // value behind the default 3.
    EXPECT_THROW(parse_json_uint(body, "w", 3), std::invalid_argument);
    EXPECT_TRUE(json_contains_key(body, "w"));
    EXPECT_FALSE(json_contains_key(body, "abc"));
}

TEST(JsonBodyTest, TrimmingAnAllBlankTextEmptiesIt)
{
    // No character is left to stop at here, the edge case of a search for the first one to keep.
    std::string text = " \t\n";
    TrimLeft(text, " \t\n\r");
    EXPECT_EQ(text, "");
    text = "xx ab xx";
    // The second argument is a set of characters to strip. With just "x" in it the trimming stops
    // at the blanks, so " ab " keeps them.
    TrimRight(text, "x");
    TrimLeft(text, "x");
    EXPECT_EQ(text, " ab ");
}

// The readers must give the same answers under a comma-decimal locale.
class NumberReaderTest : public testing::TestWithParam<const char*> {
protected:
    // setlocale returns null when the locale is not installed. The fatal assertion then keeps the
    // test body from running under the wrong locale and passing for nothing.
    void SetUp() override
    {
        ASSERT_TRUE(std::setlocale(LC_NUMERIC, GetParam()))
            << GetParam() << " is not installed (scripts/setup generates it)";
    }
    // The locale belongs to the whole process, so it is put back for the tests that run later.
    void TearDown() override { std::setlocale(LC_NUMERIC, "C"); }
};

TEST_P(NumberReaderTest, ReadWhatTheCLibraryReadsInTheCLocale)
{
    struct Case {
        std::string text;
        float f;          // NAN: throws
        // A null error means the call must succeed; otherwise this is the expected what() of the
        // exception.
        const char* f_error;
        unsigned long u;
        const char* u_error;
        long l;
    };
    // With a decimal comma in force, a reader that follows the locale would stop at the point and
    // read "5.9" as 5. The integer readers work in base 10 and stop at the first character that
    // does not fit: "1e3" gives 1 and "0x10" gives 0, where the float reader gives 1000 and 16.
    // "-1" wraps round to the largest unsigned long. 18446744073709551616 is 2^64, one too many
    // for 64 bits: json_stoul throws, while json_atol stops at LONG_MAX.
    const Case cases[] = {
        {"5.9", 5.9f, nullptr, 5, nullptr, 5},
        {" 7", 7.f, nullptr, 7, nullptr, 7},
        {"-1", -1.f, nullptr, 0ul - 1, nullptr, -1},
        {"1e3", 1000.f, nullptr, 1, nullptr, 1},
        {"+12x", 12.f, nullptr, 12, nullptr, 12},
        {"0x10", 16.f, nullptr, 0, nullptr, 0},
        {"abc", NAN, "stof", 0, "stoul", 0},
        {"", NAN, "stof", 0, "stoul", 0},
        {"+-1", NAN, "stof", 0, "stoul", 0},
        {"18446744073709551616", 1.8446744e19f, nullptr, 0, "stoul", LONG_MAX},
        {"-99999999999999999999", -1e20f, nullptr, 0, "stoul", LONG_MIN},
        {"1e99", NAN, "stof", 1, nullptr, 1},
    };
    for (const auto& c : cases) {
        if (c.f_error) {
            // The line after the call is reached only if nothing was thrown. std::logic_error is
            // the common base of invalid_argument and out_of_range; the checks after the loop tell
            // the two apart.
            try {
                json_stof(c.text);
                ADD_FAILURE() << "stof " << c.text;
            } catch (const std::logic_error& error) {
                EXPECT_STREQ(error.what(), c.f_error);
            }
        } else {
            EXPECT_FLOAT_EQ(json_stof(c.text), c.f) << c.text;
        }
        if (c.u_error) {
            try {
                json_stoul(c.text);
                ADD_FAILURE() << "stoul " << c.text;
            } catch (const std::logic_error& error) {
                EXPECT_STREQ(error.what(), c.u_error);
            }
        } else {
            EXPECT_EQ(json_stoul(c.text), c.u) << c.text;
        }
        EXPECT_EQ(json_atol(c.text), c.l) << c.text;
    }
    EXPECT_THROW(json_stof("1e99"), std::out_of_range);
    EXPECT_THROW(json_stoul("18446744073709551616"), std::out_of_range);
    EXPECT_THROW(json_stoul("x"), std::invalid_argument);
}

// Test names may hold only letters, digits and underscores, so "de_DE.UTF-8" cannot serve as one
// and the index picks a plain name.
INSTANTIATE_TEST_SUITE_P(Locales, NumberReaderTest, testing::Values("C", "de_DE.UTF-8"),
                         [](const auto& info) { return std::string(info.index == 0 ? "C" : "German"); });

TEST(LoopbackHostTest, OnlyLoopbackNamesAreServed)
{
    for (const char* host : {"127.0.0.1", "127.0.0.1:33334", "localhost", "LOCALHOST:1", "LocalHost:65535", "[::1]",
                             "[::1]:8080"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    for (const char* host : {"", "evil.example", "127.0.0.1.evil.example", "localhost.evil.example", "127.0.0.1:",
                             "127.0.0.1:80x", "::1", "[::1", "[::2]:80", "localhost:123456", "127.0.0.2", "0.0.0.0",
                             "user@localhost"})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(LoopbackHostTest, OnlyLoopbackOriginsAreLoopback)
{
    // An origin is http or https, a loopback host and an optional port, in either letter case.
    // Nothing may follow, not even a slash.
    for (const char* origin : {"http://127.0.0.1", "http://127.0.0.1:5173", "HTTPS://LOCALHOST", "https://localhost:1",
                               "http://[::1]", "http://[::1]:8080"})
        EXPECT_TRUE(is_loopback_origin(origin)) << origin;
    for (const char* origin : {"", "null", "127.0.0.1", "file://", "ws://localhost", "http://localhost/",
                               "http://localhost:80/x", "http://localhost.evil.example", "http://evil.example",
                               "http://127.0.0.1.evil.example", "http://user@localhost", "http://localhost:"})
        EXPECT_FALSE(is_loopback_origin(origin)) << origin;
}

TEST(OriginPolicyTest, AdmitsLoopbackListedAndAbsentOriginsAndLogsEachRefusedOneOnce)
{
    struct Case {
        // An absent origin and an empty one are different cases: the first is admitted, the second
        // refused.
        std::optional<std::string> origin;
        std::vector<std::string> allowed;
        bool admitted;
        std::string allow_origin;
    };
    // Listed origins match without regard to letter case but otherwise literally: ":443" does not
    // match an origin without a port, although it is the https default. When both "*" and the
    // origin itself are listed, the answer names the origin.
    const Case cases[] = {
        {std::nullopt, {}, true, ""},
        {"http://localhost:3000", {}, true, "http://localhost:3000"},
        {"https://app.example", {}, false, ""},
        {"https://app.example", {"https://APP.example"}, true, "https://app.example"},
        {"https://app.example", {"https://app.example:443"}, false, ""},
        {"https://app.example", {"*"}, true, "*"},
        {"https://app.example", {"*", "https://app.example"}, true, "https://app.example"},
        {"", {}, false, ""},
    };
    testsupport::RecordingLogger logger;
    OriginPolicy policy;
    for (const auto& c : cases) {
        const auto origin = c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt;
        // The second call must give the same answer but add no log line.
        for (int twice = 0; twice < 2; ++twice)
            EXPECT_EQ(policy.admits(origin, c.allowed, &logger), c.admitted) << c.origin.value_or("(none)");
        if (c.admitted) {
            EXPECT_EQ(OriginPolicy::allow_origin(origin, c.allowed), c.allow_origin) << c.origin.value_or("(none)");
        }
    }
    EXPECT_EQ(logger.count(ILogger::Warning), 2u) << "one line for https://app.example, one for the empty origin";
    EXPECT_TRUE(logger.has_prefix(ILogger::Warning, L"Refused a request from the web origin \"https://app.example\""));

    testsupport::RecordingLogger flooded;
    OriginPolicy bounded;
    // Each origin is new, so each would earn a line of its own. The last ten are still refused,
    // but silently, once the limit is reached.
    for (size_t i = 0; i < OriginPolicy::kLoggedLimit + 10; ++i)
        EXPECT_FALSE(bounded.admits("http://o" + std::to_string(i) + ".example", {}, &flooded));
    EXPECT_EQ(flooded.count(ILogger::Warning), OriginPolicy::kLoggedLimit) << "what it remembers is bounded";
}

} // namespace
