/*
 * Checks how an observed display mode is judged against the expected one. The first two tests work
 * on MonitorValidation values directly: each starts from good(), changes something, and looks at
 * the predicates or at equality. The fixture tests go through validate_monitor instead, where the
 * observed side comes from the scripted display and the expected size from its calibration.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SysinfoFakes.h"

using namespace sysfake;

namespace {

// Observed and expected values are equal in every pair, so all predicates hold and any later
// failure comes from the one change a test makes.
MonitorValidation good()
{
    return MonitorValidation(1536, 2048, 1536, 2048, {1.0f, 1.0f}, {1.0f, 1.0f}, MonitorOrientation0,
                             MonitorOrientation0, 32, 32);
}

// A change to apply to good(), followed by the result expected from each of the four predicates
// afterwards.
struct PredicateCase {
    const char* label;
    std::function<void(MonitorValidation&)> change;
    bool resolution, scale, orientation, depth;
};

} // namespace

TEST(MonitorValidationPredicates, EachFieldFailsOnlyItsOwnPredicate)
{
    // Floats just above 1 are about 1.19e-7 apart. 1e-7 is more than half of that, so 1.0f + tiny
    // rounds up to the next float instead of back to 1, the smallest scale error above 1 that can
    // be expressed.
    const float tiny = 1e-7f;
    // Sizes and scales must match exactly: 1535 against 1536 fails, and NaN fails because it
    // equals nothing. Bit depth is a minimum, so against an expected 32 a depth of 48 passes and
    // 16 fails.
    const PredicateCase cases[] = {
        {"as expected", [](MonitorValidation&) {}, true, true, true, true},
        {"wrong width", [](MonitorValidation& v) { v.observed_width = 1535; }, false, true, true, true},
        {"wrong height", [](MonitorValidation& v) { v.expected_height = 2047; }, false, true, true, true},
        {"scaled mode", [](MonitorValidation& v) { v.observed_scale = {2.0f, 2.0f}; }, true, false, true, true},
        {"scale a hair off", [=](MonitorValidation& v) { v.observed_scale.y = 1.0f + tiny; }, true, false, true, true},
        {"NaN scale", [](MonitorValidation& v) { v.observed_scale.x = std::nanf(""); }, true, false, true, true},
        {"rotated", [](MonitorValidation& v) { v.observed_orientation = MonitorOrientation90; }, true, true, false,
         true},
        {"16-bit mode", [](MonitorValidation& v) { v.observed_bit_depth = 16; }, true, true, true, false},
        {"deeper than needed", [](MonitorValidation& v) { v.observed_bit_depth = 48; }, true, true, true, true},
    };
    for (const PredicateCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh copy per case keeps one change from leaking into the next.
        MonitorValidation v = good();
        c.change(v);
        EXPECT_EQ(v.valid_resolution(), c.resolution);
        EXPECT_EQ(v.valid_scale(), c.scale);
        EXPECT_EQ(v.valid_orientation(), c.orientation);
        EXPECT_EQ(v.valid_bit_depth(), c.depth);
        // The overall verdict must be the conjunction of the four, so a single failing predicate
        // is enough to reject the display.
        EXPECT_EQ(v.valid_overall(), c.resolution && c.scale && c.orientation && c.depth);
    }
}

TEST(MonitorValidationEquality, NullNaNAndEveryField)
{
    auto a = std::make_shared<MonitorValidation>(good());
    EXPECT_FALSE(ISystemInformation::areValidationResultsEqual(a, nullptr));
    EXPECT_FALSE(ISystemInformation::areValidationResultsEqual(nullptr, a));
    // Two nulls also count as different, so a caller cannot read "equal" as "nothing to compare on
    // either side".
    EXPECT_FALSE(ISystemInformation::areValidationResultsEqual(nullptr, nullptr));
    // Two separate objects with the same contents are equal, so the comparison goes by value and
    // not by pointer.
    EXPECT_TRUE(ISystemInformation::areValidationResultsEqual(a, std::make_shared<MonitorValidation>(good())));

    // One entry for each observed and expected field, with both scale components listed
    // separately. If the comparison stopped looking at a field, the entry that changes it would
    // fail.
    const std::function<void(MonitorValidation&)> changes[] = {
        [](MonitorValidation& v) { v.observed_width = 768; },
        [](MonitorValidation& v) { v.expected_width = 768; },
        [](MonitorValidation& v) { v.observed_height = 1024; },
        [](MonitorValidation& v) { v.expected_height = 1024; },
        [](MonitorValidation& v) { v.observed_scale.x = 2.0f; },
        [](MonitorValidation& v) { v.observed_scale.y = 2.0f; },
        [](MonitorValidation& v) { v.expected_scale.x = 2.0f; },
        [](MonitorValidation& v) { v.expected_scale.y = 2.0f; },
        [](MonitorValidation& v) { v.observed_orientation = MonitorOrientation270; },
        [](MonitorValidation& v) { v.expected_orientation = MonitorOrientation270; },
        [](MonitorValidation& v) { v.observed_bit_depth = 64; }, // still valid, but a different depth
        [](MonitorValidation& v) { v.expected_bit_depth = 16; },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        auto b = std::make_shared<MonitorValidation>(good());
        changes[i](*b);
        EXPECT_FALSE(ISystemInformation::areValidationResultsEqual(a, b)) << "change " << i;
    }

    auto nan = std::make_shared<MonitorValidation>(good());
    nan->observed_scale.x = std::numeric_limits<float>::quiet_NaN();
    // Both arguments are the same object, yet NaN differs from itself, so the result must be
    // false. A shortcut that treats identical pointers as equal would break this.
    EXPECT_FALSE(ISystemInformation::areValidationResultsEqual(nan, nan));
}

class ValidateMonitor : public SysinfoTest {};

TEST_F(ValidateMonitor, ObservedAgainstCalibrationAndVersion)
{
    Display correct = maker("QVT-A123456");
    Display scaled = maker("QVT-A223456");
    scaled.scale = {2.0f, 2.0f};
    Display shallow = maker("QVT-A323456");
    shallow.bit_depth = 16;
    // Version 11 is mounted at 90 degrees.
    Display upright = maker("QVT-G123456", ivrel_l, rect_at(0, 0, 2560, 1440));
    upright.calibration = calibration(2560, 1440);
    upright.orientation = MonitorOrientation90;
    // Copies upright and changes just the name and the orientation, so a failure at index 4 can
    // come only from the rotation expected for this hardware version.
    Display unrotated = upright;
    unrotated.name = "QVT-G223456";
    unrotated.orientation = MonitorOrientation0;
    Display wrong_size = maker("QVT-A423456", brisko_gen2, rect_at(0, 0, 768, 1024));
    // maker() sized the calibration to the 768 by 1024 rectangle, which would match. Replacing it
    // creates the mismatch.
    wrong_size.calibration = calibration(1536, 2048);
    auto info = make({correct, scaled, shallow, upright, unrotated, wrong_size});

    struct Expect {
        unsigned index;
        bool overall, resolution, scale, orientation, depth;
    };
    // The indexes follow the order of the list passed to make().
    const Expect expects[] = {
        {0, true, true, true, true, true},   {1, false, true, false, true, true},
        {2, false, true, true, true, false}, {3, true, true, true, true, true},
        {4, false, true, true, false, true}, {5, false, false, true, true, true},
    };
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.index);
        std::shared_ptr<MonitorValidation> v;
        // ASSERT stops here on failure, because the checks below dereference v.
        ASSERT_EQ(info->validate_monitor(e.index, v, false), Completion);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->valid_overall(), e.overall);
        EXPECT_EQ(v->valid_resolution(), e.resolution);
        EXPECT_EQ(v->valid_scale(), e.scale);
        EXPECT_EQ(v->valid_orientation(), e.orientation);
        EXPECT_EQ(v->valid_bit_depth(), e.depth);
        EXPECT_EQ(v->expected_bit_depth, 32u);
        EXPECT_EQ(v->expected_scale.x, 1.0f);
        EXPECT_EQ(v->expected_scale.y, 1.0f);
    }
    std::shared_ptr<MonitorValidation> v;
    ASSERT_EQ(info->validate_monitor(5, v, false), Completion);
    // The observed size is the display's rectangle and the expected size is the calibration's, so
    // swapping the two sides would be caught.
    EXPECT_EQ(std::tuple(v->observed_width, v->observed_height, v->expected_width, v->expected_height),
              std::tuple(768u, 1024u, 1536u, 2048u));
}

TEST_F(ValidateMonitor, NotValidatedWithoutMakerOrCalibration)
{
    Display bare = maker("QVT-A123456");
    bare.calibration = nullptr;
    Display other = third_party("DELL U2720Q");
    // The calibration matches the display's size, leaving the absent maker flag as the reason for
    // refusal.
    other.calibration = calibration(2560, 1440);
    auto info = make({bare, other});
    // Index 2 is one past the end. Display 0 is the only maker display, so kFirstMakerDisplay has
    // only the uncalibrated one to find.
    for (unsigned index : {0u, 1u, 2u, ISystemInformation::kFirstMakerDisplay}) {
        std::shared_ptr<MonitorValidation> v;
        EXPECT_EQ(info->validate_monitor(index, v, false), Failure) << index;
        EXPECT_EQ(v, nullptr);
    }
}
