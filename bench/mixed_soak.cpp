// The desk soak: an hour of the mixed use a real desk sees, with quiet points between.
//
// Run by hand, unattended, in one command from the build folder:
//   xvfb-run -a build/bench/bench_mixed_soak
// It starts a private Xvfb of its own with the maker's display (xvfb-run only gives the run a
// display to start from) and the built program in a temporary home, and binds nothing but
// 127.0.0.1. Settings (environment):
//   KAVRIN_SOAK_MINUTES   length of the run (60)
//   KAVRIN_SOAK_QUIET     minutes between quiet points (10)
//   KAVRIN_SOAK_SEED      seed of every random choice (1)
//   KAVRIN_SOAK_SHORT=1   a check of a few minutes: 4 minutes, quiet points every 2, pauses cut
//                         to 0.2-4 s, hot-plug every 10-25 s
// Six clients (four orchestrations of their own, two sharing one) pick random valid verbs with
// pauses of 0.2-25 s: playlists of stills, quilt videos and RGB-D images with broken files
// among them, transport, entry updates, readbacks, show and hide, display and calibration
// queries, deletes and leaves; now and then one drops its connection mid-request or goes away
// without leaving. Two WebSocket subscribers listen, one reconnecting every few minutes. The
// maker's display is unplugged (a plain monitor's EDID in its place) every 20-90 s and plugged
// in again 5-30 s later; a watcher times how late each removal is listed. At each quiet point
// every playlist is deleted and every orchestration left; a picture a departed client left on
// the display is played over and deleted, and the figures are read once the program is idle.
// Printed: a fresh service's RSS (before any client), RSS, threads and descriptors at each
// quiet point, their slope, the slowest request, every request over 5 s, how late each removal
// was seen, the readbacks that failed while the window was shown on the plugged-in display (and
// the others apart), and beside them the goals (quiet RSS within 50 MB of the first quiet point,
// slope under 5 MB per 10 minutes, first quiet point within 100 MB of the fresh service).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <random>
#include <set>

#include "WsClient.h"
#include "MakerDisplay.h"
#include "PlaylistCycles.h"
#include "ProcessFigures.h"
#include "ProgramRig.h"
#include "RawHttpConnection.h"
#include "XvfbServer.h"

namespace {

using namespace e2etest;
using nlohmann::json;
using testsupport::describe;
using testsupport::process_figures;
using testsupport::ProcessFigures;
using Clock = std::chrono::steady_clock;

const char* const kSerial = "QVT-A246810";
constexpr int kScreenW = 1536, kScreenH = 2048;

int setting(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

struct Plan {
    int minutes = setting("KAVRIN_SOAK_MINUTES", 60);
    int quiet_minutes = setting("KAVRIN_SOAK_QUIET", 10);
    unsigned seed = static_cast<unsigned>(setting("KAVRIN_SOAK_SEED", 1));
    double longest_pause_s = 25.0;
    int unplug_min_s = 20, unplug_max_s = 90, replug_min_s = 5, replug_max_s = 30;
    int resubscribe_s = 180;

    Plan()
    {
        if (setting("KAVRIN_SOAK_SHORT", 0) == 1) {
            minutes = 4;
            quiet_minutes = 2;
            longest_pause_s = 4.0;
            unplug_min_s = 10, unplug_max_s = 25, replug_min_s = 3, replug_max_s = 8;
            resubscribe_s = 60;
        }
    }
};

// One entry of a playlist: the route's insert body without orchestration, name and index.
struct Entry {
    std::string what;
    json body;
};

// Every medium of the mix, made in `folder` with the ffmpeg tool; empty when one was not made.
std::vector<Entry> make_media(const fs::path& folder)
{
    const auto still = [&](const std::string& name, const std::string& size, int cols, int rows, double aspect) {
        const std::string path = (folder / name).string();
        const bool made =
            run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size, "-frames:v", "1", "-update", "1", path});
        return made ? std::optional<Entry>(Entry{name, {{"uri", path}, {"cols", cols}, {"rows", rows}, {"aspect", aspect}}})
                    : std::nullopt;
    };
    std::vector<std::optional<Entry>> made{
        still("s512_qs8x8a0.75.png", "512x512", 8, 8, 0.75),
        still("s2000x2025.png", "2000x2025", 1, 1, 2000.0 / 2025.0),
        still("s3072_qs8x6a0.75.png", "3072x3072", 8, 6, 0.75),
        still("s4095_qs7x7a0.75.png", "4095x4095", 7, 7, 0.75),
        still("photo_qs5x9a0.75.jpg", "2560x2560", 5, 9, 0.75),
        still("portrait_qs1x1a0.75.png", "1536x2048", 1, 1, 0.75),
    };
    // An RGB-D picture: colour on the left, its depth on the right.
    const std::string rgbd = (folder / "rgbd.png").string();
    if (run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1024x768", "-f", "lavfi", "-i", "gradients=size=1024x768",
                    "-filter_complex", "[0][1]hstack", "-frames:v", "1", "-update", "1", rgbd})) {
        const json base{{"uri", rgbd}, {"cols", 1}, {"rows", 1}, {"aspect", 1024.0 / 768.0}, {"isRGBD", 1}};
        json quilt4096 = base;
        quilt4096["quilt_size_x"] = 4096;
        quilt4096["quilt_size_y"] = 4096;
        made.push_back(Entry{"rgbd-4096", quilt4096});
        made.push_back(Entry{"rgbd-default", base});
    } else {
        made.push_back(std::nullopt);
    }
    const std::string h264 = (folder / "clip_qs4x4a1.mp4").string();
    const std::string mpeg4 = (folder / "clip_qs2x2a1.mov").string();
    made.push_back(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1280x1280:rate=30:duration=3", "-c:v", "libx264",
                               "-pix_fmt", "yuv420p", h264})
                       ? std::optional<Entry>(Entry{"h264", {{"uri", h264}, {"cols", 4}, {"rows", 4}, {"aspect", 1.0}}})
                       : std::nullopt);
    made.push_back(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1024x1024:rate=25:duration=4", "-c:v", "mpeg4",
                               mpeg4})
                       ? std::optional<Entry>(Entry{"mpeg4", {{"uri", mpeg4}, {"cols", 2}, {"rows", 2}, {"aspect", 1.0}}})
                       : std::nullopt);
    // What a user hands over by mistake.
    const fs::path text = folder / "notes.png";
    std::ofstream(text) << "not a picture\n";
    const fs::path truncated = folder / "truncated.png";
    if (made[0]) {
        const std::string whole = testsupport::read_file(made[0]->body["uri"].get<std::string>());
        std::ofstream(truncated, std::ios::binary) << whole.substr(0, whole.size() / 3);
    }
    made.push_back(Entry{"text", {{"uri", text.string()}}});
    made.push_back(Entry{"truncated", {{"uri", truncated.string()}}});
    made.push_back(Entry{"missing", {{"uri", (folder / "gone.png").string()}}});
    std::vector<Entry> media;
    for (auto& entry : made) {
        if (!entry)
            return {};
        entry->body["durationMS"] = 4000;
        media.push_back(std::move(*entry));
    }
    return media;
}

// What every request was answered in, shared by the clients.
class Timings {
public:
    void add(const std::string& route, double seconds)
    {
        std::lock_guard lock(mutex_);
        ++count_;
        if (seconds > slowest_) {
            slowest_ = seconds;
            slowest_route_ = route;
        }
        if (seconds > 5.0)
            late_.emplace_back(route, seconds);
    }
    // The window's state as the last show request answered left it, and each readback's answer
    // against it: a shown window on a plugged-in display always has a picture to give. The
    // display counts as in from a few seconds after it was plugged, once its window is back.
    void answered(const std::string& route, const json& body, const json& reply, Clock::time_point sent)
    {
        const bool done = reply.is_object() && reply.value("/status/value"_json_pointer, "") == "Completion";
        std::lock_guard lock(mutex_);
        if (route == "/show_window" && done)
            shown_ = body.value("show_window", shown_);
        else if (route == "/readback" && !done) {
            const bool plugged = plugged_ && sent - plug_changed_ >= 3s;
            // A sharing client may still name the orchestration its partner has just left: that
            // answer is about the name, not the display's picture.
            const bool left_by_partner =
                reply.is_object() && reply.value("/status/value"_json_pointer, "") == "UnknownOrchestration";
            if (left_by_partner)
                ++readbacks_of_left_orchestrations_;
            else if (!plugged)
                ++readbacks_failed_unplugged_;
            else if (!shown_)
                ++readbacks_failed_hidden_;
            else {
                ++readbacks_failed_shown_;
                if (failures_shown_.size() < 8)
                    failures_shown_.push_back(std::to_string(seconds_since_start(sent)).substr(0, 7) + " s: " +
                                              (reply.is_null() ? std::string("no reply") : reply.dump()));
            }
        }
    }
    // The maker's display went in or out (a plain monitor in its place).
    void plugged(bool in)
    {
        std::lock_guard lock(mutex_);
        if (in != plugged_)
            plug_changed_ = Clock::now();
        plugged_ = in;
    }
    size_t readbacks_failed_shown() const
    {
        std::lock_guard lock(mutex_);
        return readbacks_failed_shown_;
    }
    void print() const
    {
        std::lock_guard lock(mutex_);
        std::cout << "  requests " << count_ << ", slowest " << slowest_route_ << " " << slowest_
                  << " s; over 5 s: " << late_.size() << " (goal: none)\n"
                  << "  readbacks failed while shown " << readbacks_failed_shown_ << " (goal: none), while hidden "
                  << readbacks_failed_hidden_ << ", while the display was out or just back "
                  << readbacks_failed_unplugged_ << ", for an orchestration its partner had left "
                  << readbacks_of_left_orchestrations_ << "\n";
        for (const auto& failure : failures_shown_)
            std::cout << "    failed while shown at " << failure << "\n";
        for (const auto& [route, seconds] : late_)
            std::cout << "    " << route << " " << seconds << " s\n";
    }
    size_t late_count() const
    {
        std::lock_guard lock(mutex_);
        return late_.size();
    }
    double slowest() const
    {
        std::lock_guard lock(mutex_);
        return slowest_;
    }

private:
    mutable std::mutex mutex_;
    size_t count_ = 0;
    double slowest_ = 0;
    std::string slowest_route_;
    std::vector<std::pair<std::string, double>> late_;
    bool shown_ = false;
    size_t readbacks_failed_shown_ = 0;
    size_t readbacks_of_left_orchestrations_ = 0;
    size_t readbacks_failed_hidden_ = 0;
    size_t readbacks_failed_unplugged_ = 0;
    std::vector<std::string> failures_shown_;
    bool plugged_ = true;
    Clock::time_point plug_changed_ = Clock::now();
    const Clock::time_point start_ = Clock::now();
    double seconds_since_start(Clock::time_point at) const { return std::chrono::duration<double>(at - start_).count(); }
};

// A PUT and the seconds it took; the parsed reply, or null without one.
json timed_put(unsigned port, const std::string& route, const json& body, Timings& timings)
{
    httplib::Client client("127.0.0.1", static_cast<int>(port));
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(60, 0);
    const auto sent = Clock::now();
    const auto result = client.Put(route.c_str(), body.dump(), "application/json");
    timings.add(route, std::chrono::duration<double>(Clock::now() - sent).count());
    json reply = result && result->status == 200 ? json::parse(result->body, nullptr, false) : json(nullptr);
    timings.answered(route, body, reply, sent);
    return reply;
}

// Lets the clients run, or holds them at a quiet point. Thread: any.
struct Phase {
    std::atomic<bool> quiet{false};
    std::atomic<bool> over{false};
    std::atomic<int> resting{0}; // clients that have cleared up and wait
    std::atomic<bool> partner_cleared{false}; // the sharing client has cleared up
};

// The orchestration the subscribers and the hot-plug watcher use; changed only at quiet points.
class SharedGuid {
public:
    void set(std::string guid)
    {
        std::lock_guard lock(mutex_);
        guid_ = std::move(guid);
    }
    std::string get()
    {
        std::lock_guard lock(mutex_);
        return guid_;
    }

private:
    std::mutex mutex_;
    std::string guid_;
};

// Sleeps `seconds` in short steps, ending early for a quiet point or the end.
void pause_for(double seconds, const Phase& phase)
{
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < until && !phase.quiet && !phase.over)
        std::this_thread::sleep_for(50ms);
}

// One client: random valid verbs on its orchestration (shared with another when `shared`).
// Thread: its own.
class DeskClient {
public:
    DeskClient(unsigned port, unsigned seed, const std::vector<Entry>& media, Timings& timings, const Plan& plan,
               std::string name)
        : port_(port), random_(seed), media_(media), timings_(timings), plan_(plan), name_(std::move(name))
    {
    }
    // The orchestration to use; a sharing client is given its partner's.
    void use(std::string guid) { guid_ = std::move(guid); }
    bool enter()
    {
        const json reply = put("/enter_orchestration", {{"name", name_ + "-" + std::to_string(entries_++)}}, false);
        guid_ = reply.is_object() ? reply.value("/payload/value"_json_pointer, "") : "";
        return !guid_.empty();
    }
    const std::string& guid() const { return guid_; }
    // Deletes every playlist made and leaves every orchestration entered (abandoned ones too).
    void clear_up(bool owner)
    {
        for (const auto& name : playlists_)
            put("/delete_playlist", {{"name", name}});
        playlists_.clear();
        if (owner) {
            for (const auto& guid : abandoned_)
                put("/exit_orchestration", {{"orchestration", guid}}, false);
            abandoned_.clear();
            put("/exit_orchestration", {}, true);
        }
    }
    void step(const Phase& phase)
    {
        const int pick = std::uniform_int_distribution<int>(0, 99)(random_);
        if (pick < 14)
            make_playlist();
        else if (pick < 26)
            play();
        else if (pick < 46)
            transport();
        else if (pick < 54)
            update_entry();
        else if (pick < 60)
            put("/readback", {{"head_index", -1}});
        else if (pick < 68)
            put("/show_window", {{"head_index", -1}, {"show_window", pick % 2 == 0}});
        else if (pick < 76)
            query();
        else if (pick < 86)
            delete_one();
        else if (pick < 90)
            drop_mid_request();
        else if (pick < 93 && owner_ && !steady_)
            go_away_without_leaving();
        else if (pick < 95 && owner_ && !steady_)
            leave_and_enter();
        pause_for(std::uniform_real_distribution<double>(0.2, plan_.longest_pause_s)(random_), phase);
    }
    bool owner_ = true;   // false: uses another client's orchestration
    bool steady_ = false; // true: keeps its orchestration between quiet points

private:
    json put(const std::string& route, json body, bool with_guid = true)
    {
        if (with_guid)
            body["orchestration"] = guid_;
        return timed_put(port_, route, body, timings_);
    }
    std::string any_playlist()
    {
        if (playlists_.empty())
            return "none";
        auto at = playlists_.begin();
        std::advance(at, std::uniform_int_distribution<size_t>(0, playlists_.size() - 1)(random_));
        return *at;
    }
    void make_playlist()
    {
        const std::string name = name_ + "-list" + std::to_string(made_++);
        put("/instance_playlist", {{"name", name}});
        playlists_.insert(name);
        const int count = std::uniform_int_distribution<int>(1, 4)(random_);
        for (int i = 0; i < count; ++i) {
            json body = media_[std::uniform_int_distribution<size_t>(0, media_.size() - 1)(random_)].body;
            body["name"] = name;
            body["index"] = i;
            put("/insert_playlist_entry", body);
        }
    }
    void play() { put("/play_playlist", {{"name", any_playlist()}, {"head_index", -1}}); }
    void transport()
    {
        static const char* const kRoutes[] = {"/transport_control_next", "/transport_control_previous",
                                              "/transport_control_pause", "/transport_control_play"};
        const int pick = std::uniform_int_distribution<int>(0, 5)(random_);
        if (pick < 4)
            put(kRoutes[pick], {});
        else if (pick == 4)
            put("/transport_control_seek_to_index", {{"index", std::uniform_int_distribution<int>(0, 3)(random_)}});
        else
            put("/transport_control_loop_single", {{"value", std::uniform_int_distribution<int>(0, 1)(random_) == 1}});
    }
    void update_entry()
    {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        put("/update_current_entry", {{"name", any_playlist()},
                                      {"zoom", 0.5 + unit(random_)},
                                      {"focus", unit(random_) - 0.5},
                                      {"filter_mode", std::uniform_int_distribution<int>(0, 2)(random_)},
                                      {"crop_pos_x", unit(random_) * 0.2},
                                      {"crop_pos_y", unit(random_) * 0.2}});
    }
    void query()
    {
        static const char* const kQueries[] = {"/available_output_devices", "/generate_shader_parameters",
                                               "/get_camera_parameters", "/kavrin_version"};
        const char* route = kQueries[std::uniform_int_distribution<int>(0, 3)(random_)];
        put(route, {{"head_index", 0}});
    }
    void delete_one()
    {
        const std::string name = any_playlist();
        put("/delete_playlist", {{"name", name}});
        playlists_.erase(name);
    }
    // A whole request sent and the connection closed before its answer.
    void drop_mid_request()
    {
        testsupport::RawConnection connection(port_);
        const std::string body = json{{"orchestration", guid_}, {"name", any_playlist()}, {"head_index", -1}}.dump();
        connection.send("PUT /play_playlist HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // A client that quits without a word: its orchestration stays until the quiet point.
    void go_away_without_leaving()
    {
        abandoned_.push_back(guid_);
        playlists_.clear();
        enter();
    }
    void leave_and_enter()
    {
        clear_up(false);
        put("/exit_orchestration", {});
        enter();
    }

    unsigned port_;
    std::mt19937 random_;
    const std::vector<Entry>& media_;
    Timings& timings_;
    const Plan& plan_;
    const std::string name_;
    std::string guid_;
    std::set<std::string> playlists_;
    std::vector<std::string> abandoned_;
    int made_ = 0, entries_ = 0;
};

// The maker's display, plugged and unplugged by replacing its EDID; the watcher times how late
// each removal is listed. Thread: its own.
class HotPlug {
public:
    HotPlug(const x11test::XvfbServer& xvfb, unsigned port, const Plan& plan, unsigned seed, Timings& timings)
        : xvfb_(xvfb), port_(port), plan_(plan), random_(seed), timings_(timings)
    {
    }
    void run(const Phase& phase, SharedGuid& guid)
    {
        while (!phase.over) {
            plug(true);
            wait(std::uniform_int_distribution<int>(plan_.unplug_min_s, plan_.unplug_max_s)(random_), phase);
            if (phase.over || phase.quiet) {
                wait_out_quiet(phase);
                continue;
            }
            plug(false);
            const auto unplugged = Clock::now();
            bool seen = false;
            for (int i = 0; i < 300 && !seen && !phase.quiet && Clock::now() - unplugged < 30s; ++i) {
                const json devices =
                    timed_put(port_, "/available_output_devices", {{"orchestration", guid.get()}}, timings_);
                seen = devices.is_object() && devices.dump().find(kSerial) == std::string::npos;
                if (!seen)
                    std::this_thread::sleep_for(100ms);
            }
            if (seen || !phase.quiet) {
                std::lock_guard lock(mutex_);
                lateness_.push_back(seen ? std::chrono::duration<double>(Clock::now() - unplugged).count() : -1);
            }
            wait(std::uniform_int_distribution<int>(plan_.replug_min_s, plan_.replug_max_s)(random_), phase);
        }
        plug(true);
    }
    void print()
    {
        std::lock_guard lock(mutex_);
        double worst = 0;
        std::cout << "  removals " << lateness_.size() << ", seen after (s):";
        for (const double late : lateness_) {
            std::cout << " " << (late < 0 ? std::string("never") : std::to_string(late).substr(0, 4));
            worst = late < 0 ? 1e9 : std::max(worst, late);
        }
        std::cout << "\n  latest removal " << (worst >= 1e9 ? std::string("never seen") : std::to_string(worst))
                  << " s (goal: within 2 s)\n";
    }

private:
    void plug(bool maker)
    {
        timings_.plugged(maker);
        xvfb_.set_output_edid(maker ? edidtest::EdidBuilder().name(kSerial).product(0x1A2B).bytes()
                                    : edidtest::EdidBuilder().name("Office 24").product(0x0424).bytes());
    }
    static void wait(int seconds, const Phase& phase) { pause_for(seconds, phase); }
    static void wait_out_quiet(const Phase& phase)
    {
        while (phase.quiet && !phase.over)
            std::this_thread::sleep_for(100ms);
    }

    const x11test::XvfbServer& xvfb_;
    unsigned port_;
    const Plan& plan_;
    std::mt19937 random_;
    Timings& timings_;
    std::mutex mutex_;
    std::vector<double> lateness_;
};

// Two event subscribers; the second reconnects every few minutes. Thread: its own.
// The steady one connects again only after a quiet point, whose leaves ended its subscription.
void subscribe(unsigned short port, SharedGuid& guid, const Phase& phase, int reconnect_s, std::atomic<int>& reconnects)
{
    const auto connect = [&] {
        auto client = std::make_unique<servertest::WsClient>(port);
        client->send(json{{"subscribe_orchestration_events", guid.get()}}.dump());
        return client;
    };
    while (!phase.over) {
        const auto steady = connect();
        while (!phase.quiet && !phase.over) {
            const auto moving = connect();
            ++reconnects;
            pause_for(reconnect_s, phase);
        }
        while (phase.quiet && !phase.over)
            std::this_thread::sleep_for(100ms);
    }
}

// A picture a departed client left on the display stays there (a client may play and quit)
// until something else is shown: a small still of our own is played over it and deleted, so
// that the figures are those of a service that shows nothing.
void sweep_left_picture(unsigned port, const Entry& small, Timings& timings)
{
    const json entered = timed_put(port, "/enter_orchestration", {{"name", "sweeper"}}, timings);
    const std::string guid = entered.is_object() ? entered.value("/payload/value"_json_pointer, "") : "";
    if (guid.empty())
        return;
    const auto put = [&](const std::string& route, json body) {
        body["orchestration"] = guid;
        timed_put(port, route, body, timings);
    };
    put("/instance_playlist", {{"name", "sweep"}});
    json entry = small.body;
    entry["name"] = "sweep";
    entry["index"] = 0;
    put("/insert_playlist_entry", entry);
    put("/play_playlist", {{"name", "sweep"}, {"head_index", -1}});
    std::this_thread::sleep_for(2s);
    put("/delete_playlist", {{"name", "sweep"}});
    put("/exit_orchestration", {});
}

// Least-squares slope of the quiet points' RSS, in MB per `per_minutes`.
double slope(const std::vector<std::pair<double, double>>& points, double per_minutes)
{
    if (points.size() < 2)
        return 0;
    double mx = 0, my = 0;
    for (const auto& [x, y] : points)
        mx += x, my += y;
    mx /= static_cast<double>(points.size());
    my /= static_cast<double>(points.size());
    double sxy = 0, sxx = 0;
    for (const auto& [x, y] : points)
        sxy += (x - mx) * (y - my), sxx += (x - mx) * (x - mx);
    return sxx > 0 ? sxy / sxx * per_minutes : 0;
}

void BM_DeskSoak(benchmark::State& state)
{
    const Plan plan;
    for (auto _ : state) {
        MakerDisplay maker(kScreenW, kScreenH, kSerial);
        if (!maker.error.empty()) {
            state.SkipWithError(maker.error.c_str());
            return;
        }
        Home home;
        unsigned event_port = 0;
        const unsigned rest_port = write_settings_on_free_ports(home, &event_port);
        const auto media = make_media(maker.drive.path());
        if (media.empty()) {
            state.SkipWithError("ffmpeg did not make the media");
            return;
        }
        Program program(home, {}, false, "notify",
                        maker.environment());
        if (!program.wait_ready()) {
            state.SkipWithError("the program did not start");
            return;
        }
        testsupport::wait_until_quiet(program.pid(), 60s);
        const ProcessFigures fresh = process_figures(program.pid());
        std::cout << "desk soak: " << plan.minutes << " min, quiet points every " << plan.quiet_minutes
                  << " min, seed " << plan.seed << "\n  fresh service " << describe(fresh) << std::endl;

        Timings timings;
        Phase phase;
        std::vector<std::unique_ptr<DeskClient>> clients;
        for (int c = 0; c < 6; ++c)
            clients.push_back(std::make_unique<DeskClient>(rest_port, plan.seed * 101 + static_cast<unsigned>(c),
                                                           media, timings, plan, "desk" + std::to_string(c)));
        clients[5]->owner_ = false; // shares client 4's orchestration
        clients[0]->steady_ = true; // the subscribers and the watcher use its orchestration
        SharedGuid watched;
        const auto enter_all = [&] {
            for (int c = 0; c < 5; ++c)
                clients[static_cast<size_t>(c)]->enter();
            clients[5]->use(clients[4]->guid());
            watched.set(clients[0]->guid());
        };
        enter_all();
        std::atomic<int> reconnects{0};
        std::thread subscribers(
            [&] { subscribe(static_cast<unsigned short>(event_port), watched, phase, plan.resubscribe_s, reconnects); });
        HotPlug plugging(maker.xvfb, rest_port, plan, plan.seed * 7 + 3, timings);
        std::thread plugger([&] { plugging.run(phase, watched); });

        std::vector<std::thread> threads;
        for (size_t c = 0; c < clients.size(); ++c)
            threads.emplace_back([&, c] {
                while (!phase.over) {
                    while (!phase.quiet && !phase.over)
                        clients[c]->step(phase);
                    if (phase.over)
                        break;
                    // The sharing client clears first, so that its partner's leave comes last.
                    for (int i = 0; c == 4 && i < 6000 && !phase.partner_cleared; ++i)
                        std::this_thread::sleep_for(10ms);
                    clients[c]->clear_up(clients[c]->owner_);
                    if (c == 5)
                        phase.partner_cleared = true;
                    ++phase.resting;
                    while (phase.quiet && !phase.over)
                        std::this_thread::sleep_for(50ms);
                }
            });

        std::vector<std::pair<double, double>> quiet_points; // minutes since start, RSS MB
        const auto start = Clock::now();
        const auto end = start + std::chrono::minutes(plan.minutes);
        auto next_quiet = start + std::chrono::minutes(plan.quiet_minutes);
        bool alive = true;
        while (alive && Clock::now() < end + 1s) {
            std::this_thread::sleep_for(200ms);
            if (Clock::now() < next_quiet && Clock::now() < end)
                continue;
            next_quiet += std::chrono::minutes(plan.quiet_minutes);
            phase.resting = 0;
            phase.partner_cleared = false;
            phase.quiet = true;
            const auto asked = Clock::now();
            while (phase.resting < static_cast<int>(clients.size()) && Clock::now() - asked < 5min)
                std::this_thread::sleep_for(100ms);
            // The display is plugged in while quiet: the hot-plug thread waits out the point.
            maker.xvfb.set_output_edid(edidtest::EdidBuilder().name(kSerial).product(0x1A2B).bytes());
            timings.plugged(true);
            testsupport::wait_until_quiet(program.pid(), 120s);
            const ProcessFigures as_left = process_figures(program.pid());
            sweep_left_picture(rest_port, media.front(), timings);
            const double settled = testsupport::wait_until_quiet(program.pid(), 120s);
            const ProcessFigures now = process_figures(program.pid());
            alive = now.read;
            const double minute = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
            quiet_points.emplace_back(minute, now.rss_mb);
            std::cout << "  quiet point at " << std::fixed << std::setprecision(1) << minute << " min: "
                      << (alive ? describe(now) : "the program ended") << " (idle after " << settled
                      << " s; as the clients left it, before the sweep: " << as_left.rss_mb << " MB)" << std::endl;
            const bool last = Clock::now() >= end;
            if (!last) {
                enter_all();
                phase.quiet = false;
            } else {
                break;
            }
        }
        phase.over = true;
        phase.quiet = false;
        for (auto& thread : threads)
            thread.join();
        plugger.join();
        subscribers.join();

        const double first = quiet_points.empty() ? 0 : quiet_points.front().second;
        const double final_rss = quiet_points.empty() ? 0 : quiet_points.back().second;
        const double per_ten = slope(quiet_points, 10.0);
        std::cout << std::setprecision(1) << "  quiet RSS first " << first << " MB, last " << final_rss
                  << " MB: " << final_rss - first << " MB (goal: within 50 MB)\n  slope " << per_ten
                  << " MB per 10 min (goal: under 5)\n  first quiet point " << first - fresh.rss_mb
                  << " MB above the fresh service's " << fresh.rss_mb << " MB (goal: within 100 MB)\n"
                  << "  subscriber reconnects " << reconnects << "\n";
        timings.print();
        plugging.print();
        std::cout << std::flush;
        state.counters["fresh_rss_MB"] = fresh.rss_mb;
        state.counters["first_quiet_MB"] = first;
        state.counters["last_quiet_MB"] = final_rss;
        state.counters["slope_MB_per_10min"] = per_ten;
        state.counters["slowest_request_s"] = timings.slowest();
        state.counters["requests_over_5s"] = static_cast<double>(timings.late_count());
        state.counters["readbacks_failed_shown"] = static_cast<double>(timings.readbacks_failed_shown());
        program.signal(SIGTERM);
        const auto status = program.wait_exit(30s);
        std::cout << "  exit status " << (status ? std::to_string(*status) : std::string("none")) << std::endl;
        // The home goes with the run: the log of a run whose readbacks failed is kept, to read why.
        if (timings.readbacks_failed_shown() > 0) {
            const auto kept =
                std::filesystem::temp_directory_path() / ("kavrin-soak-" + std::to_string(program.pid()) + ".log");
            std::ofstream(kept) << home.log_text();
            std::cout << "  the service's log: " << kept.string() << std::endl;
        }
    }
}

BENCHMARK(BM_DeskSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
