#pragma once
// The user's persistent settings (settings.json) and the records it holds.
// Thread: any thread; `mutex_` (recursive) guards the document and every load and save.
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Results.h"

// One autostart entry: the playlist file played on a display at start.
class SettingsPlaylist {
public:
    SettingsPlaylist() = default;
    SettingsPlaylist(std::wstring playlist, std::wstring name, std::optional<uint32_t> head_index)
        : playlist_(std::move(playlist)), name_(std::move(name)), head_index_(head_index) {}

    const std::wstring& playlist() const { return playlist_; }
    const std::wstring& name() const { return name_; }
    // -1 ("first display of the maker") is kept as 4294967295.
    std::optional<uint32_t> head_index() const { return head_index_; }

    bool operator==(const SettingsPlaylist&) const = default;

private:
    std::wstring playlist_;
    std::wstring name_;
    std::optional<uint32_t> head_index_;
};

// A calibration file used in place of the one a display carries.
class SettingsCalibrationOverride {
public:
    SettingsCalibrationOverride(std::wstring name, std::wstring calibration_path)
        : name_(std::move(name)), calibration_path_(std::move(calibration_path)) {}

    const std::wstring& name() const { return name_; }
    const std::wstring& calibration_path() const { return calibration_path_; }

    bool operator==(const SettingsCalibrationOverride&) const = default;

private:
    std::wstring name_;
    std::wstring calibration_path_;
};

// Where one version of the program is installed.
class SettingsInstallLocation {
public:
    SettingsInstallLocation(std::wstring version, std::wstring path)
        : version_(std::move(version)), path_(std::move(path)) {}

    const std::wstring& version() const { return version_; }
    const std::wstring& path() const { return path_; }

    bool operator==(const SettingsInstallLocation&) const = default;

private:
    std::wstring version_;
    std::wstring path_;
};

// The whole of settings.json. Absent optional members are not written back.
class SettingsSettings {
public:
    SettingsSettings() = default;
    SettingsSettings(std::list<SettingsPlaylist> autostart_playlists, std::optional<bool> enable_utilization_telemetry,
                     std::optional<std::vector<SettingsCalibrationOverride>> calibration_overrides,
                     std::optional<uint32_t> legacy_tcp_port, std::optional<uint32_t> legacy_websocket_port,
                     std::optional<uint32_t> rest_port, std::optional<uint32_t> websocket_port,
                     std::optional<std::vector<SettingsInstallLocation>> install_locations,
                     std::optional<std::vector<std::string>> allowed_origins = std::nullopt);

    std::list<SettingsPlaylist> autostart_playlists() const { return autostart_playlists_; }
    std::optional<bool> enable_utilization_telemetry() const { return enable_utilization_telemetry_; }
    std::optional<std::vector<SettingsCalibrationOverride>> calibration_overrides() const { return calibration_overrides_; }
    std::optional<uint32_t> legacy_tcp_port() const { return legacy_tcp_port_; }
    std::optional<uint32_t> legacy_websocket_port() const { return legacy_websocket_port_; }
    std::optional<uint32_t> rest_port() const { return rest_port_; }
    std::optional<uint32_t> websocket_port() const { return websocket_port_; }
    std::optional<std::vector<SettingsInstallLocation>> install_locations() const { return install_locations_; }
    // Web origins served besides the loopback ones ("*": every origin).
    std::optional<std::vector<std::string>> allowed_origins() const { return allowed_origins_; }

    void set_enable_utilization_telemetry(bool enabled) { enable_utilization_telemetry_ = enabled; }
    void set_legacy_tcp_port(unsigned port) { legacy_tcp_port_ = port; }
    void set_legacy_websocket_port(unsigned port) { legacy_websocket_port_ = port; }
    void set_rest_port(unsigned port) { rest_port_ = port; }
    void set_websocket_port(unsigned port) { websocket_port_ = port; }
    void clear_autostart_playlists() { autostart_playlists_.clear(); }
    void replace_autostart_playlists(const std::list<SettingsPlaylist>& playlists);
    void replace_calibration_overrides(const std::vector<SettingsCalibrationOverride>& overrides);
    void set_install_locations(const std::vector<SettingsInstallLocation>& locations);
    void set_allowed_origins(const std::vector<std::string>& origins) { allowed_origins_ = origins; }

    bool operator==(const SettingsSettings&) const = default;

private:
    std::list<SettingsPlaylist> autostart_playlists_;
    std::optional<bool> enable_utilization_telemetry_;
    std::optional<std::vector<SettingsCalibrationOverride>> calibration_overrides_;
    std::optional<uint32_t> legacy_tcp_port_;
    std::optional<uint32_t> legacy_websocket_port_;
    std::optional<uint32_t> rest_port_;
    std::optional<uint32_t> websocket_port_;
    std::optional<std::vector<SettingsInstallLocation>> install_locations_;
    std::optional<std::vector<std::string>> allowed_origins_;
};

class Settings {
public:
    static constexpr uint32_t kDefaultLegacyTcpPort = 8898;
    static constexpr uint32_t kDefaultLegacyWebsocketPort = 11222;
    static constexpr uint32_t kDefaultRestPort = 33334;
    static constexpr uint32_t kDefaultWebsocketPort = 9724;
    static constexpr uint64_t kMaxFileBytes = 16u << 20;

    Settings() = default;
    virtual ~Settings() = default;

    // Loads the default settings file and fills in missing ports (saving once when it did).
    // A member that is missing or does not convert takes its default (the others keep their
    // values), and the file as it was is copied aside before it is first rewritten; a file that
    // is not JSON at all is first moved aside so its content survives.
    // Raises when there is no home folder or the settings folder cannot be made.
    Results final_construct();

    // 0, 5 when the file does not exist, 2 when it is not JSON (or not a regular file, or
    // larger than kMaxFileBytes).
    Results load_from_file(const std::wstring& path);
    // 0, or 2 (document unchanged) when the text is not JSON. Members that do not convert take
    // their defaults, each with a Warning naming it.
    Results load(const std::wstring& text);
    // The last load's members (or list entries) that took their default, each a phrase that
    // names its member in double quotes.
    const std::vector<std::string>& load_problems() const { return load_problems_; }
    // Pretty-printed JSON, keys in ascending order; always 0.
    Results save(std::wstring& text);
    // Replaces the file atomically (temporary file, fsync, rename): on any failure the old
    // file is untouched, the reason is logged (and put in `failure`) and the result is 2.
    Results save_to_file(const std::wstring& path, std::wstring* failure = nullptr);

    // The stored port, or its default when the document has none.
    unsigned get_legacy_tcp_port();
    unsigned get_legacy_websocket_port();
    unsigned get_rest_port();
    unsigned get_websocket_port();

    bool enable_utilization_telemetry();
    // "allowed_origins", empty when the document has none.
    std::vector<std::string> get_allowed_origins();
    // Sets the switch and saves; 2 when the save failed (the switch stays set in memory).
    Results set_enable_utilization_telemetry(bool enabled);

    // A copy of the whole document.
    SettingsSettings document();

    // The first entry stored with that head index: 0; 2 (both outputs empty) when there is none.
    Results get_autostart_playlist(unsigned head_index, std::wstring& name, std::wstring& playlist_path);
    // Every entry, with or without a head index: 0.
    Results get_autostart_playlist_count(size_t& count);
    // Stores the one entry (an empty name or path clears the list) and saves, then plays it on
    // the display's window in the "autostart" orchestration, replacing a playlist of that name,
    // or stops the one stored before. The lock covers only the list change and the save. 0; 2
    // when the save failed (the reason in `failure`): the list is as before and nothing is
    // started or stopped.
    Results set_autostart_playlist(unsigned head_index, const std::wstring& name, const std::wstring& playlist_path,
                                   std::wstring* failure = nullptr);
    // The path of the first override of that name: 0; 2 (empty path) when there is none.
    Results get_calibration_override(const std::wstring& name, std::wstring& calibration_path);
    // 0 with a copy of the list; 2 (empty) when the document has none.
    Results get_all_calibation_overrides(std::vector<SettingsCalibrationOverride>& overrides);
    // Replaces the override of that name, or appends one; an empty path removes it. Saves: the
    // save's result (the change stays in memory).
    Results set_calibration_override(const std::wstring& name, const std::wstring& calibration_path);
    // Version text -> folder; a later entry of a version wins.
    std::map<std::wstring, std::wstring> get_install_locations();
    // Stores the map in version order and saves: the save's result.
    Results set_install_locations(const std::map<std::wstring, std::wstring>& locations);

    // "${XDG_CONFIG_HOME:-~/.config}/Veyra/Kavrin", created before it is returned.
    static std::wstring default_settings_folder();
    static std::wstring default_settings_file();
    // default_settings_folder() + "/Testing", created before it is returned.
    static std::wstring default_test_assets_folder();

    // Creates every missing folder along the path; raises std::runtime_error on failure.
    static void ensure_dir(const std::wstring& path);
    static bool dir_exists(const std::wstring& path);

private:
    // Saves to the default file; a missing home or folder is logged and reported as 2.
    Results save_to_default_file(std::wstring* failure = nullptr);
    Results move_unreadable_file_aside(const std::wstring& path);
    // Tells the terminal each member of the file at `path` that took its default, and has the
    // file as it was copied aside before its first rewrite.
    void tell_terminal_load_problems(const std::wstring& path);
    Results copy_file_as_read_aside(std::wstring* failure);
    Results load_bytes(const std::string& bytes);
    std::string encoded_bytes();

    SettingsSettings document_;
    // Members this version does not know (written by a newer one) and a hand-edited one it had
    // to ignore, as a JSON object of their crossing form; they are written back unchanged.
    std::string kept_members_ = "{}";
    // The last load's members (or list entries) that took their default, each a phrase naming
    // it; and why the last file read was not JSON at all.
    std::vector<std::string> load_problems_;
    std::string unreadable_reason_;
    // A file read only in part, and its bytes: copied aside before the first save over it.
    std::string copy_aside_before_save_;
    std::string bytes_as_read_;
    std::recursive_mutex mutex_;
    // Serialises the calibration-override operations; taken before mutex_, never after.
    std::mutex overrides_mutex_;
};

// The folder that holds the program's configuration: XDG_CONFIG_HOME when it is an absolute
// path, else the home folder + "/.config". Raises when no home folder can be found.
std::wstring settings_config_home();
// The program's own cache folder, "<XDG_CACHE_HOME or home + /.cache>/Veyra/Kavrin/" (ends in
// "/"); not created here.
std::string program_cache_folder();
