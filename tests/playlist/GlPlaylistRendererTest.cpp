// Playlists of stills loaded from m3u and Caldra files, shown through a client-driven renderer
// with a real orchestration: item changes on the right ticks, announcements, loops and ends, the
// transport work items, and pausing while hidden.
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "GlStillRig.h"
#include "PlaylistFakes.h"
#include "RecordingLogger.h"
#include "TempDir.h"
#include "graph/FilterTransitionRGBD.h"
#include "media/FrameSource.h"
#include "media/FrameSourceFactory.h"
#include "media/IPlaylist.h"
#include "orchestration/IOrchestrationEventSink.h"
#include "orchestration/Orchestration.h"
#include "shell/ClassFactory.h"

namespace {

using playlisttest::GlStillRig;

class EventTexts : public IOrchestrationEventSink {
public:
    Results broadcast_across_sink(const std::string& json) override
    {
        std::lock_guard lock(mutex_);
        texts_.push_back(json);
        return Completion;
    }
    // "index/tag" of every "New Item Playing" event, in order.
    std::vector<std::string> new_items()
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& t : texts_)
            if (t.find("New Item Playing") != std::string::npos)
                out.push_back(value_of(t, "index") + "/" + value_of(t, "tag"));
        return out;
    }

private:
    // The "value" written after the member named `name`.
    static std::string value_of(const std::string& text, const std::string& name)
    {
        const size_t at = text.find("\"name\":\"" + name + "\"");
        if (at == std::string::npos)
            return "?";
        const size_t value = text.find("\"value\":", at);
        size_t start = value + 8, end = start;
        if (text[start] == '"')
            end = text.find('"', ++start);
        else
            end = text.find_first_of(",}", start);
        return text.substr(start, end - start);
    }
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

std::string sidecar(int seconds)
{
    return R"({"movie": false, "mediaType": "quilt", "quilt_settings": {"viewX": 1, "viewY": 1, "viewTotal": 1,
        "invertViews": false, "aspect": 1}, "depthiness": 0, "depthInversion": false, "chromaDepth": false,
        "depthPosition": "bottom", "focus": 0, "viewOrderReversed": false, "zoom": 1, "position_x": 0,
        "position_y": 0, "duration": )" +
           std::to_string(seconds) + "}";
}

class GlPlaylistRenderer : public GlStillRig {
protected:
    void SetUp() override
    {
        GlStillRig::SetUp();
        orchestration->add_event_sink(L"test", events);
        r->registry.emplace_back(orchestration->GUID(), orchestration);
    }
    void TearDown() override
    {
        // The orchestration holds the playlist, which reports to the renderer, which finds the
        // orchestration: that ring is broken here.
        orchestration->remove_playlist(L"show");
        r->registry.clear();
        GlStillRig::TearDown();
    }
    // A still of `seconds` showing time (its sidecar says so).
    std::filesystem::path medium(const std::string& name, int seconds)
    {
        const auto path = save(Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 20, 18), name);
        dir.write(name + ".json", sidecar(seconds));
        return path;
    }
    // A source of the file `name` in the folder, made as a verb makes it.
    std::shared_ptr<IFrameSource> item(const std::string& name)
    {
        std::shared_ptr<IFrameSource> made;
        EXPECT_EQ(FrameSourceFactory::instance((dir.path() / name).string(), made, cache), Completion) << name;
        return made;
    }
    // A one-frame video of colour bars, `name` in the folder.
    std::filesystem::path video(const std::string& name)
    {
        const auto picture = save(Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 20, 18), name + ".png");
        EXPECT_TRUE(convert(picture, dir.path() / name));
        return dir.path() / name;
    }
    static uint64_t failed_loads(IFrameSource& source)
    {
        if (auto* video = dynamic_cast<FrameSource*>(&source))
            return video->failed_loads();
        if (auto* still = dynamic_cast<StillFrameSource*>(&source))
            return still->failed_loads();
        return 0;
    }
    // Lines logged at `level` that begin with `start` and name `name`.
    static size_t lines(testsupport::RecordingLogger& logger, ILogger::Level level, const std::string& start,
                        const std::string& name)
    {
        size_t count = 0;
        for (const auto& [at, text] : logger.narrow_entries())
            count += at == level && text.rfind(start, 0) == 0 && text.find(name) != std::string::npos;
        return count;
    }
    static size_t warnings(testsupport::RecordingLogger& logger, const std::string& name)
    {
        return lines(logger, ILogger::Warning, "Unable to load ", name);
    }
    static size_t showings(testsupport::RecordingLogger& logger, const std::string& name)
    {
        return lines(logger, ILogger::Info, "Showing ", name);
    }
    std::shared_ptr<IPlaylist> playlist()
    {
        std::shared_ptr<IPlaylist> made;
        EXPECT_EQ(IPlaylist::instance(PlaylistType_Playlist, nullptr, made), Completion);
        made->final_construct(cache);
        return made;
    }
    void tag_items(IPlaylist& list)
    {
        unsigned count = 0;
        list.count(count);
        for (unsigned i = 0; i < count; ++i) {
            auto tag = std::make_shared<ParameterMap>();
            (*tag)[L"tag"] = Variant(L"t" + std::to_wstring(i), L"tag");
            EXPECT_EQ(list.UpdateParameters(static_cast<int>(i), tag), Completion);
        }
    }
    void show(const std::shared_ptr<IPlaylist>& list)
    {
        orchestration->add_playlist(L"show", list);
        r->SetFrameSource(list, orchestration);
        r->pass();
    }
    // The index playing after each of `n` steps.
    std::string indices(IPlaylist& list, int n)
    {
        std::string out;
        for (int i = 0; i < n; ++i) {
            step();
            uint32_t index = 0;
            list.get_index(index);
            out += r->current_source() ? std::to_string(index) : "-";
        }
        return out;
    }
    std::vector<std::string> announced(size_t n)
    {
        testsupport::eventually([&] { return events->new_items().size() >= n; });
        return events->new_items();
    }

    std::shared_ptr<playlisttest::FakeFileCache> cache = std::make_shared<playlisttest::FakeFileCache>();
    std::shared_ptr<Orchestration> orchestration = std::make_shared<Orchestration>();
    std::shared_ptr<EventTexts> events = std::make_shared<EventTexts>();
};

TEST_F(GlPlaylistRenderer, AnM3uOfLocalAndRemoteStillsPlaysLoopsAndIsAnnouncedOncePerItem)
{
    medium("a.png", 2);
    const auto remote = medium("remote_copy.png", 3);
    const std::wstring uri = L"http://127.0.0.1:9/media/b.png";
    cache->map(uri, remote);
    const auto list_file = dir.write("show.m3u", "a.png\r\n" + wide_to_utf8_lossy(uri) + "\r\n");
    auto list = playlist();
    ASSERT_EQ(list->load_from_m3u(list_file.wstring()), Completion);
    tag_items(*list);
    show(list);
    EXPECT_EQ(indices(*list, 10), "0111001110") << "2 s, then 3 s, looping";
    EXPECT_EQ(announced(5), (std::vector<std::string>{"0/t0", "1/t1", "0/t0", "1/t1", "0/t0"}));
    EXPECT_EQ(cache->asked, 1) << "replays reopen the copy: the cache (and its server) is asked once";
}

// Fetches each URI, and its sidecar when the server has one, from its server into a folder,
// every time it is asked.
class DownloadingCache : public IFileCache {
public:
    explicit DownloadingCache(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::wstring default_file_cache_folder() override { return folder_.wstring() + L"/"; }
    Results final_construct() override { return Completion; }
    Results get_uri_from_local_cache(std::wstring uri, std::wstring& local) override
    {
        const std::string text = wide_to_utf8_lossy(uri);
        const size_t path_at = text.find('/', text.find("://") + 3);
        httplib::Client client(text.substr(0, path_at));
        const auto reply = client.Get(text.substr(path_at));
        if (!reply || reply->status != 200)
            return Failure;
        const auto file = folder_ / std::to_string(std::hash<std::string>()(text));
        std::ofstream(file, std::ios::binary) << reply->body;
        if (const auto sidecar = client.Get(text.substr(path_at) + ".json"); sidecar && sidecar->status == 200)
            std::ofstream(file.string() + ".json", std::ios::binary) << sidecar->body;
        local = file.wstring();
        return Completion;
    }

private:
    const std::filesystem::path folder_;
};

TEST_F(GlPlaylistRenderer, RemoteStillsComeFromTheirServerOnceAndReplayFromTheirCopy)
{
    const auto png = medium("served.png", 1);
    const std::string bytes = testsupport::read_file(png);
    httplib::Server server;
    std::atomic<int> requests{0};
    server.Get("/media/remote_qs1x1a1.png", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(bytes, "image/png");
    });
    server.Get("/media/remote_qs1x1a1.png.json", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(sidecar(1), "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    for (int i = 0; i < 200 && !server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const std::string uri = "http://127.0.0.1:" + std::to_string(port) + "/media/remote_qs1x1a1.png";
    std::filesystem::create_directories(dir.path() / "cache");
    auto list = playlist();
    list->final_construct(std::make_shared<DownloadingCache>(dir.path() / "cache"));
    medium("local.png", 1);
    const auto list_file = dir.write("remote.m3u", "local.png\n" + uri + "\n");
    ASSERT_EQ(list->load_from_m3u(list_file.wstring()), Completion);
    show(list);
    EXPECT_EQ(indices(*list, 6), "101010") << "one second each, looping";
    server.stop();
    serving.join();
    EXPECT_EQ(requests, 2) << "the medium and its sidecar once: replays send no request to the server";
}

TEST_F(GlPlaylistRenderer, ACaldraListEndsAfterItsLastItemWithoutTheLoopFlag)
{
    medium("one.png", 1);
    medium("two.png", 2);
    const auto list_file = dir.write("list.json", R"([{"filename": "one.png", "last_updated": "", "needs_sync": false},
        {"filename": "gone.png", "last_updated": "", "needs_sync": false},
        {"filename": "two.png", "last_updated": "", "needs_sync": false}])");
    auto list = playlist();
    ASSERT_EQ(list->load_from_caldra_playlist(list_file.wstring()), Incomplete);
    list->set_loop(false);
    tag_items(*list);
    show(list);
    EXPECT_EQ(indices(*list, 5), "11---") << "1 s, then 2 s";
    EXPECT_EQ(announced(2), (std::vector<std::string>{"0/t0", "1/t1"}));
    list->set_loop(true);
    r->SetFrameSource(list, orchestration); // plays again from the first item
    r->pass();
    EXPECT_EQ(indices(*list, 4), "1101") << "the replay starts from the first item";
}

TEST_F(GlPlaylistRenderer, TransportWorkItemsActOnThePlaylist)
{
    bool paused = true;
    EXPECT_EQ(r->WorkItem_TransportControlNext(), Failure) << "no source yet";
    EXPECT_EQ(r->WorkItem_TransportControlPrevious(), Failure);
    EXPECT_EQ(r->WorkItem_TransportControlSeekToIndex(0), Failure);
    EXPECT_EQ(r->WorkItem_TransportControlLoopSingle(true), Failure);
    EXPECT_EQ(r->WorkItem_TransportControlPause(), Failure);
    EXPECT_EQ(r->WorkItem_TransportControlPlay(), Failure);
    EXPECT_EQ(r->WorkItem_TransportControlTogglePause(paused), Failure);
    EXPECT_EQ(r->PumpAudio(), Failure);

    auto list = playlist();
    for (const auto& name : {"x.png", "y.png", "z.png"}) {
        std::shared_ptr<IFrameSource> source;
        ASSERT_EQ(StillFrameSource::instance(medium(name, 2).string(), source), Completion);
        list->push_back(source);
    }
    list->set_loop(true);
    show(list);
    uint32_t index = 9;
    const auto at = [&] {
        list->get_index(index);
        return index;
    };
    EXPECT_EQ(r->WorkItem_TransportControlNext(), Completion);
    EXPECT_EQ(at(), 1u);
    EXPECT_EQ(r->WorkItem_TransportControlPrevious(), Completion);
    EXPECT_EQ(at(), 0u);
    EXPECT_EQ(r->WorkItem_TransportControlSeekToIndex(2), Completion);
    EXPECT_EQ(at(), 2u);
    EXPECT_EQ(r->WorkItem_TransportControlSeekToIndex(3), ErrorInParams);
    EXPECT_EQ(r->PumpAudio(), NotImplemented) << "stills have no audio";
    EXPECT_EQ(r->WorkItem_TransportControlLoopSingle(true), Completion);
    EXPECT_EQ(indices(*list, 5), "22222") << "the current item repeats";
    EXPECT_EQ(r->WorkItem_TransportControlLoopSingle(false), Completion);
    EXPECT_EQ(r->WorkItem_TransportControlTogglePause(paused), Completion);
    EXPECT_TRUE(paused);
    EXPECT_EQ(r->PumpAudio(), Aborted) << "paused";
    EXPECT_EQ(indices(*list, 1), "2");
    EXPECT_EQ(r->WorkItem_TransportControlTogglePause(paused), Completion);
    EXPECT_FALSE(paused);
    EXPECT_EQ(r->WorkItem_TransportControlNext(), Completion);
    EXPECT_EQ(at(), 0u) << "next from the last wraps";
}

TEST_F(GlPlaylistRenderer, HidingPausesAndShowingResumes)
{
    auto list = playlist();
    for (const auto& name : {"h.png", "i.png"}) {
        std::shared_ptr<IFrameSource> source;
        ASSERT_EQ(StillFrameSource::instance(medium(name, 4).string(), source), Completion);
        list->push_back(source);
    }
    show(list);
    step(1);
    const auto run_commands = [&] { service->execute_current_queue(r); };
    r->SetShowState(false);
    run_commands();
    bool paused = false;
    list->get_paused(paused);
    EXPECT_TRUE(paused);
    tick(10); // hidden for 10 s
    r->SetShowState(true);
    run_commands();
    list->get_paused(paused);
    EXPECT_FALSE(paused);
    uint32_t index = 9;
    list->get_index(index);
    EXPECT_EQ(index, 0u);
    // 1 s was shown before hiding; the hidden time does not count.
    EXPECT_EQ(indices(*list, 4), "0011");

    // A source the user paused stays paused when the window comes back.
    ASSERT_EQ(r->WorkItem_TransportControlPause(), Completion);
    r->SetShowState(false);
    run_commands();
    r->SetShowState(true);
    run_commands();
    list->get_paused(paused);
    EXPECT_TRUE(paused);
}

} // namespace

// A still that does not load keeps its place in the rotation for its showing time, read once a
// showing (and warned of once a minute), and the playlist steps on past it.
TEST_F(GlPlaylistRenderer, ABrokenStillIsReadOncePerShowingAndThePlaylistStepsOn)
{
    auto logger = std::make_shared<testsupport::RecordingLogger>();
    ClassFactory::set_logger(logger);
    medium("good.png", 3);
    dir.write("broken.png", "not a picture at all");
    dir.write("broken.png.json", sidecar(2));
    const auto broken = item("broken.png");
    auto list = playlist();
    list->push_back(broken);
    list->push_back(item("good.png"));
    list->set_loop(true);
    show(list);
    // With no picture to draw, the next item's showing starts one pass later than after a still
    // that was shown.
    EXPECT_EQ(indices(*list, 12), "011110011110") << "2 s of nothing, then 3 s of the picture, looping";
    EXPECT_EQ(failed_loads(*broken), 3u) << "read once in each of its three showings";
    EXPECT_EQ(warnings(*logger, "broken.png"), 1u) << "warned of once a minute";
    EXPECT_LT(logger->entries().size(), 60u) << "a handful of lines per showing, not one per frame";
    ClassFactory::set_logger(nullptr);
}

// A playlist of nothing but a broken still waits out its showing time, and a second more,
// before it starts it again.
TEST_F(GlPlaylistRenderer, ALoopOfOneBrokenStillDoesNotSpin)
{
    auto logger = std::make_shared<testsupport::RecordingLogger>();
    ClassFactory::set_logger(logger);
    dir.write("broken.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(4096, '\0'));
    dir.write("broken.jpg.json", sidecar(4));
    const auto broken = item("broken.jpg");
    auto list = playlist();
    list->push_back(broken);
    list->set_loop(true);
    show(list);
    for (int i = 0; i < 50; ++i)
        r->pass(); // passes without ticks: no time goes by
    EXPECT_EQ(failed_loads(*broken), 1u);
    EXPECT_EQ(indices(*list, 10), "0000000000") << "the one item stays current";
    EXPECT_EQ(failed_loads(*broken), 3u) << "read at 0 s, 5 s and 10 s, not at every pass";
    EXPECT_EQ(warnings(*logger, "broken.jpg"), 1u);
    EXPECT_LT(logger->entries().size(), 40u);
    ClassFactory::set_logger(nullptr);
}

// A deleted playlist's RGB-D still, halfway converted, lets go of its quilt in the next pass:
// with no source left nothing will pull the conversion again, and a hidden window, which pulls
// nothing, would otherwise keep it until it is shown.
TEST_F(GlPlaylistRenderer, ADeletedPlaylistsConversionGoesInTheNextPass)
{
    constexpr unsigned kQuilt = 1024; // three slices of three views
    save(Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 64, 32), "rgbd_qs3x3a1.png");
    const auto source = item("rgbd_qs3x3a1.png");
    auto map = map_of({{L"isRGBD", 1}, {L"cols", 3}, {L"rows", 3}, {L"depth_loc", 2}});
    for (const wchar_t* key : {L"quilt_size_x", L"quilt_size_y"})
        (*map)[key] = Variant(float(kQuilt), key);
    source->SetParameters(map);
    auto list = playlist();
    list->push_back(source);
    show(list);
    ASSERT_FALSE(r->rgbd_done);
    ASSERT_EQ(r->live_targets(kQuilt, kQuilt).size(), 1u) << "a conversion under way";
    ASSERT_EQ(r->on_orchestration_playlist_delete(list), Completion);
    r->pass();
    EXPECT_EQ(r->live_targets(kQuilt, kQuilt).size(), 0u);
}

// A deleted playlist leaves nothing of its picture behind once the window shows its
// background, or at once if the window was hidden: the nets that drew it held the playlist
// with its still's texture, their view target, and for an RGB-D still the grid its views were
// drawn with; the renderer held the last texture it drew from, and a hidden window, which
// draws no pass, the net that converted its still.
TEST_F(GlPlaylistRenderer, ADeletedPlaylistsNetsGoWithItsPicture)
{
    enum Kind { Still, Video, Rgbd };
    struct Case {
        const char* file;
        Kind kind;
        bool hidden = false; // before the delete
    };
    std::shared_ptr<Initialization> init;
    ASSERT_EQ(r->GetInitialization(init), Completion);
    for (const Case c : {Case{"plain_qs2x1a1.png", Still}, Case{"clip_qs2x1a1.mp4", Video},
                         Case{"rgbd_qs2x2a1.png", Rgbd}, Case{"hidden_qs2x1a1.png", Still, true}}) {
        SCOPED_TRACE(c.file);
        if (c.kind == Video)
            video(c.file);
        else
            save(Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 64, 32), c.file);
        std::weak_ptr<IPlaylist> gone;
        {
            const auto source = item(c.file);
            if (c.kind == Rgbd) {
                auto map = map_of({{L"isRGBD", 1}, {L"cols", 2}, {L"rows", 2}, {L"depth_loc", 2}});
                for (const wchar_t* key : {L"quilt_size_x", L"quilt_size_y"})
                    (*map)[key] = Variant(256.0f, key);
                source->SetParameters(map);
            }
            auto list = playlist();
            list->push_back(source);
            list->set_loop(true);
            show(list);
            for (int i = 0; i < 20 && (c.kind == Rgbd ? !r->rgbd_done : !r->playback_net()); ++i)
                r->pass();
            ASSERT_TRUE(c.kind == Rgbd ? r->rgbd_done : c.kind == Still || r->playback_net());
            if (c.kind == Rgbd) {
                ASSERT_FALSE(FilterTransitionRGBD::_indices.empty());
                r->rgbd_frame.reset(); // the rig's, which holds the still's texture
            }
            if (c.hidden) {
                init->threaded = true; // a hidden window rests only on a render thread of its own
                r->SetShowState(false);
                service->execute_current_queue(r);
            }
            ASSERT_EQ(r->on_orchestration_playlist_delete(list), Completion);
            orchestration->remove_playlist(L"show");
            gone = list;
        }
        const auto draws = r->window_draws();
        r->pass();
        r->pass();
        EXPECT_TRUE(gone.expired()) << "the playlist, and with it its picture's textures, is held";
        EXPECT_FALSE(r->playback_net());
        EXPECT_FALSE(r->prelenticular_net());
        const auto live = [](const auto& made) {
            return std::count_if(made.begin(), made.end(), [](const auto& weak) { return !weak.expired(); });
        };
        EXPECT_EQ(live(r->targets), 0) << "render targets kept";
        EXPECT_EQ(live(r->made_textures), 0) << "textures kept";
        // A hidden window lets go of what it showed once it is shown again and draws its background.
        if (!c.hidden) {
            EXPECT_EQ(live(r->target_textures), 0) << "a picture's texture kept after its target went";
        }
        EXPECT_TRUE(FilterTransitionRGBD::_indices.empty()) << "the grid's copy is kept";
        if (c.hidden) {
            EXPECT_EQ(r->window_draws(), draws) << "a hidden window draws nothing";
            r->SetShowState(true);
            service->execute_current_queue(r);
            init->threaded = false;
            for (int i = 0; i < 3; ++i)
                r->pass();
            EXPECT_EQ(r->window_draws(), draws + 1) << "shown again: its background, drawn once";
            EXPECT_EQ(live(r->target_textures), 0) << "a picture's texture kept after its target went";
        }
        r->targets.clear();
        r->made_textures.clear();
        r->target_textures.clear();
    }
}

// A looping video whose file turns to garbage after it was inserted is opened once a showing,
// and a round of nothing but failures waits a second before the next: one open a second, one
// Warning a minute, nothing drawn meanwhile.
TEST_F(GlPlaylistRenderer, ALoopingVideoThatGoesBadIsOpenedOnceASecondAndWarnedOfOnce)
{
    auto logger = std::make_shared<testsupport::RecordingLogger>();
    ClassFactory::set_logger(logger);
    const auto clip = video("clip.mp4");
    const auto source = item("clip.mp4");
    ASSERT_TRUE(std::dynamic_pointer_cast<FrameSource>(source));
    auto list = playlist();
    list->push_back(source);
    list->set_loop(true);
    for (const size_t garbage : {size_t(4096), size_t(2) << 20}) {
        SCOPED_TRACE(garbage);
        logger->clear();
        std::string bytes(garbage, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 2654435761u) >> 13);
        std::filesystem::remove(clip);
        dir.write("clip.mp4", bytes);
        show(list);
        const uint64_t before = failed_loads(*source);
        for (int i = 0; i < 60; ++i)
            r->pass(); // no time goes by
        EXPECT_LE(failed_loads(*source) - before, 1u) << "opened again within a second";
        step(10);
        EXPECT_LE(failed_loads(*source) - before, 11u) << "more than one open a second";
        EXPECT_GE(failed_loads(*source) - before, 5u) << "tried again in later showings";
        EXPECT_EQ(warnings(*logger, "clip.mp4"), garbage == 4096 ? 1u : 0u) << "one Warning a minute";
        r->ClearPlaylistFrameSource();
        r->pass();
        orchestration->remove_playlist(L"show");
    }
    ClassFactory::set_logger(nullptr);
}

// A broken video beside a good still: the video ends at once, each round, and the still plays.
TEST_F(GlPlaylistRenderer, ABrokenVideoBesideAGoodStillLetsTheStillPlayEachRound)
{
    auto logger = std::make_shared<testsupport::RecordingLogger>();
    ClassFactory::set_logger(logger);
    const auto clip = video("clip.mp4");
    medium("good.png", 2);
    const auto broken = item("clip.mp4");
    auto list = playlist();
    list->push_back(broken);
    list->push_back(item("good.png"));
    list->set_loop(true);
    std::filesystem::remove(clip);
    dir.write("clip.mp4", std::string(4096, 'x'));
    show(list);
    EXPECT_EQ(indices(*list, 9), "111111111") << "the video ends in the pass it starts, each round";
    EXPECT_EQ(failed_loads(*broken), 4u) << "once a round";
    EXPECT_EQ(showings(*logger, "good.png"), 3u);
    EXPECT_EQ(warnings(*logger, "clip.mp4"), 1u);
    ClassFactory::set_logger(nullptr);
}

// Each showing of a looping still is logged with its start and its end (a one-item loop, or the
// item set to repeat).
TEST_F(GlPlaylistRenderer, ALoopingStillLogsEveryShowingAndItsEnd)
{
    auto logger = std::make_shared<testsupport::RecordingLogger>();
    ClassFactory::set_logger(logger);
    for (const bool repeat_item : {false, true}) {
        SCOPED_TRACE(repeat_item ? "the item set to repeat" : "a one-item loop");
        logger->clear();
        medium("a.png", 2);
        auto list = playlist();
        list->push_back(item("a.png"));
        repeat_item ? list->set_loop_single(true) : list->set_loop(true);
        show(list);
        step(8);
        std::string order;
        for (const auto& [level, text] : logger->narrow_entries())
            if (text.find("a.png") != std::string::npos && (text.rfind("Showing ", 0) == 0 || text.rfind("Ending ", 0) == 0))
                order += text[0];
        EXPECT_EQ(order, "SESESESES") << "one Showing and one Ending a showing, a showing every 2 s";
        r->ClearPlaylistFrameSource();
        r->pass();
        orchestration->remove_playlist(L"show");
    }
    ClassFactory::set_logger(nullptr);
}

// Serves a remote still's copy; once the copy has gone, every request waits until the server
// answers again. Records the threads that asked.
class GatedCache : public IFileCache {
public:
    GatedCache(std::filesystem::path served, std::filesystem::path copy) : served_(served), copy_(copy) {}
    std::wstring default_file_cache_folder() override { return L"/tmp/"; }
    Results final_construct() override { return Completion; }
    Results get_uri_from_local_cache(std::wstring, std::wstring& local) override
    {
        std::unique_lock lock(mutex_);
        askers_.push_back(std::this_thread::get_id());
        changed_.notify_all();
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return answering_; }))
            return Failure;
        std::filesystem::copy_file(served_, copy_, std::filesystem::copy_options::overwrite_existing);
        local = copy_.wstring();
        return Completion;
    }
    void answer(bool value)
    {
        std::lock_guard lock(mutex_);
        answering_ = value;
        changed_.notify_all();
    }
    std::vector<std::thread::id> askers()
    {
        std::lock_guard lock(mutex_);
        return askers_;
    }

private:
    const std::filesystem::path served_, copy_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool answering_ = true;                 // mutex_
    std::vector<std::thread::id> askers_;   // mutex_
};

// A remote still whose copy is removed while it plays, with a server that no longer answers:
// the passes go on (its showing passes without a picture), the copy is fetched again off the
// render thread, and a later showing finds it.
TEST_F(GlPlaylistRenderer, ARemoteCopyGoneIsFetchedAgainOffTheRenderThreadForALaterShowing)
{
    const auto served = medium("served.png", 1);
    const auto copy = dir.path() / "copy_b.png";
    dir.write("copy_b.png.json", sidecar(1));
    auto gated = std::make_shared<GatedCache>(served, copy);
    std::shared_ptr<IFrameSource> remote;
    ASSERT_EQ(FrameSourceFactory::instance("http://127.0.0.1:9/media/b.png", remote, gated), Completion);
    medium("local.png", 1);
    auto list = playlist();
    list->final_construct(gated);
    list->push_back(item("local.png"));
    list->push_back(remote);
    list->set_loop(true);
    show(list);
    EXPECT_EQ(indices(*list, 4), "1010");
    gated->answer(false);
    std::filesystem::remove(copy);
    // Its showing passes without a picture, so the next one starts a pass later.
    EXPECT_EQ(indices(*list, 4), "1001") << "the remote item keeps its place, and the passes go on";
    const uint64_t failed = failed_loads(*remote);
    EXPECT_GE(failed, 1u);
    ASSERT_TRUE(testsupport::eventually([&] { return gated->askers().size() >= 2; }));
    const auto askers = gated->askers();
    EXPECT_EQ(askers.size(), 2u) << "asked at creation, then once while the server does not answer";
    EXPECT_NE(askers.back(), std::this_thread::get_id()) << "the copy was asked for on the render thread";
    gated->answer(true);
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(copy); }));
    const int uploaded = r->textures.load();
    EXPECT_EQ(indices(*list, 4), "0010");
    EXPECT_EQ(failed_loads(*remote), failed) << "a later showing found the copy";
    EXPECT_GT(r->textures.load(), uploaded) << "and showed it";
}

// A still looping alone keeps its picture: its file is read and uploaded once, not at every turn
// (a one-item loop, or the item set to repeat).
TEST_F(GlPlaylistRenderer, AStillLoopingAloneIsReadAndUploadedOnce)
{
    auto logger = std::make_shared<testsupport::RecordingLogger>();
    ClassFactory::set_logger(logger);
    for (const bool repeat_item : {false, true}) {
        SCOPED_TRACE(repeat_item ? "the item set to repeat" : "a one-item loop");
        logger->clear();
        const auto picture = medium("a.png", 2);
        const auto list_file = dir.write("show.m3u", "a.png\r\n");
        auto list = playlist();
        ASSERT_EQ(list->load_from_m3u(list_file.wstring()), Completion);
        repeat_item ? list->set_loop_single(true) : list->set_loop(true);
        show(list);
        step();
        const int uploaded = r->textures.load();
        std::filesystem::remove(picture); // a second read would fail and show nothing
        EXPECT_EQ(indices(*list, 7), "0000000");
        EXPECT_EQ(r->textures.load(), uploaded) << "uploaded again at a turn of the loop";
        size_t reads = 0, failures = 0;
        for (const auto& [level, text] : logger->narrow_entries()) {
            reads += text.find("Loading ") != std::string::npos;
            failures += text.find("Unable to load") != std::string::npos;
        }
        EXPECT_EQ(failures, 0u) << "the file was read again";
        EXPECT_GE(reads, 3u) << "three showings in 8 s";
        r->ClearPlaylistFrameSource();
        r->pass();
        orchestration->remove_playlist(L"show");
    }
    ClassFactory::set_logger(nullptr);
}

// Once nothing is shown, the renderer keeps nothing of a quilt still it converted: the still's
// full-size picture goes with the still.
TEST_F(GlPlaylistRenderer, AConvertedStillsPictureGoesOnceNothingIsShown)
{
    save(Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 20, 18), "q_qs2x2a1.png");
    const auto list_file = dir.write("show.m3u", "q_qs2x2a1.png\r\n");
    auto list = playlist();
    ASSERT_EQ(list->load_from_m3u(list_file.wstring()), Completion);
    show(list);
    step();
    ASSERT_EQ(r->quilt_conversions.load(), 1);
    std::shared_ptr<Frame> frame;
    list->get_frame(r, frame);
    ASSERT_TRUE(frame && frame->source_texture);
    const std::weak_ptr<Texture> picture = frame->source_texture;
    frame.reset();
    ASSERT_EQ(r->ClearPlaylistFrameSource(), Completion);
    step(2);
    EXPECT_FALSE(r->current_source());
    EXPECT_TRUE(picture.expired()) << "the renderer still holds the still it converted";
}

// A cleared playlist's stills let go of their pictures and textures; playing it again loads them anew.
TEST_F(GlPlaylistRenderer, AClearedPlaylistsStillsLetGoOfTheirTextures)
{
    medium("a.png", 5);
    const auto list_file = dir.write("show.m3u", "a.png\r\n");
    auto list = playlist();
    ASSERT_EQ(list->load_from_m3u(list_file.wstring()), Completion);
    show(list);
    step(2);
    const int uploaded = r->textures.load();
    ASSERT_EQ(r->ClearPlaylistFrameSource(), Completion);
    r->pass();
    EXPECT_FALSE(r->current_source());
    r->SetFrameSource(list, orchestration);
    step(2);
    EXPECT_EQ(r->current_source(), list);
    EXPECT_EQ(r->textures.load(), uploaded + 1) << "the picture was uploaded again";
}
