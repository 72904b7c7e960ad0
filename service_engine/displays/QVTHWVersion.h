#pragma once
// The maker's display hardware versions: the one index into the device tables (DeviceTables.h).
// Only the values 0 to 17 are ever stored; readers index the tables without a bounds test.
#include <cstdint>

enum QVTHWVersion : std::int32_t {
    orvane = 0,
    tesmir = 1,
    calvix = 2,
    dornel = 3,
    pellin = 4,
    brisko_gen2 = 5,
    zandor_gen2 = 6,
    thirdparty = 7, // a display the maker did not make
    quillon_gen2 = 8,
    proto = 9,
    ivrel_p = 10, // 10/11, 13/14 and 15/16: one model mounted upright, then wide
    ivrel_l = 11,
    stallon = 12,
    brisko_gen3_p = 13,
    brisko_gen3_l = 14,
    zandor_gen3_p = 15,
    zandor_gen3_l = 16,
    quillon_gen2_p = 17,
};

inline constexpr int QVTHWVersionCount = 18;
