/*
 * Lets tests script what a BaseSystemInformation sees and inspect what it did. A list of Display
 * values becomes one Monitors snapshot held by Scene, and Rig::parts() hands that scene and the
 * other fakes to the object under test as callbacks and shared pointers. SysinfoTest::make() sets
 * the scene first and then constructs the object, while the test keeps reaching the same fakes
 * through its rig to change answers or read recorded calls. Calibration's logger and mount roots
 * are static state, so the fixture resets them after each test.
 */
#pragma once
// Scripted platform pieces for the system information: the displays each poll sees, the mode
// plug-in, the joysticks, the HID reader, the firmware query, and recording orchestrations and
// windows. Every fake locks its own state, so the stress test may share them between threads.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "TempDir.h"
#include "core/ILogger.h"
#include "displays/BaseSystemInformation.h"
#include "displays/Calibration.h"
#include "displays/HumanInterFaceDevice.h"
#include "displays/MonitorValidation.h"
#include "displays/ITarselMode.h"

namespace sysfake {

// One display in the form tests write it. The defaults describe a third-party display of 1536 by
// 2048 at the origin, unscaled and without calibration.
struct Display {
    std::string name;
    bool maker = false;
    QVTHWVersion hw = thirdparty;
    RECT rect{0, 0, 2048, 1536}; // top, left, bottom, right
    // Null means the display has no calibration. Copies of a Display share the same calibration
    // object.
    std::shared_ptr<ICalibration> calibration;
    nv::vec2<float> scale{1.0f, 1.0f};
    MonitorOrientation orientation = MonitorOrientation0;
    unsigned bit_depth = 32;
    std::string product_id = "4660";
};

// RECT takes top, left, bottom, right, so y comes before x. rect_at(0, 0, 2560, 1440) becomes
// RECT(0, 0, 1440, 2560).
inline RECT rect_at(int x, int y, int width, int height)
{
    return RECT(y, x, y + height, x + width);
}

// A complete visual.json text for a panel of that size, with `serial` when one is given.
inline std::string visual_json(int width = 1536, int height = 2048, const std::string& serial = "")
{
    std::string text = "{";
    // With an empty serial the member is left out altogether, not written as an empty string.
    if (!serial.empty())
        text += "\"serial\":\"" + serial + "\",";
    // The values are pasted in unquoted, so each must already be a valid JSON number.
    for (const auto& [member, value] :
         {std::pair<std::string, std::string>{"pitch", "50"}, {"slope", "-7"}, {"center", "0.1"},
          {"screenW", std::to_string(width)}, {"screenH", std::to_string(height)}, {"invView", "1"},
          {"DPI", "324"}, {"viewCone", "40"}, {"flipSubp", "0"}, {"flipImageX", "0"}, {"flipImageY", "0"}})
        text += "\"" + member + "\":{\"value\":" + value + "},";
    // Every member ends in a comma, and the last one is overwritten by the closing brace. The
    // member list is never empty, so the opening brace cannot be hit.
    text.back() = '}';
    return text;
}

inline std::shared_ptr<ICalibration> calibration(int width = 1536, int height = 2048, const std::string& serial = "",
                                                 const std::string& path = "")
{
    auto made = std::make_shared<Calibration>(visual_json(width, height, serial), path);
    // A parse failure marks the running test as failed but still returns the object, so callers
    // get a non-null pointer either way.
    EXPECT_FALSE(made->parse_failed());
    return made;
}

inline Display maker(const std::string& name, QVTHWVersion hw = brisko_gen2, RECT rect = rect_at(0, 0, 1536, 2048))
{
    Display display;
    display.name = name;
    display.maker = true;
    display.hw = hw;
    display.rect = rect;
    // The calibration takes its size from the rectangle, 1536 by 2048 by default, so a maker
    // display matches its own calibration. A test that wants a mismatch or no calibration must
    // replace it afterwards.
    display.calibration = calibration(rect.right - rect.left, rect.bottom - rect.top);
    return display;
}

// Leaves maker false, the version at thirdparty and the calibration null, as the Display defaults
// have them.
inline Display third_party(const std::string& name, RECT rect = rect_at(0, 0, 2560, 1440))
{
    Display display;
    display.name = name;
    display.rect = rect;
    return display;
}

// Turns the list into parallel arrays in which position i of every vector describes display i. A
// per-display vector added here needs one push per display, or the indexes drift apart.
inline std::shared_ptr<Monitors> snapshot(const std::vector<Display>& displays)
{
    auto monitors = std::make_shared<Monitors>();
    monitors->count = displays.size();
    for (const Display& d : displays) {
        monitors->product_ids.push_back(d.product_id);
        monitors->rects.push_back(d.rect);
        monitors->names.push_back(d.name);
        // No EDID data is supplied, but the empty element keeps this vector as long as the others.
        monitors->edids.emplace_back();
        monitors->maker_flags.push_back(d.maker);
        monitors->hw_versions.push_back(d.hw);
        monitors->calibrations.push_back(d.calibration);
        monitors->scales.push_back(d.scale);
        monitors->orientations.push_back(d.orientation);
        monitors->bit_depths.push_back(d.bit_depth);
    }
    return monitors;
}

// What the next poll sees; the calibration lists handed back by each poll are kept.
class Scene {
public:
    void set(const std::vector<Display>& displays)
    {
        std::lock_guard lock(mutex_);
        // Builds a new Monitors object instead of editing the old one, so a snapshot already
        // handed out keeps its displays.
        next_ = snapshot(displays);
    }
    std::shared_ptr<Monitors> build(std::vector<std::shared_ptr<ICalibration>> previous)
    {
        std::lock_guard lock(mutex_);
        previous_.push_back(std::move(previous));
        // Until the next set(), each call returns the same object, not a copy, so anything written
        // into it would show up in the following poll.
        return next_;
    }
    std::vector<std::vector<std::shared_ptr<ICalibration>>> previous_lists()
    {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, which the caller can walk while other threads keep
        // polling.
        return previous_;
    }

private:
    std::mutex mutex_;
    // Starts as an empty snapshot with count 0, so a build before the first set() does not return
    // null.
    std::shared_ptr<Monitors> next_ = snapshot({});
    std::vector<std::vector<std::shared_ptr<ICalibration>>> previous_;
};

class FakeTarselMode : public ITarselMode {
public:
    void get_override_calibration(const std::string& monitor_name, std::shared_ptr<ICalibration>& calibration) override
    {
        std::lock_guard lock(mutex_);
        // Without an entry the caller's calibration is left untouched. An entry holding null does
        // count as found and replaces the calibration with null.
        if (auto found = overrides.find(monitor_name); found != overrides.end())
            calibration = found->second;
    }
    void set(const std::string& name, std::shared_ptr<ICalibration> calibration)
    {
        std::lock_guard lock(mutex_);
        overrides[name] = std::move(calibration);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ICalibration>> overrides;
};

// Serves a scripted list of names and records how it was used: counted rises with each count(),
// and opened lists the requested indexes in order. An empty optional stands in the list for a
// joystick without a name.
class FakeJoysticks : public IJoystickList {
public:
    int count() override
    {
        std::lock_guard lock(mutex_);
        ++counted;
        return static_cast<int>(names.size());
    }
    std::optional<std::string> name(int index) override
    {
        std::lock_guard lock(mutex_);
        // The index is recorded before at() checks it, so an out-of-range request appears in
        // opened even though it then throws std::out_of_range.
        opened.push_back(index);
        return names.at(static_cast<size_t>(index));
    }
    void set(std::vector<std::optional<std::string>> list)
    {
        std::lock_guard lock(mutex_);
        names = std::move(list);
    }

    std::mutex mutex_;
    std::vector<std::optional<std::string>> names;
    int counted = 0;
    std::vector<int> opened;
};

// Answers every query with the page of the first device: `page`.
class FakeHidDevice : public IHumanInterfaceDevice {
public:
    int query_calibration_from_joystick(std::shared_ptr<ICalibration>& out) override
    {
        std::lock_guard lock(mutex_);
        ++queries;
        // The output is overwritten even when no page is set, so a caller's old pointer becomes
        // null and the result is 2 instead of 0. The query is counted in both cases.
        out = page;
        return out ? 0 : 2;
    }
    void set(std::shared_ptr<ICalibration> calibration)
    {
        std::lock_guard lock(mutex_);
        page = std::move(calibration);
    }
    int query_count()
    {
        std::lock_guard lock(mutex_);
        return queries;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<ICalibration> page;
    int queries = 0;
};

// One recorded broadcast with its arguments. The strings are held by value because the broadcast
// passes them only by reference.
struct MonitorEvent {
    std::string kind; // "connect" or "disconnect"
    QVTHWVersion hw;
    unsigned head_index;
    std::wstring name;
    int x, y;
    unsigned width, height;
    bool made_by_veyra;
    std::wstring message;
};

// Stores connect and disconnect calls in one list through record(), so their relative order can be
// checked.
class RecordingOrchestration : public IMonitorEventTarget {
public:
    Results broadcast_monitor_connect(QVTHWVersion hw, unsigned head_index, const std::wstring& name, int x, int y,
                                      unsigned width, unsigned height, bool made, const std::wstring& message) override
    {
        record({"connect", hw, head_index, name, x, y, width, height, made, message});
        return Completion;
    }
    Results broadcast_monitor_disconnect(QVTHWVersion hw, unsigned head_index, const std::wstring& name, int x, int y,
                                         unsigned width, unsigned height, bool made,
                                         const std::wstring& message) override
    {
        record({"disconnect", hw, head_index, name, x, y, width, height, made, message});
        return Completion;
    }
    std::vector<MonitorEvent> take()
    {
        std::lock_guard lock(mutex_);
        // Empties the list while returning it, so each call yields just the events since the
        // previous one.
        return std::exchange(events, {});
    }
    // Runs inside the next event call, on the broadcasting thread. Set before the broadcast.
    std::function<void()> during_event;

private:
    void record(MonitorEvent event)
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            // Taking the hook out while clearing it makes it run once, even if the hook itself
            // triggers another broadcast.
            hook = std::exchange(during_event, nullptr);
        }
        // Runs with the mutex released, because std::mutex is not recursive and the hook may call
        // take() or cause another event here. The current event is stored afterwards: a hook that
        // broadcasts B during A leaves the order B, A.
        if (hook)
            hook();
        std::lock_guard lock(mutex_);
        events.push_back(std::move(event));
    }
    std::mutex mutex_;
    std::vector<MonitorEvent> events;
};

struct WindowMove {
    int x, y;
    unsigned width, height;
};

class FakeWindow : public IMonitorWindow {
public:
    explicit FakeWindow(bool showing_) : showing(showing_) {}
    Results get_showing(bool& out) override
    {
        out = showing;
        return Completion;
    }
    Results update_window_position(int x, int y, unsigned width, unsigned height) override
    {
        std::lock_guard lock(mutex_);
        moves.push_back({x, y, width, height});
        return Completion;
    }
    // Returns a copy and keeps the list, so repeated calls return all moves since construction.
    std::vector<WindowMove> taken_moves()
    {
        std::lock_guard lock(mutex_);
        return moves;
    }

    bool showing;

private:
    std::mutex mutex_;
    std::vector<WindowMove> moves;
};

class RecordingHost : public IMonitorEventHost {
public:
    std::vector<std::shared_ptr<IMonitorEventTarget>> instanced_orchestrations() override
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = std::exchange(before_listing, nullptr);
        }
        // Runs unlocked and before the list is copied, so a hook can lock mutex_ and change
        // orchestrations, and this same listing returns the changed set.
        if (hook)
            hook();
        std::lock_guard lock(mutex_);
        // Builds a new vector of interface pointers, so later edits to orchestrations do not
        // affect a broadcast already walking its list.
        return {orchestrations.begin(), orchestrations.end()};
    }
    Results get_window(std::shared_ptr<IMonitorWindow>& window, int head_index) override
    {
        std::lock_guard lock(mutex_);
        if (auto found = windows.find(head_index); found != windows.end()) {
            window = found->second;
            return Completion;
        }
        // Clears the output on failure, so a pointer left from an earlier lookup is not mistaken
        // for this window.
        window = nullptr;
        return Failure;
    }

    // Runs once, inside the next listing, on the broadcasting thread.
    std::function<void()> before_listing;
    std::mutex mutex_;
    std::vector<std::shared_ptr<RecordingOrchestration>> orchestrations;
    std::map<int, std::shared_ptr<FakeWindow>> windows;
};

// Every fake wired into one set of parts.
struct Rig {
    Rig()
    {
        // Member initializers run before this body, so host already exists. Two orchestrations let
        // a test see whether a broadcast reaches more than one target.
        host->orchestrations = {std::make_shared<RecordingOrchestration>(), std::make_shared<RecordingOrchestration>()};
    }
    // The scene and HID callbacks hold their own shared pointers, but the tmode and firmware
    // callbacks capture this. The Rig must therefore outlive every object built from these parts.
    SystemInformationParts<Monitors> parts()
    {
        SystemInformationParts<Monitors> p;
        p.build_snapshot = [scene = scene](auto previous) { return scene->build(std::move(previous)); };
        // plugin_loaded is read at each call, so a test can make the plug-in appear or vanish
        // after construction.
        p.tmode = [this]() -> std::shared_ptr<ITarselMode> { return plugin_loaded ? tmode : nullptr; };
        p.joysticks = joysticks;
        p.hid_device = [device = hid]() -> std::shared_ptr<IHumanInterfaceDevice> { return device; };
        p.firmware_version = [this](bool ivrel) {
            std::lock_guard lock(firmware_mutex);
            // Records which kind was asked for; the two different answers show which branch a
            // version string came from.
            firmware_requests.push_back(ivrel);
            return std::string(ivrel ? "VERG-2.1" : "FVER-1.4");
        };
        p.event_host = host;
        return p;
    }
    std::vector<bool> firmware_asks()
    {
        std::lock_guard lock(firmware_mutex);
        return firmware_requests;
    }

    std::shared_ptr<Scene> scene = std::make_shared<Scene>();
    std::shared_ptr<FakeTarselMode> tmode = std::make_shared<FakeTarselMode>();
    bool plugin_loaded = false;
    std::shared_ptr<FakeJoysticks> joysticks = std::make_shared<FakeJoysticks>();
    std::shared_ptr<FakeHidDevice> hid = std::make_shared<FakeHidDevice>();
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::mutex firmware_mutex;
    std::vector<bool> firmware_requests;
};

using SystemInfo = BaseSystemInformation<Monitors>;

class QuietLogger : public ILogger {
public:
    bool final_construct() override { return true; }
    Results log_message(Level, const std::wstring&) override { return Completion; }
    Results log_message(Level, const std::string&) override { return Completion; }
    Results flush() override { return Completion; }
};

// HOME and the XDG folders in a temporary folder, calibration log lines dropped, and a rig.
class SysinfoTest : public testsupport::XdgHomeTest {
protected:
    void SetUp() override { Calibration::set_logger(std::make_shared<QuietLogger>()); }
    void TearDown() override
    {
        // Both settings are static, so without this reset the temporary mount root and the quiet
        // logger would carry over to the next test in the process.
        Calibration::set_usb_mount_roots(std::nullopt);
        Calibration::set_logger(nullptr);
    }
    // The result refers back to the rig through its callbacks, so it must be destroyed before the
    // fixture; a local in the test body meets this.
    std::unique_ptr<SystemInfo> make(const std::vector<Display>& displays)
    {
        rig.scene->set(displays);
        return std::make_unique<SystemInfo>(rig.parts());
    }
    Rig rig;
};

} // namespace sysfake
