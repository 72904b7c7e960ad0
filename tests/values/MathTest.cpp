/*
 * Compares the results of the matrix, vector and angle helpers with hand-worked numbers, with a
 * second route to the same matrix, or with the identity. Two conventions run through the
 * expectations: the stored index is row + 4 * column, so a translation sits at indices 12 to 14,
 * and a * b is the mathematical product b·a, so the left operand is applied first. The tests share
 * no changing state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "core/jMath.h"

namespace {

constexpr float pi = 3.14159265358979f;
using Values = std::array<float, 16>;

// An expected list reads as four columns, one after the other, and not as four rows. The tolerance
// is absolute, so it has to grow with the size of the values and the length of the calculation.
void expect_matrix(const nv::matrix4f& m, const Values& expected, float tolerance = 1e-6f)
{
    for (int k = 0; k < 16; ++k)
        EXPECT_NEAR(m[k], expected[k], tolerance) << "stored index " << k;
}

const Values identity_values = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Exact comparison, so a computed matrix that merely comes close to the identity fails here.
void expect_identity(const nv::matrix4f& m)
{
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(m[k], identity_values[k]) << "stored index " << k;
}

} // namespace

// Element (1, 3) lands at 1 + 4 * 3 = 13 and (2, 0) at 2. One float in the constructor fills all
// sixteen values, while no argument gives the identity, so code that wants zeros has to pass 0.0f.
TEST(MathMatrix, ConstructionStorageAndElementAccess)
{
    expect_identity(nv::matrix4f());
    expect_identity(MatrixIdentity());
    expect_matrix(nv::matrix4f(2.0f), Values{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2});

    nv::matrix4f m;
    m.element(1, 3) = 5.0f; // row 1, column 3
    m(2, 0) = 7.0f;
    const nv::matrix4f& read_only = m;
    // Both pointer conversions must lead to the matrix's own storage; a pointer to a copy would
    // fail the last check.
    const float* stored = read_only;
    EXPECT_EQ(stored[13], 5.0f);
    EXPECT_EQ(stored[2], 7.0f);
    EXPECT_EQ(read_only(1, 3), 5.0f);
    EXPECT_EQ(static_cast<float*>(m), stored);
}

// Every helper against the stored values its formulas give, worked out by hand.
TEST(MathMatrix, HelpersGiveTheirSixteenValues)
{
    struct Case {
        const char* label;
        std::function<nv::matrix4f()> make;
        Values expected;
    };
    const float c = std::cos(0.3f), s = std::sin(0.3f);
    // The sideways view has forward (3, 4, 0) / 5 = (0.6, 0.8, 0), right = up × forward = (-0.8,
    // 0.6, 0) and up (0, 0, 1), kept in rows 0 to 2 as right, up, forward. Its translation is
    // minus each axis dotted with the eye: -(-0.8 + 1.2) = -0.4, then -3, then -(0.6 + 1.6) =
    // -2.2. Ortho gives 2 / 200, 2 / 100, 1 / (11 - 1) and -1 / 10. The axis (0, 0, 2) is used at
    // its full length: 2 * 2 * (1 - cos pi) + cos pi = 7.
    const std::vector<Case> cases = {
        {"translate", [] { return MatrixTranslate(1, 2, 3); }, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}},
        {"scale", [] { return MatrixScale(2, 3, 4); }, {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1}},
        {"look at along +z",
         [] { return MatrixLookAt({0, 0, -1}, {0, 0, 0}, {0, 1, 0}); },
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1}},
        {"look at sideways",
         [] { return MatrixLookAt({1, 2, 3}, {4, 6, 3}, {0, 0, 1}); },
         {-0.8f, 0, 0.6f, 0, 0.6f, 0, 0.8f, 0, 0, 1, 0, 0, -0.4f, -3, -2.2f, 1}},
        {"perspective keeps m15 at 1",
         [] { return MatrixPerspectiveFov(pi / 2, 1.5f, 1, 3); },
         {1.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1.5f, 1, 0, 0, -1.5f, 1}},
        {"ortho", [] { return MatrixOrtho(200, 100, 1, 11); },
         {0.01f, 0, 0, 0, 0, 0.02f, 0, 0, 0, 0, 0.1f, 0, 0, 0, -0.1f, 1}},
        {"yaw only", [] { return MatrixYawPitchRoll(0.3f, 0, 0); }, {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1}},
        {"pitch only", [] { return MatrixYawPitchRoll(0, 0.3f, 0); }, {1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1}},
        {"roll only", [] { return MatrixYawPitchRoll(0, 0, 0.3f); }, {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"yaw and pitch a quarter turn",
         [] { return MatrixYawPitchRoll(pi / 2, pi / 2, 0); },
         {0, 0, -1, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 1}},
        {"axis angle about z",
         [] { return CreateFromAxisAngle({0, 0, 1}, pi / 2); },
         {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"axis angle about x",
         [] { return CreateFromAxisAngle({1, 0, 0}, 0.3f); },
         {1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1}},
        {"axis is not normalised",
         [] { return CreateFromAxisAngle({0, 0, 2}, pi); },
         {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 7, 0, 0, 0, 0, 1}},
        {"transpose",
         [] {
             // Each value equals its stored index, so the expected list shows where it came from:
             // index 1, element (1, 0), must receive 4, the value of element (0, 1).
             nv::matrix4f m;
             for (int k = 0; k < 16; ++k)
                 m[k] = static_cast<float>(k);
             return MatrixTranspose(m);
         },
         {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15}},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.label);
        // pi / 2 as a float is not an exact quarter turn: its cosine is about -4e-8 where the
        // table has 0, so such rows need a tolerance.
        expect_matrix(test_case.make(), test_case.expected, 1e-5f);
    }
}

TEST(MathMatrix, YawPitchRollAppliesRollThenPitchThenYaw)
{
    // The arguments come as yaw, pitch, roll, but the chain starts with roll because * applies its
    // left operand first. Three different non-zero angles are needed: with a single one, each
    // order of the factors would give the same matrix.
    const nv::matrix4f combined = MatrixYawPitchRoll(0.3f, 0.2f, 0.1f);
    const nv::matrix4f chained =
        MatrixYawPitchRoll(0, 0, 0.1f) * MatrixYawPitchRoll(0, 0.2f, 0) * MatrixYawPitchRoll(0.3f, 0, 0);
    for (int k = 0; k < 16; ++k)
        EXPECT_NEAR(combined[k], chained[k], 1e-6f) << k;
}

TEST(MathMatrix, ProductOrderOfStarVersusStarAssign)
{
    // The scale is uniform, so both orders share the upper 3x3 part and differ in indices 12 to 14
    // alone.
    const nv::matrix4f t = MatrixTranslate(1, 2, 3);
    const nv::matrix4f s = MatrixScale(2, 2, 2);
    // t * s is s·t: translate, then scale the translation too.
    expect_matrix(t * s, {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 2, 4, 6, 1});
    // t *= s is t·s: scale first, translation untouched.
    nv::matrix4f appended = t;
    appended *= s;
    expect_matrix(appended, {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1});

    // world * view * proj == proj·view·world == ((proj *= view) *= world).
    const nv::matrix4f world = MatrixYawPitchRoll(0.4f, -0.2f, 0.9f) * MatrixTranslate(0.5f, -1, 2);
    const nv::matrix4f view = MatrixLookAt({1, 2, -5}, {0, 0, 0}, {0, 1, 0});
    const nv::matrix4f proj = MatrixPerspectiveFov(0.8f, 1.6f, 0.1f, 100);
    nv::matrix4f step = proj;
    step *= view;
    step *= world;
    const nv::matrix4f chain = world * view * proj;
    for (int k = 0; k < 16; ++k)
        EXPECT_NEAR(chain[k], step[k], 1e-5f) << k;
}

TEST(MathInverse, KnownInverses)
{
    // A translation is undone by its negative and a scale by its reciprocals: 2, 4 and 0.5 become
    // 0.5, 0.25 and 2.
    expect_matrix(MatrixInverse(MatrixTranslate(1, 2, 3)), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1, -2, -3, 1});
    expect_matrix(MatrixInverse(MatrixScale(2, 4, 0.5f)), {0.5f, 0, 0, 0, 0, 0.25f, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1});
    // A zero where the first pivot would be: only row swaps find it.
    nv::matrix4f swap(0.0f);
    swap(0, 1) = 1;
    swap(1, 0) = 1;
    swap(2, 3) = 1;
    swap(3, 2) = 1;
    // Swapping rows 0 and 1 and rows 2 and 3 twice restores the start, so this matrix is its own
    // inverse.
    expect_matrix(MatrixInverse(swap), Values{0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0});
}

// The identity is also the correct inverse of the identity, so the returned matrix alone does not
// tell a caller that the input was singular.
TEST(MathInverse, SingularMatricesGiveTheIdentity)
{
    struct Case {
        const char* label;
        nv::matrix4f m;
    };
    nv::matrix4f zero_row = MatrixTranslate(1, 2, 3);
    for (int j = 0; j < 4; ++j)
        zero_row(2, j) = 0;
    // Row 1 becomes (2, 4, 6, 8), twice row 0. No row or column is zero at the start, so the
    // singularity shows up only during elimination.
    nv::matrix4f dependent_rows(0.0f);
    const float first_row[4] = {1, 2, 3, 4};
    for (int j = 0; j < 4; ++j) {
        dependent_rows(0, j) = first_row[j];
        dependent_rows(1, j) = 2 * first_row[j];
    }
    dependent_rows(2, 2) = 1;
    dependent_rows(3, 3) = 1;
    nv::matrix4f no_w(0.0f);
    no_w(0, 0) = no_w(1, 1) = no_w(2, 2) = 1;
    no_w(3, 0) = no_w(3, 1) = 1; // row 3 is not zero, but column 3 is
    // In the two products the scale ends up on the right, T·S, so a zero factor clears a whole
    // column: x clears column 0 and z clears column 2.
    const std::vector<Case> cases = {
        {"zero row", zero_row},
        {"all zero", nv::matrix4f(0.0f)},
        {"zero first column (translate times zero x scale)", MatrixScale(0, 1, 1) * MatrixTranslate(1, 0, 0)},
        {"zero third column", MatrixScale(1, 1, 0) * MatrixTranslate(1, 2, 3)},
        {"dependent rows", dependent_rows},
        {"zero last column", no_w},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.label);
        expect_identity(MatrixInverse(test_case.m));
    }
}

TEST(MathInverse, ProductWithInverseIsIdentityForWellConditionedMatrices)
{
    // The seed fixes the engine's sequence, but C++ leaves open the order in which arguments are
    // evaluated, so which draw becomes which factor or angle can differ between compilers.
    std::mt19937 random(20261215);
    std::uniform_real_distribution<float> angle(-pi, pi);
    // Factors from 0.5 to 2 keep the determinant between 0.125 and 8. A singular matrix would get
    // the identity as its inverse, and the products below would then equal m.
    std::uniform_real_distribution<float> size(0.5f, 2.0f);
    std::uniform_real_distribution<float> offset(-10.0f, 10.0f);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const nv::matrix4f m = MatrixScale(size(random), size(random), size(random)) *
                               MatrixYawPitchRoll(angle(random), angle(random), angle(random)) *
                               MatrixTranslate(offset(random), offset(random), offset(random));
        const nv::matrix4f inv = MatrixInverse(m);
        nv::matrix4f right = m;
        right *= inv; // m·m⁻¹
        const nv::matrix4f left = m * inv; // m⁻¹·m
        expect_matrix(right, identity_values, 1e-4f);
        expect_matrix(left, identity_values, 1e-4f);
    }
}

TEST(MathVector, Operations)
{
    using v3 = nv::vec3<float>;
    // The length is 5, which gives 0.6 and 0.8. A zero vector has no direction and must come back
    // as zeros, not as NaN.
    const v3 n = nv::normalize(v3(3, 4, 0));
    EXPECT_FLOAT_EQ(n.x, 0.6f);
    EXPECT_FLOAT_EQ(n.y, 0.8f);
    EXPECT_EQ(n.z, 0.0f);
    const v3 zero = nv::normalize(v3(0.0f));
    EXPECT_EQ(zero.x, 0.0f);
    EXPECT_EQ(zero.y, 0.0f);
    EXPECT_EQ(zero.z, 0.0f);

    v3 divided(1, 2, 3);
    // Dividing by zero leaves the vector unchanged instead of filling it with infinities.
    divided /= 0.0f;
    EXPECT_EQ(divided.x, 1);
    EXPECT_EQ(divided.z, 3);
    const v3 half = v3(2, 4, 6) / 2.0f;
    EXPECT_EQ(half.y, 2);
    const v3 scaled = v3(1, 2, 3) * 2;
    EXPECT_EQ(scaled.z, 6);
    const v3 difference = v3(5, 5, 5) - v3(1, 2, 3);
    EXPECT_EQ(difference.x, 4);
    EXPECT_EQ(difference.z, 2);

    EXPECT_EQ(nv::dot(v3(1, 2, 3), v3(4, -5, 6)), 12);
    const v3 x_cross_y = nv::cross(v3(1, 0, 0), v3(0, 1, 0));
    EXPECT_EQ(x_cross_y.z, 1);
    // Worked out: 2 * 6 - 3 * 5 = -3, 3 * 4 - 1 * 6 = 6 and 1 * 5 - 2 * 4 = -3.
    const v3 general = nv::cross(v3(1, 2, 3), v3(4, 5, 6));
    EXPECT_EQ(general.x, -3);
    EXPECT_EQ(general.y, 6);
    EXPECT_EQ(general.z, -3);

    const nv::vec4<float> from_xy(nv::vec2<float>(1, 2), 3, 4);
    EXPECT_EQ(from_xy.x, 1);
    EXPECT_EQ(from_xy.w, 4);
    EXPECT_EQ(nv::vec2<int>::size(), 2u);
    EXPECT_EQ(v3::size(), 3u);
    EXPECT_EQ(nv::vec4<float>::size(), 4u);
}

TEST(MathHelpers, NormalsDistancesAndScreenCoordinates)
{
    const auto normal = FaceNormal({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    EXPECT_EQ(normal.x, 0);
    EXPECT_EQ(normal.y, 0);
    EXPECT_EQ(normal.z, 1);
    // The three points lie on one line, so the edges have a zero cross product and there is no
    // normal to scale to length 1.
    const auto degenerate = FaceNormal({1, 1, 1}, {2, 2, 2}, {3, 3, 3});
    EXPECT_EQ(degenerate.x, 0);
    EXPECT_EQ(degenerate.z, 0);

    EXPECT_FLOAT_EQ(Distance(nv::vec3<float>(1, 2, 3), nv::vec3<float>(4, 6, 3)), 5);
    // w takes no part in the distance: 0 against 9 still gives 0, and below (3, 4) gives 5
    // although w differs by 1.
    EXPECT_EQ(Distance(nv::vec4<float>(1, 2, 3, 0), nv::vec4<float>(1, 2, 3, 9)), 0);
    EXPECT_FLOAT_EQ(Distance(nv::vec4<float>(0, 0, 0, 0), nv::vec4<float>(0, 3, 4, 1)), 5);

    struct Ndc {
        float x, y;
        float expected_x, expected_y;
    };
    // x maps to 2x / width - 1 and y to 1 - 2y / height, because screen y grows downwards: 480
    // gives -0.5 and 810 gives 1 - 1.5 = -0.5.
    for (const Ndc& c : {Ndc{0, 0, -1, 1}, Ndc{960, 540, 0, 0}, Ndc{1920, 1080, 1, -1}, Ndc{480, 810, -0.5f, -0.5f}}) {
        const auto ndc = ConvertScreenCoordsToNDC(c.x, c.y, 1920, 1080);
        EXPECT_FLOAT_EQ(ndc.x, c.expected_x) << c.x;
        EXPECT_FLOAT_EQ(ndc.y, c.expected_y) << c.y;
    }
}

TEST(MathHelpers, EulerAngles)
{
    struct Case {
        const char* label;
        nv::matrix4f m;
        float x, y, z;
    };
    // Index 8 holds the sine of the angle in a yaw-only matrix, so a 1 there gives 90 in y. The
    // turn that remains is reported in z, with x at 0.
    nv::matrix4f gimbal(0.0f);
    gimbal[8] = 1; // pitch a quarter turn: cos(pitch) vanishes
    gimbal[4] = 1;
    const float deg = 180.0f / pi;
    // Angles come back in degrees, and x and z have the opposite sign of the axis-angle input: 0.3
    // rad about z gives about -17.19, while a yaw of 0.5 rad gives about +28.65.
    const std::vector<Case> cases = {
        {"identity", nv::matrix4f(), 0, 0, 0},
        {"yaw", MatrixYawPitchRoll(0.5f, 0, 0), 0, 0.5f * deg, 0},
        {"about z", CreateFromAxisAngle({0, 0, 1}, 0.3f), 0, 0, -0.3f * deg},
        {"about x", CreateFromAxisAngle({1, 0, 0}, 0.3f), -0.3f * deg, 0, 0},
        {"gimbal lock", gimbal, 0, 90, 90},
        {"all zero", nv::matrix4f(0.0f), 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto angles = GetEulerAnglesFromMatrix(c.m);
        EXPECT_NEAR(angles.x, c.x, 1e-3f);
        EXPECT_NEAR(angles.y, c.y, 1e-3f);
        EXPECT_NEAR(angles.z, c.z, 1e-3f);
    }
}

TEST(MathHelpers, ApproximatelyIsStrictAndFalseForNaN)
{
    // The difference must be below the tolerance, so a tolerance of 0 rejects even equal values.
    EXPECT_FALSE(Approximately(1.0f, 1.0f, 0.0f));
    EXPECT_FALSE(Approximately(0.0f, 0.5f, 0.5f));
    EXPECT_TRUE(Approximately(0.0f, 0.49f, 0.5f));
    EXPECT_TRUE(Approximately(-1.0f, -1.0f, 1e-9f));
    EXPECT_FALSE(Approximately(std::nanf(""), 0.0f, 1e9f));
    EXPECT_FALSE(Approximately(0.0f, std::nanf(""), 1e9f));
}
