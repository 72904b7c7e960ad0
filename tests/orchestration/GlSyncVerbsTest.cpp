// Syncing playlists to a maker display's drive through the atlas: real rendering on llvmpipe,
// real encoders, real files; every sync ends with one end event.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <sys/stat.h>

#include "SyncFixture.h"

using namespace synctest;
using testsupport::read_file;

namespace {

// What a test learns of one video file without decoding it. The other fields mean something only
// when opened is true, so the tests that read them assert it first.
struct Probe {
    bool opened = false;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0;
    AVRational sar{0, 1};
    AVRational rate{0, 1};
    // One entry for each packet read, sorted by the time probe returns.
    std::vector<int64_t> pts;
};

// Reads the container and its packets but decodes nothing, which is enough to compare size, rate
// and timing. A file that cannot be opened, or whose streams cannot be read, comes back with
// opened still false rather than as a test failure here.
Probe probe(const fs::path& path)
{
    Probe p;
    AVFormatContext* format = nullptr;
    // A failed open leaves no context behind, so returning at once leaks nothing.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0)
        return p;
    // Exactly one stream is part of what is checked: a file with a second stream, such as sound,
    // also leaves opened false.
    if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1) {
        const AVStream* stream = format->streams[0];
        p.opened = true;
        p.codec = stream->codecpar->codec_id;
        p.width = stream->codecpar->width;
        p.height = stream->codecpar->height;
        p.sar = stream->codecpar->sample_aspect_ratio;
        p.rate = stream->avg_frame_rate;
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(format, packet) >= 0) {
            p.pts.push_back(packet->pts);
            // Each read hands over a packet that holds its own reference to the data, so it must
            // be released before the next read.
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        // Packets come in decoding order, which differs from showing order when frames refer to
        // later ones. Read as 0, 2, 1 they become 0, 1, 2, so two equal times end up side by side
        // and two files can be compared entry by entry.
        std::sort(p.pts.begin(), p.pts.end());
    }
    avformat_close_input(&format);
    return p;
}

// Tells a file that was left alone from one that was put there anew under the same name. lstat
// describes a link itself and not its target; a missing path gives 0.
ino_t inode(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The event names in order, of the kinds a sync sends.
std::vector<std::string> kinds(const std::vector<std::string>& texts)
{
    std::vector<std::string> out;
    // The closing quote is part of the match, so "Sync/Play Playlist" is not found in an event
    // whose value is "Sync/Play Playlist Complete". A text with none of these names adds nothing.
    for (const auto& text : texts)
        for (const char* kind : {"Sync/Play Playlist Complete", "Sync/Play Playlist Cancelled", "Sync/Play Playlist",
                                 "Progress Start", "Progress Update", "Progress Completion"})
            if (text.find(std::string("\"value\":\"") + kind + "\"") != std::string::npos) {
                // Only a run of updates is folded into one, because their number depends on the
                // rendering: Start, Update, Update, Completion gives Start, Update, Completion.
                // Any other name sent twice stays twice, so a doubled end event shows up in the
                // comparison.
                if (out.empty() || out.back() != kind || std::string(kind) != "Progress Update")
                    out.push_back(kind);
                break;
            }
    return out;
}

bool mentions(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

class GlSyncVerbs : public SyncTest {};

TEST_F(GlSyncVerbs, APlaylistLandsOnTheDriveAsVideoFilesNamedByItsList)
{
    // The second name has a folder and two dots: the drive gets two.final.mp4, without the folder
    // and with only the last extension exchanged.
    auto playlist = hold(L"show", {"one.png", "sub/two.final.png"});
    fs::path working;
    mode_t working_mode = 0;
    // The working folder is gone once the sync has ended, so it has to be looked at from inside
    // the event sink, when the progress starts. The first folder found is kept and later events
    // are ignored.
    sink->set_hook([&](const std::string& text) {
        if (!working.empty() || !mentions(text, "\"Progress Start\""))
            return;
        // The one GUID-named folder of this process's working folders.
        for (const auto& folder : working_folders())
            if (folder.filename().string().size() == 36 && fs::exists(folder / "playlist.m3u")) {
                working = folder;
                struct stat info {};
                ::stat(working.c_str(), &info);
                // The mask drops the file type bits and leaves the permissions; 0700 below means
                // access for the owner alone.
                working_mode = info.st_mode & 0777;
            }
    });
    // The verb answers before the sync is done: its reply carries the playlist's id, and the
    // outcome follows as an event that ended waits for.
    const VerbCall call = run(L"sync_overwrite_playlist", sync_bag());
    EXPECT_EQ(call.result, Completion);
    EXPECT_EQ(status_of(call), L"Completion");
    EXPECT_EQ(payload_text(call, L"message"), L"syncing playlist");
    EXPECT_EQ(payload_text(call, L"id"), playlist->GUID());
    ASSERT_TRUE(ended(1));
    // The hook refers to locals of this test, so it is taken off once they have been filled.
    sink->set_hook(nullptr);

    const auto texts = sink->texts();
    // Two files are written, yet progress starts and completes once: the pair spans the whole
    // sync, not each file.
    EXPECT_EQ(kinds(texts), (std::vector<std::string>{"Sync/Play Playlist", "Progress Start", "Progress Update",
                                                      "Progress Completion", "Sync/Play Playlist Complete"}));
    for (const auto& text : texts)
        if (mentions(text, "\"Progress Update\"")) {
            const size_t at = text.find("\"progress\":{\"name\":\"progress\",\"type\":\"FLOAT\",\"value\":");
            ASSERT_NE(at, std::string::npos) << text;
            // The search starts at the progress field, so another field's value is not picked up;
            // 8 is the length of "value": with its quotes and colon. stod stops at the first
            // character that is no part of the number.
            const double progress = std::stod(text.substr(text.find("\"value\":", at) + 8));
            EXPECT_GE(progress, 0.0);
            EXPECT_LE(progress, 100.0) << "percent, as the renderer reports every progress";
        }
    EXPECT_TRUE(mentions(ends().front(), "syncing playlist complete"));
    EXPECT_TRUE(mentions(ends().front(), wide_to_utf8_lossy(playlist->GUID())));
    ASSERT_FALSE(working.empty()) << "the working folder was seen while the sync ran";
    EXPECT_EQ(working_mode, 0700u);
    EXPECT_FALSE(fs::exists(working)) << "removed when the sync ended";
    EXPECT_TRUE(working_folders().empty());

    EXPECT_EQ(drive_files(), (std::vector<fs::path>{"one.mp4", "playlist.m3u", "two.final.mp4"}));
    EXPECT_EQ(read_file(drive.path() / "playlist.m3u"), "one.mp4\ntwo.final.mp4\n");
    for (const char* file : {"one.mp4", "two.final.mp4"}) {
        SCOPED_TRACE(file);
        const Probe p = probe(drive.path() / file);
        ASSERT_TRUE(p.opened);
        EXPECT_EQ(p.codec, AV_CODEC_ID_H264);
        EXPECT_EQ(p.width, 2 * kWidth) << "twice the display's width";
        EXPECT_EQ(p.height, kHeight);
        // Pixels half as wide as they are high bring the doubled width back to the display's
        // proportions: 2 * kWidth * 1/2 = kWidth.
        EXPECT_EQ(av_cmp_q(p.sar, AVRational{1, 2}), 0);
        EXPECT_EQ(av_cmp_q(p.rate, AVRational{30, 1}), 0) << "an unplayed playlist encodes at the clock's rate";
        // With fewer than two times the next check would pass without comparing anything.
        ASSERT_GE(p.pts.size(), 2u);
        EXPECT_TRUE(std::adjacent_find(p.pts.begin(), p.pts.end()) == p.pts.end()) << "pts rise";
    }

    // Again, after one drive file was edited: equal files stay, the edited one and the list
    // are replaced.
    const ino_t kept = inode(drive.path() / "one.mp4");
    const ino_t list = inode(drive.path() / "playlist.m3u");
    // Probed before the edit, which turns the file into plain text.
    const Probe two = probe(drive.path() / "two.final.mp4");
    drive.write("two.final.mp4", "edited on the drive");
    // Taken after the edit, so the later comparison is with the edited file whether or not writing
    // it changed the inode.
    const ino_t edited = inode(drive.path() / "two.final.mp4");
    hold(L"show", {"one.png", "sub/two.final.png"}); // a played playlist has nothing left to play
    run(L"sync_overwrite_playlist", sync_bag());
    // Ends are counted from the start of the test, so the second sync is awaited as the second
    // end.
    ASSERT_TRUE(ended(2));
    EXPECT_TRUE(mentions(ends().back(), "syncing playlist complete")) << ends().back();
    EXPECT_EQ(inode(drive.path() / "one.mp4"), kept);
    EXPECT_NE(inode(drive.path() / "two.final.mp4"), edited);
    // The same frames again; the encoder's bytes need not repeat from one run to the next.
    const Probe again = probe(drive.path() / "two.final.mp4");
    ASSERT_TRUE(again.opened);
    EXPECT_EQ(again.codec, two.codec);
    EXPECT_EQ(again.width, two.width);
    EXPECT_EQ(again.height, two.height);
    EXPECT_EQ(again.pts, two.pts);
    EXPECT_NE(inode(drive.path() / "playlist.m3u"), list);
}

TEST_F(GlSyncVerbs, Vp9InAnyCaseWritesWebmAndALoopingPlaylistCompletes)
{
    // The playlist loops, yet its sync must end, and the pump at the bottom gives a second end the
    // chance to show itself.
    hold(L"loop", {"clip.png"}, true);
    run(L"sync_overwrite_playlist", sync_bag(L"loop", "VP9"));
    ASSERT_TRUE(ended(1));
    EXPECT_TRUE(mentions(ends().front(), "syncing playlist complete"));
    EXPECT_EQ(read_file(drive.path() / "playlist.m3u"), "clip.webm\n");
    const Probe p = probe(drive.path() / "clip.webm");
    ASSERT_TRUE(p.opened);
    EXPECT_EQ(p.codec, AV_CODEC_ID_VP9);
    pump(10);
    EXPECT_EQ(ends().size(), 1u);
}

TEST_F(GlSyncVerbs, ACancelBeforeTheStartSendsOneCancelledEventAndStartsNothing)
{
    auto playlist = hold(L"show", {"one.png"});
    rig.hold_render_thread = true; // a long step holds the render thread
    const VerbCall call = run(L"sync_overwrite_playlist", sync_bag());
    ASSERT_EQ(status_of(call), L"Completion");
    // The cancel names the sync by the playlist's GUID, the same id the sync's reply carries. It
    // is sent while the render thread is still held, so the transcode cannot have begun.
    const VerbCall cancel =
        run(L"cancel_pending", Bag().w(L"orchestration", guid).w(L"id", playlist->GUID()));
    EXPECT_EQ(status_of(cancel), L"Completion");
    rig.hold_render_thread = false;
    ASSERT_TRUE(ended(1));
    EXPECT_TRUE(mentions(ends().front(), "syncing playlist cancelled"));
    // Further passes after the end, so that a late second event or a late start would be caught by
    // the checks below.
    pump(20);
    EXPECT_EQ(ends().size(), 1u);
    EXPECT_TRUE(sink->texts_of("Progress Start").empty()) << "no transcode started";
    EXPECT_TRUE(drive_files().empty());
    EXPECT_TRUE(working_folders().empty());
}

TEST_F(GlSyncVerbs, ACancelWhileEncodingClosesTheSinksAndSendsTheCancelledEvent)
{
    auto playlist = hold(L"show", {"one.png", "two.png"});
    playlist->set_loop(true);
    run(L"sync_overwrite_playlist", sync_bag());
    // The first update shows that encoding is under way, which sets this cancel apart from one
    // that comes before the start.
    ASSERT_TRUE(pump_until([&] { return !sink->texts_of("Progress Update").empty(); }));
    run(L"cancel_pending", Bag().w(L"orchestration", guid).w(L"id", playlist->GUID()));
    ASSERT_TRUE(ended(1));
    EXPECT_TRUE(mentions(ends().front(), "syncing playlist cancelled"));
    // Counted after the end event; a sink still encoding would raise the number during the passes
    // that follow.
    const size_t updates = sink->texts_of("Progress Update").size();
    pump(20);
    EXPECT_EQ(ends().size(), 1u);
    EXPECT_EQ(sink->texts_of("Progress Update").size(), updates) << "the sinks were closed";
    EXPECT_TRUE(drive_files().empty());
    EXPECT_TRUE(working_folders().empty());
}

TEST_F(GlSyncVerbs, FailuresEndWithOneFailedEventAndWriteNoList)
{
    // A list from an earlier sync, which each failure has to leave as it was.
    drive.write("playlist.m3u", "old.mp4\n");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string encoder;
    };
    // The folder made by the second case stays on the drive, so the case that needs none comes
    // first. It blocks one.mp4, the name that one.png gets under h264.
    const Case cases[] = {
        {"an unknown encoder", [] {}, "h263"},
        {"a folder at the destination name", [this] { fs::create_directories(drive.path() / "one.mp4"); }, "h264"},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        hold(L"show", {"one.png"});
        run(L"sync_overwrite_playlist", sync_bag(L"show", c.encoder));
        // The ends add up over the cases: the first waits for one, the second for two.
        ASSERT_TRUE(ended(++seen));
        EXPECT_TRUE(mentions(ends().back(), "syncing playlist failed")) << ends().back();
        pump(20);
        EXPECT_EQ(ends().size(), seen);
        EXPECT_EQ(read_file(drive.path() / "playlist.m3u"), "old.mp4\n");
        EXPECT_TRUE(working_folders().empty());
    }
}

TEST_F(GlSyncVerbs, ASecondSyncWhileOneRunsFailsAndTheFirstCompletes)
{
    hold(L"first", {"one.png"});
    hold(L"second", {"two.png"});
    run(L"sync_overwrite_playlist", sync_bag(L"first"));
    run(L"sync_overwrite_playlist", sync_bag(L"second"));
    ASSERT_TRUE(ended(2));
    const auto all = ends();
    // The refusal of the second sync arrives before the first has finished, hence the order of the
    // two ends.
    EXPECT_TRUE(mentions(all[0], "syncing playlist failed") && mentions(all[0], "second")) << all[0];
    EXPECT_TRUE(mentions(all[1], "syncing playlist complete") && mentions(all[1], "first")) << all[1];
    EXPECT_EQ(read_file(drive.path() / "playlist.m3u"), "one.mp4\n");
}

TEST_F(GlSyncVerbs, AListThatIsALinkOnTheDriveIsReplacedAndItsTargetKept)
{
    // The target lies outside the drive; writing through the link instead of replacing it would
    // change this text.
    const fs::path target = media.write("elsewhere.m3u", "precious\n");
    fs::create_symlink(target, drive.path() / "playlist.m3u");
    hold(L"show", {"one.png"});
    run(L"sync_overwrite_playlist", sync_bag());
    ASSERT_TRUE(ended(1));
    EXPECT_FALSE(fs::is_symlink(drive.path() / "playlist.m3u"));
    EXPECT_EQ(read_file(drive.path() / "playlist.m3u"), "one.mp4\n");
    EXPECT_EQ(read_file(target), "precious\n");
}

TEST_F(GlSyncVerbs, AnEmptyPlaylistCompletesAtOnceWithAnEmptyList)
{
    hold(L"empty", {});
    const VerbCall call = run(L"sync_overwrite_playlist", sync_bag(L"empty"));
    EXPECT_EQ(status_of(call), L"Completion");
    ASSERT_TRUE(ended(1));
    EXPECT_TRUE(mentions(ends().front(), "syncing playlist complete"));
    // With no item there is nothing to transcode, so no progress event appears between the start
    // and the end.
    EXPECT_EQ(kinds(sink->texts()), (std::vector<std::string>{"Sync/Play Playlist", "Sync/Play Playlist Complete"}));
    // Checked apart from the content, so that an empty list is told from a missing one.
    EXPECT_TRUE(fs::exists(drive.path() / "playlist.m3u"));
    EXPECT_EQ(read_file(drive.path() / "playlist.m3u"), "");
}

TEST_F(GlSyncVerbs, RequestsThatCannotSyncChangeNothing)
{
    hold(L"show", {"one.png"});
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Bag bag;
        std::wstring status;
        std::wstring message;
    };
    // The arrangements are not undone between cases, so their order matters: no_window is still
    // set when the last one runs, and its reply nevertheless names the calibration. All the bags
    // are built here, before the first arrangement takes effect.
    const Case cases[] = {
        {"no such playlist", [] {}, sync_bag(L"nothing"), L"UnknownPlaylist", L"playlist not found"},
        {"no window for the display", [this] { rig.no_window = true; }, sync_bag(), L"Failure", L"invalid head_index"},
        {"no maker display", [] { ClassFactory::set_system_information(displays("", false)); }, sync_bag(),
         L"Failure", L"invalid head_index"},
        {"no calibration", [] { ClassFactory::set_system_information(displays("")); }, sync_bag(), L"Failure",
         L"unable to load calibration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const VerbCall call = run(L"sync_overwrite_playlist", c.bag);
        // A request that is understood but cannot be met still returns Completion; the reason is
        // in the reply's status and message. Only a missing parameter, further down, changes the
        // result itself.
        EXPECT_EQ(call.result, Completion);
        EXPECT_EQ(status_of(call), c.status);
        EXPECT_EQ(payload_text(call, L"message"), c.message);
        EXPECT_EQ(call.out.at(L"orchestration").wstring_value, guid);
    }
    // Gives work queued by mistake time to run, so that the silence checked next means something.
    pump(5);
    ASSERT_TRUE(drain(*orchestration));
    EXPECT_TRUE(kinds(sink->texts()).empty());
    EXPECT_TRUE(drive_files().empty());

    const Bag full = sync_bag();
    // Every parameter is required: leaving out any one of them is refused with no reply at all,
    // not even the orchestration's name.
    for (const wchar_t* key : {L"orchestration", L"name", L"head_index", L"show_window", L"encoder", L"crf",
                               L"scale_x", L"scale_y", L"pixel_format"}) {
        const VerbCall call = run(L"sync_overwrite_playlist", full.without(key));
        EXPECT_EQ(call.result, ErrorInParams) << wide_to_utf8_lossy(key);
        EXPECT_TRUE(call.out.empty());
    }
    Bag unknown = full;
    // An unknown orchestration, unlike a missing one, does get a reply, which repeats the name
    // that was asked for.
    unknown.w(L"orchestration", L"nobody");
    const VerbCall call = run(L"sync_overwrite_playlist", unknown);
    EXPECT_EQ(status_of(call), L"UnknownOrchestration");
    EXPECT_EQ(call.out.at(L"orchestration").wstring_value, L"nobody");
}

} // namespace
