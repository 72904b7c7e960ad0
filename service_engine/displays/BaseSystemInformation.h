#pragma once
// The behaviour of the system information, on injected platform pieces so that tests script
// the displays, the joysticks, the HID reader, the mode plug-in and the orchestrations.
//
// Threads: the hardware-polling thread polls and broadcasts; any thread queries (the render
// thread reads monitor_rect every pass). `mutex_` guards only the two state pointers: every
// query copies a pointer under it and answers from that immutable state without the lock, so
// no query ever waits for a snapshot build, a HID read, the plug-in or an orchestration.
// `poll_mutex_` serialises polls (the backend and the HID reader are used by one poll at a time);
// queries never take it. `broadcast_mutex_` is held through each whole broadcast and each
// new-subscriber hand-out, so they run one at a time (a broadcast may wait for the main thread
// to move a window; nothing it calls takes this lock again).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "displays/IMonitorEventTarget.h"
#include "displays/ISystemInformation.h"

class IHumanInterfaceDevice;
class ITarselMode;

// The attached joysticks, as the HID calibration fallback finds the display's controller.
// Used by the poll only.
class IJoystickList {
public:
    virtual ~IJoystickList() = default;
    // Refreshes the device list first, so that hot-plugged joysticks are counted.
    virtual int count() = 0;
    // Opens joystick `index`, takes its name and closes it again; nullopt when it cannot be
    // opened or has no name.
    virtual std::optional<std::string> name(int index) = 0;
};

// Only build_snapshot is required; a missing piece reads as absent hardware (no plug-in, no
// joysticks, no firmware answer, no orchestrations).
template <typename Snapshot>
struct SystemInformationParts {
    // Builds a new snapshot; `previous` is the calibration list of the one it replaces.
    std::function<std::shared_ptr<Snapshot>(std::vector<std::shared_ptr<ICalibration>> previous)> build_snapshot;
    // A new holder of the loaded mode plug-in for each use, or null when none is loaded.
    std::function<std::shared_ptr<ITarselMode>()> tmode;
    std::shared_ptr<IJoystickList> joysticks;
    // A reader of the calibration over the display's HID controller.
    std::function<std::shared_ptr<IHumanInterfaceDevice>()> hid_device;
    // The firmware version text of the display's command interface; empty when not found.
    std::function<std::string(bool ivrel)> firmware_version;
    // The orchestrations and windows the broadcast reaches; null reaches none.
    std::shared_ptr<IMonitorEventHost> event_host;
};

template <typename Snapshot>
class BaseSystemInformation : public ISystemInformation {
public:
    // Takes the first snapshot, so a built object always has a current one.
    explicit BaseSystemInformation(SystemInformationParts<Snapshot> parts);
    ~BaseSystemInformation() override;

    Results poll_monitors() override;
    Results monitor_is_made_by_veyra(unsigned index, bool& made, bool from_broadcast) override;
    Results monitor_read_calibration(unsigned index, std::shared_ptr<ICalibration>& calibration,
                                     bool from_broadcast) override;
    Results monitor_update_calibration(std::shared_ptr<ICalibration>& calibration) override;
    Results monitor_count(unsigned& count) override;
    Results monitor_rect(unsigned index, int& x, int& y, unsigned& width, unsigned& height,
                         bool from_broadcast) override;
    Results monitor_native_handle(unsigned index, void*& handle) override;
    Results monitor_refresh_rate(unsigned index, float& rate) override;
    Results monitor_hw(unsigned index, QVTHWVersion& version) override;
    Results monitor_name(unsigned index, std::string& name, bool from_broadcast) override;
    Results application_asset_path(std::wstring& path) override;
    Results monitor_sync_path(unsigned index, std::wstring& path) override;
    Results monitor_synced_file_hash(unsigned index, const std::wstring& file, std::string& hash) override;
    Results monitor_state_broadcast_to_orchestrations(bool initial) override;
    Results monitor_state_for_new_sink(const std::function<void(std::vector<MonitorAnnouncement>)>& queue) override;
    bool has_polled_monitors() override;
    Results validate_monitor(unsigned index, std::shared_ptr<MonitorValidation>& validation,
                             bool from_broadcast) override;
    Results monitor_scale(unsigned index, nv::vec2<float>& scale, bool from_broadcast) override;
    Results monitor_orientation(unsigned index, MonitorOrientation& orientation, bool from_broadcast) override;
    Results monitor_bit_depth(unsigned index, unsigned& depth, bool from_broadcast) override;
    Results monitor_expected_orientation(QVTHWVersion version, MonitorOrientation& orientation) override;

    // One poll's view of the displays; immutable once published.
    struct State {
        std::shared_ptr<const Snapshot> monitors;
        // Counts the polls: a later poll's state has a greater one.
        std::uint64_t generation = 0;
        // Joysticks were attached when the HID pages were read for this poll.
        bool joysticks_present = false;
        // Per display: the HID calibration whose serial is this maker display's; null otherwise.
        std::vector<std::shared_ptr<ICalibration>> hid_calibrations;
    };
    using StatePtr = std::shared_ptr<const State>;

private:
    StatePtr selected(bool from_broadcast);
    StatePtr current();

    // The queries on one given state; `state` may be null (no broadcast yet).
    std::shared_ptr<ICalibration> plugin_override(const State* state, unsigned index);
    Results made_in(const State* state, unsigned index, bool& made);
    unsigned resolve_head_index(const State* state, unsigned index);
    Results read_calibration_in(const State* state, unsigned index, std::shared_ptr<ICalibration>& calibration);
    Results validate_in(const State* state, unsigned index, std::shared_ptr<MonitorValidation>& validation);

    std::shared_ptr<State> read_hid_calibrations(std::shared_ptr<const Snapshot> monitors);
    void announce_connect(const std::vector<std::shared_ptr<IMonitorEventTarget>>& targets, const Snapshot& monitors,
                          unsigned index, const std::wstring& message);
    void announce_disconnect(const std::vector<std::shared_ptr<IMonitorEventTarget>>& targets,
                             const Snapshot& monitors, unsigned index);
    void follow_moved_displays(const Snapshot& broadcast, const Snapshot& current);

    const SystemInformationParts<Snapshot> parts_;
    std::mutex poll_mutex_; // serialises polls
    std::uint64_t polls_ = 0; // guarded by poll_mutex_
    std::mutex broadcast_mutex_; // one broadcast or hand-out at a time
    std::mutex mutex_;      // guards current_ and broadcast_
    StatePtr current_;
    StatePtr broadcast_; // null until the first broadcast
    std::atomic<bool> polled_{false};
};
