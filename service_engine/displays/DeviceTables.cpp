/*
 * Constant data for each display model, kept as parallel tables: one row number selects the same
 * model's names, calibration template, quilt settings, resolution and viewing angles. A new model
 * needs a row at the same place in each table, and moving a row in one table alone mixes two
 * models. The filled-in templates have the shape Calibration::parse() reads, including the
 * {"value": number} members it requires; it does not read configVersion or verticalAngle. Nothing
 * here is computed: a size in a template and one in the resolution table are separate numbers, and
 * editing one leaves the other as it was.
 */
#include "displays/DeviceTables.h"

// Rows in version order; the comments give the version of each row.

const QVTHWTable<const char*> QVTHWVersionNames = {
    "orvane", "tesmir", "calvix", "dornel", "pellin", "brisko_gen2",
    "zandor_gen2", "thirdparty", "quillon_gen2", "proto", "ivrel_p", "ivrel_l",
    "stallon", "brisko_gen3_p", "brisko_gen3_l", "zandor_gen3_p", "zandor_gen3_l", "quillon_gen2_p",
};

// Longer names for the rows of QVTHWVersionNames. They do not identify a row: 10 and 11, 13 and
// 14, and 15 and 16 have the same text, so a search from a long name back to a row cannot tell the
// two apart, while the short names all differ. Neither table follows from the other by a rule: the
// short names of rows 5, 6 and 8 end in gen2 and their long names leave it out, but rows 13 to 16
// keep the generation in both. Compare entries by content, since equal string literals need not
// share an address.
const QVTHWTable<const char*> QVTHWVersionNamesLong = {
    "Veyra Orvane", "Veyra Tesmir", "Veyra Calvix", "Veyra Dornel", "Veyra Pellin", "Veyra Brisko",
    "Veyra Zandor", "Third-Party Non-Veyra", "Veyra Quillon", "Veyra Prototype", "Veyra Ivrel", "Veyra Ivrel",
    "Veyra Stallon", "Veyra Brisko Gen3", "Veyra Brisko Gen3", "Veyra Zandor Gen3", "Veyra Zandor Gen3",
    "Veyra Quillon Upright",
};

// Panel sizes are written as decimals on purpose: the calibration reader truncates them to int.
const QVTHWTable<const char*> QVTCalTemplates = {
    /* 0 */ "",
    /* 1 */ "",
    /* 2 */ "",
    /* 3 */ "",
    /* 4 */ R"json({
    "configVersion": "3.0",
    "serial": "QVT-PELN-",
    "pitch": {"value": 52.0},
    "slope": {"value": -7.0},
    "center": {"value": 0.5},
    "fringe": {"value": 0.0},
    "viewCone": {"value": 40.0},
    "invView": {"value": 1.0},
    "verticalAngle": {"value": 0.0},
    "DPI": {"value": 324.0},
    "screenW": {"value": 1536.0},
    "screenH": {"value": 2048.0},
    "flipImageX": {"value": 0.0},
    "flipImageY": {"value": 0.0},
    "flipSubp": {"value": 0.0}
})json",
    /* 5 */ R"json({
    "configVersion": "3.0",
    "serial": "QVT-A",
    "pitch": {"value": 50.0},
    "slope": {"value": -7.0},
    "center": {"value": 0.5},
    "fringe": {"value": 0.0},
    "viewCone": {"value": 40.0},
    "invView": {"value": 1.0},
    "verticalAngle": {"value": 0.0},
    "DPI": {"value": 283.0},
    "screenW": {"value": 3840.0},
    "screenH": {"value": 2160.0},
    "flipImageX": {"value": 0.0},
    "flipImageY": {"value": 0.0},
    "flipSubp": {"value": 0.0}
})json",
    /* 6 */ R"json({
    "configVersion": "3.0",
    "serial": "QVT-B",
    "pitch": {"value": 42.0},
    "slope": {"value": -6.0},
    "center": {"value": 0.3},
    "fringe": {"value": 0.0},
    "viewCone": {"value": 40.0},
    "invView": {"value": 1.0},
    "verticalAngle": {"value": 0.0},
    "DPI": {"value": 280.0},
    "screenW": {"value": 7680.0},
    "screenH": {"value": 4320.0},
    "flipImageX": {"value": 0.0},
    "flipImageY": {"value": 0.0},
    "flipSubp": {"value": 0.0}
})json",
    /* 7 */ "",
    /* 8 */ R"json({
    "configVersion": "3.0",
    "serial": "QVT-D",
    "pitch": {"value": 42.0},
    "slope": {"value": -6.0},
    "center": {"value": 0.3},
    "fringe": {"value": 0.0},
    "viewCone": {"value": 40.0},
    "invView": {"value": 1.0},
    "verticalAngle": {"value": 0.0},
    "DPI": {"value": 136.0},
    "screenW": {"value": 7680.0},
    "screenH": {"value": 4320.0},
    "flipImageX": {"value": 0.0},
    "flipImageY": {"value": 0.0},
    "flipSubp": {"value": 0.0}
})json",
    /* 9 */ R"json({
    "configVersion": "3.0",
    "serial": "QVT-Q",
    "pitch": {"value": 42.0},
    "slope": {"value": -6.0},
    "center": {"value": 0.3},
    "fringe": {"value": 0.0},
    "viewCone": {"value": 40.0},
    "invView": {"value": 1.0},
    "verticalAngle": {"value": 0.0},
    "DPI": {"value": 136.6},
    "screenW": {"value": 7680.0},
    "screenH": {"value": 4320.0},
    "flipImageX": {"value": 0.0},
    "flipImageY": {"value": 0.0},
    "flipSubp": {"value": 0.0}
})json",
    /* 10 */ R"json({
    "configVersion": "3.0",
    "serial": "QVT-E",
    "pitch": {"value": 80.7},
    "slope": {"value": -6.3},
    "center": {"value": -0.3},
    "fringe": {"value": 0.0},
    "viewCone": {"value": 54.0},
    "invView": {"value": 1.0},
    "verticalAngle": {"value": 0.0},
    "DPI": {"value": 491.0},
    "screenW": {"value": 1440.0},
    "screenH": {"value": 2560.0},
    "flipImageX": {"value": 0.0},
    "flipImageY": {"value": 0.0},
    "flipSubp": {"value": 0.0}
})json",
    /* 11 */ R"json({
    "configVersion": "3.0",
    "serial": "QVT-G",
    "pitch": {"value": 75.0},
    "slope": {"value": -7.2},
    "center": {"value": 0.2},
    "fringe": {"value": 0.0},
    "viewCone": {"value": 50.0},
    "invView": {"value": 1.0},
    "verticalAngle": {"value": 0.0},
    "DPI": {"value": 491.0},
    "screenW": {"value": 2560.0},
    "screenH": {"value": 1440.0},
    "flipImageX": {"value": 0.0},
    "flipImageY": {"value": 0.0},
    "flipSubp": {"value": 0.0},
    "CellPatternMode": {"value": 0.0},
    "subpixelCells": [
        {"ROffsetX": 0.0, "ROffsetY": 0.0, "GOffsetX": 0.0, "GOffsetY": 0.0, "BOffsetX": 0, "BOffsetY": 0.0}
    ]
})json",
    /* 12 */ R"json({
    "configVersion": "3.0",
    "serial": "QVT-F",
    "pitch": {"value": 52.0},
    "slope": {"value": -7.0},
    "center": {"value": 0.5},
    "fringe": {"value": 0.0},
    "viewCone": {"value": 40.0},
    "invView": {"value": 1.0},
    "verticalAngle": {"value": 0.0},
    "DPI": {"value": 324.0},
    "screenW": {"value": 1536.0},
    "screenH": {"value": 2048.0},
    "flipImageX": {"value": 0.0},
    "flipImageY": {"value": 0.0},
    "flipSubp": {"value": 0.0}
})json",
    /* 13 */ R"json({
    "configVersion": "3.0",
    "serial": "QVT-H",
    "pitch": {"value": 44.72},
    "slope": {"value": -7.45},
    "center": {"value": 0.0},
    "fringe": {"value": 0.0},
    "viewCone": {"value": 50.0},
    "invView": {"value": 1.0},
    "verticalAngle": {"value": 0.0},
    "DPI": {"value": 283.0},
    "screenW": {"value": 2160.0},
    "screenH": {"value": 3840.0},
    "flipImageX": {"value": 0.0},
    "flipImageY": {"value": 0.0},
    "flipSubp": {"value": 0.0},
    "CellPatternMode": {"value": 4.0},
    "subpixelCells": [
        {"ROffsetX": -0.25, "ROffsetY": -0.31, "GOffsetX": -0.25, "GOffsetY": 0.28, "BOffsetX": 0.25, "BOffsetY": 0.00},
        {"ROffsetX": 0.25, "ROffsetY": -0.31, "GOffsetX": 0.25, "GOffsetY": 0.28, "BOffsetX": -0.25, "BOffsetY": 0.00}
    ]
})json",
    /* 14 */ R"json({
    "configVersion": "3.0",
    "serial": "QVT-J",
    "pitch": {"value": 44.72},
    "slope": {"value": -6.9},
    "center": {"value": 0.5},
    "fringe": {"value": 0.0},
    "viewCone": {"value": 50.0},
    "invView": {"value": 1.0},
    "verticalAngle": {"value": 0.0},
    "DPI": {"value": 283.0},
    "screenW": {"value": 3840.0},
    "screenH": {"value": 2160.0},
    "flipImageX": {"value": 0.0},
    "flipImageY": {"value": 0.0},
    "flipSubp": {"value": 0.0},
    "CellPatternMode": {"value": 2.0},
    "subpixelCells": [
        {"ROffsetX": -0.31, "ROffsetY": 0.25, "GOffsetX": 0.28, "GOffsetY": 0.25, "BOffsetX": 0.00, "BOffsetY": -0.25},
        {"ROffsetX": -0.31, "ROffsetY": -0.25, "GOffsetX": 0.28, "GOffsetY": -0.25, "BOffsetX": 0.0, "BOffsetY": 0.25}
    ]
})json",
    /* 15 */ R"json({
    "configVersion": "3.0",
    "serial": "QVT-K",
    "pitch": {"value": 80.7},
    "slope": {"value": -6.3},
    "center": {"value": -0.3},
    "fringe": {"value": 0.0},
    "viewCone": {"value": 54.0},
    "invView": {"value": 1.0},
    "verticalAngle": {"value": 0.0},
    "DPI": {"value": 280.0},
    "screenW": {"value": 4320.0},
    "screenH": {"value": 7680.0},
    "flipImageX": {"value": 0.0},
    "flipImageY": {"value": 0.0},
    "flipSubp": {"value": 0.0},
    "CellPatternMode": {"value": 0.0},
    "subpixelCells": [
        {"ROffsetX": 0.0, "ROffsetY": 0.333, "GOffsetX": 0.0, "GOffsetY": 0.0, "BOffsetX": 0, "BOffsetY": -0.333}
    ]
})json",
    /* 16 */ R"json({
    "configVersion": "3.0",
    "serial": "QVT-L",
    "pitch": {"value": 75.0},
    "slope": {"value": -7.2},
    "center": {"value": 0.2},
    "fringe": {"value": 0.0},
    "viewCone": {"value": 50.0},
    "invView": {"value": 1.0},
    "verticalAngle": {"value": 0.0},
    "DPI": {"value": 280.0},
    "screenW": {"value": 7680.0},
    "screenH": {"value": 4320.0},
    "flipImageX": {"value": 0.0},
    "flipImageY": {"value": 0.0},
    "flipSubp": {"value": 0.0}
})json",
    /* 17 */ "",
};

// Handed to clients as text: the numbers stay exactly as written here.
const QVTHWTable<const char*> QVTDefaultQuiltSettings = {
    /* 0 */ R"({"quiltAspect": 1.6, "quiltX": 4096, "quiltY": 4096, "tileX": 5, "tileY": 9})",
    /* 1 */ R"({"quiltAspect": 1.77778, "quiltX": 4096, "quiltY": 4096, "tileX": 5, "tileY": 9})",
    /* 2 */ R"({"quiltAspect": 1.77778, "quiltX": 4096, "quiltY": 4096, "tileX": 5, "tileY": 9})",
    /* 3 */ R"({"quiltAspect": 1.77778, "quiltX": 8192, "quiltY": 8192, "tileX": 5, "tileY": 9})",
    /* 4 */ R"({"quiltAspect": 0.75, "quiltX": 3360, "quiltY": 3360, "tileX": 8, "tileY": 6})",
    /* 5 */ R"({"quiltAspect": 1.77778, "quiltX": 4096, "quiltY": 4096, "tileX": 5, "tileY": 9})",
    /* 6 */ R"({"quiltAspect": 1.77778, "quiltX": 8192, "quiltY": 8192, "tileX": 5, "tileY": 9})",
    /* 7 */ "{}",
    /* 8 */ R"({"quiltAspect": 1.77778, "quiltX": 8192, "quiltY": 8192, "tileX": 8, "tileY": 9})",
    /* 9 */ R"({"quiltAspect": 1.77778, "quiltX": 4096, "quiltY": 4096, "tileX": 5, "tileY": 9})",
    /* 10 */ R"({"quiltAspect": 0.5625, "quiltX": 4092, "quiltY": 4092, "tileX": 11, "tileY": 6})",
    /* 11 */ R"({"quiltAspect": 1.77778, "quiltX": 4096, "quiltY": 4096, "tileX": 5, "tileY": 9})",
    /* 12 */ R"({"quiltAspect": 0.75, "quiltX": 3360, "quiltY": 3360, "tileX": 8, "tileY": 6})",
    /* 13 */ R"({"quiltAspect": 1.77778, "quiltX": 4096, "quiltY": 4096, "tileX": 5, "tileY": 9})",
    /* 14 */ R"({"quiltAspect": 1.77778, "quiltX": 4096, "quiltY": 4096, "tileX": 5, "tileY": 9})",
    /* 15 */ R"({"quiltAspect": 1.77778, "quiltX": 4096, "quiltY": 4096, "tileX": 5, "tileY": 9})",
    /* 16 */ R"({"quiltAspect": 1.77778, "quiltX": 4096, "quiltY": 4096, "tileX": 5, "tileY": 9})",
    /* 17 */ R"({"quiltAspect": 1.77778, "quiltX": 4096, "quiltY": 4096, "tileX": 5, "tileY": 9})",
};

// Width, then height, in whole pixels. Row 4 is 1536 by 2048, like screenW and screenH in its
// template, and row 0 gives 2560 / 1600 = 1.6, the quiltAspect of its quilt settings. Rows 10 and
// 11, 13 and 14, 15 and 16, and 8 and 17 hold the same two numbers swapped, one upright and one
// wide. A size alone does not identify a model: rows 1, 2, 5 and 14 are all 3840 by 2160. Row 7 is
// 0 by 0, so code that divides one side by the other has to test for 0 first.
const QVTHWTable<std::array<std::uint32_t, 2>> QVTHWResolutions = {{
    {2560, 1600}, {3840, 2160}, {3840, 2160}, {7680, 4320}, {1536, 2048}, {3840, 2160},
    {7680, 4320}, {0, 0}, {7680, 4320}, {2160, 3840}, {1440, 2560}, {2560, 1440},
    {1536, 2048}, {2160, 3840}, {3840, 2160}, {4320, 7680}, {7680, 4320}, {4320, 7680},
}};

// Float literals, so that each angle is the float nearest to its decimal.
const QVTHWTable<float> QVTHWViewCone = {
    0.0f, 0.0f, 0.0f, 0.0f, 58.0f, 58.0f, 53.0f, 0.0f, 53.0f,
    0.0f, 58.0f, 58.0f, 58.0f, 58.0f, 58.0f, 53.0f, 53.0f, 0.0f,
};

// The angle along the panel's height: row 10, 1440 by 2560, has 13.73 here and 7.75 in
// QVTHWViewConeHFOV. Read as degrees, the half angles of row 4 match the shape of its panel:
// tan(6.215) / tan(8.265) is about 0.75, and so is 1536 / 2048. Rows 0 to 3, 7, 9 and 17 are 0 in
// all three angle tables, and since tan(0) is 0, a division by it gives no finite number; test for
// 0 first. The viewCone in the templates is a separate number: row 4 has 40.0 there and 58.0 in
// QVTHWViewCone.
const QVTHWTable<float> QVTHWViewConeVFOV = {
    0.0f, 0.0f, 0.0f, 0.0f, 16.53f, 18.4f, 17.18f, 0.0f, 13.88f,
    0.0f, 13.73f, 7.75f, 16.53f, 30.01f, 18.33f, 30.06f, 17.18f, 0.0f,
};

const QVTHWTable<float> QVTHWViewConeHFOV = {
    0.0f, 0.0f, 0.0f, 0.0f, 12.43f, 32.13f, 30.06f, 0.0f, 24.43f,
    0.0f, 7.75f, 13.73f, 12.43f, 18.33f, 30.01f, 17.18f, 30.06f, 0.0f,
};
