// The Caldra sidecar and playlist readers, and a source taking a sidecar's settings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "IdleSource.h"
#include "PlaylistFakes.h"
#include "TempDir.h"
#include "media/Caldra.h"

namespace {

using testsupport::TempDir;

class Source : public testsupport::IdleSourceOf<IFrameSource> {};

// Builds a sidecar by plain concatenation. quilt and rest are raw JSON, which lets a test put in a
// wrong type or leave out a member. rest has to bring the remaining members and must not end with
// a comma, because the closing brace follows it directly.
std::string sidecar_text(const std::string& media_type, const std::string& quilt, const std::string& rest)
{
    return R"({"movie": false, "mediaType": ")" + media_type + R"(", "quilt_settings": )" + quilt +
           R"(, "depthiness": 1.5, "depthInversion": true, "chromaDepth": false, "focus": 0.7,
           "viewOrderReversed": false, )" +
           rest + "}";
}

const std::string kQuilt8x6 = R"({"viewX": 8, "viewY": 6, "viewTotal": 48, "invertViews": false, "aspect": 0.75})";
// With zoom 2 the expected results differ from the inputs, so a value that was copied without
// conversion would show.
const std::string kQuiltRest = R"("depthPosition": "bottom", "zoom": 2, "position_x": 0.5, "position_y": -0.5,
                                  "duration": 12.5)";

float float_of(const ParameterMap& map, const wchar_t* key)
{
    // NaN equals nothing, so if the key is missing and the value stays unread, the caller's
    // comparison fails whatever it expected.
    float value = std::numeric_limits<float>::quiet_NaN();
    read_parameter(map, key, value);
    return value;
}

int32_t int_of(const ParameterMap& map, const wchar_t* key)
{
    // A start value that no test expects, for the same purpose, since integers have no NaN.
    int32_t value = -12345;
    read_parameter(map, key, value);
    return value;
}

class CaldraSidecarTest : public ::testing::Test {
protected:
    // Applies `text` as the sidecar of a medium: the loader's result.
    Results apply(const std::string& text, uint32_t& duration)
    {
        // The name is the medium's file name with ".json" added. duration goes in with the
        // caller's value and comes out changed only if the loader sets it.
        const auto path = dir.write("clip.mp4.json", text);
        return source.load_settings_from_caldra_sidecar(path.wstring(), duration);
    }
    TempDir dir;
    Source source;
};

TEST_F(CaldraSidecarTest, QuiltSettingsBecomeTheSourcesMapAndLayout)
{
    // The start value differs from the 12500 expected below, so the result has to come from the
    // sidecar's 12.5 seconds.
    uint32_t duration = 20000;
    ASSERT_EQ(apply(sidecar_text("quilt", kQuilt8x6, kQuiltRest), duration), Completion);
    std::shared_ptr<ParameterMap> map;
    ASSERT_EQ(source.GetParameters(map), Completion);
    EXPECT_EQ(int_of(*map, L"isRGBD"), 0);
    // The stored zoom is the inverse of the sidecar's: 1 / 2 = 0.5. The two positions below come
    // out at half the sidecar's 0.5 and -0.5.
    EXPECT_FLOAT_EQ(float_of(*map, L"zoom"), 0.5f);
    EXPECT_FLOAT_EQ(float_of(*map, L"crop_pos_x"), 0.25f);
    EXPECT_FLOAT_EQ(float_of(*map, L"crop_pos_y"), -0.25f);
    EXPECT_EQ(int_of(*map, L"cols"), 8);
    EXPECT_EQ(int_of(*map, L"rows"), 6);
    EXPECT_FLOAT_EQ(float_of(*map, L"aspect"), 0.75f);
    // The entry carries its own name besides being stored under it, and the two must agree.
    EXPECT_EQ(map->at(L"zoom").name_, L"zoom");
    uint32_t columns = 0, rows = 0;
    float aspect = 0;
    // The layout is kept twice, as map entries and in the source's own values behind these
    // getters. Both have to be set by the loader.
    EXPECT_EQ(source.cols(columns), Completion);
    EXPECT_EQ(source.rows(rows), Completion);
    EXPECT_EQ(source.aspect(aspect), Completion);
    EXPECT_EQ(columns, 8u);
    EXPECT_EQ(rows, 6u);
    EXPECT_FLOAT_EQ(aspect, 0.75f);
    EXPECT_EQ(duration, 12500u);
}

TEST_F(CaldraSidecarTest, RgbdIsAlwaysANineByFiveQuiltOf4096)
{
    uint32_t duration = 0;
    const std::string rest = R"("depthPosition": "right", "zoom": 2, "position_x": 0.5, "position_y": 0,
                                "duration": 3)";
    // The sidecar still says 8 by 6 views, so the 9 by 5 layout checked below shows that its view
    // counts are ignored for this media type.
    ASSERT_EQ(apply(sidecar_text("rgbd", kQuilt8x6, rest), duration), Completion);
    std::shared_ptr<ParameterMap> map;
    ASSERT_EQ(source.GetParameters(map), Completion);
    EXPECT_EQ(int_of(*map, L"isRGBD"), 1);
    EXPECT_FLOAT_EQ(float_of(*map, L"zoom"), 0.5f);
    // Unlike for a quilt, the position is kept at 0.5 here although the zoom is again 2.
    EXPECT_FLOAT_EQ(float_of(*map, L"crop_pos_x"), 0.5f);
    EXPECT_FLOAT_EQ(float_of(*map, L"crop_pos_y"), 0.0f);
    // The text "right" from depthPosition becomes the number 2, and the booleans below become 1
    // and 0.
    EXPECT_EQ(int_of(*map, L"depth_loc"), 2);
    EXPECT_EQ(int_of(*map, L"depth_inversion"), 1);
    EXPECT_EQ(int_of(*map, L"chroma_depth"), 0);
    EXPECT_FLOAT_EQ(float_of(*map, L"depthiness"), 1.5f);
    EXPECT_FLOAT_EQ(float_of(*map, L"focus"), 0.0f) << "the sidecar's focus is not used";
    // The sidecar text holds neither this value nor the 4096 sizes below, so the loader supplies
    // them itself.
    EXPECT_FLOAT_EQ(float_of(*map, L"depth_cutoff"), 0.25f);
    EXPECT_FLOAT_EQ(float_of(*map, L"quilt_size_x"), 4096.0f);
    EXPECT_FLOAT_EQ(float_of(*map, L"quilt_size_y"), 4096.0f);
    EXPECT_EQ(int_of(*map, L"cols"), 9);
    EXPECT_EQ(int_of(*map, L"rows"), 5);
    // The map's aspect is fixed at 1, while the source's own aspect, read below, takes the
    // sidecar's 0.75.
    EXPECT_FLOAT_EQ(float_of(*map, L"aspect"), 1.0f);
    float aspect = 0;
    source.aspect(aspect);
    EXPECT_FLOAT_EQ(aspect, 0.75f);
    EXPECT_EQ(duration, 3000u);
}

TEST_F(CaldraSidecarTest, EdgeValues)
{
    struct Case {
        const char* what;
        std::string quilt, rest;
        float zoom, map_aspect, source_aspect;
        uint32_t duration;
    };
    const std::string q0 = R"({"viewX": 8, "viewY": 6, "viewTotal": 48, "invertViews": false, "aspect": 0})";
    // zoom and duration are left out and the text ends with a comma, so that each case can append
    // its own pair.
    const std::string rest = R"("depthPosition": "top", "position_x": 0, "position_y": 0, )";
    const float inf = std::numeric_limits<float>::infinity();
    // Zoom 0 becomes 1 / 0, which is infinity in floating point. Durations are seconds turned into
    // whole milliseconds: 0.0004 s is 0.4 ms and gives 0, 1e300 s stops at the largest 32-bit
    // value, and -5 s gives 0 instead of wrapping round to a huge number. An aspect of 0 is stored
    // as -1 in both places.
    const Case cases[] = {
        {"zoom 0 gives +inf", kQuilt8x6, rest + R"("zoom": 0, "duration": 1)", inf, 0.75f, 0.75f, 1000},
        {"aspect 0 gives -1", q0, rest + R"("zoom": 1, "duration": 1)", 1.0f, -1.0f, -1.0f, 1000},
        {"0.0004 s is 0 ms", kQuilt8x6, rest + R"("zoom": 1, "duration": 0.0004)", 1.0f, 0.75f, 0.75f, 0},
        {"a huge duration is clamped", kQuilt8x6, rest + R"("zoom": 1, "duration": 1e300)", 1.0f, 0.75f, 0.75f,
         4294967295u},
        {"a negative duration is 0", kQuilt8x6, rest + R"("zoom": 1, "duration": -5)", 1.0f, 0.75f, 0.75f, 0},
        {"viewX 8.0 is a whole number", R"({"viewX": 8.0, "viewY": 6, "viewTotal": 48, "invertViews": false,
          "aspect": 0.75})", rest + R"("zoom": 1, "duration": 1)", 1.0f, 0.75f, 0.75f, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new source for each case, so that settings left by an earlier one cannot make a later
        // one pass.
        Source fresh;
        uint32_t duration = 7;
        const auto path = dir.write("edge.png.json", sidecar_text("quilt", c.quilt, c.rest));
        ASSERT_EQ(fresh.load_settings_from_caldra_sidecar(path.wstring(), duration), Completion);
        std::shared_ptr<ParameterMap> map;
        ASSERT_EQ(fresh.GetParameters(map), Completion);
        EXPECT_EQ(float_of(*map, L"zoom"), c.zoom);
        EXPECT_FLOAT_EQ(float_of(*map, L"aspect"), c.map_aspect);
        float aspect = 0;
        fresh.aspect(aspect);
        EXPECT_FLOAT_EQ(aspect, c.source_aspect);
        EXPECT_EQ(duration, c.duration);
    }
}

TEST_F(CaldraSidecarTest, UnreadableSidecarsChangeNothing)
{
    const std::string rest = R"("depthPosition": "top", "zoom": 1, "position_x": 0, "position_y": 0, "duration": 4)";
    // The value goes in without quotes, so a case can supply a fraction, a negative number or a
    // boolean as a bare JSON token.
    const auto quilt = [](const std::string& view_x) {
        return R"({"viewX": )" + view_x + R"(, "viewY": 6, "viewTotal": 48, "invertViews": false, "aspect": 1})";
    };
    struct Case {
        const char* what;
        std::string text;
    };
    // The first case lacks viewOrderReversed. 4294967296 is 2^32, one more than 32 unsigned bits
    // can hold. The padding alone is kCaldraSidecarMaxBytes long, so the text around it pushes the
    // file over the limit. The photoset and the unknown type are well formed and are refused for
    // their media type.
    const Case cases[] = {
        {"a missing member", R"({"movie": false, "mediaType": "quilt", "quilt_settings": )" + quilt("8") +
                                 R"(, "depthiness": 1, "depthInversion": true, "chromaDepth": false, "focus": 0, )" +
                                 rest + "}"},
        {"a fractional viewX", sidecar_text("quilt", quilt("8.5"), rest)},
        {"a negative viewX", sidecar_text("quilt", quilt("-8"), rest)},
        {"viewX beyond 32 bits", sidecar_text("quilt", quilt("4294967296"), rest)},
        {"a boolean for a number", sidecar_text("quilt", quilt("true"), rest)},
        {"a number for a boolean",
         R"({"movie": 0, "mediaType": "quilt", "quilt_settings": )" + quilt("8") +
             R"(, "depthiness": 1, "depthInversion": true, "chromaDepth": false, "focus": 0,
             "viewOrderReversed": false, )" + rest + "}"},
        {"not JSON", "{\"movie\": "},
        {"a photoset", sidecar_text("photoset", quilt("8"), rest)},
        {"an unknown media type", sidecar_text("video", quilt("8"), rest)},
        {"a file beyond 1 MiB", sidecar_text("quilt", quilt("8"), rest + ", \"pad\": \"" +
                                                                  std::string(kCaldraSidecarMaxBytes, 'x') + "\"")},
        {"nested too deeply", sidecar_text("quilt", quilt("8"), rest + ", \"deep\": " + std::string(100, '[') +
                                                                  std::string(100, ']'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The source starts with settings of its own: zoom 3, four columns and a duration of 777.
        // Finding them intact shows that a refused sidecar is not applied in part, even when the
        // bad member comes after good ones.
        Source kept;
        auto before = std::make_shared<ParameterMap>();
        (*before)[L"zoom"] = Variant(3.0f, L"zoom");
        kept.SetParameters(before);
        kept.set_cols(4);
        uint32_t duration = 777;
        const auto path = dir.write("bad.png.json", c.text);
        EXPECT_EQ(kept.load_settings_from_caldra_sidecar(path.wstring(), duration), Failure);
        EXPECT_EQ(duration, 777u);
        std::shared_ptr<ParameterMap> map;
        ASSERT_EQ(kept.GetParameters(map), Completion);
        EXPECT_FLOAT_EQ(float_of(*map, L"zoom"), 3.0f);
        uint32_t columns = 0;
        kept.cols(columns);
        EXPECT_EQ(columns, 4u);
    }
    CaldraSidecar sidecar;
    // The reader tells a missing file apart from a bad one, but the source's loader reports both
    // as Failure.
    EXPECT_EQ(load_caldra_sidecar_json((dir.path() / "none.json").wstring(), sidecar), FileNotFound);
    uint32_t duration = 1;
    EXPECT_EQ(source.load_settings_from_caldra_sidecar((dir.path() / "none.json").wstring(), duration), Failure);
}

// --- The playlist file ---

class CaldraPlaylistTest : public ::testing::Test {
protected:
    // The medium's content is a single letter. The playlist reader accepts such an entry, so it
    // needs the file and its sidecar to exist and does not look into the media data.
    void medium(const std::string& name, const std::string& type = "quilt")
    {
        dir.write(name, "x");
        dir.write(name + ".json", sidecar_text(type, kQuilt8x6, kQuiltRest));
    }
    static std::string entry(const std::string& file)
    {
        // The name is pasted in without JSON escaping, so it must not contain quotes or
        // backslashes.
        return R"({"filename": ")" + file + R"(", "last_updated": "2024", "needs_sync": false})";
    }
    std::vector<std::wstring> names(const CaldraPlaylist& list)
    {
        std::vector<std::wstring> out;
        for (const auto& e : list.entries())
            out.push_back(e.filename());
        return out;
    }
    // The full path under which a kept entry is expected, even if the list named the file relative
    // to its own folder.
    std::wstring at(const std::string& name) { return (dir.path() / name).wstring(); }
    TempDir dir;
};

TEST_F(CaldraPlaylistTest, ResultsAndKeptEntries)
{
    // Three complete media, one with an unsupported type and one without a sidecar. gone.png is
    // not created, so it stands for a missing file.
    medium("a.png");
    medium("c.png");
    medium("media/r.png");
    medium("set.png", "photoset");
    dir.write("nosidecar.png", "x");
    struct Case {
        const char* what;
        std::string text;
        Results result;
        std::vector<std::wstring> kept; // empty: the output is unchanged
    };
    // One skipped entry turns the result into Incomplete while the others stay in list order. A
    // malformed entry is different: it makes the whole list a Failure. In the second case an
    // absolute name and a relative one lead to the same folder.
    const Case cases[] = {
        {"an empty list", "[]", Completion, {}},
        {"all kept", "[" + entry(dir.str() + "/a.png") + "," + entry("c.png") + "]", Completion,
         {at("a.png"), at("c.png")}},
        {"the middle one missing", "[" + entry("a.png") + "," + entry("gone.png") + "," + entry("c.png") + "]",
         Incomplete, {at("a.png"), at("c.png")}},
        {"all missing", "[" + entry("gone.png") + "," + entry("nosidecar.png") + "]", Incomplete, {}},
        {"relative to the list's folder", "[" + entry("media/r.png") + "]", Completion, {at("media/r.png")}},
        {"a photoset skipped", "[" + entry("set.png") + "," + entry("a.png") + "]", Incomplete, {at("a.png")}},
        {"not JSON", "[{", Failure, {}},
        {"not a list", "{}", Failure, {}},
        {"an entry missing a member", R"([{"filename": "a.png", "last_updated": "x"}])", Failure, {}},
        {"a boolean as text", R"([{"filename": true, "last_updated": "x", "needs_sync": false}])", Failure, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.write("list.json", c.text);
        // The list starts with an entry of its own. Kept entries replace it and are not appended,
        // and when none is kept it must still be there, even if the result is Completion as for
        // the empty list.
        CaldraPlaylist list({CaldraPlaylistEntry(L"before", L"", false)});
        EXPECT_EQ(load_caldra_playlist_json(path.wstring(), list), c.result);
        EXPECT_EQ(names(list), c.kept.empty() ? std::vector<std::wstring>{L"before"} : c.kept);
    }
    CaldraPlaylist list;
    EXPECT_EQ(load_caldra_playlist_json(at("missing.json"), list), FileNotFound);
}

TEST_F(CaldraPlaylistTest, EachSkippedEntryIsWarnedOfOnce)
{
    medium("a.png");
    medium("set.png", "photoset");
    dir.write("nosidecar.png", "x");
    // One entry is accepted and three are skipped for different reasons, so each message can be
    // counted separately.
    const auto path = dir.write("warn.json", "[" + entry("a.png") + "," + entry("zz_missing.png") + "," +
                                                 entry("nosidecar.png") + "," + entry("set.png") + "]");
    CaldraPlaylist list;
    EXPECT_EQ(load_caldra_playlist_json(path.wstring(), list), Incomplete);
    const std::string log = playlisttest::process_log();
    // The folder is part of the searched text, so lines about files of the same name in other
    // folders are not counted.
    const std::string folder = dir.str();
    EXPECT_EQ(playlisttest::occurrences(log, "[Warning] load_caldra_playlist_json -- Could not find: " + folder +
                                                 "/zz_missing.png -- skipping playlist insert"),
              1u);
    EXPECT_EQ(playlisttest::occurrences(log, "load_caldra_playlist_json -- Could not find: " + folder +
                                                 "/nosidecar.png's sidecar file -- skipping playlist insert"),
              1u);
    EXPECT_EQ(playlisttest::occurrences(log, "load_caldra_playlist_json -- Unsupported: " + folder +
                                                 "/set.png we don't currently support photosets -- skipping "
                                                 "playlist insert"),
              1u);
    // The log is fetched again for this check, because the copy above was taken before this load.
    const auto bad = dir.write("bad.json", "nope");
    EXPECT_EQ(load_caldra_playlist_json(bad.wstring(), list), Failure);
    EXPECT_EQ(playlisttest::occurrences(playlisttest::process_log(),
                                        "load_caldra_playlist_json -- invalid json: " + bad.string()),
              1u);
}

TEST(CaldraPaths, FolderOfAPath)
{
    // Both kinds of slash separate, and the separator itself is dropped. A bare file name and a
    // file directly under the root both give an empty folder, so the result cannot tell them
    // apart.
    EXPECT_EQ(get_folder_from_path(L"/data/list.json"), L"/data");
    EXPECT_EQ(get_folder_from_path(L"C:\\lists\\a.json"), L"C:\\lists");
    EXPECT_EQ(get_folder_from_path(L"list.json"), L"");
    EXPECT_EQ(get_folder_from_path(L"/list.json"), L"");
}

} // namespace
