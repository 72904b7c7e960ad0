/*
 * Turns hardware polls into immutable states and answers display queries from them. A poll builds
 * a snapshot, adds calibrations read over HID and publishes the result as the current state. A
 * query picks either that state or the one last broadcast, then reads only from its own copy of
 * the pointer. A broadcast compares the two states, moves windows, sends disconnects and connects,
 * and then makes the state it announced the broadcast one. Polls, broadcasts and pointer access
 * have separate mutexes, and `mutex_` is taken last and held only briefly.
 */
#include "displays/BaseSystemInformation.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "core/Helpers.h"
#include "displays/HumanInterFaceDevice.h"
#include "displays/ICalibration.h"
#include "displays/MonitorValidation.h"
#include "displays/ITarselMode.h"

namespace {

const std::wstring kConnectInitial = L"monitor connect detected during initial client state transfer";
const std::wstring kConnectPoll = L"monitor connect detected during status poll";
const std::wstring kDisconnectPoll = L"monitor disconnect detected during status poll";

// Bounds the search in resolve_head_index to indices 0 to 9. Having fewer displays does no harm,
// because made_in reports an index past the end as an error and the search moves on.
constexpr unsigned kHeadIndexSearchLimit = 10;

// Each per-display list is checked against its own size rather than the snapshot's count, so a
// list that is shorter than the others gives an error result instead of a read past its end.
template <typename T>
bool has(const std::vector<T>& list, unsigned index)
{
    return index < list.size();
}

// Names come from EDID bytes, which need not be UTF-8; an event must still name the display.
std::wstring wide_name(const std::string& name)
{
    try {
        std::wstring wide;
        transform_to(wide, name);
        return wide;
    } catch (const std::exception&) {
        return utf8_to_wide_lossy(name);
    }
}

// The rule by which a visual.json belongs to a display, used for the HID page as well.
bool serial_belongs_to(const std::string& serial, const std::string& display_name)
{
    // Without this test an empty serial would match a display whose name is empty too.
    if (serial.empty())
        return false;
    // Works on a copy because both spellings count: serial "PELN-0042" belongs to a display named
    // "PELN-0042" and also to one named "P0042".
    std::string shortened = serial;
    replace(shortened, "PELN-", "P");
    return serial == display_name || shortened == display_name;
}

std::optional<std::string> narrow_path(const std::wstring& path)
{
    // A path that cannot be converted becomes nullopt, which the callers treat like a file that
    // does not exist, so no exception leaves the file checks.
    try {
        std::string narrow;
        transform_to(narrow, path);
        return narrow;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_regular_file(const std::wstring& path)
{
    const auto narrow = narrow_path(path);
    // stat follows symbolic links, so a link to a regular file passes, while a folder, a device or
    // a missing path does not.
    struct stat info {};
    return narrow && stat(narrow->c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A client names a file on the display's drive: it may go into folders but never above the
// sync folder.
bool stays_inside_folder(const std::wstring& file)
{
    // Compares whole components between slashes: "a/../b" is refused, but "a..b" is accepted
    // because the dots are only part of a name. An empty string is one empty component and passes.
    size_t start = 0;
    while (start <= file.size()) {
        // find gives npos for the last component; min turns that into the string's size, so the
        // last component is still compared and the next start lies past the end, which stops the
        // loop.
        const size_t end = std::min(file.find(L'/', start), file.size());
        if (file.compare(start, end - start, L"..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

// Streams the file, so its size does not matter for memory. `hex` is written only on success; a
// file that cannot be opened gives FileNotFound, and a read or digest error gives Failure.
Results sha256_of_file(const std::string& path, std::string& hex)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return FileNotFound;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> chunk(64 * 1024);
    // A short read means either end of file or an error, and only ferror tells them apart. A file
    // of exactly 65536 bytes fills the first chunk, so a second read of 0 bytes ends the loop.
    while (ok) {
        const size_t read = std::fread(chunk.data(), 1, chunk.size(), file);
        if (read > 0)
            ok = EVP_DigestUpdate(context, chunk.data(), read) == 1;
        if (read < chunk.size()) {
            ok = ok && !std::ferror(file);
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
    // Reached on success and failure alike, so neither the context nor the file leaks.
    // EVP_MD_CTX_free accepts the null left by a failed allocation.
    EVP_MD_CTX_free(context);
    std::fclose(file);
    if (!ok)
        return Failure;
    static const char digits[] = "0123456789abcdef";
    hex.clear();
    // High half first, so byte 0x3F gives "3f"; the 32 bytes of a SHA-256 digest become 64
    // lower-case characters.
    for (unsigned i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xF];
    }
    return Completion;
}

} // namespace

template <typename Snapshot>
BaseSystemInformation<Snapshot>::BaseSystemInformation(SystemInformationParts<Snapshot> parts)
    : parts_(std::move(parts))
{
    // Queries on the current state dereference it without a null test, so this poll has to finish
    // before anyone can use the object.
    poll_monitors();
}

template <typename Snapshot>
BaseSystemInformation<Snapshot>::~BaseSystemInformation()
{
    std::lock_guard lock(mutex_);
    current_ = nullptr;
    broadcast_ = nullptr;
}

template <typename Snapshot>
typename BaseSystemInformation<Snapshot>::StatePtr BaseSystemInformation<Snapshot>::current()
{
    std::lock_guard lock(mutex_);
    return current_;
}

template <typename Snapshot>
typename BaseSystemInformation<Snapshot>::StatePtr BaseSystemInformation<Snapshot>::selected(bool from_broadcast)
{
    // The broadcast state is null until a broadcast has finished, so callers that pass
    // from_broadcast must handle null; the current state needs no such test after construction.
    std::lock_guard lock(mutex_);
    return from_broadcast ? broadcast_ : current_;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::poll_monitors()
{
    {
        std::lock_guard poll(poll_mutex_);
        // The old calibrations go to the builder with the new poll. On the first poll there is no
        // current state, so the list is empty.
        std::vector<std::shared_ptr<ICalibration>> previous;
        if (const StatePtr now = current())
            previous = now->monitors->calibrations;
        // Built without mutex_: the queries go on answering from the old state meanwhile.
        std::shared_ptr<const Snapshot> monitors = parts_.build_snapshot(std::move(previous));
        // A failed build is published as a default-constructed snapshot, so `monitors` is never
        // null in a published state and readers need not test it.
        if (!monitors)
            monitors = std::make_shared<Snapshot>();
        std::shared_ptr<State> state = read_hid_calibrations(std::move(monitors));
        // Incremented while poll_mutex_ is held, so states are published in the order of their
        // generations, starting with 1.
        state->generation = ++polls_;
        std::lock_guard lock(mutex_);
        current_ = std::move(state);
    }
    polled_ = true;
    return Completion;
}

// The HID pages are read once per poll, and only when a maker display has no calibration of
// its own; queries answer from what was read.
template <typename Snapshot>
std::shared_ptr<typename BaseSystemInformation<Snapshot>::State>
BaseSystemInformation<Snapshot>::read_hid_calibrations(std::shared_ptr<const Snapshot> monitors)
{
    auto state = std::make_shared<State>();
    state->monitors = monitors;
    // Sized to the display count even when nothing is read, so a display's index is valid here as
    // well; entries without a match stay null.
    state->hid_calibrations.resize(monitors->count);
    std::vector<unsigned> wanting;
    for (unsigned i = 0; i < monitors->count; ++i) {
        // A display is asked for over HID only if it has the maker flag, a name to match the
        // serial against, and no calibration in the snapshot.
        const bool made = has(monitors->maker_flags, i) && monitors->maker_flags[i];
        if (made && has(monitors->names, i) && !(has(monitors->calibrations, i) && monitors->calibrations[i]))
            wanting.push_back(i);
    }
    // Returning here leaves joysticks_present false, which makes read_calibration_in answer
    // Failure for a maker display without a calibration, rather than Completion with null.
    if (wanting.empty() || !parts_.joysticks)
        return state;
    const int joysticks = parts_.joysticks->count();
    if (joysticks <= 0)
        return state;
    // Set before the reader is obtained: attached joysticks count as present even if there is no
    // reader or no page matches.
    state->joysticks_present = true;
    const std::shared_ptr<IHumanInterfaceDevice> device = parts_.hid_device ? parts_.hid_device() : nullptr;
    std::vector<std::shared_ptr<ICalibration>> read;
    for (int j = 0; j < joysticks && device; ++j) {
        const std::optional<std::string> name = parts_.joysticks->name(j);
        if (!name || name->find("Lumastra") == std::string::npos)
            continue;
        std::shared_ptr<ICalibration> calibration;
        device->query_calibration_from_joystick(calibration);
        if (calibration)
            read.push_back(std::move(calibration));
    }
    // The controller answers for whichever display it belongs to: hand its page only to the
    // display it names.
    for (unsigned i : wanting) {
        // The first page whose serial fits wins. A display that no page names keeps its null
        // entry.
        for (const auto& calibration : read) {
            if (serial_belongs_to(calibration->Serial(), monitors->names[i])) {
                state->hid_calibrations[i] = calibration;
                break;
            }
        }
    }
    return state;
}

template <typename Snapshot>
bool BaseSystemInformation<Snapshot>::has_polled_monitors()
{
    return polled_;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_count(unsigned& count)
{
    count = static_cast<unsigned>(current()->monitors->count);
    return Completion;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_rect(unsigned index, int& x, int& y, unsigned& width,
                                                      unsigned& height, bool from_broadcast)
{
    const StatePtr state = selected(from_broadcast);
    // The null test matters only for from_broadcast, before the first broadcast. On an error the
    // output parameters keep the caller's values.
    if (!state || index >= state->monitors->count || !has(state->monitors->rects, index))
        return ErrorInParams;
    const RECT& rect = state->monitors->rects[index];
    x = rect.left;
    y = rect.top;
    // Edges become a size by subtraction, which also holds for displays left of the origin: left
    // -1920 and right 0 give a width of 1920.
    width = static_cast<unsigned>(rect.right - rect.left);
    height = static_cast<unsigned>(rect.bottom - rect.top);
    return Completion;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_native_handle(unsigned index, void*& handle)
{
    const StatePtr state = current();
    if (index >= state->monitors->count || !has(state->monitors->product_ids, index))
        return ErrorInParams;
    handle = const_cast<char*>(state->monitors->product_ids[index].c_str());
    return Completion;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_refresh_rate(unsigned index, float& rate)
{
    const StatePtr state = current();
    if (!has(state->monitors->refresh_rates, index))
        return Failure;
    rate = state->monitors->refresh_rates[index];
    return Completion;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_hw(unsigned index, QVTHWVersion& version)
{
    const StatePtr state = current();
    // Lets callers pass kFirstMakerDisplay. If no maker display is found the index comes back
    // unchanged, and the size check below turns it into Failure.
    index = resolve_head_index(state.get(), index);
    if (!has(state->monitors->hw_versions, index))
        return Failure;
    version = state->monitors->hw_versions[index];
    return Completion;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_name(unsigned index, std::string& name, bool from_broadcast)
{
    const StatePtr state = selected(from_broadcast);
    // Failure covers both an index out of range and a broadcast state that does not exist yet;
    // `name` is then left untouched.
    if (!state || !has(state->monitors->names, index))
        return Failure;
    name = state->monitors->names[index];
    return Completion;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_scale(unsigned index, nv::vec2<float>& scale, bool from_broadcast)
{
    const StatePtr state = selected(from_broadcast);
    if (!state || !has(state->monitors->scales, index))
        return Failure;
    scale = state->monitors->scales[index];
    return Completion;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_orientation(unsigned index, MonitorOrientation& orientation,
                                                             bool from_broadcast)
{
    const StatePtr state = selected(from_broadcast);
    if (!state || !has(state->monitors->orientations, index))
        return Failure;
    orientation = state->monitors->orientations[index];
    return Completion;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_bit_depth(unsigned index, unsigned& depth, bool from_broadcast)
{
    const StatePtr state = selected(from_broadcast);
    if (!state || !has(state->monitors->bit_depths, index))
        return Failure;
    depth = state->monitors->bit_depths[index];
    return Completion;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_expected_orientation(QVTHWVersion version,
                                                                      MonitorOrientation& orientation)
{
    // Hardware versions not listed are expected upright, so an unknown version is not an error and
    // the result is Completion in every case.
    switch (version) {
    case ivrel_l:
    case zandor_gen3_p:
    case quillon_gen2_p:
        orientation = MonitorOrientation90;
        break;
    case brisko_gen3_p:
        orientation = MonitorOrientation270;
        break;
    default:
        orientation = MonitorOrientation0;
        break;
    }
    return Completion;
}

template <typename Snapshot>
std::shared_ptr<ICalibration> BaseSystemInformation<Snapshot>::plugin_override(const State* state, unsigned index)
{
    // The plug-in looks displays up by name, so a display without one cannot be overridden. Null
    // from here means no override, whatever the reason.
    if (!state || !has(state->monitors->names, index) || !parts_.tmode)
        return nullptr;
    const std::shared_ptr<ITarselMode> tmode = parts_.tmode();
    if (!tmode)
        return nullptr;
    std::shared_ptr<ICalibration> calibration;
    // Only the returned pointer decides: if the plug-in leaves it null, the callers go on to the
    // snapshot's own data.
    tmode->get_override_calibration(state->monitors->names[index], calibration);
    return calibration;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::made_in(const State* state, unsigned index, bool& made)
{
    // An override makes the display count as the maker's even if its flag is false, so the plug-in
    // has to be asked before the flag is read.
    if (plugin_override(state, index)) {
        made = true;
        return Completion;
    }
    if (!state || index >= state->monitors->count || !has(state->monitors->maker_flags, index))
        return ErrorInParams;
    made = state->monitors->maker_flags[index];
    return Completion;
}

template <typename Snapshot>
unsigned BaseSystemInformation<Snapshot>::resolve_head_index(const State* state, unsigned index)
{
    if (index != kFirstMakerDisplay)
        return index;
    // Takes the lowest index that counts as the maker's, overrides included. With an unflagged
    // display at 0 and a flagged one at 1, and no override, the result is 1.
    for (unsigned i = 0; i < kHeadIndexSearchLimit; ++i) {
        bool made = false;
        if (made_in(state, i, made) == Completion && made)
            return i;
    }
    return index;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_is_made_by_veyra(unsigned index, bool& made, bool from_broadcast)
{
    const StatePtr state = selected(from_broadcast);
    const Results result = made_in(state.get(), index, made);
    return result;
}

// -1 is resolved before the plug-in is asked, so that its override applies to -1 as well.
template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::read_calibration_in(const State* state, unsigned index,
                                                             std::shared_ptr<ICalibration>& calibration)
{
    index = resolve_head_index(state, index);
    // The sources are tried in a fixed order: the plug-in's override, the snapshot's calibration,
    // then the HID page kept by the poll. No hardware is read here.
    if (auto override_calibration = plugin_override(state, index)) {
        calibration = std::move(override_calibration);
        return Completion;
    }
    // Cleared before the first Failure can be returned, so a caller never keeps a calibration from
    // an earlier call.
    calibration = nullptr;
    if (!state || index >= state->monitors->count || !has(state->monitors->maker_flags, index) ||
        !state->monitors->maker_flags[index])
        return Failure;
    if (has(state->monitors->calibrations, index) && state->monitors->calibrations[index]) {
        calibration = state->monitors->calibrations[index];
        return Completion;
    }
    if (!state->joysticks_present)
        return Failure;
    // The entry may be null, and the result is still Completion: joysticks were attached, but no
    // page named this display. Callers must test the pointer as well as the result.
    if (has(state->hid_calibrations, index))
        calibration = state->hid_calibrations[index];
    return Completion;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_read_calibration(unsigned index,
                                                                  std::shared_ptr<ICalibration>& calibration,
                                                                  bool from_broadcast)
{
    const StatePtr state = selected(from_broadcast);
    const Results result = read_calibration_in(state.get(), index, calibration);
    return result;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_update_calibration(std::shared_ptr<ICalibration>& calibration)
{
    if (!calibration)
        return ErrorInParams;
    // The size test guards the read of the fifth character. A serial starting "PELN-" has '-'
    // there and so takes the other command.
    const std::string serial = calibration->Serial();
    // The Ivrel's serials carry 'E' after the model prefix; its firmware answers another command.
    const bool ivrel = serial.size() > 4 && serial[4] == 'E';
    // Changes the calibration object itself, so every holder of the same pointer sees the new
    // text. Without a firmware reader the version is set to an empty string.
    calibration->SetFirmwareVersion(parts_.firmware_version ? parts_.firmware_version(ivrel) : std::string());
    return Completion;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::application_asset_path(std::wstring& path)
{
    path.clear();
    return NotImplemented;
}

// Only a calibration read from a visual.json on the display's drive tells where that drive is;
// any other source (EDID, template, HID, plug-in) would point the sync at the filesystem root.
template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_sync_path(unsigned index, std::wstring& path)
{
    path.clear();
    std::shared_ptr<ICalibration> calibration;
    // Both tests are needed, because reading a calibration can complete with a null pointer.
    if (monitor_read_calibration(index, calibration, false) != Completion || !calibration)
        return Failure;
    const std::wstring file = calibration->CalibrationPath();
    std::wstring name;
    std::wstring folder;
    SplitFilename(file, name, folder);
    // The calibration dates from a poll and the drive may have gone since, so the file is looked
    // up again now.
    if (name != L"visual.json" || !is_regular_file(file))
        return Failure;
    // The sync folder is the parent of the one holding visual.json: a file in /media/d/config
    // gives /media/d/config/../, which is /media/d.
    path = folder + L"/../";
    return Completion;
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_synced_file_hash(unsigned index, const std::wstring& file,
                                                                  std::string& hash)
{
    // Cleared first, so the hash is empty on every failure, including one while the file is being
    // read.
    hash.clear();
    std::wstring folder;
    // A display without a sync folder and a name that climbs out of it get the same answer as a
    // missing file.
    if (monitor_sync_path(index, folder) != Completion || !stays_inside_folder(file))
        return FileNotFound;
    const std::wstring joined = append_file_to_folder_path(folder, file);
    const auto narrow = narrow_path(joined);
    if (!narrow || !is_regular_file(joined))
        return FileNotFound;
    return sha256_of_file(*narrow, hash);
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::validate_in(const State* state, unsigned index,
                                                     std::shared_ptr<MonitorValidation>& validation)
{
    // Anything thrown on the way becomes Failure with a null validation. The ordinary early
    // returns leave `validation` as the caller passed it.
    try {
        bool made = false;
        if (made_in(state, index, made) != Completion || !made)
            return Failure;
        std::shared_ptr<ICalibration> calibration;
        if (read_calibration_in(state, index, calibration) != Completion || !calibration)
            return Failure;
        const Snapshot& monitors = *state->monitors;
        // Stays at no rotation when the snapshot has no hardware version for this display.
        MonitorOrientation expected_orientation = MonitorOrientation0;
        // The version of the snapshot being validated, not of whatever is current by now.
        if (has(monitors.hw_versions, index))
            monitor_expected_orientation(monitors.hw_versions[index], expected_orientation);
        if (!has(monitors.rects, index) || !has(monitors.scales, index) || !has(monitors.orientations, index) ||
            !has(monitors.bit_depths, index))
            return Failure;
        const RECT& rect = monitors.rects[index];
        // The arguments come in pairs, the display's value before the one it is held against: size
        // against the calibration's screen size, scale against 1.0, orientation against the
        // expected one, bit depth against 32.
        validation = std::make_shared<MonitorValidation>(
            static_cast<unsigned>(rect.right - rect.left), static_cast<unsigned>(rect.bottom - rect.top),
            static_cast<unsigned>(calibration->ScreenW()), static_cast<unsigned>(calibration->ScreenH()),
            monitors.scales[index], nv::vec2<float>(1.0f, 1.0f), monitors.orientations[index], expected_orientation,
            monitors.bit_depths[index], 32u);
        return Completion;
    } catch (...) {
        validation = nullptr;
        return Failure;
    }
}

template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::validate_monitor(unsigned index, std::shared_ptr<MonitorValidation>& validation,
                                                          bool from_broadcast)
{
    const StatePtr state = selected(from_broadcast);
    return validate_in(state.get(), index, validation);
}

namespace {

template <typename Snapshot>
MonitorAnnouncement announcement(const Snapshot& monitors, unsigned index)
{
    // The lists are indexed without a check, so the caller must pass an index that is valid in
    // each of them; the callers here take it from loops or searches bounded by the snapshot's
    // count.
    const RECT& rect = monitors.rects[index];
    return {monitors.hw_versions[index],
            index,
            wide_name(monitors.names[index]),
            static_cast<int>(rect.left),
            static_cast<int>(rect.top),
            static_cast<unsigned>(rect.right - rect.left),
            static_cast<unsigned>(rect.bottom - rect.top),
            static_cast<bool>(monitors.maker_flags[index])};
}

} // namespace

template <typename Snapshot>
void BaseSystemInformation<Snapshot>::announce_connect(const std::vector<std::shared_ptr<IMonitorEventTarget>>& targets,
                                                       const Snapshot& monitors, unsigned index,
                                                       const std::wstring& message)
{
    // Shared with the current snapshot, so later calibration queries see the firmware text.
    std::shared_ptr<ICalibration> calibration = has(monitors.calibrations, index) ? monitors.calibrations[index] : nullptr;
    // A display without a calibration gives ErrorInParams here, which is ignored on purpose of the
    // event: the connect is announced either way.
    monitor_update_calibration(calibration);
    const MonitorAnnouncement d = announcement(monitors, index);
    for (const auto& target : targets)
        target->broadcast_monitor_connect(d.hw, d.head_index, d.name, d.x, d.y, d.width, d.height, d.made_by_veyra,
                                          message);
}

template <typename Snapshot>
void BaseSystemInformation<Snapshot>::announce_disconnect(
    const std::vector<std::shared_ptr<IMonitorEventTarget>>& targets, const Snapshot& monitors, unsigned index)
{
    // Callers pass the last broadcast snapshot, so the event carries the index and position under
    // which clients knew the display.
    const MonitorAnnouncement d = announcement(monitors, index);
    for (const auto& target : targets)
        target->broadcast_monitor_disconnect(d.hw, d.head_index, d.name, d.x, d.y, d.width, d.height,
                                             d.made_by_veyra, kDisconnectPoll);
}

template <typename Snapshot>
void BaseSystemInformation<Snapshot>::follow_moved_displays(const Snapshot& broadcast, const Snapshot& current)
{
    if (!parts_.event_host)
        return;
    for (unsigned k = 0; k < broadcast.count; ++k) {
        unsigned i = 0;
        // Looks the display up by name among those now flagged as the maker's, since its index may
        // have changed between the two snapshots.
        while (i < current.count && !(current.names[i] == broadcast.names[k] && current.maker_flags[i]))
            ++i;
        // Skips displays that are gone and those whose rectangle is the same as at the last
        // broadcast.
        if (i == current.count || current.rects[i] == broadcast.rects[k])
            continue;
        std::shared_ptr<IMonitorWindow> window;
        bool showing = false;
        // The order of the tests matters: the window is used only once it was obtained. A hidden
        // or missing window is left alone.
        if (parts_.event_host->get_window(window, static_cast<int>(i)) != Completion || !window ||
            window->get_showing(showing) != Completion || !showing)
            continue;
        const RECT& rect = current.rects[i];
        window->update_window_position(static_cast<int>(rect.left), static_cast<int>(rect.top),
                                       static_cast<unsigned>(rect.right - rect.left),
                                       static_cast<unsigned>(rect.bottom - rect.top));
    }
}

// Holds broadcast_mutex_ throughout, so the events of two broadcasts never interleave and each
// compares with what the one before it told; the orchestrations, windows and firmware reads are
// called without mutex_, so queries and polls go on meanwhile.
template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_state_broadcast_to_orchestrations(bool initial)
{
    std::lock_guard broadcasting(broadcast_mutex_);
    StatePtr now;
    StatePtr before;
    {
        // Both pointers are copied under one lock, so they form a consistent pair, and the local
        // copies keep both states alive while events are sent.
        std::lock_guard lock(mutex_);
        now = current_;
        before = broadcast_;
    }
    // Without an event host the list is empty; no events go out, but the broadcast state still
    // advances at the end.
    const std::vector<std::shared_ptr<IMonitorEventTarget>> targets =
        parts_.event_host ? parts_.event_host->instanced_orchestrations()
                          : std::vector<std::shared_ptr<IMonitorEventTarget>>();
    const Snapshot& current = *now->monitors;

    // With nothing told before there is nothing to compare with, so every flagged display is
    // announced as connected and no disconnects are sent.
    if (initial || !before) {
        const std::wstring& message = initial ? kConnectInitial : kConnectPoll;
        for (unsigned i = 0; i < current.count; ++i)
            if (current.maker_flags[i])
                announce_connect(targets, current, i, message);
    } else {
        const Snapshot& broadcast = *before->monitors;
        // Gives the list's size when the name is missing, which the loops below compare with the
        // snapshot's count to recognise absence.
        auto first_index = [](const std::vector<std::string>& names, const std::string& name) {
            return static_cast<unsigned>(std::find(names.begin(), names.end(), name) - names.begin());
        };
        // A display whose index changed is told as gone from its old index and come at its new
        // one: the events carry no identity but the index, which clients address it by.
        std::vector<std::string> departed;
        // If the last broadcast had A, B and now only B is left, A is missing and B went from
        // index 1 to 0, so both are departed. The loop after this one then lists B as arrived at
        // 0.
        for (unsigned k = 0; k < broadcast.count; ++k) {
            const unsigned i = first_index(current.names, broadcast.names[k]);
            if (i == current.count || i != k)
                departed.push_back(broadcast.names[k]);
        }
        std::vector<std::string> arrived;
        for (unsigned i = 0; i < current.count; ++i) {
            const unsigned j = first_index(broadcast.names, current.names[i]);
            // A display that kept its index counts as changed only if its validation differs. When
            // either state cannot be validated it counts as unchanged. Position is not part of the
            // validation, so a plain move gives no event and only the window follows.
            bool changed = j == broadcast.count || j != i;
            std::shared_ptr<MonitorValidation> was;
            std::shared_ptr<MonitorValidation> is;
            if (!changed && validate_in(before.get(), j, was) == Completion &&
                validate_in(now.get(), i, is) == Completion)
                changed = !areValidationResultsEqual(was, is);
            if (changed)
                arrived.push_back(current.names[i]);
        }
        follow_moved_displays(broadcast, current);
        // Disconnects go out before connects because an index can pass from one display to
        // another: if A leaves index 0 and B takes it, the reverse order would have clients drop
        // B.
        for (const std::string& name : departed) {
            const unsigned k = first_index(broadcast.names, name);
            if (broadcast.maker_flags[k])
                announce_disconnect(targets, broadcast, k);
        }
        for (const std::string& name : arrived) {
            const unsigned i = first_index(current.names, name);
            if (current.maker_flags[i])
                announce_connect(targets, current, i, kConnectPoll);
        }
    }

    // Stores the state that was announced, not the current one, which a poll may have replaced
    // meanwhile. Such a newer state is then compared with this one at the next broadcast, so its
    // changes are not lost.
    std::lock_guard lock(mutex_);
    if (!broadcast_ || broadcast_->generation <= now->generation)
        broadcast_ = std::move(now);
    return Completion;
}

// Under broadcast_mutex_, so what `queue` queues lands between two broadcasts' events: the new
// subscriber hears the state the others were last told, then every change after it.
template <typename Snapshot>
Results BaseSystemInformation<Snapshot>::monitor_state_for_new_sink(
    const std::function<void(std::vector<MonitorAnnouncement>)>& queue)
{
    // `queue` runs with this lock held and must not call back into this method or the broadcast,
    // since a std::mutex cannot be locked twice by one thread.
    std::lock_guard broadcasting(broadcast_mutex_);
    std::vector<MonitorAnnouncement> displays;
    if (const StatePtr told = selected(true)) {
        const Snapshot& monitors = *told->monitors;
        for (unsigned i = 0; i < monitors.count; ++i)
            if (monitors.maker_flags[i])
                displays.push_back(announcement(monitors, i));
    }
    // Called even when nothing has been broadcast yet, with an empty list; the first broadcast
    // then announces the displays.
    queue(std::move(displays));
    return Completion;
}

// The member bodies are defined in this .cpp, so another snapshot type needs its own instantiation
// here or its users will fail to link.
template class BaseSystemInformation<Monitors>;
