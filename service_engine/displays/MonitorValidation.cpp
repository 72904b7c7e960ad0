/*
 * Pairs each observed display property with the value expected of it and judges every pair on
 * demand. No verdict is stored, so the predicates follow whatever the public fields hold at the
 * time of the call. The equality test compares the raw values as well as the verdicts, so two
 * failing results can still be told apart.
 */
#include "displays/MonitorValidation.h"

#include "displays/ISystemInformation.h"

// Each observed value or pair comes before its expected counterpart. The two share a type, so
// swapped arguments still compile and would reverse the depth test.
MonitorValidation::MonitorValidation(unsigned observed_width_, unsigned observed_height_, unsigned expected_width_,
                                     unsigned expected_height_, nv::vec2<float> observed_scale_,
                                     nv::vec2<float> expected_scale_, MonitorOrientation observed_orientation_,
                                     MonitorOrientation expected_orientation_, unsigned observed_bit_depth_,
                                     unsigned expected_bit_depth_)
    : observed_width(observed_width_),
      observed_height(observed_height_),
      expected_width(expected_width_),
      expected_height(expected_height_),
      observed_scale(observed_scale_),
      expected_scale(expected_scale_),
      observed_orientation(observed_orientation_),
      expected_orientation(expected_orientation_),
      observed_bit_depth(observed_bit_depth_),
      expected_bit_depth(expected_bit_depth_)
{
}

bool MonitorValidation::valid_resolution() const
{
    return observed_width == expected_width && observed_height == expected_height;
}

bool MonitorValidation::valid_scale() const
{
    // Floats next to 1 lie further apart than 1e-9, so against an expected scale of 1 even
    // 1.0000001 fails.
    return Approximately(observed_scale.x, expected_scale.x, 1e-9f) &&
           Approximately(observed_scale.y, expected_scale.y, 1e-9f);
}

bool MonitorValidation::valid_orientation() const
{
    return observed_orientation == expected_orientation;
}

bool MonitorValidation::valid_bit_depth() const
{
    // Only this test accepts more than was expected: with 32 expected, 32 passes while 16 and 8
    // fail.
    return observed_bit_depth >= expected_bit_depth;
}

bool MonitorValidation::valid_overall() const
{
    return valid_resolution() && valid_scale() && valid_orientation() && valid_bit_depth();
}

bool ISystemInformation::areValidationResultsEqual(const std::shared_ptr<MonitorValidation>& a,
                                                   const std::shared_ptr<MonitorValidation>& b)
{
    // Two null results also count as different.
    if (!a || !b)
        return false;
    // Widths of 1920 and 1280 against an expected 3840 give the same failed verdict, yet the field
    // comparison reports a difference.
    const bool resolution = a->valid_resolution() == b->valid_resolution() &&
                            a->observed_width == b->observed_width && a->observed_height == b->observed_height &&
                            a->expected_width == b->expected_width && a->expected_height == b->expected_height;
    const bool scale = a->valid_scale() == b->valid_scale() && a->observed_scale.x == b->observed_scale.x &&
                       a->observed_scale.y == b->observed_scale.y && a->expected_scale.x == b->expected_scale.x &&
                       a->expected_scale.y == b->expected_scale.y;
    const bool orientation = a->valid_orientation() == b->valid_orientation() &&
                             a->observed_orientation == b->observed_orientation &&
                             a->expected_orientation == b->expected_orientation;
    const bool depth = a->valid_bit_depth() == b->valid_bit_depth() &&
                       a->observed_bit_depth == b->observed_bit_depth &&
                       a->expected_bit_depth == b->expected_bit_depth;
    return resolution && scale && orientation && depth;
}
