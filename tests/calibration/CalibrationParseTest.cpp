/*
 * Feeds edited copies of one valid visual.json document, as text, to the Calibration constructor
 * and checks parse_failed(), the getters and the log. The document is built as a json object,
 * changed, then serialised with dump(), so a row states only its difference from the valid form.
 * The constructor does the whole parse, and the result is read from the object afterwards, also
 * when the parse failed. The CalibrationTest fixture supplies the capturing logger whose entries
 * the later tests count. Later tests cover values that are valid JSON but unusable, broken or too
 * deeply nested text, the kept document and the bounds of the cell getters.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "CalibrationFixture.h"

using nlohmann::json;

namespace {

// A complete, valid visual.json; each case edits it.
json full_document()
{
    // invView 0, DPI 283 and viewCone 40 differ from the defaults 1, 338 and 35, so a getter that
    // returned a default instead of the file's number would be noticed.
    return json::parse(R"({
        "configVersion": "3.0", "serial": "QVT-A000123", "qvtName": "unit",
        "pitch": {"value": 50.0}, "slope": {"value": -7.0}, "center": {"value": 0.25},
        "calVersion": 2, "screenW": {"value": 3840}, "screenH": {"value": 2160},
        "invView": {"value": 0}, "DPI": {"value": 283.0}, "viewCone": {"value": 40.0},
        "flipSubp": {"value": 0.0}, "flipImageX": {"value": 0.0}, "flipImageY": {"value": 1.0},
        "verticalAngle": {"value": 0.0}, "fringe": {"value": 0.5},
        "CellPatternMode": {"value": 2},
        "subpixelCells": [{"ROffsetX": 1, "ROffsetY": 2, "GOffsetX": 3, "GOffsetY": 4, "BOffsetX": 5, "BOffsetY": 6}]
    })");
}

// One row: edit changes a fresh valid document, fails is the expected parse_failed(), and check
// looks at the resulting object. The check runs for failing rows too, because a failed parse still
// leaves an object with defined contents.
struct ParseCase {
    const char* name;
    std::function<void(json&)> edit;
    bool fails;
    std::function<void(Calibration&)> check;
};

// Rows with nothing further to check pass this function, since calling an empty std::function
// would throw std::bad_function_call.
void no_check(Calibration&) {}

const std::vector<ParseCase> kParseCases = {
    {"complete document", [](json&) {}, false,
     [](Calibration& c) {
         EXPECT_EQ(c.Serial(), "QVT-A000123");
         // FilePitch and FileSlope give the numbers as written in the document; Pitch() is a
         // derived value, as the last row of the table shows. Exact comparison works because 50,
         // -7 and 0.25 have exact float forms.
         EXPECT_EQ(c.FilePitch(), 50.0f);
         EXPECT_EQ(c.FileSlope(), -7.0f);
         EXPECT_EQ(c.Center(), 0.25f);
         EXPECT_EQ(c.CalVersion(), 2);
         EXPECT_EQ(c.ScreenW(), 3840);
         EXPECT_EQ(c.ScreenH(), 2160);
         EXPECT_EQ(c.InvView(), 0);
         EXPECT_EQ(c.DPI(), 283.0f);
         EXPECT_EQ(c.ViewCone(), 40.0f);
         EXPECT_EQ(c.FlipImageY(), 1.0f);
         EXPECT_EQ(c.Fringe(), 0.5f);
         EXPECT_EQ(c.CellPatternMode(), 2);
         EXPECT_EQ(c.SubpixelCellCount(), 1);
     }},
    {"only center, slope and pitch",
     [](json& d) { d = json{{"center", d["center"]}, {"slope", d["slope"]}, {"pitch", d["pitch"]}}; }, true, no_check},
    {"objects without value take the defaults",
     [](json& d) {
         // An empty object is a member that is present but has no value, and these eight then take
         // a default. Leaving the whole member out is different: DPI without value parses, but a
         // document without DPI fails. Center is not that lenient, and fails even when only its
         // value is missing.
         for (const char* m : {"invView", "DPI", "viewCone", "flipSubp", "flipImageX", "flipImageY",
                               "CellPatternMode", "fringe"})
             d[m] = json::object();
     },
     false,
     [](Calibration& c) {
         EXPECT_EQ(c.InvView(), 1);
         EXPECT_EQ(c.DPI(), 338.0f);
         EXPECT_EQ(c.ViewCone(), 35.0f);
         EXPECT_EQ(c.FlipSubp(), 0.0f);
         EXPECT_EQ(c.FlipX(), 0.0f);
         EXPECT_EQ(c.FlipImageY(), 0.0f);
         EXPECT_EQ(c.CellPatternMode(), 0);
         EXPECT_EQ(c.Fringe(), 0.0f);
     }},
    {"center without value", [](json& d) { d["center"] = json::object(); }, true, no_check},
    {"pitch missing", [](json& d) { d.erase("pitch"); }, true, no_check},
    {"DPI without value", [](json& d) { d["DPI"] = json::object(); }, false,
     [](Calibration& c) { EXPECT_EQ(c.DPI(), 338.0f); }},
    {"optional members absent",
     [](json& d) {
         // Unlike DPI, these five may be left out entirely without failing the parse.
         d.erase("CellPatternMode");
         d.erase("subpixelCells");
         d.erase("fringe");
         d.erase("calVersion");
         d.erase("serial");
     },
     false,
     [](Calibration& c) {
         EXPECT_EQ(c.CellPatternMode(), 0);
         EXPECT_EQ(c.SubpixelCellCount(), 0);
         EXPECT_EQ(c.Fringe(), 0.0f);
         EXPECT_EQ(c.CalVersion(), 0);
         EXPECT_EQ(c.Serial(), "");
     }},
    {"pattern mode truncated", [](json& d) { d["CellPatternMode"]["value"] = 2.9; }, false,
     [](Calibration& c) { EXPECT_EQ(c.CellPatternMode(), 2); }},
    {"negative sizes truncate toward zero", [](json& d) { d["calVersion"] = -3.7; }, false,
     [](Calibration& c) { EXPECT_EQ(c.CalVersion(), -3); }},
    {"huge numbers clamp to the int range",
     [](json& d) {
         // Converting a double beyond the int range straight to int is undefined in C++, so the
         // number has to be clamped first. 1e300 then becomes INT_MAX, which is still positive and
         // so passes the size check.
         d["screenW"]["value"] = 1e300;
         d["screenH"]["value"] = 1e300;
         d["CellPatternMode"]["value"] = 1e20;
     },
     false,
     [](Calibration& c) {
         EXPECT_EQ(c.ScreenW(), INT_MAX);
         EXPECT_EQ(c.ScreenH(), INT_MAX);
         EXPECT_EQ(c.CellPatternMode(), INT_MAX);
     }},
    {"cell offset missing",
     [](json& d) { d["subpixelCells"][0].erase("BOffsetY"); }, false,
     [](Calibration& c) {
         // A missing offset counts as -1 pixel, not 0. Offsets are given in pixels and returned as
         // fractions of the screen: x is divided by the width 3840, y by the height 2160, so the
         // absent BOffsetY reads as -1/2160 while the present BOffsetX stays 5/3840.
         EXPECT_EQ(c.GetSubpixelCell(0).BOffsetY, -1.0f / 2160.0f);
         EXPECT_EQ(c.GetSubpixelCell(0).BOffsetX, 5.0f / 3840.0f);
     }},
    {"cells that are not an array count as none", [](json& d) { d["subpixelCells"] = json{{"ROffsetX", 1}}; },
     false, [](Calibration& c) { EXPECT_EQ(c.SubpixelCellCount(), 0); }},
    {"cells keep array order",
     [](json& d) { d["subpixelCells"].push_back(json{{"ROffsetX", 7.68}}); }, false,
     [](Calibration& c) {
         // The appended cell has ROffsetX only, so its GOffsetY falls back to -1 pixel, that is
         // -1/2160.
         ASSERT_EQ(c.SubpixelCellCount(), 2);
         EXPECT_EQ(c.GetSubpixelCell(0).ROffsetX, 1.0f / 3840.0f);
         EXPECT_EQ(c.GetSubpixelCell(1).ROffsetX, 7.68f / 3840.0f);
         EXPECT_EQ(c.GetSubpixelCell(1).GOffsetY, -1.0f / 2160.0f);
     }},
    // A boolean is not a number, and a number written as text is not one either.
    {"boolean value", [](json& d) { d["DPI"]["value"] = true; }, true, no_check},
    {"text value", [](json& d) { d["pitch"]["value"] = "50.0"; }, true, no_check},
    {"boolean cell offset", [](json& d) { d["subpixelCells"][0]["ROffsetX"] = false; }, true, no_check},
    {"cell that is not an object", [](json& d) { d["subpixelCells"].push_back(3); }, true, no_check},
    {"member that is not an object", [](json& d) { d["DPI"] = 283.0; }, true, no_check},
    {"serial that is not text", [](json& d) { d["serial"] = 123; }, true, no_check},
    {"calVersion that is not a number", [](json& d) { d["calVersion"] = "2"; }, true, no_check},
    {"not an object", [](json& d) { d = json::array({d}); }, true, no_check},
    {"members read before a failure keep their values", [](json& d) { d.erase("DPI"); }, true,
     [](Calibration& c) {
         // Reading stops at the missing DPI. What was read earlier stays, DPI() is 0 rather than
         // the default 338, and the step that computes Pitch() is not reached.
         EXPECT_EQ(c.ScreenW(), 3840);
         EXPECT_EQ(c.InvView(), 0);
         EXPECT_EQ(c.DPI(), 0.0f);
         EXPECT_EQ(c.Pitch(), 0.0f); // nothing derived
         EXPECT_EQ(c.Serial(), "QVT-A000123");
     }},
};

} // namespace

TEST_F(CalibrationTest, ParsesVisualJsonCases)
{
    // Each row starts from a new document, so an edit cannot leak into the next row; the trace
    // names the row that failed.
    for (const ParseCase& test : kParseCases) {
        SCOPED_TRACE(test.name);
        json document = full_document();
        test.edit(document);
        Calibration calibration(document.dump(), "");
        EXPECT_EQ(calibration.parse_failed(), test.fails);
        test.check(calibration);
    }
}

// Values no display has: each is a failed parse, logged once with the value, so that the
// display falls back as for an unreadable file instead of drawing with infinities.
TEST_F(CalibrationTest, ImpossibleValuesFailTheParseAndAreLoggedOnce)
{
    // The member's value is replaced by value, and logged is a part of the warning text that must
    // then appear.
    struct Case {
        const char* member;
        json value;
        const char* logged;
    };
    // The rows fail at different stages. 1e39 is a valid double but beyond the float maximum of
    // about 3.4e38, so it turns into infinity; 3e38 still fits a float and overflows only when the
    // shader pitch is derived from it. For screenH, -1e300 is first clamped to the int minimum
    // -2147483648, which prints with six digits as -2.14748e+09.
    const Case cases[] = {
        {"DPI", 0, "DPI 0 is not positive"},
        {"DPI", -283, "DPI -283 is not positive"},
        {"screenW", 0, "screenW 0 is not positive"},
        {"screenH", 0, "screenH 0 is not positive"},
        {"screenW", -3840, "screenW -3840 is not positive"},
        {"screenH", -1e300, "screenH -2.14748e+09 is not positive"},
        {"slope", 0, "shader slope"},
        {"pitch", 1e39, "shader pitch inf"},
        {"center", 1e39, "shader center inf"},
        {"center", -1e39, "shader center -inf"},
        {"pitch", 3e38, "shader pitch inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + c.value.dump());
        json document = full_document();
        document[c.member]["value"] = c.value;
        // A serial of its own sets each row apart, since several rows expect the same text: pitch
        // 1e39 and pitch 3e38 both log "shader pitch inf".
        document["serial"] = "QVT-A" + c.value.dump() + c.member;
        // The logger collects over all rows of this test, so each row counts from here and not
        // from zero.
        const size_t before = log->count(ILogger::Warning);
        // The same text is parsed three times: the flag must be set on each object, but only one
        // warning may be added.
        for (int i = 0; i < 3; ++i) {
            Calibration calibration(document.dump(), "");
            EXPECT_TRUE(calibration.parse_failed());
        }
        const auto warnings = log->texts(ILogger::Warning);
        // Must stop the test on a mismatch, because back() on an empty vector is undefined.
        ASSERT_EQ(warnings.size(), before + 1);
        EXPECT_NE(warnings.back().find(utf8_to_wide_lossy(c.logged)), std::wstring::npos) << warnings.back();
    }
    // Real panels pass, including a negative slope and a flipped image.
    json document = full_document();
    document["flipImageX"]["value"] = 1.0;
    EXPECT_FALSE(Calibration(document.dump(), "").parse_failed());
}

// The text ends after a comma with the object still open. Broken syntax is logged at Debug,
// whereas impossible values in readable JSON are logged as warnings.
TEST_F(CalibrationTest, MalformedJsonSetsTheFlagAndLogsAtDebug)
{
    Calibration calibration(R"({"pitch": {"value": 50.0}, )", "");
    EXPECT_TRUE(calibration.parse_failed());
    const auto entries = log->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, ILogger::Debug);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // parser's message is left open.
    EXPECT_EQ(entries[0].second.rfind(L"Exception caught during parsing: [json.exception.parse_error", 0), 0u)
        << entries[0].second;
    EXPECT_EQ(calibration.Serial(), "");
    // After a syntax error the handle still points to a document, an empty object, and not to
    // null.
    EXPECT_EQ(calibration.native_handle()->dump(), "{}");
}

// The 200 nested arrays are well formed JSON, so the depth alone causes the refusal. Inserting at
// index 1 puts the new member right after the opening brace.
TEST_F(CalibrationTest, DeeplyNestedDocumentIsRefused)
{
    json document = full_document();
    std::string nested = std::string(200, '[') + std::string(200, ']');
    std::string text = document.dump();
    text.insert(1, "\"extra\": " + nested + ", ");
    Calibration calibration(text, "");
    EXPECT_TRUE(calibration.parse_failed());
}

// Members the parser does not know are kept as well, so the kept document equals the input.
// nlohmann::json stores members sorted by key in byte order, which puts "CellPatternMode" ahead of
// "DPI" and of the lower case names.
TEST_F(CalibrationTest, KeepsTheWholeDocumentWithSortedMembers)
{
    json document = full_document();
    document["zUnknown"] = json{{"a", 1}};
    Calibration calibration(document.dump(), "/some/visual.json");
    ASSERT_FALSE(calibration.parse_failed());
    const json& kept = *calibration.native_handle();
    EXPECT_EQ(kept, document);
    EXPECT_EQ(kept.begin().key(), "CellPatternMode"); // upper case sorts first
    EXPECT_EQ(calibration.CalibrationPath(), L"/some/visual.json");
    EXPECT_EQ(calibration.json_text(), document.dump());
}

TEST_F(CalibrationTest, GetSubpixelCellOutOfRangeIsZero)
{
    Calibration calibration(full_document().dump(), "");
    const SubpixelCell zero{};
    // The document has one cell, so 0 is the only valid index and 1 is the first one past the end.
    for (int index : {-1, 1, INT_MAX, INT_MIN}) {
        const SubpixelCell cell = calibration.GetSubpixelCell(index);
        // Comparing bytes is stricter than comparing floats: a negative zero would fail here
        // although it equals zero.
        EXPECT_EQ(std::memcmp(&cell, &zero, sizeof(cell)), 0) << index;
    }
    // The vector starts with five elements to show that SubpixelCells sets the size to the real
    // count instead of filling only the front.
    std::vector<SubpixelCell> cells(5);
    calibration.SubpixelCells(cells);
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0].BOffsetY, 6.0f / 2160.0f);
}
