#pragma once
// The tray's menu model: plain records, built on the main thread by BaseTray::UpdateTray and read
// there by the platform's menu. The mode plug-in fills entries of it, so the layout is its ABI.
#include <cstdint>
#include <memory>
#include <string>

#include "displays/Monitors.h"

class BaseTray;

// One menu entry. A new entry has empty texts, zeros and null pointers.
struct tray_menu {
    std::string text;          // UTF-8 title; "<><><><><>" is a separator; empty ends the array
    uint32_t disabled = 0;     // non-zero greys the entry out
    uint32_t checked = 0;      // non-zero shows a check mark (the tray never sets it)
    void (*callback)(tray_menu*) = nullptr; // run when the entry is chosen; may be null
    uint64_t value = 0;        // the plug-in's own
    BaseTray* context = nullptr; // the tray whose handler the callback runs
    uint32_t head_index = 0;   // the display the entry acts on
    std::wstring wide_text;    // the plug-in's own
    std::unique_ptr<tray_menu[]> submenu; // entries of the submenu, or null; owned
};

// One menu model: owns its top-level array, and through it every submenu.
struct tray {
    std::string icon_path;
    std::string text;        // the plug-in's own
    std::string fingerprint; // the texts whose change makes the menu be rebuilt
    std::unique_ptr<tray_menu[]> menu;
};

inline constexpr const char* kTraySeparator = "<><><><><>";

// 1 "No Rotation", 2 "Rotated 90", 3 "Rotated 180", 4 "Rotated 270", else "Unknown".
std::string monitor_orientation_string(MonitorOrientation orientation);
