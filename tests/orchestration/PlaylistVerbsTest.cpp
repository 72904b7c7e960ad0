// Building and editing playlists through the atlas: replies, events, the render-thread steps
// (run here by hand, in order) and the layout and parameters the items get.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "OrchestrationFakes.h"
#include "TempDir.h"
#include "core/Helpers.h"
#include "gpu/Image.h"
#include "orchestration/VerbAtlas.h"
#include "renderer/IService.h"

using namespace orchtest;
using testsupport::TempDir;

namespace {

// Drives the playlist verbs through the atlas against a registered orchestration and checks three
// things: the reply, the events that reach the sink, and the playlist left behind. SetUp registers
// the step service, enters the orchestration and attaches the sink; tests then build a bag and
// hand it to run. Work a verb defers waits in the service until the test calls run_steps, so the
// state before and after a step can both be checked. The derived fixture adds scripted displays
// for the standalone playlist verb.
class PlaylistVerbs : public RegistryTest {
protected:
    void SetUp() override
    {
        // Steps that a verb queues land in this service and stay there until a test runs them,
        // which makes the order of render-thread work deterministic.
        ClassFactory::set_service(service);
        // Entering by name creates and initializes the orchestration and counts one client; bags
        // name it by GUID, so that is what the fixture keeps.
        guid = enter(L"gallery")->GUID();
        orchestration = ClassFactory::instance_orchestration(guid, OrchestrationByGUID);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
        // sink.
        ASSERT_EQ(orchestration->add_event_sink(L"client", sink), Completion);
    }
    void TearDown() override
    {
        // Steps still queued run first, while the orchestration and the service are both still
        // registered.
        service->run_steps();
        orchestration.reset();
        ClassFactory::set_service(nullptr);
        // This override hides the base one, so it must be called by hand; it empties the registry
        // and clears the system information for the next test.
        RegistryTest::TearDown();
    }
    // The expected value is what execute returns, not the status in the reply. An unknown
    // orchestration, for example, returns Completion while the reply's status says
    // UnknownOrchestration.
    VariantMap run(const std::wstring& verb, const Bag& in, Results expected = Completion)
    {
        VariantMap out;
        EXPECT_EQ(ClassFactory::instance_verb_atlas()->execute(verb, in.map, out), expected) << wide_to_utf8_lossy(verb);
        return out;
    }
    Bag base(const std::wstring& name = L"show") { return Bag().w(L"orchestration", guid).w(L"name", name); }
    Bag create(const std::wstring& name = L"show", bool loop = false)
    {
        return base(name).b(L"loop", loop).b(L"perform_test", false);
    }
    // The bag of the insert route, its defaults filled in.
    Bag insert_bag(unsigned index, const std::string& file)
    {
        // The layout is consistent, 5 x 5 = 25 views, and differs from the sidecar's 8 x 6, so a
        // test can tell which source won. Tests change a default by putting the same key again.
        return base()
            .u(L"index", index)
            .w(L"uri", utf8_to_wide_lossy(file))
            .u(L"rows", 5)
            .u(L"cols", 5)
            .u(L"view_count", 25)
            .f(L"aspect", 1.0f)
            .u(L"isRGBD", 0)
            .u(L"durationMS", 20000)
            .f(L"zoom", 1.0f)
            .w(L"tag", L"");
    }
    // Writes a real 8 by 6 pixel picture, because an insert refuses a file whose content does not
    // fit its extension. A name with a folder in it needs that folder to exist already.
    std::string png(const std::string& name)
    {
        auto image = Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 8, 6);
        const auto path = (dir.path() / name).string();
        EXPECT_EQ(image->SaveImage(path, true), Completion);
        return path;
    }
    // A quilt image with a sidecar of 8 columns, 6 rows, aspect 0.75 beside it.
    std::string sidecar_png(const std::string& name)
    {
        const std::string media = png(name);
        // The sidecar's name is the whole media name plus .json, so quilt.png gets quilt.png.json.
        // Its 8 x 6 = 48 views and aspect 0.75 all differ from the defaults of insert_bag.
        dir.write(name + ".json",
                  R"({"movie": false, "mediaType": "quilt", "quilt_settings": {"viewX": 8, "viewY": 6,
                  "viewTotal": 48, "invertViews": false, "aspect": 0.75}, "depthiness": 1.5,
                  "depthInversion": true, "chromaDepth": false, "focus": 0.7, "viewOrderReversed": false,
                  "depthPosition": "bottom", "zoom": 2, "position_x": 0.5, "position_y": -0.5, "duration": 12.5})");
        return media;
    }
    // A reply without the key makes at() throw, which fails the test instead of comparing a
    // default value.
    static std::wstring status(const VariantMap& out) { return out.at(L"status").wstring_value; }
    static std::wstring message(const VariantMap& out)
    {
        return out.at(L"payload").variant_map.at(L"message").wstring_value;
    }
    // Only the file names are kept, in playlist order, so expectations do not depend on where the
    // temporary folder lies.
    std::vector<std::wstring> uris(const std::shared_ptr<IPlaylist>& playlist)
    {
        unsigned count = 0;
        playlist->count(count);
        std::vector<std::wstring> result;
        for (unsigned i = 0; i < count; ++i) {
            std::wstring uri;
            playlist->get_uri(i, uri);
            result.push_back(std::filesystem::path(uri).filename().wstring());
        }
        return result;
    }
    // Drains the orchestration before counting. The count runs from the start of the test and is
    // never reset, so later checks must include earlier events.
    size_t events_of(const std::string& kind)
    {
        drain(*orchestration);
        return sink->texts_of(kind).size();
    }

    // gtest builds a new fixture for each test, so the step queue and the recorded texts start
    // empty every time.
    std::shared_ptr<StepService> service = std::make_shared<StepService>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<Orchestration> orchestration;
    std::wstring guid;
    TempDir dir;
};

TEST_F(PlaylistVerbs, EveryVerbWantsItsKeysAndAKnownOrchestration)
{
    // The bag holds only keys the verb insists on, since the loop below removes each one in turn
    // and expects a refusal. An optional key added here would break the test.
    struct Case {
        const wchar_t* verb;
        Bag full;
    };
    const Case cases[] = {
        {L"instance_playlist", create()},
        {L"instance_standalone_playlist", create().i(L"head_index", -1)},
        {L"delete_playlist", base()},
        {L"insert_playlist_entry", base().u(L"index", 0).w(L"uri", L"/none.png")},
        {L"update_playlist_entry", base().u(L"index", 0)},
        {L"update_current_entry", base()},
    };
    for (const auto& c : cases) {
        // Iterates the case's own map and erases from a copy, so the iterators stay valid. For
        // instance_playlist this makes four runs: without orchestration, name, loop and
        // perform_test.
        for (const auto& [key, value] : c.full.map) {
            Bag missing = c.full;
            missing.map.erase(key);
            EXPECT_TRUE(run(c.verb, missing, ErrorInParams).empty()) << wide_to_utf8_lossy(key);
        }
        // With all keys present but a GUID nobody registered, execute itself succeeds and the
        // problem is told in the reply, which holds just the status and the GUID as sent.
        Bag unknown = c.full;
        unknown.w(L"orchestration", L"no-such-guid");
        const VariantMap out = run(c.verb, unknown);
        ASSERT_EQ(out.size(), 2u) << wide_to_utf8_lossy(c.verb);
        EXPECT_EQ(status(out), L"UnknownOrchestration");
        EXPECT_EQ(out.at(L"orchestration").wstring_value, L"no-such-guid");
    }
    // Neither a refused bag nor an unknown orchestration may leave a step behind for the render
    // thread.
    EXPECT_EQ(service->pending(), 0u);
}

TEST_F(PlaylistVerbs, InstanceTwiceKeepsThePlaylistAndItsFlagsAndAnnouncesBoth)
{
    const VariantMap first = run(L"instance_playlist", create(L"show", true));
    // Compares the whole text, so key order, type names and nesting are all pinned. The outer name
    // is the one given to the Variant here, not part of the reply.
    EXPECT_EQ(json(Variant(first, L"value")),
              "{\"name\":\"value\",\"orchestration\":{\"name\":\"orchestration\",\"type\":\"WSTRING\",\"value\":\"" +
                  wide_to_utf8_lossy(guid) +
                  "\"},\"payload\":{\"name\":\"payload\",\"type\":\"VARIANT_MAP\",\"value\":{\"name\":{\"name\":"
                  "\"name\",\"type\":\"WSTRING\",\"value\":\"show\"}}},\"status\":{\"name\":\"status\",\"type\":"
                  "\"WSTRING\",\"value\":\"Completion\"}}");
    const auto playlist = orchestration->get_playlist(L"show");
    ASSERT_NE(playlist, nullptr);
    // Asks for the same name with the opposite loop flag: the existing object is kept and its loop
    // stays true, yet the call is announced like the first.
    run(L"instance_playlist", create(L"show", false));
    EXPECT_EQ(orchestration->get_playlist(L"show"), playlist);
    bool loop = false;
    playlist->loop(loop);
    EXPECT_TRUE(loop);
    EXPECT_EQ(events_of("Playlist Instance"), 2u);
}

TEST_F(PlaylistVerbs, InsertPositions)
{
    run(L"instance_playlist", create());
    const auto playlist = orchestration->get_playlist(L"show");
    struct Case {
        unsigned index;
        const char* file;
        std::vector<std::wstring> after;
    };
    // The cases build on each other in one playlist, so their order matters: d.png at index 1
    // lands between a.png and b.png only because the three before it are in place.
    const Case cases[] = {
        {7, "a.png", {L"a.png"}},                          // empty: the front
        {5, "b.png", {L"a.png", L"b.png"}},                // past the end: appended
        {2, "c.png", {L"a.png", L"b.png", L"c.png"}},      // at the count: the end
        {1, "d.png", {L"a.png", L"d.png", L"b.png", L"c.png"}}, // the middle
    };
    for (const auto& c : cases) {
        const VariantMap out = run(L"insert_playlist_entry", insert_bag(c.index, png(c.file)));
        EXPECT_EQ(status(out), L"Completion");
        const auto& payload = out.at(L"payload").variant_map;
        ASSERT_EQ(payload.size(), 2u);
        // The reply echoes the request, not the final position: the first case sends 7 and gets 7
        // back although a.png lands at 0. The cast holds only while the entry is stored as an
        // unsigned.
        EXPECT_EQ(*static_cast<unsigned*>(payload.at(L"index").payload), c.index) << "the index as sent";
        EXPECT_EQ(payload.at(L"index").name(), L"index");
        EXPECT_EQ(std::filesystem::path(payload.at(L"uri").wstring_value).filename().wstring(),
                  utf8_to_wide_lossy(c.file));
        EXPECT_EQ(uris(playlist), c.after) << c.file;
    }
    drain(*orchestration);
    const auto inserts = sink->texts_of("Playlist Insert");
    ASSERT_EQ(inserts.size(), 4u);
    EXPECT_NE(inserts.front().find("\"index\":{\"name\":\"index\",\"type\":\"UNSIGNED_INT\",\"value\":7}"),
              std::string::npos);
}

TEST_F(PlaylistVerbs, TheSourcesOwnLayoutWinsButForRgbdMedia)
{
    // One item per playlist: a playlist answers with its first item's layout and parameters.
    const std::string media = sidecar_png("quilt.png");
    struct Case {
        const wchar_t* playlist;
        std::string file;
        unsigned rgbd;
        uint32_t cols, rows;
        float aspect;
    };
    // The first two cases insert the same file and differ only in isRGBD: with 0 the sidecar's 8 x
    // 6 and 0.75 apply, with 1 the bag's 5 x 5 and 1.0 do. The third has no sidecar, so the bag
    // decides.
    const Case cases[] = {
        {L"sidecar", media, 0, 8, 6, 0.75f},
        {L"rgbd", media, 1, 5, 5, 1.0f},
        {L"plain", png("plain.png"), 0, 5, 5, 1.0f},
    };
    for (const auto& c : cases) {
        run(L"instance_playlist", create(c.playlist));
        Bag bag = insert_bag(0, c.file);
        bag.w(L"name", c.playlist).u(L"isRGBD", c.rgbd);
        run(L"insert_playlist_entry", bag);
        const auto item = orchestration->get_playlist(c.playlist);
        uint32_t cols = 0, rows = 0;
        float aspect = 0;
        ASSERT_EQ(item->cols(cols), Completion);
        item->rows(rows);
        item->aspect(aspect);
        EXPECT_EQ(cols, c.cols) << wide_to_utf8_lossy(c.playlist);
        EXPECT_EQ(rows, c.rows) << wide_to_utf8_lossy(c.playlist);
        EXPECT_FLOAT_EQ(aspect, c.aspect) << wide_to_utf8_lossy(c.playlist);
    }
}

TEST_F(PlaylistVerbs, ASidecarsParametersBeatTheBag)
{
    struct Case {
        const wchar_t* playlist;
        std::string file;
        bool bag;
    };
    const Case cases[] = {{L"sidecar", sidecar_png("still.png"), false}, {L"plain", png("plain.png"), true}};
    for (const auto& c : cases) {
        run(L"instance_playlist", create(c.playlist));
        Bag bag = insert_bag(0, c.file);
        bag.w(L"name", c.playlist);
        run(L"insert_playlist_entry", bag);
        std::shared_ptr<ParameterMap> parameters;
        orchestration->get_playlist(c.playlist)->GetParameters(parameters);
        ASSERT_NE(parameters, nullptr);
        // The orchestration key serves as a marker: the bag carries it and the sidecar does not,
        // so finding it shows that the item's parameters came from the bag.
        EXPECT_EQ(parameters->count(L"orchestration") == 1, c.bag) << wide_to_utf8_lossy(c.playlist);
    }
}

TEST_F(PlaylistVerbs, AnUnloadableUriInsertsNothing)
{
    run(L"instance_playlist", create());
    const std::wstring uri = utf8_to_wide_lossy((dir.path() / "missing.png").string());
    Bag bag = insert_bag(0, "");
    bag.w(L"uri", uri);
    const VariantMap out = run(L"insert_playlist_entry", bag);
    EXPECT_NE(status(out), L"Completion");
    // The message quotes the uri exactly as it was sent; the status is only required not to be
    // Completion.
    EXPECT_EQ(message(out), L"unable to load uri (" + uri + L")");
    EXPECT_TRUE(uris(orchestration->get_playlist(L"show")).empty());
    EXPECT_EQ(events_of("Playlist Insert"), 0u);

    // The file is loadable this time, so the failure can only come from the playlist name.
    Bag none = insert_bag(0, png("a.png"));
    none.w(L"name", L"nobody");
    const VariantMap missing = run(L"insert_playlist_entry", none);
    EXPECT_EQ(status(missing), L"Failure");
    EXPECT_EQ(message(missing), L"playlist not found");
}

// A local still whose bytes are not of its extension's format is refused, as a missing one is;
// the pictures a user knows still go in.
TEST_F(PlaylistVerbs, AFileThatCannotBeAPictureIsRefusedAtInsert)
{
    run(L"instance_playlist", create());
    // Fills the buffer by a fixed formula, so the bytes are the same on every run. They begin 00
    // BB, while a JPEG begins FF D8.
    std::string random(4096, '\0');
    for (size_t i = 0; i < random.size(); ++i)
        random[i] = char((i * 2654435761u) >> 13);
    auto jpeg = Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 8, 6);
    ASSERT_EQ(jpeg->SaveImage((dir.path() / "photo.jpg").string(), true), Completion);
    // Just the eight-byte PNG signature under a .jpg name: the extension decides which format is
    // expected, so even a recognizable signature of another format is refused.
    const std::string png_bytes_named_jpg = dir.write("named.jpg", std::string("\x89PNG\r\n\x1a\n", 8)).string();
    struct Case {
        std::string path;
        const wchar_t* refusal; // what it is not; null: inserted
    };
    const Case cases[] = {
        {dir.write("notanimage.png", "These are notes, not a picture.\n").string(), L" is not a PNG picture"},
        {dir.write("random.jpg", random).string(), L" is not a JPEG picture"},
        {png_bytes_named_jpg, L" is not a JPEG picture"},
        {dir.write("empty.tga", "").string(), L" is not a TGA picture"},
        {png("sound.png"), nullptr},
        {(dir.path() / "photo.jpg").string(), nullptr},
    };
    // Counts the cases without a refusal, two here. Comparing the playlist size and the event
    // count with it shows that refused files neither enter the playlist nor get announced.
    size_t inserted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::wstring uri = utf8_to_wide_lossy(c.path);
        Bag bag = insert_bag(0, "");
        bag.w(L"uri", uri);
        const VariantMap out = run(L"insert_playlist_entry", bag);
        if (c.refusal) {
            EXPECT_EQ(status(out), L"Failure");
            EXPECT_EQ(message(out), uri + c.refusal);
        } else {
            EXPECT_EQ(status(out), L"Completion");
            ++inserted;
        }
    }
    EXPECT_EQ(uris(orchestration->get_playlist(L"show")).size(), inserted);
    EXPECT_EQ(events_of("Playlist Insert"), inserted);
}

TEST_F(PlaylistVerbs, DeleteRemovesOnTheRenderThreadAndSparesANewPlaylistOfTheName)
{
    const VariantMap unknown = run(L"delete_playlist", base(L"nobody"));
    EXPECT_EQ(status(unknown), L"UnknownPlaylist");
    EXPECT_EQ(unknown.at(L"payload").variant_map.at(L"name").wstring_value, L"nobody");
    // An unknown name is answered at once, with no step queued.
    EXPECT_EQ(service->pending(), 0u);

    run(L"instance_playlist", create());
    const auto old = orchestration->get_playlist(L"show");
    // The reply already says Completion although the playlist is still there; the removal and its
    // event come with the step.
    EXPECT_EQ(status(run(L"delete_playlist", base())), L"Completion");
    EXPECT_TRUE(service->requested.load());
    EXPECT_EQ(orchestration->get_playlist(L"show"), old) << "until the step runs";
    service->run_steps();
    EXPECT_EQ(orchestration->get_playlist(L"show"), nullptr);
    EXPECT_EQ(events_of("Playlist Delete"), 1u);
    // Counting drains once more, so a second event for the same delete would show up here.
    EXPECT_EQ(events_of("Playlist Delete"), 1u);

    // Made again before the step ran: the new playlist stays.
    run(L"instance_playlist", create());
    const auto second = orchestration->get_playlist(L"show");
    run(L"delete_playlist", base());
    // Normally a repeated instance keeps the existing playlist, but with a delete pending it makes
    // a new one. The queued step must then remove only the playlist it was queued for, not
    // whatever holds the name when it runs.
    run(L"instance_playlist", create());
    const auto third = orchestration->get_playlist(L"show");
    EXPECT_NE(third, second);
    service->run_steps();
    EXPECT_EQ(orchestration->get_playlist(L"show"), third);
}

TEST_F(PlaylistVerbs, UpdatesMergeTheBagOnTheRenderThread)
{
    run(L"instance_playlist", create());
    run(L"insert_playlist_entry", insert_bag(0, png("a.png")));
    run(L"insert_playlist_entry", insert_bag(1, png("b.png")));
    const auto playlist = orchestration->get_playlist(L"show");

    const VariantMap out = run(L"update_playlist_entry", base().u(L"index", 1).f(L"zoom", 3.0f).i(L"updateRequested", 1));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(status(out), L"Pending");
    // Names no index; the current entry here is the first item, which is why 2.0 is expected at
    // the front below.
    run(L"update_current_entry", base().f(L"zoom", 2.0f));
    // Indexes 9 and -1 match no item. Their zoom of 9.0 must reach neither entry, yet both updates
    // are still announced.
    run(L"update_playlist_entry", base().i(L"index", 9).f(L"zoom", 9.0f));
    run(L"update_playlist_entry", base().i(L"index", -1).f(L"zoom", 9.0f));
    EXPECT_EQ(events_of("Playlist Parameters Updated"), 0u) << "sent by the step";
    service->run_steps();

    // Listed in playlist order. GetParameters answers for the first item, so each pass pops the
    // front to reach the next; this empties the playlist and must stay the last look at it.
    const float expected[] = {2.0f, 3.0f};
    for (unsigned i = 0; i < 2; ++i) {
        std::shared_ptr<ParameterMap> parameters;
        playlist->GetParameters(parameters); // the first item
        ASSERT_NE(parameters, nullptr);
        float zoom = 0;
        ASSERT_TRUE(read_parameter(*parameters, L"zoom", zoom));
        EXPECT_FLOAT_EQ(zoom, expected[i]) << i;
        playlist->pop_front();
    }
    // Two updates that hit an item and two that missed make four events. They are polled for,
    // since delivery need not be finished when run_steps returns.
    EXPECT_TRUE(testsupport::eventually([&] { return sink->texts_of("Playlist Parameters Updated").size() == 4; }));
    const VariantMap none = run(L"update_current_entry", base(L"nobody"));
    EXPECT_EQ(message(none), L"playlist not found");
}

// Displays whose maker calibration lies in visual.json on a drive of their own.
class StandalonePlaylistVerbs : public PlaylistVerbs {
protected:
    // Sets up two displays, an ordinary one at index 0 and the maker one at index 1. Calling it
    // again replaces the earlier set.
    void install(bool with_drive)
    {
        // The rectangle is top, left, bottom, right, so the panel is 3456 - 1920 = 1536 wide and
        // 2048 high, the size given to its calibration.
        ScriptedDisplay maker{"kv", true, QVTHWVersion(4), {0, 1920, 2048, 3456}};
        maker.calibration = panel_calibration(1536, 2048);
        if (with_drive) {
            // The calibration remembers this path, and the drive's root is the folder above
            // LKG_calibration. A playlist.m3u is therefore looked for directly in drive.
            const auto path = dir.write("drive/LKG_calibration/visual.json", "{}");
            maker.calibration = std::make_shared<Calibration>(
                std::string("{\"pitch\":{\"value\":50},\"screenW\":{\"value\":1536},\"screenH\":{\"value\":2048}}"),
                path.string());
        }
        ClassFactory::set_system_information(
            scripted_system_information({{"other", false, thirdparty, {0, 0, 1080, 1920}}, maker}));
    }
};

TEST_F(StandalonePlaylistVerbs, LoadsTheDrivesPlaylistPrelenticularAndLooping)
{
    install(true);
    // Needs install(true) first, which creates the drive folder when it writes visual.json beneath
    // it.
    const std::string clip = png("drive/a.png");
    dir.write("drive/playlist.m3u", clip + "\n");
    run(L"instance_playlist", create(L"show", false));
    const auto before = orchestration->get_playlist(L"show");
    // Sends loop as false and head_index as -1, which finds the maker display by itself. The
    // resulting playlist loops all the same, and it replaces the one already held under that name
    // instead of keeping it.
    const VariantMap out = run(L"instance_standalone_playlist", create(L"show", false).i(L"head_index", -1));
    EXPECT_EQ(status(out), L"Completion");
    const auto playlist = orchestration->get_playlist(L"show");
    ASSERT_NE(playlist, before) << "replaced";
    EXPECT_EQ(uris(playlist), std::vector<std::wstring>{L"a.png"});
    bool loop = false, prelenticular = false;
    playlist->loop(loop);
    playlist->is_prelenticular(prelenticular);
    EXPECT_TRUE(loop);
    EXPECT_TRUE(prelenticular);
    const auto& item = playlist;
    uint32_t rows = 0, cols = 0;
    float aspect = 0;
    item->rows(rows);
    item->cols(cols);
    item->aspect(aspect);
    // The bag gives no layout; the item ends up as a single view, 1 x 1 with aspect 1.0, although
    // the picture is 8 by 6 pixels.
    EXPECT_EQ(rows, 1u);
    EXPECT_EQ(cols, 1u);
    EXPECT_FLOAT_EQ(aspect, 1.0f);
    EXPECT_EQ(events_of("Playlist Instance"), 2u);
}

TEST_F(StandalonePlaylistVerbs, WithoutADrivePlaylistNothingIsAdded)
{
    struct Case {
        bool drive;
        int head;
        std::wstring message_end;
    };
    // Without a drive the message is compared whole. With one it starts with the temporary
    // folder's path, so only its end can be fixed.
    const Case cases[] = {
        {false, 1, L"playlist.m3u not found"},  // no sync folder: never the root's file
        {false, 0, L"playlist.m3u not found"},  // not a maker display
        {false, 5, L"invalid head_index 5: there are 2 displays"}, // no such display
        {true, 1, L"/playlist.m3u not found"}, // the drive holds no list
    };
    for (const auto& c : cases) {
        install(c.drive);
        const VariantMap out = run(L"instance_standalone_playlist", create(L"solo").i(L"head_index", c.head));
        EXPECT_EQ(status(out), L"Failure");
        const std::wstring text = message(out);
        EXPECT_TRUE(text.ends_with(c.message_end)) << wide_to_utf8_lossy(text);
        if (!c.drive) {
            EXPECT_EQ(text, c.message_end);
        }
        EXPECT_EQ(orchestration->get_playlist(L"solo"), nullptr);
    }
    // With no maker display left, -1 has nothing to pick and the message carries neither an index
    // nor a display count.
    ClassFactory::set_system_information(scripted_system_information({{"other", false, thirdparty, {0, 0, 1080, 1920}}}));
    EXPECT_EQ(message(run(L"instance_standalone_playlist", create(L"solo").i(L"head_index", -1))),
              L"invalid head_index");
}

} // namespace
