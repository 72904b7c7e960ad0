#include "gpu/LenticularVariant.h"

#include <cmath>

namespace {

constexpr int kFullReach = 10;

} // namespace

int LenticularVariant::gaussian_reach(float sigma, int tile_count)
{
    const double s = std::fabs(static_cast<double>(sigma));
    if (!std::isfinite(s) || tile_count < 1)
        return kFullReach;
    // Sample i (i > 0) lies at least (i - 1) / N from the pixel's view value, the nearest at most
    // 1 / 2N: its relative weight exp(-(d^2 - nearest) / 2 sigma^2) is below 2^-30 once
    // ((i - 1)^2 - 1/4) / N^2 > 60 ln 2 sigma^2. Samples at negative i lie farther still.
    const double n = static_cast<double>(tile_count);
    const double limit = std::sqrt(60.0 * std::log(2.0) * s * s * n * n + 0.25);
    const double reach = std::floor(limit) + 1.0;
    if (!(reach < kFullReach))
        return kFullReach;
    return reach < 1.0 ? 1 : static_cast<int>(reach);
}

LenticularVariant LenticularVariant::choose(bool rectangle, int filter_mode, int tile_count, int cell_count,
                                            float sigma)
{
    LenticularVariant v;
    v.rectangle = rectangle;
    v.mode = filter_mode >= 0 && filter_mode <= 3 ? filter_mode : -1;
    if (!rectangle && tile_count == 1)
        v.mode = 0;
    v.cells = cell_count > 0;
    v.reach = v.mode == 3 ? gaussian_reach(sigma, tile_count) : kFullReach;
    return v;
}

std::string LenticularVariant::fragment_name() const
{
    std::string name = rectangle ? "Lenticular_RGBA_With_Aspect_Rect" : "Lenticular_RGBA_With_Aspect";
    name += "|FILTER_MODE=" + std::to_string(mode) + ";HAS_CELLS=" + (cells ? "1" : "0");
    if (mode == 3)
        name += ";GAUSSIAN_REACH=" + std::to_string(reach);
    return name;
}
