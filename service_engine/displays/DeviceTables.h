#pragma once
// Constant tables of the maker's display models, one row per QVTHWVersion, indexed by its value.
// Constant-initialised (no code runs to build them) and shared read-only by every thread.
#include <array>
#include <cstdint>

#include "displays/QVTHWVersion.h"

template <typename T>
using QVTHWTable = std::array<T, QVTHWVersionCount>;

// Short keys, reported to clients as "hardwareVersion"; all distinct.
extern const QVTHWTable<const char*> QVTHWVersionNames;
// Display names for windows and menus; UTF-8.
extern const QVTHWTable<const char*> QVTHWVersionNamesLong;
// Calibration texts in the visual.json form; "" for models without a template (test before parsing).
extern const QVTHWTable<const char*> QVTCalTemplates;
// Default quilt layout as JSON text, handed to clients unchanged; "{}" for version 7.
extern const QVTHWTable<const char*> QVTDefaultQuiltSettings;
// Native panel resolution: width, height.
extern const QVTHWTable<std::array<std::uint32_t, 2>> QVTHWResolutions;
// View cone and its vertical and horizontal fields of view, in degrees.
extern const QVTHWTable<float> QVTHWViewCone;
extern const QVTHWTable<float> QVTHWViewConeVFOV;
extern const QVTHWTable<float> QVTHWViewConeHFOV;
