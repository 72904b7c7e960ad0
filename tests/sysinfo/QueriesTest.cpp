/*
 * Checks the result codes and outputs of the display queries for valid, out-of-range and
 * first-maker indexes, on both the polled and the broadcast snapshot. A table wraps each query in
 * a function that fills its outputs with sentinels, calls it and reports whether they survived, so
 * one loop can hold them all to the same rules. The snapshots move separately: poll_monitors
 * replaces the polled one, and a broadcast fixes the one that from_broadcast selects. The
 * remaining tests check actual values, the search for the first maker display, expected
 * orientations and the base class's asset path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "SysinfoFakes.h"

using namespace sysfake;

namespace {

// Out of range for most queries, which refuse it; monitor_hw and monitor_read_calibration resolve
// it to the first maker display.
constexpr unsigned kMinusOne = ISystemInformation::kFirstMakerDisplay;

// A calibration the read must replace.
std::shared_ptr<ICalibration> calibration_sentinel()
{
    // One shared object serves every call; it only has to be non-null, so that a read that clears
    // its output can be told from one that leaves it alone.
    static const auto sentinel = calibration(1, 1, "sentinel");
    return sentinel;
}

// A query with sentinel outputs: its code, and whether the outputs still hold the sentinels.
struct Answer {
    Results code;
    // Meaningful only when the code is not Completion, because a successful query is expected to
    // write its outputs.
    bool untouched;
};
using Query = std::function<Answer(ISystemInformation&, unsigned index, bool from_broadcast)>;

// One row of the table. The codes differ by query: for an index equal to the count some answer
// ErrorInParams and others Failure, and callers can see the difference.
struct QueryCase {
    const char* name;
    Query run;
    // Codes for: index in range, index = count, -1, the broadcast snapshot before any broadcast.
    Results in_range, at_count, minus_one;
    std::optional<Results> before_broadcast; // none: the query has no snapshot selector
};

// The table is built on the first call and then shared, so the reference stays valid for the whole
// run.
const std::vector<QueryCase>& query_cases()
{
    static const std::vector<QueryCase> cases = {
        {"monitor_is_made_by_veyra",
         [](ISystemInformation& s, unsigned i, bool b) {
             // The sentinel is false, so a wrongly written false would go unnoticed; only a true
             // shows up as touched.
             bool made = false;
             const Results r = s.monitor_is_made_by_veyra(i, made, b);
             return Answer{r, !made};
         },
         Completion, ErrorInParams, ErrorInParams, ErrorInParams},
        {"monitor_rect",
         [](ISystemInformation& s, unsigned i, bool b) {
             int x = -77, y = -77;
             unsigned w = 77, h = 77;
             const Results r = s.monitor_rect(i, x, y, w, h, b);
             return Answer{r, x == -77 && y == -77 && w == 77 && h == 77};
         },
         Completion, ErrorInParams, ErrorInParams, ErrorInParams},
        {"monitor_native_handle",
         [](ISystemInformation& s, unsigned i, bool) {
             // The address of the queried object serves as a non-null sentinel, so a handle reset
             // to null would also count as touched.
             void* handle = &s;
             const Results r = s.monitor_native_handle(i, handle);
             return Answer{r, handle == &s};
         },
         Completion, ErrorInParams, ErrorInParams, std::nullopt},
        {"monitor_refresh_rate",
         [](ISystemInformation& s, unsigned i, bool) {
             // This query answers Failure even for a valid index, so its output must stay
             // unchanged in every case.
             float rate = -1.0f;
             const Results r = s.monitor_refresh_rate(i, rate);
             return Answer{r, rate == -1.0f};
         },
         Failure, Failure, Failure, std::nullopt},
        {"monitor_hw",
         [](ISystemInformation& s, unsigned i, bool) {
             QVTHWVersion version = proto;
             const Results r = s.monitor_hw(i, version);
             return Answer{r, version == proto};
         },
         Completion, Failure, Completion, std::nullopt},
        {"monitor_name",
         [](ISystemInformation& s, unsigned i, bool b) {
             std::string name = "sentinel";
             const Results r = s.monitor_name(i, name, b);
             return Answer{r, name == "sentinel"};
         },
         Completion, Failure, Failure, Failure},
        {"monitor_scale",
         [](ISystemInformation& s, unsigned i, bool b) {
             nv::vec2<float> scale(-3.0f, -3.0f);
             const Results r = s.monitor_scale(i, scale, b);
             return Answer{r, scale.x == -3.0f && scale.y == -3.0f};
         },
         Completion, Failure, Failure, Failure},
        {"monitor_orientation",
         [](ISystemInformation& s, unsigned i, bool b) {
             MonitorOrientation orientation = MonitorOrientation180;
             const Results r = s.monitor_orientation(i, orientation, b);
             return Answer{r, orientation == MonitorOrientation180};
         },
         Completion, Failure, Failure, Failure},
        {"monitor_bit_depth",
         [](ISystemInformation& s, unsigned i, bool b) {
             unsigned depth = 99;
             const Results r = s.monitor_bit_depth(i, depth, b);
             return Answer{r, depth == 99};
         },
         Completion, Failure, Failure, Failure},
        // Sets its output to null on every path but the override, so "untouched" means null.
        {"monitor_read_calibration",
         [](ISystemInformation& s, unsigned i, bool b) {
             std::shared_ptr<ICalibration> calibration = calibration_sentinel();
             const Results r = s.monitor_read_calibration(i, calibration, b);
             return Answer{r, calibration == nullptr};
         },
         Completion, Failure, Completion, Failure},
        {"validate_monitor",
         [](ISystemInformation& s, unsigned i, bool b) {
             // Starts null, so untouched means that no validation object was handed out on
             // failure.
             std::shared_ptr<MonitorValidation> validation;
             const Results r = s.validate_monitor(i, validation, b);
             return Answer{r, validation == nullptr};
         },
         Completion, Failure, Failure, Failure},
    };
    return cases;
}

} // namespace

class Queries : public SysinfoTest {
protected:
    // A third-party display first, then a maker display: the in-range index is the maker's.
    std::unique_ptr<SystemInfo> two_displays()
    {
        // The maker display starts at x = 2560, the right edge of the third-party display, which
        // is 2560 wide at x = 0.
        return make({third_party("DELL U2720Q"), maker("QVT-A123456", brisko_gen2, rect_at(2560, 0, 1536, 2048))});
    }
};

TEST_F(Queries, CodesAndUntouchedOutputsByIndex)
{
    auto info = two_displays();
    for (const QueryCase& c : query_cases()) {
        SCOPED_TRACE(c.name);
        const Answer in_range = c.run(*info, 1, false);
        EXPECT_EQ(in_range.code, c.in_range);
        if (in_range.code != Completion) {
            EXPECT_TRUE(in_range.untouched);
        }
        // With two displays, 2 is the first index out of range and catches a bounds check that is
        // off by one.
        const Answer at_count = c.run(*info, 2, false);
        EXPECT_EQ(at_count.code, c.at_count);
        EXPECT_TRUE(at_count.untouched);
        const Answer minus_one = c.run(*info, kMinusOne, false);
        EXPECT_EQ(minus_one.code, c.minus_one);
        if (minus_one.code != Completion) {
            EXPECT_TRUE(minus_one.untouched);
        }
        if (c.before_broadcast) {
            // Index 1 is valid in the polled snapshot but must fail here: before the first
            // broadcast there is no fallback from one snapshot to the other.
            const Answer before = c.run(*info, 1, true);
            EXPECT_EQ(before.code, *c.before_broadcast);
            EXPECT_TRUE(before.untouched);
        }
    }
}

TEST_F(Queries, BroadcastSnapshotAnswersAfterTheFirstBroadcast)
{
    auto info = two_displays();
    info->monitor_state_broadcast_to_orchestrations(false);
    // Shrinking the scene after the broadcast gives index 1 two meanings: still the maker display
    // in the broadcast snapshot, but equal to the count in the polled one.
    rig.scene->set({third_party("DELL U2720Q")});
    info->poll_monitors();
    for (const QueryCase& c : query_cases()) {
        if (!c.before_broadcast)
            continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(*info, 1, true).code, c.in_range);
        EXPECT_EQ(c.run(*info, 1, false).code, c.at_count);
    }
}

TEST_F(Queries, ValuesOfTheSelectedSnapshot)
{
    auto info = two_displays();
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    ASSERT_EQ(info->monitor_rect(1, x, y, width, height, false), Completion);
    EXPECT_EQ(std::tuple(x, y, width, height), std::tuple(2560, 0, 1536u, 2048u));
    unsigned count = 0;
    EXPECT_EQ(info->monitor_count(count), Completion);
    EXPECT_EQ(count, 2u);
    std::string name;
    EXPECT_EQ(info->monitor_name(0, name, false), Completion);
    EXPECT_EQ(name, "DELL U2720Q");
    bool made = true;
    EXPECT_EQ(info->monitor_is_made_by_veyra(0, made, false), Completion);
    EXPECT_FALSE(made);
    // Starts at a version other than the expected one, so the comparison proves that the query
    // wrote it.
    QVTHWVersion version = orvane;
    EXPECT_EQ(info->monitor_hw(kMinusOne, version), Completion);
    EXPECT_EQ(version, brisko_gen2);
    void* handle = nullptr;
    ASSERT_EQ(info->monitor_native_handle(1, handle), Completion);
    // The handle points to text, the window number in decimal digits, so it is compared as a
    // string and not as a pointer or number.
    EXPECT_STREQ(static_cast<const char*>(handle), "4660");
    EXPECT_TRUE(info->has_polled_monitors());

    // From here on index 0 means two displays: the third-party one at 0, 0 in the broadcast
    // snapshot, and the maker's at -1536, 100 in the polled one. The negative x also shows that
    // positions keep their sign.
    info->monitor_state_broadcast_to_orchestrations(false);
    rig.scene->set({maker("QVT-A123456", brisko_gen2, rect_at(-1536, 100, 1536, 2048))});
    info->poll_monitors();
    ASSERT_EQ(info->monitor_rect(0, x, y, width, height, false), Completion);
    EXPECT_EQ(std::tuple(x, y), std::tuple(-1536, 100));
    ASSERT_EQ(info->monitor_rect(0, x, y, width, height, true), Completion);
    EXPECT_EQ(std::tuple(x, y, width, height), std::tuple(0, 0, 2560u, 1440u));
}

TEST_F(Queries, PollHandsThePreviousCalibrationsToTheBuild)
{
    Display display = maker("QVT-A123456");
    auto info = make({display});
    info->poll_monitors();
    // Two builds have run, one in the constructor and one in the explicit poll. The first has no
    // predecessor and gets an empty list; the second gets the very calibration object of the
    // first.
    const auto lists = rig.scene->previous_lists();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_TRUE(lists[0].empty());
    ASSERT_EQ(lists[1].size(), 1u);
    EXPECT_EQ(lists[1][0], display.calibration);
}

struct HeadCase {
    const char* label;
    std::vector<int> maker_at; // indexes holding a maker display
    size_t count;
    // The index that kMinusOne should resolve to; empty when the search must fail.
    std::optional<unsigned> resolved;
};

// The last two cases mark the limit of the search: a maker display at index 9 is found, one at
// index 10 is not, although it is in the snapshot.
TEST_F(Queries, MinusOneIsTheFirstMakerDisplayAmongTheFirstTen)
{
    const HeadCase cases[] = {
        {"maker at index 2", {2, 5}, 6, 2u},
        {"none in 0 to 9", {}, 10, std::nullopt},
        {"maker only at 10", {10}, 11, std::nullopt},
        {"maker at 9", {9}, 10, 9u},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Display> displays;
        for (size_t i = 0; i < c.count; ++i) {
            const bool is_maker = std::find(c.maker_at.begin(), c.maker_at.end(), int(i)) != c.maker_at.end();
            // Versions alternate between 8 and 9 so that a wrong pick shows. In the first case
            // index 2 gets 8 and index 5 gets 9, so resolving to the later display would fail the
            // version check.
            displays.push_back(is_maker ? maker("QVT-D00000" + std::to_string(i), static_cast<QVTHWVersion>(8 + i % 2))
                                        : third_party("Other " + std::to_string(i)));
        }
        auto info = make(displays);
        QVTHWVersion version = orvane;
        std::shared_ptr<ICalibration> calibration;
        if (c.resolved) {
            EXPECT_EQ(info->monitor_hw(kMinusOne, version), Completion);
            EXPECT_EQ(version, displays[*c.resolved].hw);
            EXPECT_EQ(info->monitor_read_calibration(kMinusOne, calibration, false), Completion);
            EXPECT_EQ(calibration, displays[*c.resolved].calibration);
        } else {
            // A failed search leaves the version as it was, while the calibration must be null.
            EXPECT_EQ(info->monitor_hw(kMinusOne, version), Failure);
            EXPECT_EQ(version, orvane);
            EXPECT_EQ(info->monitor_read_calibration(kMinusOne, calibration, false), Failure);
            EXPECT_EQ(calibration, nullptr);
        }
    }
}

TEST_F(Queries, ExpectedOrientationByVersion)
{
    auto info = make({});
    for (int v = 0; v < QVTHWVersionCount; ++v) {
        const auto version = static_cast<QVTHWVersion>(v);
        // No version expects this starting value, so a query that wrote nothing would fail the
        // comparison. The object has no displays, so the answer depends on the version alone.
        MonitorOrientation expected = MonitorOrientationOther;
        EXPECT_EQ(info->monitor_expected_orientation(version, expected), Completion);
        const MonitorOrientation want = v == 11 || v == 15 || v == 17 ? MonitorOrientation90
                                        : v == 13                     ? MonitorOrientation270
                                                                      : MonitorOrientation0;
        EXPECT_EQ(expected, want) << "version " << v;
    }
}

TEST_F(Queries, BaseHasNoAssetPath)
{
    auto info = make({});
    // The old text must be cleared even though the call reports NotImplemented, so a caller that
    // ignores the code gets an empty path and not a stale one.
    std::wstring path = L"old";
    EXPECT_EQ(info->application_asset_path(path), NotImplemented);
    EXPECT_TRUE(path.empty());
}
