// The tray's menu rebuild with two maker displays, beside the display queries it makes (the
// same calls on the same snapshot): the ratio is the cost of building the model itself.
#include <benchmark/benchmark.h>

#include <chrono>

#include "EdidBuilder.h"
#include "core/ILogger.h"
#include "displays/BaseSystemInformation.h"
#include "displays/Calibration.h"
#include "displays/ICalibration.h"
#include "displays/IDisplayBackend.h"
#include "displays/MonitorValidation.h"
#include "shell/BaseService.h"
#include "shell/BaseTray.h"
#include "shell/ClassFactory.h"

namespace {

// Times BaseTray::UpdateTray() against display_queries() over one set of fake displays.
// TwoMakerDisplays is the backend, and BaseSystemInformation builds Monitors snapshots from it.
// That object is registered with ClassFactory before the tray is made, as the tray is not handed
// it directly. Each pass runs the rebuild, then the queries, and adds each to its own total. The
// ClassFactory and Calibration settings are global, so they are set before the loop and reset
// after it.
class TwoMakerDisplays : public IDisplayBackend {
public:
    std::vector<RawDisplay> displays() override
    {
        std::vector<RawDisplay> out;
        for (int i = 0; i < 2; ++i) {
            RawDisplay display;
            // Puts the displays side by side: x is 0 for the first and 1536, its width, for the
            // second.
            display.x = 1536.0 * i;
            display.width = display.pixels_wide = 1536;
            display.height = display.pixels_high = 2048;
            display.bits_per_pixel = 32;
            // Both share a product code, so the name's last digit tells them apart: QVT-A042040
            // and QVT-A042041.
            display.edid = edidtest::EdidBuilder().name("QVT-A04204" + std::to_string(i)).product(0x1A2B).bytes();
            out.push_back(display);
        }
        return out;
    }
};

class NoLogger : public ILogger {
public:
    bool final_construct() override { return true; }
    Results log_message(Level, const std::wstring&) override { return Completion; }
    Results log_message(Level, const std::string&) override { return Completion; }
    Results flush() override { return Completion; }
};

// What UpdateTray asks of the system information, asked directly.
void display_queries(ISystemInformation& info)
{
    unsigned count = 0;
    info.monitor_count(count);
    for (unsigned i = 0; i < count; ++i) {
        bool made = false;
        info.monitor_is_made_by_veyra(i, made, false);
        QVTHWVersion version;
        info.monitor_hw(i, version);
        std::shared_ptr<ICalibration> calibration;
        info.monitor_read_calibration(i, calibration, false);
        std::shared_ptr<MonitorValidation> validation;
        info.validate_monitor(i, validation, false);
        std::string name;
        info.monitor_name(i, name, false);
        int x, y;
        unsigned width, height;
        info.monitor_rect(i, x, y, width, height, false);
        benchmark::DoNotOptimize(width);
    }
}

void UpdateTrayWithTwoDisplays(benchmark::State& state)
{
    Calibration::set_logger(std::make_shared<NoLogger>());
    Calibration::set_usb_mount_roots(std::vector<std::string>{});
    auto backend = std::make_shared<TwoMakerDisplays>();
    SystemInformationParts<Monitors> parts;
    // The lambda holds the backend by shared_ptr, so it lives as long as any copy of the function.
    parts.build_snapshot = [backend](std::vector<std::shared_ptr<ICalibration>> previous) {
        return std::make_shared<Monitors>(*backend, std::move(previous));
    };
    auto info = std::make_shared<BaseSystemInformation<Monitors>>(parts);
    // Polled before the loop and not inside it, so neither timed half pays for the poll.
    info->poll_monitors();
    ClassFactory::set_system_information(info);
    BaseTray tray({}, std::make_shared<BaseService>());

    using clock = std::chrono::steady_clock;
    clock::duration model{}, queries{};
    for (auto _ : state) {
        // In turns, so that both see the same machine load.
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(tray.UpdateTray());
        // One clock reading ends the rebuild's time and starts the queries', so no gap falls
        // between them.
        const auto t1 = clock::now();
        display_queries(*info);
        queries += clock::now() - t1;
        model += t1 - t0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["update_tray_ns"] = std::chrono::duration<double, std::nano>(model).count() / n;
    state.counters["queries_ns"] = std::chrono::duration<double, std::nano>(queries).count() / n;
    // Both totals use the same tick, so units and iteration count cancel: 6000000 over 2000000
    // ticks gives 3. The floor of 1 prevents division by zero.
    state.counters["ratio"] = static_cast<double>(model.count()) / static_cast<double>(std::max<clock::rep>(1, queries.count()));
    ClassFactory::set_system_information(nullptr);
    Calibration::set_usb_mount_roots(std::nullopt);
    Calibration::set_logger(nullptr);
}

} // namespace

BENCHMARK(UpdateTrayWithTwoDisplays)->MinTime(2.0);
