/*
 * Turns calibration JSON, or lens numbers given directly, into the pitch, slope, center and cell
 * fractions for a lenticular shader, and finds such JSON on mounted USB drives. Text goes through
 * parse(), initUniforms() and check_possible() in that fixed order, since each step reads what the
 * one before stored. A failure on that path ends in parse_failed_ instead of an exception, and
 * CheckFileCalibration() turns it into a null pointer. The logger slot, the injected roots and the
 * list of warnings already logged are shared by the whole process, each behind its own mutex.
 */
#include "displays/Calibration.h"

#include "core/ProcessLogger.h"
#include "core/jMath.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/Helpers.h"
#include "core/ILogger.h"

using nlohmann::json;

namespace {

// A visual.json is a few kilobytes; anything far larger is not a calibration.
constexpr std::size_t kMaxCalibrationFileBytes = 4u << 20;
// Deeper documents are refused so that later recursive walks (dump, copy) stay bounded.
constexpr int kMaxDocumentDepth = 64;
// In pixels, like the offsets that are read, so initUniforms() divides it too: on a panel 2560
// wide a missing ROffsetX becomes -1/2560, about -0.00039, not -1.
constexpr float kMissingCellOffset = -1.0f;

struct LoggerSlot {
    std::mutex mutex;
    std::shared_ptr<ILogger> logger;
};

LoggerSlot& logger_slot()
{
    static LoggerSlot slot;
    return slot;
}

// Works on its own shared_ptr, taken from Calibration::logger(), so the slot's mutex is free while
// log_message() runs and a logger replaced meanwhile lives until the call returns. Without a
// logger the line is dropped.
void log_line(ILogger::Level level, const std::string& text)
{
    if (auto logger = Calibration::logger())
        logger->log_message(level, text);
}

void log_line(ILogger::Level level, const std::wstring& text)
{
    if (auto logger = Calibration::logger())
        logger->log_message(level, text);
}

// Truncation toward zero, clamped first so that a huge or NaN number from a file is not UB.
int truncate_to_int(double value)
{
    // NaN fails both range tests below and would reach the cast, so it is caught first. Examples:
    // 1536.0 gives 1536, -0.9 gives 0, 1e12 gives INT_MAX.
    if (std::isnan(value))
        return 0;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(value);
}

// A double beyond the float range becomes an infinity instead of an undefined conversion.
float to_float(double value)
{
    // NaN fails this test and the next one and passes through the cast as NaN. A pitch of 1e300
    // becomes infinity here and is refused later by check_possible(), because the shader pitch is
    // then infinite as well.
    if (value > std::numeric_limits<float>::max())
        return std::numeric_limits<float>::infinity();
    if (value < -std::numeric_limits<float>::max())
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

double number(const json& value, const std::string& what)
{
    // is_number first: nlohmann would read a boolean as 0 or 1.
    if (!value.is_number())
        throw std::runtime_error("\"" + what + "\" is not a number");
    return value.get<double>();
}

// A member of the form {"value": number}: `fallback` when "value" is missing.
double value_member(const json& document, const char* member, double fallback)
{
    // at() throws when the member itself is missing; the fallback only covers a missing "value"
    // inside it. So {"screenW": {}} gives the fallback, while a document without "screenW" fails.
    const json& outer = document.at(member);
    if (!outer.is_object())
        throw std::runtime_error(std::string("\"") + member + "\" is not an object");
    const auto found = outer.find("value");
    return found == outer.end() ? fallback : number(*found, member);
}

double optional_value_member(const json& document, const char* member, double fallback)
{
    return document.contains(member) ? value_member(document, member, fallback) : fallback;
}

SubpixelCell read_cell(const json& element)
{
    if (!element.is_object())
        throw std::runtime_error("a \"subpixelCells\" element is not an object");
    auto offset = [&](const char* name) {
        const auto found = element.find(name);
        return found == element.end() ? kMissingCellOffset : to_float(number(*found, name));
    };
    return {offset("ROffsetX"), offset("ROffsetY"), offset("GOffsetX"),
            offset("GOffsetY"), offset("BOffsetX"), offset("BOffsetY")};
}

json parse_bounded(const std::string& text)
{
    const json::parser_callback_t limit_depth = [](int depth, json::parse_event_t, json&) {
        if (depth > kMaxDocumentDepth)
            throw std::runtime_error("document nested too deeply");
        return true;
    };
    return json::parse(text, limit_depth);
}

// A value no display can have; the message names it.
struct ImpossibleCalibration : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string describe(const char* name, double value)
{
    std::ostringstream text;
    // The classic locale keeps a point as the decimal mark and no digit grouping, whatever the
    // global locale is. log_once() compares texts built from this, so equal values have to give
    // equal text.
    text.imbue(std::locale::classic());
    text << name << " " << value;
    return text.str();
}

// Each impossible calibration is logged once, not on every poll that reads it again.
void log_once(const std::string& text)
{
    static std::mutex mutex;
    static std::vector<std::string> logged;
    {
        // The block ends before log_line(), so this mutex is not held while the logger runs. The
        // text is stored before it is logged, so a second thread with the same text returns early.
        std::lock_guard lock(mutex);
        if (std::find(logged.begin(), logged.end(), text) != logged.end())
            return;
        if (logged.size() >= 64)
            logged.erase(logged.begin());
        logged.push_back(text);
    }
    log_line(ILogger::Warning, text);
}

std::mutex& search_mutex()
{
    // Not recursive: code that holds it calls current_roots(), since usb_mount_roots() would lock
    // it a second time.
    static std::mutex mutex;
    return mutex;
}

// Guarded by search_mutex(); empty means the default roots.
std::optional<std::vector<std::string>>& injected_roots()
{
    // No value and an empty list differ: std::nullopt selects the default roots, an empty list
    // searches nowhere.
    static std::optional<std::vector<std::string>> roots;
    return roots;
}

std::string user_name()
{
    if (const char* user = std::getenv("USER"); user && *user)
        return user;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // The call can succeed with `found` null when the user id has no entry. pw_name points into
    // `buffer`, so it is copied into the returned string before the buffer goes away.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return {};
}

std::vector<std::string> default_roots()
{
    const std::string user = user_name();
    // Without a name the first path would come out as "/media//", the parent of the users'
    // folders, so nothing is searched instead.
    if (user.empty())
        return {};
    return {"/media/" + user + "/", "/run/media/" + user + "/"};
}

std::vector<std::string> current_roots()
{
    auto& roots = injected_roots();
    return roots ? *roots : default_roots();
}

// Drive entries in directory order, dot entries left out; none when the folder cannot be read.
std::vector<std::string> drive_entries(const std::string& root)
{
    std::vector<std::string> names;
    DIR* folder = opendir(root.c_str());
    if (!folder)
        return names;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    closedir(folder);
    return names;
}

bool is_symlink(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The drive's own files decide the path: a link there could point the read anywhere on this
// machine, so the calibration folder and the file must both be what they say they are.
bool is_plain_calibration_file(const std::string& folder, const std::string& file)
{
    // The lstat() below leaves only the last part of the path unfollowed, so a linked folder has
    // to be caught separately.
    if (is_symlink(folder))
        return false;
    struct stat info {};
    return lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool serial_matches(const std::string& candidate_text, const std::string& serial)
{
    // Runs the whole constructor but uses only the serial, which parse() stores before it checks
    // the lens values. A file with the right serial and a missing pitch therefore still matches
    // here and is turned down afterwards by CheckFileCalibration().
    const std::string found = Calibration(candidate_text, "").Serial();
    std::string shortened = found;
    replace(shortened, "PELN-", "P");
    return found == serial || shortened == serial;
}

// Equal as far as the change log cares. Infinities and NaNs come from a slope or DPI of 0 and
// must not read as a change on every poll.
bool same_value(float previous, float current)
{
    // == settles equal infinities, and the isnan pair settles NaN, which never equals itself,
    // before the approximate comparison sees such pairs.
    if (previous == current || (std::isnan(previous) && std::isnan(current)))
        return true;
    return Approximately(previous, current, 1e-9f);
}

bool same_calibration(ICalibration& previous, ICalibration& current)
{
    // Pitch(), Slope() and Center() are the derived values, so a new DPI shows up through the
    // pitch. Cells are compared by count alone: other offsets in the same number of cells do not
    // count as a change.
    return previous.CalibrationPath() == current.CalibrationPath() && previous.Serial() == current.Serial() &&
           previous.ScreenH() == current.ScreenH() && previous.ScreenW() == current.ScreenW() &&
           same_value(previous.Pitch(), current.Pitch()) && same_value(previous.Slope(), current.Slope()) &&
           same_value(previous.Center(), current.Center()) &&
           same_value(static_cast<float>(previous.SubpixelCellCount()),
                      static_cast<float>(current.SubpixelCellCount()));
}

std::wstring describe_change(ICalibration& calibration)
{
    std::wostringstream text;
    text.imbue(std::locale::classic());
    text << L"Calibration State Changed:\n";
    const std::wstring path = calibration.CalibrationPath();
    if (!path.empty())
        text << L"\tCalibration loaded by file: " << path << L"\n";
    text << L"\tSerial: " << utf8_to_wide_lossy(calibration.Serial()) << L"\n";
    text << L"\tScreenW: " << calibration.ScreenW() << L"\n";
    text << L"\tScreenH: " << calibration.ScreenH() << L"\n";
    text << L"\tCenter: " << calibration.Center() << L"\n";
    text << L"\tSlope: " << calibration.Slope() << L"\n";
    text << L"\tPitch: " << calibration.FilePitch() << L"\n";
    text << L"\tShader Pitch: " << calibration.Pitch() << L"\n";
    text << L"\tSubpixel Cell Count: " << calibration.SubpixelCellCount() << L"\n";
    return text.str();
}

} // namespace

Calibration::Calibration() : document_(std::make_unique<json>(json::object())) {}

Calibration::Calibration(const std::string& json_text, const std::string& path)
    : path_(path), json_text_(json_text), document_(std::make_unique<json>(json::object()))
{
    try {
        parse(json_text);
        initUniforms();
        check_possible();
    } catch (const ImpossibleCalibration& e) {
        // This handler has to stand before the one for std::exception, which would also catch this
        // type and log it at Debug on every read. Without a path the serial names the display.
        log_once("Calibration " + (path.empty() ? serial_ : path) + " refused: " + e.what());
        parse_failed_ = true;
    } catch (const std::exception& e) {
        log_line(ILogger::Debug, std::string("Exception caught during parsing: ") + e.what());
        parse_failed_ = true;
    } catch (...) {
        log_line(ILogger::Debug, std::string("Unknown exception caught during parsing."));
        parse_failed_ = true;
    }
}

Calibration::Calibration(float center, float pitch, float slope, int screenW, int screenH, float DPI, float flipX,
                         int CellPatternMode, int count, const SubpixelCell* cells)
    : document_(std::make_unique<json>(json::object())),
      pitch_(pitch),
      slope_(slope),
      center_(center),
      screen_w_(screenW),
      screen_h_(screenH),
      flip_image_x_(flipX),
      dpi_(DPI),
      cell_pattern_mode_(CellPatternMode)
{
    if (count > 0 && cells)
        cells_px_.assign(cells, cells + count);
    // check_possible() is not called here, so a DPI or slope of 0 leaves infinities or NaNs in the
    // shader values and parse_failed() stays false.
    initUniforms();
}

Calibration::~Calibration() = default;

void Calibration::parse(const std::string& json_text)
{
    json document = parse_bounded(json_text);
    if (document.contains("serial"))
        serial_ = document.at("serial").get<std::string>();
    // The three lens values have no usable default: check them before anything is taken.
    for (const char* required : {"center", "slope", "pitch"})
        document.at(required).at("value");
    *document_ = std::move(document);
    const json& doc = *document_;

    // From here on a throw leaves the members set so far as they are: without "viewCone", for
    // instance, pitch_ and dpi_ are already filled.
    pitch_ = to_float(value_member(doc, "pitch", 10.0));
    slope_ = to_float(value_member(doc, "slope", 5.0));
    center_ = to_float(value_member(doc, "center", 0.0));
    if (doc.contains("calVersion"))
        cal_version_ = truncate_to_int(number(doc.at("calVersion"), "calVersion"));
    screen_w_ = truncate_to_int(value_member(doc, "screenW", 0.0));
    screen_h_ = truncate_to_int(value_member(doc, "screenH", 0.0));
    inv_view_ = truncate_to_int(value_member(doc, "invView", 1.0));
    dpi_ = to_float(value_member(doc, "DPI", 338.0));
    view_cone_ = to_float(value_member(doc, "viewCone", 35.0));
    flip_subp_ = to_float(value_member(doc, "flipSubp", 0.0));
    flip_image_x_ = to_float(value_member(doc, "flipImageX", 0.0));
    flip_image_y_ = to_float(value_member(doc, "flipImageY", 0.0));

    cell_pattern_mode_ = truncate_to_int(optional_value_member(doc, "CellPatternMode", 0.0));
    if (const auto cells = doc.find("subpixelCells"); cells != doc.end() && cells->is_array()) {
        for (const json& element : *cells)
            cells_px_.push_back(read_cell(element));
    }
    fringe_ = to_float(optional_value_member(doc, "fringe", 0.0));
}

void Calibration::initUniforms()
{
    // Single precision throughout, in this order: the lenticular shader was tuned against it.
    const float width = static_cast<float>(screen_w_);
    const float height = static_cast<float>(screen_h_);
    const bool flipped = flip_image_x_ > 0.5f;
    const float sign = flipped ? -1.0f : 1.0f;
    // With pitch 52, width 1536, DPI 324 and slope -7: 52 * 1536 / 324 is 246.52, and times
    // cos(atan(1/7)) = 0.98995 that gives about 244.04. The cosine is the same for 7 and -7, so
    // the sign of the slope does not affect the pitch.
    shader_pitch_ = pitch_ * width / dpi_ * std::cos(std::atan(1.0f / slope_));
    shader_slope_ = height / (width * slope_) * sign;
    // Not wrapped: a flipped center of 0.5 becomes 1.0.
    shader_center_ = flipped ? center_ + 0.5f : center_;

    // X is divided by the width and Y by the height: an ROffsetY of 0.333 pixels on a panel 7680
    // high becomes about 0.0000434.
    cells_ = cells_px_;
    for (SubpixelCell& cell : cells_) {
        cell.ROffsetX /= width;
        cell.GOffsetX /= width;
        cell.BOffsetX /= width;
        cell.ROffsetY /= height;
        cell.GOffsetY /= height;
        cell.BOffsetY /= height;
    }
}

void Calibration::check_possible() const
{
    // The shader divides by these: zero or less gives infinities and a black display.
    const std::pair<const char*, double> sides[] = {{"DPI", dpi_}, {"screenW", screen_w_}, {"screenH", screen_h_}};
    // Written as !(value > 0) so that NaN is refused too; value <= 0 would let it through. The
    // sides come before the derived values, so the message names the cause and not an infinity
    // that followed from it.
    for (const auto& [name, value] : sides)
        if (!(value > 0))
            throw ImpossibleCalibration(describe(name, value) + " is not positive");
    const std::pair<const char*, float> derived[] = {
        {"pitch", shader_pitch_}, {"slope", shader_slope_}, {"center", shader_center_}};
    // A slope of 0 is caught here: height / (width * 0) is infinite, and the message then shows
    // the file values that led to it.
    for (const auto& [name, value] : derived)
        if (!std::isfinite(value))
            throw ImpossibleCalibration("shader " + describe(name, value) + " from " + describe("pitch", pitch_) +
                                        ", " + describe("slope", slope_) + ", " + describe("center", center_));
    for (const SubpixelCell& cell : cells_)
        for (float offset : {cell.ROffsetX, cell.ROffsetY, cell.GOffsetX, cell.GOffsetY, cell.BOffsetX, cell.BOffsetY})
            if (!std::isfinite(offset))
                throw ImpossibleCalibration(describe("subpixel cell offset", offset) + " is not finite");
}

std::string Calibration::FirmwareVersion()
{
    // Returned as a copy made under the lock; a reference could be read while SetFirmwareVersion()
    // replaces the text.
    std::lock_guard lock(firmware_mutex_);
    return firmware_version_;
}

void Calibration::SetFirmwareVersion(std::string version)
{
    std::lock_guard lock(firmware_mutex_);
    firmware_version_ = std::move(version);
}

SubpixelCell Calibration::GetSubpixelCell(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= cells_.size())
        return {};
    return cells_[static_cast<std::size_t>(index)];
}

std::wstring Calibration::CalibrationPath()
{
    // The path comes from a drive's folder names, which need not be UTF-8.
    try {
        std::wstring wide;
        transform_to(wide, path_);
        return wide;
    } catch (const std::exception&) {
        return utf8_to_wide_lossy(path_);
    }
}

std::shared_ptr<ICalibration> Calibration::CheckFileCalibration(const std::string& serial)
{
    std::string path;
    const std::string text = GetCalibrationFromFile(serial, path);
    if (text.empty())
        return nullptr;
    // Built without the path, as in serial_matches(), so a refusal of the same file yields the
    // same text both times and log_once() writes it once. The path is stored afterwards, before
    // anyone else holds the object.
    auto found = std::make_shared<Calibration>(text, "");
    found->path_ = path;
    if (found->parse_failed_)
        return nullptr;
    return found;
}

std::string Calibration::GetCalibrationFromFile(const std::string& serial, std::string& path)
{
    std::lock_guard lock(search_mutex());
    path.clear();
    // The first match wins. Drives come in directory order, which is not sorted, so with two files
    // for one serial the choice depends on the file system.
    for (const std::string& root : current_roots()) {
        for (const std::string& drive : drive_entries(root)) {
            const std::string folder = root + drive + "/QVT_calibration";
            const std::string candidate = folder + "/visual.json";
            log_line(ILogger::Debug, "Searching path: " + candidate);
            if (!is_plain_calibration_file(folder, candidate))
                continue;
            // Read once: the display poller searches every second.
            std::string text = read_file_into_buffer(candidate);
            if (!serial.empty() && !serial_matches(text, serial))
                continue;
            path = candidate;
            return text;
        }
    }
    return {};
}

std::vector<std::string> Calibration::usb_mount_roots()
{
    std::lock_guard lock(search_mutex());
    return current_roots();
}

void Calibration::set_usb_mount_roots(std::optional<std::vector<std::string>> roots)
{
    if (roots) {
        for (std::string& root : *roots) {
            // The search joins root and drive name directly: "/tmp/t" and "usb" would give
            // "/tmp/tusb".
            if (root.empty() || root.back() != '/')
                root += '/';
        }
    }
    std::lock_guard lock(search_mutex());
    injected_roots() = std::move(roots);
}

void Calibration::set_logger(std::shared_ptr<ILogger> logger)
{
    auto& slot = logger_slot();
    std::lock_guard lock(slot.mutex);
    slot.logger = std::move(logger);
}

std::shared_ptr<ILogger> Calibration::logger()
{
    {
        auto& slot = logger_slot();
        std::lock_guard lock(slot.mutex);
        if (slot.logger)
            return slot.logger;
    }
    return process_logger();
}

std::shared_ptr<ICalibration> ICalibration::instance(const std::string& path)
{
    if (!file_exists(path))
        return nullptr;
    // A file that exists but cannot be read gives empty text and so a calibration with
    // parse_failed() set, not null. The path is not stored, so CalibrationPath() is empty.
    return std::make_shared<Calibration>(read_file_into_buffer(path), "");
}

std::shared_ptr<ICalibration> ICalibration::instance(float center, float pitch, float slope, int screenW,
                                                     int screenH, float DPI, float flipX, int CellPatternMode,
                                                     int count, const SubpixelCell* cells)
{
    return std::make_shared<Calibration>(center, pitch, slope, screenW, screenH, DPI, flipX, CellPatternMode, count,
                                         cells);
}

Results ICalibration::log_calibration_changes(std::vector<std::shared_ptr<ICalibration>> previous,
                                              std::vector<std::shared_ptr<ICalibration>> current)
{
    if (previous.empty() && current.empty())
        return Aborted;
    // Equal sizes are needed before the loop may index `previous` by a position in `current`.
    bool changed = previous.size() != current.size();
    for (std::size_t i = 0; !changed && i < current.size(); ++i) {
        // Compared by position, so two different displays that swap places count as a change. A
        // pair with a null on either side is skipped.
        if (previous[i] && current[i] && !same_calibration(*previous[i], *current[i]))
            changed = true;
    }
    if (changed) {
        for (const auto& calibration : current) {
            if (calibration)
                log_line(ILogger::Info, describe_change(*calibration));
        }
    }
    return Completion;
}

std::string read_file_into_buffer(const std::string& path)
{
    // Non-blocking and regular files only: a FIFO named visual.json would wait for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    struct stat info {};
    // fstat() checks the file that was opened, even if the path has since been given to another
    // one. Exactly 4194304 bytes is still accepted.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) <= kMaxCalibrationFileBytes) {
        char chunk[65536];
        for (;;) {
            const ssize_t got = ::read(fd, chunk, sizeof(chunk));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || text.size() + static_cast<std::size_t>(got) > kMaxCalibrationFileBytes) {
                // 0 is the end of the file and keeps the text. A read error or growth past the
                // limit clears it, so the part read so far is not returned.
                if (got != 0)
                    text.clear();
                break;
            }
            text.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return text;
}
