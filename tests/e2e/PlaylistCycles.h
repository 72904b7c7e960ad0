#pragma once
// A client of the program's HTTP routes that plays media and clears it again, over and over:
// the long-use runs (the soak test and the soak benchmark) share it. Media it plays are made
// with the ffmpeg tool.
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProgramRig.h"


namespace e2etest {

// A medium and the quilt layout it is inserted with.
struct Medium {
    std::string path;
    int columns = 1;
    int rows = 1;
    double aspect = 1.0;
};

// Runs the program args[0] with the arguments after it: true when it exited with 0.
inline bool run_program(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp) != 0)
        return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs /usr/bin/ffmpeg with these arguments: true when it made its output.
inline bool run_ffmpeg(std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/ffmpeg", "-loglevel", "error", "-y"});
    return run_program(std::move(args));
}

// A solid still quilt of `side` x `side` (8 x 8 views) and a short quilt video (2 x 2 views,
// 1 s at 10 frames a second) in `folder`.
inline std::vector<Medium> make_cycle_media(const std::filesystem::path& folder, int side)
{
    const std::string still = (folder / "still_qs8x8a0.75.png").string();
    const std::string video = (folder / "clip_qs2x2a1.mp4").string();
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    if (!run_ffmpeg({"-f", "lavfi", "-i", "color=c=0x3080C0:s=" + size, "-frames:v", "1", still}) ||
        !run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=256x256:rate=10:duration=1", "-c:v", "mpeg4", video}))
        return {};
    return {{still, 8, 8, 0.75}, {video, 2, 2, 1.0}};
}

// One client: its own orchestration, a playlist played on the maker's display and deleted.
// Thread: one thread per client.
class CycleClient {
public:
    explicit CycleClient(unsigned port) : port_(port) {}

    // The reply of a PUT: HTTP status and the body parsed (null for none).
    std::pair<int, nlohmann::json> put(const std::string& path, const nlohmann::json& body)
    {
        httplib::Client client("127.0.0.1", static_cast<int>(port_));
        client.set_read_timeout(30, 0);
        client.set_connection_timeout(5, 0);
        const auto result = client.Put(path.c_str(), body.dump(), "application/json");
        if (!result)
            return {-1, nullptr};
        if (result->body.empty())
            return {result->status, nullptr};
        return {result->status, nlohmann::json::parse(result->body, nullptr, false)};
    }

    // Enters the orchestration `name`: false when the program did not answer with its GUID.
    bool enter(const std::string& name)
    {
        const auto [status, reply] = put("/enter_orchestration", {{"name", name}});
        if (status != 200 || !reply.is_object())
            return false;
        guid_ = reply.value("/payload/value"_json_pointer, "");
        return !guid_.empty();
    }

    bool leave() { return put("/exit_orchestration", {{"orchestration", guid_}}).first == 200; }
    const std::string& guid() const { return guid_; }

    // A route of the orchestration: true when the program took the request (200 with a reply
    // object; a missing key gives none), else false with the route and its answer in `failed`.
    bool route(const std::string& path, nlohmann::json body, std::string& failed)
    {
        body["orchestration"] = guid_;
        const auto [status, reply] = put(path, body);
        if (status == 200 && reply.is_object())
            return true;
        failed = path + " answered " + std::to_string(status) + " " + reply.dump();
        return false;
    }

    // Builds the playlist `name` of `media`, looping when `loop` (the route's own default);
    // `extra` adds entry parameters (an RGB-D picture's).
    bool build(const std::string& name, const std::vector<Medium>& media, bool loop, std::string& failed,
               const nlohmann::json& extra = nlohmann::json::object())
    {
        if (!route("/instance_playlist", {{"name", name}, {"loop", loop}}, failed))
            return false;
        for (size_t i = 0; i < media.size(); ++i) {
            nlohmann::json entry{{"name", name},          {"index", i},
                                 {"uri", media[i].path},  {"rows", media[i].rows},
                                 {"cols", media[i].columns}, {"aspect", media[i].aspect}};
            entry.update(extra);
            if (!route("/insert_playlist_entry", entry, failed))
                return false;
        }
        return true;
    }

    // Builds the playlist `name` of `media`, plays it for `shown`, steps through it when
    // `step`, then deletes it. False (with the route in `failed`) when a route did not answer.
    // `extra` adds entry parameters (an RGB-D picture's).
    bool cycle(const std::string& name, const std::vector<Medium>& media, std::chrono::milliseconds shown, bool step,
               std::string& failed, const nlohmann::json& extra = nlohmann::json::object())
    {
        if (!build(name, media, true, failed, extra) ||
            !route("/play_playlist", {{"name", name}, {"head_index", -1}}, failed))
            return false;
        std::this_thread::sleep_for(shown / 2);
        if (step && (!route("/transport_control_next", {}, failed) || !route("/transport_control_previous", {}, failed)))
            return false;
        std::this_thread::sleep_for(shown / 2);
        return route("/delete_playlist", {{"name", name}}, failed);
    }

private:
    unsigned port_;
    std::string guid_;
};

// A program started in a home of its own and entered by one client, which ends cleanly at the
// test's end.
class EnteredProgramTest : public testing::Test {
protected:
    // Starts the program with `environment` (its standard error to `stderr_fd` when given) and
    // enters as `name`.
    void start_and_enter(const std::map<std::string, std::string>& environment, const std::string& name,
                         int stderr_fd = -1)
    {
        rest = write_settings_on_free_ports(home);
        program = std::make_unique<Program>(home, std::vector<std::string>{}, false, "notify", environment, kProgram,
                                            stderr_fd);
        ASSERT_TRUE(program->wait_ready()) << home.log_text();
        client = std::make_unique<CycleClient>(rest);
        ASSERT_TRUE(client->enter(name)) << home.log_text();
    }
    void TearDown() override
    {
        if (program)
            expect_clean_end(*program, home);
    }

    Home home;
    unsigned rest = 0;
    std::unique_ptr<Program> program;
    std::unique_ptr<CycleClient> client;
};

} // namespace e2etest
