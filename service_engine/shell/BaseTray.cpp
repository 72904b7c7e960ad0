/*
 * Runs the main thread's loop and keeps the tray menu in step with the connected displays. A pass
 * of go_modal() calls the loop parts it was given, then runs the work queued on the service. Every
 * kMenuPasses passes UpdateTray() builds a fresh menu model together with a fingerprint text, and
 * the model replaces the installed one only when the two fingerprints differ. A chosen entry comes
 * back through a static callback, which uses the entry's context to reach the tray's On... method.
 * The loop ends through teardown_ or through a VeyraFailure posted as ordinary work.
 */
#include "shell/BaseTray.h"

#include <spawn.h>
#include <sys/wait.h>

#include <sstream>
#include <thread>
#include <vector>

#include "core/CrashReporter.h"
#include "core/Helpers.h"
#include "core/ProcessEnding.h"
#include "core/Variant.h"
#include "core/VeyraException.h"
#include "displays/DeviceTables.h"
#include "displays/ICalibration.h"
#include "displays/ISystemInformation.h"
#include "displays/ITarselMode.h"
#include "displays/MonitorValidation.h"
#include "gpu/Image.h"
#include "media/IPlaylist.h"
#include "media/StillFrameSource.h"
#include "renderer/IService.h"
#include "renderer/IWindow.h"
#include "shell/ClassFactory.h"

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawnp so that the
// child starts with this process's environment.
extern char** environ;

namespace {

// Without a logger the text is dropped, so callers need no check of their own.
void log(ILogger::Level level, const std::string& text)
{
    if (auto logger = ClassFactory::instance_logger())
        logger->log_message(level, text);
}

// `head` matters only to callbacks that look up a display; other entries leave it 0, which is also
// the index of the first display, so a callback must not read it as "none".
tray_menu entry(std::string text, bool disabled, BaseTray* context, void (*callback)(tray_menu*) = nullptr,
                uint32_t head = 0)
{
    tray_menu made;
    made.text = std::move(text);
    made.disabled = disabled ? 1 : 0;
    made.context = context;
    made.callback = callback;
    made.head_index = head;
    return made;
}

// A separator is an ordinary entry recognised by its text alone, so no real entry may use
// kTraySeparator as its text.
tray_menu separator(BaseTray* context)
{
    return entry(kTraySeparator, false, context);
}

// The entries followed by `spare` empty ones, the first of which ends the menu.
std::unique_ptr<tray_menu[]> to_array(std::vector<tray_menu>& entries, size_t spare)
{
    // make_unique value-initializes the array, which is what leaves the spare entries empty.
    // `spare` must be at least 1, or nothing would end the menu.
    auto array = std::make_unique<tray_menu[]>(entries.size() + spare);
    for (size_t i = 0; i < entries.size(); ++i)
        array[i] = std::move(entries[i]);
    return array;
}

// The result indexes a name table, so a failed query and a value outside 0..QVTHWVersionCount-1
// both fall back to thirdparty before the lookup.
std::string model_name(ISystemInformation& information, unsigned index)
{
    QVTHWVersion version = thirdparty;
    if (information.monitor_hw(index, version) != Completion || version < 0 || version >= QVTHWVersionCount)
        version = thirdparty;
    return QVTHWVersionNamesLong[version];
}

// The validation block's detail lines, in menu order.
std::vector<std::string> validation_details(const MonitorValidation& validation)
{
    // Each check that fails adds one line with the observed and the expected value, such as
    // "Invalid Resolution: (1920,1080) expected (3840,2160)"; checks that pass add nothing.
    std::vector<std::string> lines;
    if (!validation.valid_resolution()) {
        std::ostringstream line;
        line << "Invalid Resolution: (" << validation.observed_width << "," << validation.observed_height
             << ") expected (" << validation.expected_width << "," << validation.expected_height << ")";
        lines.push_back(line.str());
    }
    if (!validation.valid_scale()) {
        std::ostringstream line;
        line << "Invalid Scale: (" << validation.observed_scale.x << "," << validation.observed_scale.y
             << ") expected (" << validation.expected_scale.x << "," << validation.expected_scale.y << ")";
        lines.push_back(line.str());
    }
    if (!validation.valid_orientation())
        lines.push_back("Invalid Orientation: (" + monitor_orientation_string(validation.observed_orientation) +
                        ") expected (" + monitor_orientation_string(validation.expected_orientation) + ")");
    if (!validation.valid_bit_depth())
        lines.push_back("Invalid Bit Depth: " + std::to_string(validation.observed_bit_depth) +
                        " bits per pixel expected " + std::to_string(validation.expected_bit_depth) +
                        " bits per pixel");
    return lines;
}

// Builds the menu below one display. Text streamed into `fingerprint` decides whether go_modal()
// installs the new menu, so an entry whose change must renew the menu has to be streamed here as
// well as added.
std::unique_ptr<tray_menu[]> display_submenu(BaseTray* tray, ISystemInformation& information,
                                             const std::shared_ptr<ITarselMode>& tmode, unsigned index,
                                             std::ostringstream& fingerprint)
{
    // A query that fails has its output cleared, so the rows that depend on it are left out and
    // the display still gets its submenu and actions.
    std::shared_ptr<ICalibration> calibration;
    if (information.monitor_read_calibration(index, calibration, false) != Completion)
        calibration.reset();
    std::shared_ptr<MonitorValidation> validation;
    if (information.validate_monitor(index, validation, false) != Completion)
        validation.reset();
    std::string name;
    if (information.monitor_name(index, name, false) != Completion)
        name.clear();
    // The override is looked up by display name, so the name has to be read before this.
    std::shared_ptr<ICalibration> override_calibration;
    if (tmode)
        tmode->get_override_calibration(name, override_calibration);

    std::vector<tray_menu> entries;
    entries.push_back(entry("Name: " + name, true, tray));
    if (calibration && !calibration->FirmwareVersion().empty())
        entries.push_back(entry("Firmware Version: " + calibration->FirmwareVersion(), true, tray));
    // Should monitor_rect write nothing, these zeros are what the menu shows.
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    information.monitor_rect(index, x, y, width, height, false);
    const std::string position = "Pos: " + std::to_string(x) + "," + std::to_string(y);
    const std::string size = "Dim: " + std::to_string(width) + "," + std::to_string(height);
    entries.push_back(entry(position, true, tray));
    entries.push_back(entry(size, true, tray));
    fingerprint << position << "," << size << ",";
    if (override_calibration)
        entries.push_back(entry("Using TMode Override Calibration ", true, tray));
    if (validation) {
        fingerprint << ",invalid,";
        if (!validation->valid_overall()) {
            entries.push_back(separator(tray));
            entries.push_back(entry("Invalid Settings Detected!", false, tray));
            for (auto& line : validation_details(*validation)) {
                // Streamed before the move below, after which `line` no longer has a dependable
                // text.
                fingerprint << line << ",";
                entries.push_back(entry(std::move(line), false, tray));
            }
            entries.push_back(entry("(Click here for support information to correct the settings)", false, tray,
                                    BaseTray::DisplayOSSpecificSettingsHelp));
            entries.push_back(separator(tray));
        }
    }
    // These four carry the display's index, because their callbacks have only the entry from which
    // to find the window or setting to act on.
    entries.push_back(entry("Toggle Debug View", false, tray, BaseTray::ToggleDebugView, index));
    entries.push_back(entry("Toggle Window", false, tray, BaseTray::Toggle, index));
    entries.push_back(entry("Set Autostart Playlist", false, tray, BaseTray::SetAutostart, index));
    entries.push_back(entry("Clear Autostart Playlist", false, tray, BaseTray::ClearAutostart, index));
    // The index of the first spare entry, where the TMode additions start. With just the name,
    // position, size and four actions, `filled` is 7 and the array has 7 + 11 = 18 entries:
    // additions may take 7 to 16, and 17 must stay empty to end the menu.
    const size_t filled = entries.size();
    auto array = to_array(entries, 1 + 10);
    if (tmode)
        tmode->extend_tray_submenu(&array[filled], name, tray);
    return array;
}

// The window of the entry's display, logged when there is none (the display may have gone).
std::shared_ptr<IWindow> window_of(const tray_menu* entry, const char* action)
{
    auto window = ClassFactory::instance_window(static_cast<int>(entry->head_index), nullptr);
    if (!window)
        log(ILogger::Warning, std::string(action) + ": no window for display " + std::to_string(entry->head_index));
    return window;
}

} // namespace

// Values outside the four known rotations give "Unknown", so the text can be built from whatever
// was observed.
std::string monitor_orientation_string(MonitorOrientation orientation)
{
    switch (orientation) {
    case MonitorOrientation0: return "No Rotation";
    case MonitorOrientation90: return "Rotated 90";
    case MonitorOrientation180: return "Rotated 180";
    case MonitorOrientation270: return "Rotated 270";
    default: return "Unknown";
    }
}

// UpdateTray() runs during construction, so it cannot rely on anything a derived class sets up.
// The entries it makes keep `this` as their context, so the tray must outlive its menus and stay
// at the same address.
BaseTray::BaseTray(TrayLoopParts parts, std::shared_ptr<IService> service)
    : parts_(std::move(parts)), service_(std::move(service)), current_(UpdateTray())
{
}

// Must run on the service's main thread, since it is what drains the work that other threads send
// there. Returns 0 however the loop ends.
int BaseTray::go_modal()
{
    log(ILogger::Info, "Veyra Kavrin Tray Loaded");
    int pass = 0;
    bool autostart_done = false;
    bool announced = false;
    while (!teardown_) {
        if (parts_.pump)
            parts_.pump();
        // Rebuilding asks every display for its state, so it is done only once in kMenuPasses
        // passes. The first rebuild, and with it the first autostart attempt, comes on pass
        // kMenuPasses and not on the first one.
        if (++pass == kMenuPasses) {
            pass = 0;
            auto next = UpdateTray();
            // When nothing in the fingerprint changed, `next` is dropped and the installed menu is
            // left alone.
            if (!current_ || next->fingerprint != current_->fingerprint) {
                install_menu(*next); // the old record is released only once its menu is gone
                current_ = std::move(next);
            }
            // The service answers Failure until the displays have been polled, so this is tried
            // again at each rebuild. After the first Completion it is not repeated, and displays
            // that arrive later are not autostarted from here.
            if (!autostart_done)
                autostart_done = service_->autostart_playlists() == Completion;
        }
        if (parts_.wait_for_signal && parts_.wait_for_signal(kPassWait)) {
            // From now on every blocking call gives up: work queued ahead of the end may wait
            // for a verb in a download or a render pass that reads a still.
            set_process_ending(true);
            // The work list runs oldest first, so items posted earlier still run before this one
            // ends the process, and items behind it do not.
            service_->post_work_to_main_thread([] { throw VeyraFailure(); });
        }
        // BaseService handles a VeyraFailure itself by calling ClassFactory::end_process(); one
        // that still comes out of the call ends the loop here.
        try {
            service_->do_main_thread_work();
        } catch (const VeyraFailure&) {
            break;
        }
        // Reported once, after the first round of main-thread work, so whoever waits for `ready`
        // knows that the loop is already serving senders.
        if (!announced) {
            announced = true;
            if (parts_.ready)
                parts_.ready();
        }
    }
    return 0;
}

// Only sets the flag: the current pass runs to its end and go_modal() leaves at its next check.
// InTeardown tells the caller that the end is still to come.
Results BaseTray::teardown_process()
{
    teardown_ = true;
    return InTeardown;
}

// Builds a complete new record and leaves current_ untouched, so the caller can compare the two
// before it replaces anything.
std::shared_ptr<tray> BaseTray::UpdateTray()
{
    auto record = std::make_shared<tray>();
    record->icon_path = kIconFile;
    const auto information = ClassFactory::instance_system_information();
    unsigned count = 0;
    // With no system information the count is 0 as well, so the loops below never dereference the
    // null pointer and the menu reads "0 devices connected".
    if (!information || information->monitor_count(count) != Completion)
        count = 0;
    const auto tmode = ClassFactory::instance_tmode(); // held until the model is complete
    std::vector<unsigned> listed;
    for (unsigned i = 0; i < count; ++i) {
        bool made = false;
        // With a TMode every display is listed, otherwise only those reported as made by Veyra.
        // The monitor index is kept, not the place in the list: if 0 and 2 qualify, the menu shows
        // "Display 0" and "Display 2", and their callbacks act on 0 and 2.
        if (tmode || (information->monitor_is_made_by_veyra(i, made, false) == Completion && made))
            listed.push_back(i);
    }

    std::ostringstream fingerprint;
    std::vector<tray_menu> top;
    top.push_back(entry("Veyra Kavrin", true, this));
    top.push_back(entry("Version: " + VeyraKavrinVersion() + " " + KAVRIN_BUILD_ID, true, this));
    top.push_back(separator(this));
    const std::string devices =
        std::to_string(listed.size()) + (listed.size() == 1 ? " device connected" : " devices connected");
    fingerprint << devices << ",";
    top.push_back(entry(devices, true, this));
    for (unsigned index : listed) {
        auto display = entry("Display " + std::to_string(index) + ": " + model_name(*information, index), false, this);
        // The title goes in with its model name, so a display that keeps its index but changes its
        // model still renews the menu. It is read before `display` is moved into the list.
        fingerprint << display.text << ",";
        display.submenu = display_submenu(this, *information, tmode, index, fingerprint);
        top.push_back(std::move(display));
    }
    top.push_back(separator(this));
    top.push_back(entry("Restart Kavrin", false, this, Restart));
    top.push_back(entry("Exit Kavrin", false, this, Exit));
    // The fixed rows number 7, so two displays make 9 entries in an array of 19, the tenth of
    // which ends the menu.
    record->menu = to_array(top, 10);
    record->fingerprint = fingerprint.str();
    return record;
}

void BaseTray::OnExit(tray_menu*)
{
    if (parts_.end_asked)
        parts_.end_asked();
    // Posted and not thrown here, so the failure is raised inside do_main_thread_work(), where it
    // is handled, and not through the code that called the menu callback.
    service_->post_work_to_main_thread([] { throw VeyraFailure(); });
}

void BaseTray::OnRestart(tray_menu*)
{
    // BaseService's own version does nothing; the entry takes effect only with a service that
    // overrides it.
    service_->restart_service_process();
}

void BaseTray::OnToggle(tray_menu* entry)
{
    const auto window = window_of(entry, "Toggle Window");
    if (!window)
        return;
    // Starts as false, so a window that does not report its state is shown, not hidden.
    bool showing = false;
    window->get_showing(showing);
    window->show(!showing);
}

// Wraps one still image in a looping playlist that reports to `sink`. Returns null as soon as the
// image, the still or the playlist cannot be made, and the caller logs it.
std::shared_ptr<IPlaylist> BaseTray::test_quilt_playlist(const std::string& path,
                                                         std::shared_ptr<IFrameSourceEventSink> sink)
{
    auto image = Image::LoadImage(path, true);
    if (!image)
        return nullptr;
    // 5 columns by 9 rows give the 45 views set as view_count below; the three numbers have to
    // change together.
    image->SetQuiltSettings(5, 9, 1.777f);
    std::shared_ptr<IFrameSource> still;
    if (StillFrameSource::instance(image, path, still) != Completion || !still)
        return nullptr;
    still->set_aspect(1.77f);
    auto parameters = std::make_shared<ParameterMap>();
    // The type of `value` picks the Variant's type, so the u and f suffixes in the calls below
    // matter: 5u is stored as unsigned, 0.0f as float.
    const auto set = [&](const wchar_t* key, auto value) { parameters->insert_or_assign(key, Variant(value, key)); };
    set(L"cols", 5u);
    set(L"rows", 9u);
    set(L"view_count", 45u);
    set(L"aspect", 1.777f);
    set(L"durationMS", 200000u);
    set(L"isRGBD", 0u);
    set(L"focus", 0.0f);
    still->SetParameters(parameters);
    std::shared_ptr<IPlaylist> playlist;
    if (IPlaylist::instance(PlaylistType_Playlist, std::move(sink), playlist) != Completion || !playlist)
        return nullptr;
    playlist->push_back(still);
    // The still lasts 200000 ms, or 200 s; looping keeps it up past that time.
    playlist->set_loop(true);
    return playlist;
}

// Hides the window only when it is showing the test quilt. A window showing something else
// switches to the quilt, and a hidden one is given the quilt and then shown.
void BaseTray::OnToggleDebugView(tray_menu* entry)
{
    const auto window = window_of(entry, "Toggle Debug View");
    if (!window)
        return;
    std::shared_ptr<IFrameSourceEventSink> sink;
    window->event_sink(sink);
    std::wstring assets;
    if (auto information = ClassFactory::instance_system_information(); !information ||
        information->application_asset_path(assets) != Completion)
        assets.clear();
    // The two parts are joined as they are, with no separator added. The same string is used to
    // load the quilt and to recognise it later, so both uses must keep the same form.
    const std::wstring quilt = assets + utf8_to_wide_lossy(kTestQuiltFile);

    bool quilt_showing = false;
    std::shared_ptr<IFrameSource> active;
    std::wstring active_path;
    if (window->get_active_source(active) == Completion && active && active->path(active_path) == Completion) {
        // A playlist the renderer has not started yet names no path: its first item says it.
        if (auto playlist = std::dynamic_pointer_cast<IPlaylist>(active); playlist && active_path.empty())
            playlist->get_uri(0, active_path);
        quilt_showing = active_path == quilt;
    }
    bool showing = false;
    window->get_showing(showing);
    if (showing && quilt_showing) {
        window->show(false);
        return;
    }
    const auto playlist = test_quilt_playlist(wide_to_utf8_lossy(quilt), sink);
    if (!playlist) {
        log(ILogger::Error, "The test quilt " + wide_to_utf8_lossy(quilt) + " did not load");
        return;
    }
    // The source is queued under its name first, because show_source refers to it by that name. A
    // hidden window is shown last, when the quilt has already been chosen.
    window->queue_source(L"default-quilt", playlist);
    window->show_source(L"default-quilt", nullptr);
    if (!showing)
        window->show(true);
}

void BaseTray::DisplayOSSpecificSettingsHelp(tray_menu*)
{
    const std::string address = KAVRIN_HELP_URL;
    if (address.empty()) {
        log(ILogger::Info, "No help page is set in this build");
        return;
    }
    // posix_spawnp takes writable char pointers and a list ended by null, hence the strings kept
    // in `args`, which must live until the call returns. No shell is involved, so the address
    // arrives as one argument whatever characters it has.
    std::vector<std::string> args{"xdg-open", address};
    std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (const int failed = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ); failed != 0) {
        log(ILogger::Error, "The help page did not open: error " + std::to_string(failed));
        return;
    }
    // Reaped off the main thread, so no zombie is left and no menu waits for the browser.
    std::thread([pid] {
        // The thread holds its own copy of `pid`, because the function has usually returned by the
        // time the child ends.
        crash_reporter::on_thread_start();
        ::waitpid(pid, nullptr, 0);
    }).detach();
}

// The menu stores plain function pointers, which carry no object, so this and the callbacks below
// find their tray through the entry's context. An entry without a context is ignored.
void BaseTray::ToggleDebugView(tray_menu* entry)
{
    if (entry && entry->context)
        entry->context->OnToggleDebugView(entry);
}

void BaseTray::Toggle(tray_menu* entry)
{
    if (entry && entry->context)
        entry->context->OnToggle(entry);
}

void BaseTray::SetAutostart(tray_menu* entry)
{
    if (entry && entry->context)
        entry->context->OnSetAutostart(entry);
}

void BaseTray::ClearAutostart(tray_menu* entry)
{
    if (entry && entry->context)
        entry->context->OnClearAutostart(entry);
}

void BaseTray::Restart(tray_menu* entry)
{
    if (entry && entry->context)
        entry->context->OnRestart(entry);
}

void BaseTray::Exit(tray_menu* entry)
{
    if (entry && entry->context)
        entry->context->OnExit(entry);
}
