// The program under a flood of connections: its caps keep room for a new client, and every
// descriptor comes back once the flood ends.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "ProcessFigures.h"
#include "ProgramRig.h"
#include "RawHttpConnection.h"

namespace {

using namespace e2etest;
using testsupport::RawConnection;

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Each open descriptor of the process and what it refers to.
std::string what_is_open(pid_t pid)
{
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        text += "\n" + entry.path().filename().string() + " -> " + fs::read_symlink(entry.path(), error).string();
    return text;
}

TEST(E2eConnectionCapTest, FourHundredHeldConnectionsLeaveRoomForANewClient)
{
    Home home;
    const unsigned rest_port = write_settings_on_free_ports(home);
    Program program(home, {});
    ASSERT_TRUE(program.wait_ready()) << home.log_text();
    const auto version = [&] {
        httplib::Client client("127.0.0.1", static_cast<int>(rest_port));
        client.set_read_timeout(5, 0);
        return client.Put("/kavrin_version", "{}", "application/json");
    };
    ASSERT_TRUE(version()); // what a first request opens stays out of the count
    const auto descriptors = [&] { return testsupport::process_figures(program.pid()).descriptors; };
    const int before = descriptors();

    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 400; ++i) {
        held.push_back(std::make_unique<RawConnection>(rest_port));
        ASSERT_TRUE(held.back()->connected()) << i;
    }
    const auto began = std::chrono::steady_clock::now();
    const auto answer = version();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("Completion"), std::string::npos) << answer->body;
    EXPECT_LT(took, 1s);
    const int flooded = descriptors();
    EXPECT_GE(flooded, before + 200) << "the cap's connections are open";
    EXPECT_LE(flooded, before + 256 + 8) << "and no more";
    held.clear();
    // A listener the start-up has not opened yet may come meanwhile: a few in hand.
    EXPECT_TRUE(testsupport::eventually([&] { return descriptors() <= before + 3; }, 10s))
        << descriptors() << " descriptors open, " << before << " before the flood: " << what_is_open(program.pid());

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(5s), std::optional<int>(0));
    // The log is complete once the program has ended.
    EXPECT_EQ(occurrences(home.log_text(), "HTTPLibServer: 256 connections are open, the most it takes"), 1u)
        << home.log_text();
}

} // namespace
