#pragma once
// What the servers' tests share: scripted displays, a window that records what it is asked,
// the composition root set up with both, and CBOR request builders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "FakeWindow.h"
#include "RegistryEventHost.h"
#include "displays/BaseSystemInformation.h"
#include "displays/Calibration.h"
#include "displays/Monitors.h"
#include "gpu/Image.h"
#include "shell/BaseService.h"
#include "shell/ClassFactory.h"

namespace servertest {

// A calibration with two subpixel cells, so its JSON has nested arrays of maps.
inline const char* kCalibrationJson =
    "{\"pitch\":{\"value\":50},\"slope\":{\"value\":-7},\"center\":{\"value\":0.25},"
    "\"screenW\":{\"value\":1536},\"screenH\":{\"value\":2048},\"DPI\":{\"value\":324},"
    "\"viewCone\":{\"value\":40},\"invView\":{\"value\":1},\"flipImageX\":{\"value\":0},"
    "\"CellPatternMode\":{\"value\":1},\"subpixelCells\":[{\"ROffsetX\":0.5,\"ROffsetY\":0,\"GOffsetX\":0,"
    "\"GOffsetY\":0,\"BOffsetX\":0,\"BOffsetY\":0},{\"ROffsetX\":0,\"ROffsetY\":0.25,\"GOffsetX\":0,"
    "\"GOffsetY\":0,\"BOffsetX\":0,\"BOffsetY\":0}]}";

struct Display {
    std::string name = "LKG-P";
    bool maker = true;
    QVTHWVersion hw = pellin;
    RECT rect{0, 1920, 2048, 3456}; // top, left, bottom, right
    bool calibrated = true;
};

// The real system information over fixed displays. `rebroadcast_delay` holds every hand-out
// of the displays to a new subscriber (as a broadcast waiting on a slow firmware query does).
class ScriptedInformation : public BaseSystemInformation<Monitors> {
public:
    ScriptedInformation(SystemInformationParts<Monitors> parts) : BaseSystemInformation<Monitors>(std::move(parts)) {}
    Results monitor_state_for_new_sink(const std::function<void(std::vector<MonitorAnnouncement>)>& queue) override
    {
        ++rebroadcasts;
        if (rebroadcast_delay.count() > 0)
            std::this_thread::sleep_for(rebroadcast_delay);
        return BaseSystemInformation<Monitors>::monitor_state_for_new_sink(queue);
    }
    std::chrono::milliseconds rebroadcast_delay{0};
    std::atomic<int> rebroadcasts{0}; // hand-outs begun
};

inline std::shared_ptr<ScriptedInformation> scripted_information(const std::vector<Display>& displays)
{
    auto monitors = std::make_shared<Monitors>();
    monitors->count = displays.size();
    for (const auto& d : displays) {
        monitors->product_ids.push_back("4660");
        monitors->rects.push_back(d.rect);
        monitors->names.push_back(d.name);
        monitors->edids.emplace_back();
        monitors->maker_flags.push_back(d.maker);
        monitors->hw_versions.push_back(d.maker ? d.hw : thirdparty);
        monitors->calibrations.push_back(d.maker && d.calibrated ? std::make_shared<Calibration>(kCalibrationJson, "")
                                                                 : nullptr);
        monitors->scales.push_back({1.0f, 1.0f});
        monitors->orientations.push_back(MonitorOrientation0);
        monitors->bit_depths.push_back(32);
    }
    SystemInformationParts<Monitors> parts;
    parts.build_snapshot = [monitors](auto) { return monitors; };
    parts.event_host = std::make_shared<testsupport::RegistryEventHost>();
    auto information = std::make_shared<ScriptedInformation>(std::move(parts));
    return information;
}

// Records the names it is told to show besides what FakeWindow keeps. `on_show` runs first.
class RecordingWindow : public testsupport::FakeWindow {
public:
    using FakeWindow::FakeWindow;
    Results queue_source(std::wstring name, std::shared_ptr<IFrameSource> source) override
    {
        {
            std::lock_guard lock(record_mutex_);
            queued_.push_back(name);
        }
        return FakeWindow::queue_source(std::move(name), std::move(source));
    }
    Results show_source(std::wstring name, std::shared_ptr<Orchestration> orchestration) override
    {
        {
            std::lock_guard lock(record_mutex_);
            shown_.push_back(name);
        }
        return FakeWindow::show_source(std::move(name), std::move(orchestration));
    }
    Results show(bool show) override
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(record_mutex_);
            hook = on_show;
        }
        if (hook)
            hook();
        return FakeWindow::show(show);
    }
    std::vector<std::wstring> queued()
    {
        std::lock_guard lock(record_mutex_);
        return queued_;
    }
    std::vector<std::wstring> shown()
    {
        std::lock_guard lock(record_mutex_);
        return shown_;
    }
    void set_on_show(std::function<void()> hook)
    {
        std::lock_guard lock(record_mutex_);
        on_show = std::move(hook);
    }
    // Nothing recorded yet.
    bool untouched() { return queued().empty() && shown().empty() && shows().empty(); }

private:
    std::mutex record_mutex_;
    std::vector<std::wstring> queued_;
    std::vector<std::wstring> shown_;
    std::function<void()> on_show;
};

// The composition root with a service on the test's thread, the displays and a recording
// window for the first maker display (registered at set-up, so other threads find it).
class RootTest : public ::testing::Test {
protected:
    void install(const std::vector<Display>& displays)
    {
        window.reset();
        service = std::make_shared<BaseService>();
        ClassFactory::set_service(service);
        information = scripted_information(displays);
        ClassFactory::set_system_information(information);
        ClassFactory::set_window_maker([this](int head, int, int, unsigned, unsigned,
                                              std::shared_ptr<WindowShareParams>, std::shared_ptr<ICalibration>) {
            window = std::make_shared<RecordingWindow>(head);
            return window;
        });
        ClassFactory::instance_window(-1, nullptr);
    }
    void SetUp() override { install({Display{}}); }
    void TearDown() override
    {
        ClassFactory::teardown_process();
        ClassFactory::set_window_maker(nullptr);
        ClassFactory::set_service(nullptr);
        ClassFactory::set_system_information(nullptr);
    }

    std::shared_ptr<BaseService> service;
    std::shared_ptr<ScriptedInformation> information;
    std::shared_ptr<RecordingWindow> window;
};

using OJson = nlohmann::ordered_json;

inline std::vector<unsigned char> cbor(const OJson& request) { return OJson::to_cbor(request); }

// A PNG of a small test pattern.
inline std::vector<std::uint8_t> png_bytes(unsigned width = 8, unsigned height = 4)
{
    auto image = Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, width, height);
    std::shared_ptr<unsigned char> buffer;
    size_t length = 0;
    EXPECT_EQ(image->SaveImage("png", buffer, length), Completion);
    return {buffer.get(), buffer.get() + length};
}

} // namespace servertest
