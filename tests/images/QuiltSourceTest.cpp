/*
 * Checks how columns, rows and aspect are read out of a quilt's file name, together with the exact
 * log lines each name causes. A table pairs names with the expected numbers and lines, the lines
 * being joined from small builders in the order they are logged. The table test parses each name
 * with a fresh recording logger and compares everything. A last test calls the form that takes no
 * logger and looks at its return value and outputs.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "RecordingLogger.h"
#include "TempDir.h"
#include "core/ILogger.h"
#include "gpu/QuiltSource.h"

namespace {

using Line = std::pair<ILogger::Level, std::string>;

using testsupport::RecordingLogger;

struct RuleCase {
    std::string name;
    unsigned columns;
    unsigned rows;
    float aspect;
    std::vector<Line> lines;
};

constexpr auto I = ILogger::Info;
constexpr auto W = ILogger::Warning;

// The counts are the raw text cut from the name, logged before it is known to be a number, so "A"
// or an empty string can appear here and be followed by a warning.
std::vector<Line> found(const std::string& name, const std::string& cols, const std::string& rows)
{
    return {{I, "found quilt settings for " + name + " " + cols + " by " + rows}};
}

std::vector<Line> operator+(std::vector<Line> a, const std::vector<Line>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The same text is expected twice, first as information and then as a warning, even when the
// aspect parses.
std::vector<Line> aspect_found(const std::string& name, const std::string& text)
{
    const std::string line = "found aspect settings for " + name + " " + text;
    return {{I, line}, {W, line}};
}

std::vector<Line> warn(const std::string& text)
{
    return {{W, text}};
}

std::vector<RuleCase> rule_cases()
{
    // A value that can't be parsed falls back on its own: 5 columns, 9 rows, aspect 1.0. One bad
    // count doesn't discard the other.
    std::vector<RuleCase> cases;
    auto add = [&](std::string name, unsigned c, unsigned r, float a, std::vector<Line> lines) {
        cases.push_back({std::move(name), c, r, a, std::move(lines)});
    };
    std::string n;
    // The aspect text takes in the dot before the extension, so "1.78." is logged while 1.78 is
    // the value.
    n = "default-quilt_qs5x9a1.78.jpg";
    add(n, 5, 9, 1.78f, found(n, "5", "9") + aspect_found(n, "1.78."));
    n = "/shows/hall_qs8x6a0.75.png";
    add(n, 8, 6, 0.75f, found(n, "8", "6") + aspect_found(n, "0.75."));
    n = "clip_qs4x8.mp4";
    add(n, 4, 8, 1.0f, found(n, "4", "8") + warn("couldn't parse " + n + " name for aspect ratio"));
    n = "qs8x6_landscape.png";
    add(n, 8, 6, 1.0f, found(n, "8", "6") + aspect_found(n, "") + warn("couldn't parse quilt aspect"));
    // The last "qs" counts, giving 8 by 6 rather than 4 by 4. The aspect is then sought after it,
    // where the "a" of "tga" has no number behind it.
    n = "qs4x4a1.0_qs8x6.tga";
    add(n, 8, 6, 1.0f, found(n, "8", "6") + aspect_found(n, "") + warn("couldn't parse quilt aspect"));
    n = "qsAx9a2.png";
    add(n, 5, 9, 2.0f, found(n, "A", "9") + warn("couldn't parse views x") + aspect_found(n, "2."));
    n = "qs5x.png";
    add(n, 5, 9, 1.0f,
        found(n, "5", "") + warn("couldn't parse views y") + warn("couldn't parse " + n + " name for aspect ratio"));
    n = "photo.png";
    add(n, 5, 9, 1.0f, warn("couldn't parse " + n + " name for quilt settings: no qs"));
    add("", 5, 9, 1.0f, warn("couldn't parse  name for quilt settings: no qs"));
    // The search is case-sensitive, so capitals count as no settings at all.
    n = "QS5X9A2.png";
    add(n, 5, 9, 1.0f, warn("couldn't parse " + n + " name for quilt settings: no qs"));
    n = "/Users/qsmith/cat.png";
    add(n, 5, 9, 1.0f, warn("couldn't parse " + n + " name for quilt settings: no x"));
    n = "qs12x3a2";
    add(n, 12, 3, 2.0f, found(n, "12", "3") + aspect_found(n, "2"));
    n = "qs  7x9a1";
    add(n, 7, 9, 1.0f, found(n, "  7", "9") + aspect_found(n, "1"));
    // Text after the digits is ignored, so "5_" still gives 5.
    n = "qs5_x9a1";
    add(n, 5, 9, 1.0f, found(n, "5_", "9") + aspect_found(n, "1"));
    // The number is too large for a 32-bit count, so rows stay at 9 instead of wrapping.
    n = "qs5x99999999999a1";
    add(n, 5, 9, 1.0f, found(n, "5", "99999999999") + warn("couldn't parse views y") + aspect_found(n, "1"));
    n = "qs5x9a.png";
    add(n, 5, 9, 1.0f, found(n, "5", "9") + aspect_found(n, ".") + warn("couldn't parse quilt aspect"));
    // A dot with digits is a number, 0.5, while the lone dot of the case above is not.
    n = "qs5x9a.5";
    add(n, 5, 9, 0.5f, found(n, "5", "9") + aspect_found(n, ".5"));
    // Counts below 1 would later divide the quilt by zero or wrap to billions of views.
    n = "qs0x0a1";
    add(n, 5, 9, 1.0f,
        found(n, "0", "0") + warn("couldn't parse views x") + warn("couldn't parse views y") + aspect_found(n, "1"));
    n = "qs-2x9a1";
    add(n, 5, 9, 1.0f, found(n, "-2", "9") + warn("couldn't parse views x") + aspect_found(n, "1"));
    // A leading plus is accepted and stays in the logged text, unlike the minus above.
    n = "qs+3x9";
    add(n, 3, 9, 1.0f, found(n, "+3", "9") + warn("couldn't parse " + n + " name for aspect ratio"));
    n = "qs99999999999x9a1";
    add(n, 5, 9, 1.0f, found(n, "99999999999", "9") + warn("couldn't parse views x") + aspect_found(n, "1"));
    return cases;
}

} // namespace

TEST(QuiltRule, FileNameTable)
{
    for (const auto& c : rule_cases()) {
        SCOPED_TRACE(c.name);
        RecordingLogger logger;
        // No case expects 77, so an output the parser leaves unwritten shows up as a mismatch.
        unsigned columns = 77, rows = 77;
        float aspect = 77.0f;
        QuiltSource::ParseQuiltSettingsFromFilename(c.name, columns, rows, aspect, logger);
        EXPECT_EQ(columns, c.columns);
        EXPECT_EQ(rows, c.rows);
        EXPECT_FLOAT_EQ(aspect, c.aspect);
        EXPECT_EQ(logger.narrow_entries(), c.lines);
    }
}

class QuiltRuleProcessLogger : public testsupport::XdgHomeTest {};

TEST_F(QuiltRuleProcessLogger, InternalFormReturnsZeroAndWritesLayout)
{
    unsigned columns = 0, rows = 0;
    float aspect = 0.0f;
    EXPECT_EQ(QuiltSource::InternalGetQuiltDimensions("a_qs8x6a0.5.png", columns, rows, aspect), 0);
    EXPECT_EQ(columns, 8u);
    EXPECT_EQ(rows, 6u);
    EXPECT_FLOAT_EQ(aspect, 0.5f);
}
